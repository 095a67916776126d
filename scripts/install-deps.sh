#!/usr/bin/env bash
# Installs the Debian packages the exporter needs to build, run and test.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev libboost-system-dev
  libcurl4-openssl-dev libssl-dev
  libsimdjson-dev
  libprotobuf-dev protobuf-compiler
  libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl ca-certificates openssl
  prometheus
  chromium systemd dpkg-dev python3-yaml groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # The prometheus package starts a service on install where an init system
  # runs; policy-rc.d keeps installs quiet on machines without one.
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
