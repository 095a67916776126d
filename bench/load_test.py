#!/usr/bin/env python3
"""Load: 200 concurrent clients for 60 s mixing the root page, refused
clients and scrapes against the real exporter and the simulator.

Refused clients come from addresses of their own (127.0.0.2 and up) and
connect anew for each request, as the exporter closes a refused client's
connection after its answer. Passes when no request fails besides the
expected 403s, every log line is whole, every refusal is logged or counted
in a later line's `suppressed`, and resident memory stays flat. Usage:
    bench/load_test.py [--clients 200] [--seconds 60] [--exporter PATH]
"""

import argparse
import http.client
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(ERR|WRN|FTL)\] \(.*\)( \S+=.*)?$")
SUPPRESSED = re.compile(r" suppressed=(\d+)")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--exporter", default=harness.EXPORTER)
    args = ap.parse_args()
    harness.EXPORTER = args.exporter

    tree = harness.Tree()
    sim = harness.Simulator("--scenario", os.path.join(harness.SOURCE_DIR, "tools", "simulator",
                                                       "sample-cloud.json"))
    exp = harness.Exporter(tree, sim, all_interfaces=True)
    counts = {}
    failures = []
    lock = threading.Lock()
    stop = time.time() + args.seconds
    samples = []

    def client(i):
        kind = ("scrape", "root", "root", "refused")[i % 4]
        source = "127.0.0.%d" % (2 + i // 4) if kind == "refused" else None
        path = "/metrics" if kind == "scrape" else "/"
        want = 403 if kind == "refused" else 200
        conn = None
        while time.time() < stop:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(
                        "127.0.0.1", exp.port, timeout=30,
                        source_address=(source, 0) if source else None)
                conn.request("GET", path)
                r = conn.getresponse()
                r.read()
                ok = r.status == want
                if r.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                ok, conn = False, None
                r = e
            with lock:
                counts[kind] = counts.get(kind, 0) + 1
                if not ok:
                    failures.append((kind, getattr(r, "status", repr(r))))
            kind = ("scrape", "root", "root", "refused")[i % 4]

    threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        samples.append(rss_kb(exp.proc.pid))
        time.sleep(1)
    for t in threads:
        t.join()
    # Lines left out in an address's last second are counted in its next
    # line: one more refusal each, a second later, brings them out.
    time.sleep(1.1)
    for i in range(3, args.clients, 4):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", exp.port, timeout=30,
                                              source_address=("127.0.0.%d" % (2 + i // 4), 0))
            conn.request("GET", "/")
            conn.getresponse().read()
            conn.close()
            counts["refused"] = counts.get("refused", 0) + 1
        except (OSError, http.client.HTTPException) as e:
            failures.append(("refused", repr(e)))
    # Lines the limit in all left out are summed up on the next request a
    # second later, admitted or not.
    time.sleep(1.1)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", exp.port, timeout=30)
        conn.request("GET", "/")
        conn.getresponse().read()
        conn.close()
    except (OSError, http.client.HTTPException) as e:
        failures.append(("root", repr(e)))

    # Rotation moves lines into backups: read them all.
    lines = []
    for name in sorted(os.listdir(tree.logs)):
        with open(os.path.join(tree.logs, name), encoding="utf-8", errors="replace") as f:
            lines += f.read().splitlines()
    torn = [l for l in lines if not LINE.match(l)]
    exp.stop()
    sim.stop()
    tree.cleanup()
    third = max(1, len(samples) // 3)
    early, late = max(samples[:third]), max(samples[-third:])
    print("| requests | failed | log lines | torn | RSS early max | RSS late max |")
    print("|---|---|---|---|---|---|")
    print("| %s | %d | %d | %d | %d kB | %d kB |" % (
        ", ".join("%s %d" % kv for kv in sorted(counts.items())), len(failures), len(lines),
        len(torn), early, late))
    if failures:
        print("failures (first 5):", failures[:5])
    forbidden = [l for l in lines if "(Forbidden)" in l]
    summaries = [l for l in lines if "(Forbidden lines left out)" in l]
    refused_logged = len(forbidden) + sum(
        int(m.group(1)) for l in forbidden + summaries for m in [SUPPRESSED.search(l)] if m)
    print("refused requests %d, Forbidden lines %d, with the suppressed counts %d" % (
        counts.get("refused", 0), len(forbidden), refused_logged))
    ok = (not failures and not torn and late <= early * 1.2 + 4096
          and refused_logged == counts.get("refused", 0))
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
