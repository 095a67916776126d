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
  names4k   10,000 zones with 4 KiB names (45 MB of answers, within every
            budget of the manager client), while three clients that never
            read their answer wait for the same collection
  twins4k   10,000 zones sharing one 4 KiB name
  names40   10,000 zones with 40-byte names, three clients never reading
  vms100k   50 zones and 100,000 machines

A case with clients that never read also shows the resident memory (and its
anonymous part) 5 s after those clients closed. The exposition's size is
that of the scraper's plain text answer.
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

def wide_zones(count, name_bytes, shared=False):
    """`count` zones, each with the six capacities the exporter reads and one
    pool; names of `name_bytes` bytes, distinct unless `shared`. The
    capacities and pools name only the zone's id, so the answers stay near
    the size of the zone list."""
    def name(i):
        tag = "" if shared else "%05d-" % i
        return tag + "n" * (name_bytes - len(tag))
    zones = [{"id": "z%05d" % i, "name": name(i)} for i in range(count)]
    capacities = [{"zoneid": z["id"], "type": t, "capacityused": 1, "capacitytotal": 2,
                   "percentused": "50"} for z in zones for t in (0, 1, 3, 5, 6, 90)]
    pools = [{"id": "p%05d" % i, "zoneid": z["id"], "name": "pool"}
             for i, z in enumerate(zones)]
    return {"zones": zones, "capacities": capacities, "storagepools": pools}


# name: (simulator arguments, a scenario written to a file or None[, clients
# that never read])
CASES = {
    "zonename": ([], lambda: {"zones": [{"id": "z1", "name": "n" * (150 << 20)}]}),
    "bomb": (["--fault", "gzipbomb=1500@listVirtualMachines"], None),
    "zones": (["--generate", "zones=100000,vms=0,pools=0"], None),
    "count": (["--fault", "count=1000000000@listVirtualMachines",
               "--generate", "zones=3,vms=1000"], None),
    "baseline": ([], None),
    "names4k": ([], lambda: wide_zones(10000, 4096), 3),
    "twins4k": ([], lambda: wide_zones(10000, 4096, shared=True)),
    "names40": ([], lambda: wide_zones(10000, 40), 3),
    "vms100k": (["--generate", "zones=50,vms=100000", "--page-size", "1000000"], None),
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
            if name in ("VmRSS", "VmHWM", "RssAnon"):
                out[name] = int(value.split()[0]) / 1024.0
    return out


def never_reading(port):
    """A client that asks for the metrics, gzip-free, and never reads."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"X-Prometheus-Scrape-Timeout-Seconds: 60\r\n\r\n")
    return s


def run(name, exporter):
    args, scenario = CASES[name][:2]
    idle_clients = CASES[name][2] if len(CASES[name]) > 2 else 0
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
            idle = [never_reading(port) for _ in range(idle_clients)]
            start = time.monotonic()
            request = urllib.request.Request(
                "http://127.0.0.1:%d/metrics" % port,
                headers={"X-Prometheus-Scrape-Timeout-Seconds": "60"})
            try:
                with urllib.request.urlopen(request, timeout=90) as r:
                    status, body = r.status, r.read()
            except urllib.error.HTTPError as e:
                status, body = e.code, e.read()
            took = time.monotonic() - start
            time.sleep(1)
            mem = memory(exp.pid)
            first = body.split(b"\n", 1)[0].decode("utf-8", "replace")
            print("%-9s %3d %6.2f s  peak %7.1f MiB  after %7.1f MiB  exposition %.1f MB  %s"
                  % (name, status, took, mem["VmHWM"], mem["VmRSS"],
                     len(body) / 1e6 if status == 200 else 0, first[:150]))
            if idle:
                for s in idle:
                    s.close()
                time.sleep(5)
                later = memory(exp.pid)
                print("%-9s %d clients never reading; 5 s after they closed: %.1f MiB "
                      "(%.1f anonymous)" % (name, len(idle), later["VmRSS"], later["RssAnon"]))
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
