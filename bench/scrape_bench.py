#!/usr/bin/env python3
"""Scrape time of the exporter next to curl fetching the same answers.

For each case it starts the manager simulator with a generated cloud and the
exporter from a temporary run-time tree (bin/ as working directory, static/,
logs/), warms both up (the simulator keeps every answer it served in memory,
so later requests are served from there), then alternates N times:

  - curl fetching the answers the exporter asks for (the four commands, or
    every page of them for a paged cloud), one after another over one
    connection in one curl process: the sum of curl's time_total per answer;
  - one scrape of the exporter's metrics path: curl's time_total;
  - curl fetching the same answers again into files on tmpfs, that is, kept
    in fresh memory as the exporter keeps an answer while it reads it (the
    kernel zeroes each new page first): the cost of holding an answer,
    without reading it.

It prints a table of medians (and the best run) per case, the ratios and the
difference, and the exporter's memory: resident size (anonymous and
file-backed) when idle before the first scrape and two seconds after the
last one, and its peak (VmHWM), next to the size of the largest answer.

  bench/scrape_bench.py [--exporter PATH] [--base PATH] [--runs N]
                        [--cases big,small,mem30k,stock,slow20k,slow100k]

With --base, a second exporter (another build, say the commit before a
change) serves the same simulator, and each run scrapes both, in turn and in
alternating order: the table then gives each one's medians and the ratio of
the exporter to the base (bench/compare.sh builds two commits and runs this).

Cases:
  big       50 zones, 100,000 VMs, each command answered in one piece
  small     10 zones, 2,000 VMs, each command answered in one piece
  mem30k    10 zones, 30,000 VMs, each command answered in one piece
  stock     50 zones, 100,000 VMs, 500 entries a page (200 pages of VMs)
  slow20k   10 zones, 20,000 VMs, 500 a page, each page of VMs 0.3 s late
  slow100k  50 zones, 100,000 VMs, 500 a page, each page of VMs 0.3 s late

The slow cases model a stock manager that takes 0.3 s for a page of
machines; curl is not run for them (one after another its pages alone take
12 and 60 s), and they run a third as often as --runs says.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
SIMULATOR_DIR = os.path.join(SOURCE_DIR, "tools", "simulator")
sys.path.insert(0, SIMULATOR_DIR)
import simulator  # noqa: E402  (for its signing)

API_KEY = "bench-api-key"
SECRET_KEY = "bench-secret-key"

# The commands and parameters the exporter sends on a scrape.
COMMANDS = [
    ("listZones", {"available": "true", "showicon": "false"}),
    # The project listing: on a manager that lists every machine with it (a
    # newer one, as the simulator by default), the only machine listing.
    ("listVirtualMachines", {"details": "tmpl", "listall": "true", "projectid": "-1",
                             "showicon": "false"}),
    ("listCapacity", {"fetchlatest": "false"}),
    ("listStoragePools", {}),
]

# name: (title, generated cloud, page size, simulator faults)
SLOW = ["delay=0.3@listVirtualMachines"]
CASES = {
    "big": ("50 zones, 100,000 VMs, one piece a command", "zones=50,vms=100000", 1000000, []),
    "small": ("10 zones, 2,000 VMs, one piece a command", "zones=10,vms=2000", 1000000, []),
    "mem30k": ("10 zones, 30,000 VMs, one piece a command", "zones=10,vms=30000", 1000000, []),
    "stock": ("50 zones, 100,000 VMs, 500 a page", "zones=50,vms=100000", 500, []),
    "slow20k": ("10 zones, 20,000 VMs, 500 a page at 0.3 s", "zones=10,vms=20000", 500, SLOW),
    "slow100k": ("50 zones, 100,000 VMs, 500 a page at 0.3 s", "zones=50,vms=100000", 500,
                 SLOW),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def signed_url(port, command, params):
    p = {"command": command, "apiKey": API_KEY, "response": "json"}
    p.update(params)
    p["signature"] = simulator.compute_signature(p, SECRET_KEY)
    return "http://127.0.0.1:%d/client/api?%s" % (
        port, urllib.parse.urlencode(p, quote_via=urllib.parse.quote))


def status_of(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                out[name] = int(value.split()[0]) / 1024.0  # MiB
    return out


def cpu_seconds(pid):
    """User and system time the process used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def curl_times(urls, keep_in=None):
    """time_total and size of each URL, fetched in order by one curl process
    over one connection; the answers are dropped, or kept as files in the
    directory `keep_in` (on tmpfs: kept in memory, as the exporter keeps an
    answer while it reads it) and removed afterwards."""
    args = ["curl", "-s", "--fail", "-w", "%{time_total} %{size_download}\\n"]
    for i, u in enumerate(urls):
        out = os.path.join(keep_in, "answer-%d" % i) if keep_in else "/dev/null"
        args += ["-o", out, u]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    if keep_in:
        for name in os.listdir(keep_in):
            os.remove(os.path.join(keep_in, name))
    rows = [line.split() for line in out.splitlines() if line.strip()]
    return [(float(t), int(n)) for t, n in rows]


