#!/usr/bin/env python3
"""What a hostile manager costs the exporter: one scrape per case against the
manager simulator sending too much, with the answer's status, the time it
took, the first line of its body and the exporter's peak resident memory
(VmHWM) and its resident memory a second after the scrape.

  bench/budget_bench.py [--exporter PATH] [--cases name,...]

Cases:
  zonename  one zone whose name is 150 MB
  bomb      the machines' answer a gzip stream inflating to 1,500 MiB
  zones     100,000 zones
  count     a machines' answer whose count claims 10^9 entries
  baseline  a sample cloud of 3 zones and 100 machines, for comparison
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
SIMULATOR = os.path.join(SOURCE_DIR, "tools", "simulator", "simulator.py")

# name: (simulator arguments, a scenario written to a file or None)
CASES = {
    "zonename": ([], lambda: {"zones": [{"id": "z1", "name": "n" * (150 << 20)}]}),
    "bomb": (["--fault", "gzipbomb=1500@listVirtualMachines"], None),
    "zones": (["--generate", "zones=100000,vms=0,pools=0"], None),
    "count": (["--fault", "count=1000000000@listVirtualMachines",
               "--generate", "zones=3,vms=1000"], None),
    "baseline": ([], None),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                out[name] = int(value.split()[0]) / 1024.0
    return out


def run(name, exporter):
    args, scenario = CASES[name]
    root = tempfile.mkdtemp(prefix="tovo-budget-bench-")
    try:
        for d in ("bin", "logs"):
            os.makedirs(os.path.join(root, d))
        shutil.copytree(os.path.join(SOURCE_DIR, "static"), os.path.join(root, "static"))
        if scenario is not None:
            path = os.path.join(root, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario(), f)
            args = args + ["--scenario", path]
        sim = subprocess.Popen(
            [sys.executable, SIMULATOR, "--port", "0", "--exit-on-stdin-eof",
             "--api-key", "k", "--secret-key", "s"] + args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        sim_port = int(sim.stdout.readline())
        port = free_port()
        exp = subprocess.Popen(
            [exporter, "--listen-addr", "127.0.0.1:%d" % port, "--tovo-mg-name", "bench",
             "--tovo-base-url", "http://127.0.0.1:%d/client/api" % sim_port,
             "--tovo-access-key", "k", "--tovo-secret-key", "s"],
            cwd=os.path.join(root, "bin"))
        try:
            for _ in range(100):
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=1).read()
                    break
                except OSError:
                    time.sleep(0.05)
            start = time.monotonic()
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port,
                                            timeout=60) as r:
                    status, body = r.status, r.read()
            except urllib.error.HTTPError as e:
                status, body = e.code, e.read()
            took = time.monotonic() - start
            time.sleep(1)
            mem = memory(exp.pid)
            first = body.split(b"\n", 1)[0].decode("utf-8", "replace")
            print("%-9s %3d %6.2f s  peak %7.1f MiB  after %7.1f MiB  %s" % (
                name, status, took, mem["VmHWM"], mem["VmRSS"], first[:150]))
        finally:
            exp.kill()
            exp.wait()
            sim.stdin.close()
            sim.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exporter",
                   default=os.path.join(SOURCE_DIR, "build", "src", "cmd", "tovo-mg-exporter"))
    p.add_argument("--cases", default=",".join(CASES))
    a = p.parse_args()
    for name in a.cases.split(","):
        run(name, a.exporter)


if __name__ == "__main__":
    main()
