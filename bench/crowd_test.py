#!/usr/bin/env python3
"""A crowd of local clients looping on the metrics path beside the real
scraper: the manager simulator takes 0.25 s a request (1 s a collection);
40 clients scrape without pause while the scraper scrapes every 1.5 to 2.5 s. Prints
the scraper's statuses and times and how many collections the manager saw.

    bench/crowd_test.py [--clients 40] [--scrapes 10] [--exporter PATH]

With --joiners N, instead: before each of the scraper's scrapes, N local
clients asking for gzip start a collection together and the scraper joins
it 0.3 s later; the cloud is --generate's (5,000 zones: a 17 MB
exposition), each list in one piece, the manager 0.25 s a request. Prints the scraper's times next
to a lone scrape's (the collection's own time).

    bench/crowd_test.py --joiners 150 [--generate zones=5000,vms=0] [--scrapes 5]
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


def scrape_with(port, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    start = time.monotonic()
    conn.request("GET", "/metrics", headers=headers)
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status, time.monotonic() - start


def joiners(args):
    tree = harness.Tree()
    # Each list in one piece: four requests, 1 s a collection.
    sim = harness.Simulator("--generate", args.generate, "--page-size", "1000000",
                            "--fault", "delay=0.25")
    exp = harness.Exporter(tree, sim)
    gzip = {"Accept-Encoding": "gzip"}
    try:
        scrape_with(exp.port, gzip)  # the simulator makes its answers once
        alone = [scrape_with(exp.port, gzip)[1] for _ in range(3)]
        results, crowd = [], {}
        for _ in range(args.scrapes):
            statuses = []
            threads = [threading.Thread(target=lambda: statuses.append(
                scrape_with(exp.port, gzip)[0])) for _ in range(args.joiners)]
            for t in threads:
                t.start()
            time.sleep(0.3)
            results.append(scrape_with(exp.port, gzip))
            for t in threads:
                t.join()
            for st in statuses:
                crowd[st] = crowd.get(st, 0) + 1
            time.sleep(0.5)
    finally:
        exp.stop()
        sim.stop()
        tree.cleanup()
    times = [t for _, t in results]
    print("a lone scrape (the collection's time): median %.2f s" % statistics.median(alone))
    print("scraper joining %d gzip scrapes: %d of %d answered 200; median %.2f s, max %.2f s"
          % (args.joiners, sum(1 for st, _ in results if st == 200), len(results),
             statistics.median(times), max(times)))
    print("joiners: %s" % ", ".join("%s %d" % kv for kv in sorted(crowd.items(), key=str)))
    return 0 if all(st == 200 for st, _ in results) else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=40)
    ap.add_argument("--scrapes", type=int, default=10)
    ap.add_argument("--exporter", default=harness.EXPORTER)
    ap.add_argument("--joiners", type=int, default=0)
    ap.add_argument("--generate", default="zones=5000,vms=0")
    args = ap.parse_args()
    harness.EXPORTER = args.exporter
    if args.joiners:
        return joiners(args)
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