class Case:
    def __init__(self, name, exporter, base=None):
        self.name = name
        self.title, sizes, page_size, faults = CASES[name]
        self.slow = bool(faults)
        self.root = tempfile.mkdtemp(prefix="tovo-scrape-bench-")
        for d in ("bin", "logs"):
            os.makedirs(os.path.join(self.root, d))
        shutil.copytree(os.path.join(SOURCE_DIR, "static"), os.path.join(self.root, "static"))
        self.sim = subprocess.Popen(
            [sys.executable, os.path.join(SIMULATOR_DIR, "simulator.py"), "--port", "0",
             "--exit-on-stdin-eof", "--generate", sizes, "--page-size", str(page_size),
             "--api-key", API_KEY, "--secret-key", SECRET_KEY]
            + [arg for f in faults for arg in ("--fault", f)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.sim_port = int(self.sim.stdout.readline())
        self.page_size = page_size
        self.exporter, self.metrics = self.start(exporter)
        self.base = self.base_metrics = None
        if base:
            self.base, self.base_metrics = self.start(base)

    def start(self, path):
        """An exporter of the simulator; the process and its metrics URL."""
        port = free_port()
        proc = subprocess.Popen(
            [path, "--listen-addr", "127.0.0.1:%d" % port, "--tovo-mg-name", "bench",
             "--tovo-base-url", "http://127.0.0.1:%d/client/api" % self.sim_port,
             "--tovo-access-key", API_KEY, "--tovo-secret-key", SECRET_KEY],
            cwd=os.path.join(self.root, "bin"), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    raise RuntimeError("the exporter %s did not start" % path)
                time.sleep(0.05)
        return proc, "http://127.0.0.1:%d/metrics" % port

    def answer_urls(self):
        """The URLs the exporter fetches: each command, and its further pages
        while the answers so far hold fewer entries than the count."""
        urls = []
        for command, params in COMMANDS:
            urls.append(signed_url(self.sim_port, command, params))
            total = self.totals[command]
            pages = max(1, -(-total // self.page_size))
            for page in range(2, pages + 1):
                p = dict(params, page=str(page), pagesize=str(self.page_size))
                urls.append(signed_url(self.sim_port, command, p))
        return urls

    def scrape(self, metrics=None):
        out = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
             metrics or self.metrics],
            check=True, capture_output=True, text=True).stdout
        code, seconds = out.split()
        if code != "200":
            raise RuntimeError("scrape of %s: status %s after %s s" % (self.name, code, seconds))
        return float(seconds)

    def run(self, runs, keep_in):
        idle = status_of(self.exporter.pid)
        # Each command's entry count, for the page URLs, from a one-entry page.
        self.totals = {}
        for command, params in COMMANDS:
            url = signed_url(self.sim_port, command, dict(params, page="1", pagesize="1"))
            head = subprocess.run(["curl", "-s", url], check=True,
                                  capture_output=True).stdout.decode("utf-8", "replace")
            at = head.find('"count":')
            digits = head[at + 8:].lstrip() if at >= 0 else ""
            n = 0
            while n < len(digits) and digits[n].isdigit():
                n += 1
            self.totals[command] = int(digits[:n] or 0)
        urls = self.answer_urls()
        # The simulator makes and keeps each answer on its first request, so a
        # first scrape of a slow case may pass the time limit.
        for _ in range(2):
            for metrics in (self.metrics, self.base_metrics):
                try:
                    if metrics:
                        self.scrape(metrics)
                except RuntimeError:
                    pass
        if not self.slow:
            curl_times(urls)
        largest = 0
        exp, exp_cpu, ref, kept = [], [], [], []
        base, base_cpu = [], []

        def timed(proc, metrics, times, cpus):
            cpu = cpu_seconds(proc.pid)
            times.append(self.scrape(metrics))
            cpus.append(cpu_seconds(proc.pid) - cpu)

        for run in range(runs):
            if not self.slow:
                rows = curl_times(urls)
                largest = max(largest, max(n for _, n in rows))
                ref.append(sum(t for t, _ in rows))
            # With a base, the two take turns going first.
            if self.base and run % 2 == 0:
                timed(self.base, self.base_metrics, base, base_cpu)
            timed(self.exporter, self.metrics, exp, exp_cpu)
            if self.base and run % 2 == 1:
                timed(self.base, self.base_metrics, base, base_cpu)
            if not self.slow:
                kept.append(sum(t for t, _ in curl_times(urls, keep_in)))
        after = status_of(self.exporter.pid)
        base_peak = status_of(self.base.pid)["VmHWM"] if self.base else 0
        # The exporter hands memory back once no scrape came for a second.
        time.sleep(2)
        settled = status_of(self.exporter.pid)
        return {
            "case": self.name, "title": self.title, "requests": len(urls),
            "curl": ref, "kept": kept, "exporter": exp, "exporter_cpu": exp_cpu,
            "base": base, "base_cpu": base_cpu, "base_peak": base_peak,
            "largest": largest / 2**20,
            "idle": idle, "after": after, "settled": settled, "peak": after["VmHWM"],
        }

    def close(self):
        for p in (self.exporter, self.base):
            if p is not None and p.poll() is None:
                p.terminate()
                p.wait(timeout=10)
        if self.sim.poll() is None:
            self.sim.stdin.close()
            self.sim.terminate()
            self.sim.wait(timeout=10)
        self.sim.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exporter", default=os.path.join(SOURCE_DIR, "build", "src", "cmd",
                                                       "tovo-mg-exporter"))
    ap.add_argument("--base", help="another exporter to scrape in turn with the first")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--cases", default="big,small,stock")
    args = ap.parse_args()

    results = []
    keep_in = tempfile.mkdtemp(prefix="tovo-scrape-bench-", dir="/dev/shm")
    try:
        for name in args.cases.split(","):
            case = Case(name, os.path.abspath(args.exporter),
                        os.path.abspath(args.base) if args.base else None)
            try:
                # A few milliseconds a scrape: more runs for a steady median.
                runs = args.runs * 3 if name == "small" else args.runs
                if CASES[name][3]:
                    runs = max(1, args.runs // 3)
                results.append(case.run(runs, keep_in))
            finally:
                case.close()
    finally:
        shutil.rmtree(keep_in, ignore_errors=True)

    ms = lambda v: v * 1000.0  # noqa: E731
    if args.base:
        print("\nThe exporter next to the base, scraped in turn (ms; median, best in "
              "brackets; CPU: user + system a scrape; peak: VmHWM, MiB)\n")
        print("| case | base | exporter | exporter / base | base CPU | exporter CPU "
              "| CPU exporter / base | base peak | exporter peak |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in results:
            b, e = statistics.median(r["base"]), statistics.median(r["exporter"])
            bc, ec = statistics.median(r["base_cpu"]), statistics.median(r["exporter_cpu"])
            print("| %s | %.1f (%.1f) | %.1f (%.1f) | %.2f | %.1f | %.1f | %s | %.1f | %.1f |" % (
                r["title"], ms(b), ms(min(r["base"])), ms(e), ms(min(r["exporter"])), e / b,
                ms(bc), ms(ec), "%.2f" % (ec / bc) if bc else "", r["base_peak"], r["peak"]))
    print("\nScrape time, %d runs each (small: %d), alternating (ms; median, best in brackets)\n"
          % (args.runs, args.runs * 3))
    print("| case | requests | curl | curl keeping the answers in memory (tmpfs) | exporter "
          "| exporter / curl | exporter - curl | exporter / curl keeping |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        e = statistics.median(r["exporter"])
        if not r["curl"]:
            print("| %s | %d | | | %.1f (%.1f) | | | |" % (
                r["title"], r["requests"], ms(e), ms(min(r["exporter"]))))
            continue
        c, k = (statistics.median(r[x]) for x in ("curl", "kept"))
        print("| %s | %d | %.1f (%.1f) | %.1f (%.1f) | %.1f (%.1f) | %.2f | %+.1f ms | %.2f |" % (
            r["title"], r["requests"], ms(c), ms(min(r["curl"])), ms(k), ms(min(r["kept"])),
            ms(e), ms(min(r["exporter"])), e / c, ms(e - c), e / k))
    # A machine shared with other work stretches the times above; the
    # exporter's own CPU time a scrape it disturbs far less.
    print("\nExporter CPU time a scrape (user + system, ms; median, least in brackets)\n")
    print("| case | exporter CPU | exporter CPU / curl time |")
    print("|---|---:|---:|")
    for r in results:
        u = statistics.median(r["exporter_cpu"])
        c = statistics.median(r["curl"]) if r["curl"] else 0
        print("| %s | %.1f (%.1f) | %s |" % (
            r["title"], ms(u), ms(min(r["exporter_cpu"])), "%.2f" % (u / c) if c else ""))
    print("\nExporter memory (MiB; resident = anonymous + file-backed)\n")
    print("| case | largest answer | idle before (anon + file) | peak (VmHWM) | "
          "peak / largest | budget 1.3 x largest + 30 | idle after, 2 s later (anon + file) |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for r in results:
        if not r["largest"]:
            continue
        i, a = r["idle"], r["settled"]
        print("| %s | %.1f | %.1f (%.1f + %.1f) | %.1f | %.2f | %.1f | %.1f (%.1f + %.1f) |" % (
            r["title"], r["largest"], i["VmRSS"], i["RssAnon"], i["RssFile"], r["peak"],
            r["peak"] / r["largest"], 1.3 * r["largest"] + 30, a["VmRSS"], a["RssAnon"],
            a["RssFile"]))


if __name__ == "__main__":
    main()
