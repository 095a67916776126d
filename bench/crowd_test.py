#!/usr/bin/env python3
"""A crowd of local clients looping on the metrics path beside the real
scraper: the manager simulator takes 0.25 s a request (1 s a collection);
40 clients scrape without pause while the scraper scrapes every 1.5 to 2.5 s. Prints
the scraper's statuses and times and how many collections the manager saw.

    bench/crowd_test.py [--clients 40] [--scrapes 10] [--exporter PATH]
"""

import argparse
import http.client
import os
import random
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402


def scrape(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = time.monotonic()
    conn.request("GET", "/metrics")
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=40)
    ap.add_argument("--scrapes", type=int, default=10)
    ap.add_argument("--exporter", default=harness.EXPORTER)
    args = ap.parse_args()
    harness.EXPORTER = args.exporter
    tree = harness.Tree()
    sim = harness.Simulator("--scenario", os.path.join(harness.SOURCE_DIR, "tools", "simulator",
                                                       "sample-cloud.json"),
                            "--fault", "delay=0.25")
    exp = harness.Exporter(tree, sim)
    stop = threading.Event()
    crowd = {}
    lock = threading.Lock()

    def loop():
        while not stop.is_set():
            try:
                status, _ = scrape(exp.port)
            except OSError:
                status = "error"
            with lock:
                crowd[status] = crowd.get(status, 0) + 1

    threads = [threading.Thread(target=loop) for _ in range(args.clients)]
    for t in threads:
        t.start()
    time.sleep(2)
    results = []
    for _ in range(args.scrapes):
        results.append(scrape(exp.port))
        time.sleep(random.uniform(1.5, 2.5))  # not in step with the collections
    stop.set()
    for t in threads:
        t.join()
    collections = sum(1 for r in sim.requests() if r["command"] == "listZones")
    exp.stop()
    sim.stop()
    tree.cleanup()
    times = [t for _, t in results]
    print("scraper: %d of %d answered 200; median %.2f s, max %.2f s" % (
        sum(1 for s, _ in results if s == 200), len(results), statistics.median(times),
        max(times)))
    print("crowd: %s; collections the manager saw: %d" % (
        ", ".join("%s %d" % kv for kv in sorted(crowd.items(), key=str)), collections))
    return 0 if all(s == 200 for s, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
