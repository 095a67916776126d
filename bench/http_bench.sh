#!/usr/bin/env bash
# Serving speed of the exporter's root page next to nginx serving the same
# rendered page from a file, in one run with the same wrk settings (one
# thread, 50 connections): admitted clients, then refused clients (each one
# logged), then a scrape timed with and without 1,000 idle keep-alive
# connections open. Beside requests/s, each server's CPU time a request
# (from /proc), which a machine shared with other work disturbs far less.
#   bench/http_bench.sh [SECONDS]
# HTTP_BENCH_EXPORTER=PATH measures that exporter (another commit's build,
# say) instead of building this checkout's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if ((${#need[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
scripts/install-deps.sh
if [ -n "${HTTP_BENCH_EXPORTER:-}" ]; then
  exporter_bin=$(realpath "$HTTP_BENCH_EXPORTER")
else
  # The optimised build the tests use (-O2).
  scripts/build.sh >/dev/null
  exporter_bin=$root/build/src/cmd/tovo-mg-exporter
fi

work=$(mktemp -d /tmp/tovo-http-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/bin" "$work/html"
cp -r static "$work/static"
exec 3< <(python3 tools/simulator/simulator.py --port 0 --scenario tools/simulator/sample-cloud.json \
  --api-key k --secret-key s 2>/dev/null)
pids+=($!)
read -r sim_port <&3

started_port=
start_exporter() {  # allow-list; sets started_port
  local port
  port=$(free_port)
  (cd "$work/bin" && exec "$exporter_bin" --listen-addr "127.0.0.1:$port" --allow-addr "$1" \
    --tovo-mg-name bench --tovo-base-url "http://127.0.0.1:$sim_port/client/api" \
    --tovo-access-key k --tovo-secret-key s) &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  started_port=$port
}

start_exporter 127.0.0.1
exp_port=$started_port
exp_pid=${pids[-1]}
curl -s "http://127.0.0.1:$exp_port/" >"$work/html/index.html"
chmod 644 "$work/html/index.html"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/html;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/html;
    location / { try_files /index.html =404; }
  }
}
CONF
nginx -c "$work/nginx.conf" &
pids+=($!)
sleep 0.5

cpu_ticks() {  # pids -> user and system clock ticks in all
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
run_wrk() {  # url [pids] -> "rps p99_ms cpu_us_a_request" (cpu "-" without pids)
  local url=$1 before out after
  shift
  before=$(cpu_ticks "$@")
  out=$(wrk -t1 -c50 -d"${seconds}s" --latency "$url" 2>&1)
  after=$(cpu_ticks "$@")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v with_cpu=$# '
    /requests in/ {n=$1}
    /Requests\/sec/ {rps=$2}
    /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; p99=v}
    END {cpu = with_cpu ? sprintf("%.1f", ticks * 1e6 / hz / n) : "-"; printf "%s %s %s\n", rps, p99, cpu}' <<<"$out"
}

nginx_pids="$(cat "$work/nginx.pid") $(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')"
# shellcheck disable=SC2086
read -r nginx_rps nginx_p99 nginx_cpu < <(run_wrk "http://127.0.0.1:$nginx_port/" $nginx_pids)
read -r exp_rps exp_p99 exp_cpu < <(run_wrk "http://127.0.0.1:$exp_port/" "$exp_pid")

# Refused clients: an allow list that does not hold 127.0.0.1.
rm -rf "$work/logs"
start_exporter 127.0.0.2
refused_port=$started_port
read -r ref_rps ref_p99 _ < <(run_wrk "http://127.0.0.1:$refused_port/")
# Rotation moves lines into backups: count them all.
lines=$(cat "$work"/logs/tovo-mg-exporter*.log | wc -l)
whole=$(cat "$work"/logs/tovo-mg-exporter*.log | grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[ERR\] \(Forbidden\) remoteAddress=127\.0\.0\.1:[0-9]+$' || true)

# A scrape with 1,000 idle keep-alive connections open.
idle=$(python3 - "$exp_port" <<'PY'
import socket, sys, time, http.client
port = int(sys.argv[1])
def scrape():
    c = http.client.HTTPConnection("127.0.0.1", port); t = time.perf_counter()
    c.request("GET", "/metrics"); c.getresponse().read(); c.close()
    return (time.perf_counter() - t) * 1000
def median(xs): xs = sorted(xs); return xs[len(xs) // 2]
base = median([scrape() for _ in range(20)])
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"); s.recv(65536)  # answered, kept alive
    conns.append(s)
loaded = median([scrape() for _ in range(20)])
print("%.2f %.2f" % (base, loaded))
PY
)
read -r scrape_ms scrape_idle_ms <<<"$idle"

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
cat <<TABLE
| case | requests/s | p99 latency | versus nginx | CPU a request |
|---|---|---|---|---|
| nginx, rendered root page from a file | $nginx_rps | ${nginx_p99} ms | 1.00 | ${nginx_cpu} µs |
| exporter, root page, admitted client | $exp_rps | ${exp_p99} ms | $(ratio "$exp_rps" "$nginx_rps") | ${exp_cpu} µs ($(ratio "$nginx_cpu" "$exp_cpu") of nginx's requests a CPU second) |
| exporter, refused client (403, logged) | $ref_rps | ${ref_p99} ms | $(ratio "$ref_rps" "$nginx_rps") | |

Refused requests logged: $lines lines, $whole of them whole "Forbidden" lines.
Scrape (median of 20): ${scrape_ms} ms alone, ${scrape_idle_ms} ms with 1,000 idle keep-alive connections open.
TABLE
