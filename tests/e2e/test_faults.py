"""The fault matrix: every way the manager can fail, end to end.

Each fault gives its documented log entry and HTTP answer and the exporter
stays up; over 500 scrapes through the matrix its open descriptors and
resident memory come back to where they started.
"""

import json
import os
import re
import time
import unittest
from unittest import mock

import harness
from harness import ExporterTestCase, Simulator

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "simulator", "sample-cloud.json")
ZONES_FAILED = r'^\[ERR\] \(Failed to get all zones\) error="error listing zones: '

# (name, fault spec on the simulator, status, pattern of the one log line past
# its timestamp, or None for no line)
MATRIX = [
    ("html 502", "html502@listZones", 502, ZONES_FAILED),
    ("truncated json", "truncate@listZones", 502, ZONES_FAILED),
    ("wrong member types", "wrongtypes@listVirtualMachines", 502,
     r'^\[ERR\] \(\) error="error listing running virtual machines: '),
    ("empty object", "empty@listCapacity", 502,
     r'^\[ERR\] \(\) error="error listing capacity: Unable to extract the raw value '
     r'from:\\n\\n\{\}\\n\\n"$'),
    ("redirect loop", "redirect=loop@listZones", 502, ZONES_FAILED),
    ("bad signature", "badsig@listStoragePools", 502,
     r'^\[ERR\] \(\) error="error listing storage pools: CloudStack API error 401 '
     r'\(CSExceptionErrorCode: 0\): unable to verify user credentials and/or request '
     r'signature"$'),
    ("dropped mid-body", "dropbody@listZones", 502, ZONES_FAILED),
    ("dropped connection", "drop@listZones", 502, ZONES_FAILED),
    ("api error", "error=530@listCapacity", 502,
     r'^\[ERR\] \(\) error="error listing capacity: CloudStack API error 530 '),
    ("api error inside a 200 answer", "errorin200@listZones", 502,
     r'^\[ERR\] \(Failed to get all zones\) error="error listing zones: CloudStack API '
     r'error 530 \(CSExceptionErrorCode: 9999\): simulated failure inside a list answer"$'),
    ("api error before the list", "errorin200=before@listVirtualMachines", 502,
     r'^\[ERR\] \(\) error="error listing running virtual machines: CloudStack API '
     r'error 530 '),
    ("invalid utf-8 is repaired", "badutf8@listZones", 200, None),
    ("gzip answer", "gzip=always", 200, None),
    ("no fault", "", 200, None),
]


def proc_stats(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    return len(os.listdir("/proc/%d/fd" % pid)), rss


class FaultMatrixTest(ExporterTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_simulator("--scenario", SAMPLE)
        self.exp = self.start_exporter(self.sim)

    def scrape_with(self, spec):
        self.sim.set_faults(spec)
        before = len(self.tree.log_lines())
        status, headers, body = self.exp.get("/metrics", {"Accept-Encoding": "gzip"})
        return status, body, self.tree.log_lines()[before:]

    def test_each_fault_gives_its_answer_and_log_line(self):
        for name, spec, want_status, line in MATRIX:
            with self.subTest(name):
                status, body, lines = self.scrape_with(spec)
                self.assertEqual(status, want_status, body[:200])
                if line is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0][24:], line)
                    self.assertNotIn(b"signature=", body)
                self.assertIsNone(self.exp.proc.poll())

    def test_invalid_utf8_reaches_the_label_repaired(self):
        self.sim.set_faults("badutf8@listZones")
        status, _, body = self.exp.get("/metrics")
        self.assertEqual(status, 200)
        self.assertIn("\ufffd".encode(), body)

    def test_500_scrapes_leave_no_descriptors_or_memory_behind(self):
        fast = [spec for _, spec, _, _ in MATRIX]
        for spec in fast:  # warm up: connections, buffers, allocator arenas
            self.scrape_with(spec)
        fds0, rss0 = proc_stats(self.exp.proc.pid)
        for i in range(500):
            self.scrape_with(fast[i % len(fast)])
        self.sim.set_faults("")
        time.sleep(0.2)
        fds1, rss1 = proc_stats(self.exp.proc.pid)
        print("\n  open descriptors %d -> %d, resident memory %d kB -> %d kB"
              % (fds0, fds1, rss0, rss1))
        # Idle manager connections are kept for reuse (at most two).
        self.assertLessEqual(fds1, fds0 + 2)
        # A sanitizer build holds freed memory in quarantine on purpose, so
        # resident memory is judged on the normal build only.
        if not os.environ.get("TOVO_SANITIZE"):
            self.assertLess(rss1, rss0 + 8 * 1024)


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


class ManagerAnswerBoundTest(ExporterTestCase):
    def dropped_then_served(self, fault, cause):
        """A scrape whose machine listing the simulator answers with `fault`
        is 502 naming `cause` (a pattern), with one [ERR] line; the next
        scrape is served. Returns the exporter's peak resident KiB before
        and after the failed scrape."""
        sim = self.start_simulator("--scenario", SAMPLE, "--fault", fault)
        exp = self.start_exporter(sim)
        before = peak_rss_kib(exp.proc.pid)
        # Inflating a gigabyte takes seconds, more on a busy machine: the
        # scrape asks for a minute, as a scraper with a raised time-out would.
        status, _, body = exp.get("/metrics", timeout=90,
                                  headers={"X-Prometheus-Scrape-Timeout-Seconds": "60"})
        self.assertEqual(status, 502, body[:300])
        self.assertRegex(body.decode("utf-8", "replace"),
                         r"^tovo manager query listVirtualMachines failed: .*" + cause)
        after = peak_rss_kib(exp.proc.pid)
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0][24:], r'^\[ERR\] \(\) error="error listing running '
                                        r'virtual machines: GET http://127\.0\.0\.1:\d+'
                                        r'/client/api: ' + cause)
        status, _, body = exp.get("/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b"tovo_mg_zone_resource_running_vm_total", body)
        return before, after

    @unittest.skipIf(os.environ.get("TOVO_SANITIZE"), "a gigabyte answer: normal build only")
    def test_gzip_bomb_is_dropped_as_it_arrives(self):
        # 1.5 MB on the wire that inflates to 1.5 GiB: dropped at the 1 GiB cap.
        _, peak = self.dropped_then_served(
            "gzipbomb@listVirtualMachines*1",
            r"the answers of one scrape grew past 1024 MiB together \(the budget of one "
            r"collection\)")
        print("\n  peak resident memory with the gzip bomb: %d MiB" % (peak // 1024))
        self.assertLessEqual(peak, int(1.2 * 1024 * 1024))

    @unittest.skipIf(os.environ.get("TOVO_SANITIZE"), "a 200 MiB entry: normal build only")
    def test_one_huge_entry_is_dropped_at_its_bound(self):
        # 200 KB on the wire that inflate to one machine of 200 MiB: the
        # answer fails once 16 MiB of it arrived.
        before, peak = self.dropped_then_served(
            "hugeentry=200@listVirtualMachines*1",
            r'the entry \\?"virtualmachine\\?"\[0\] is larger than 16 MiB \(the most one '
            r'entry may hold\)')
        print("\n  peak resident memory with a 200 MiB entry: %d MiB (%d MiB before)"
              % (peak // 1024, before // 1024))
        self.assertLessEqual(peak - before, 64 * 1024)


def fail_malloc_lib():
    """The preload that fails large allocations (src/tovo/testing/fail_malloc.cc)."""
    return os.path.abspath(os.environ.get("TOVO_FAIL_MALLOC_LIB") or os.path.join(
        os.path.dirname(harness.EXPORTER), "..", "tovo", "libtovo_fail_malloc.so"))


class OutOfMemoryTest(ExporterTestCase):
    @unittest.skipIf(os.environ.get("TOVO_SANITIZE"), "the sanitizers own malloc")
    def test_out_of_memory_fails_one_scrape_and_the_next_is_served(self):
        # Allocations of 4 MiB or more fail: the set of 70,000 machine ids
        # cannot grow while the answer, in one piece, is read inside
        # libcurl's callback. That scrape fails naming the cause; the client
        # stays sound, so the next one, of a smaller cloud, is served.
        shim = fail_malloc_lib()
        if not os.path.exists(shim):
            self.skipTest("no %s" % shim)
        sim = self.start_simulator("--generate", "zones=3,vms=70000", "--page-size", "100000")
        with mock.patch.dict(os.environ, {"LD_PRELOAD": shim,
                                          "TOVO_FAIL_MALLOC_FROM": str(4 << 20)}):
            exp = self.start_exporter(sim)
        status, _, body = exp.get("/metrics", timeout=90,
                                  headers={"X-Prometheus-Scrape-Timeout-Seconds": "60"})
        self.assertEqual(status, 502, body[:300])
        self.assertIn(b"tovo manager query listVirtualMachines failed: error listing "
                      b"running virtual machines: GET ", body)
        self.assertIn(b": out of memory reading the answer", body)
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0][24:], r'^\[ERR\] \(\) error="error listing running '
                                        r'virtual machines: GET .*: out of memory reading '
                                        r'the answer"$')
        with open(SAMPLE) as f:
            sim.set_scenario(json.load(f))
        for _ in range(2):
            status, _, body = exp.get("/metrics")
            self.assertEqual(status, 200, body[:300])
            self.assertIn(b"tovo_mg_zone_resource_running_vm_total", body)
        self.assertIsNone(exp.proc.poll())


class AbandonedScrapeTest(ExporterTestCase):
    def test_a_trickling_manager_is_left_at_the_time_limit(self):
        # The machines' answer would take a minute: the scrape gets 503 at
        # 10 s, the log says where it was at that moment (one warning and no
        # error), the request is dropped, and the next scrape is whole and
        # prompt.
        sim = self.start_simulator("--scenario", SAMPLE,
                                   "--fault", "trickle=60@listVirtualMachines*1")
        exp = self.start_exporter(sim)
        start = time.time()
        status, _, body = exp.get("/metrics")
        self.assertEqual(status, 503, body)
        time.sleep(0.5)
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0][24:], r"^\[WRN\] \(Scrape abandoned at its time limit\) "
                                        r"elapsed=(9|1\d)\.\d{3}s query=listVirtualMachines$")
        begun = time.time()
        status, _, body = exp.get("/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b"tovo_mg_zone_resource_running_vm_total", body)
        # Prompt: had it waited for the trickle, it would take 50 s more.
        self.assertLess(time.time() - begun, 20)
        commands = [r["command"] for r in sim.requests()]
        self.assertEqual(commands, ["listZones", "listVirtualMachines", "listZones",
                                    "listVirtualMachines", "listCapacity",
                                    "listStoragePools"])
        self.assertLess(time.time() - start, 45)


class TransportFaultTest(ExporterTestCase):
    def check_one_failure(self, exp):
        status, _, body = exp.get("/metrics")
        self.assertEqual(status, 502)
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0][24:], ZONES_FAILED)
        return lines[0]

    def test_refused_connection(self):
        line = self.check_one_failure(self.start_exporter(base_url="http://127.0.0.1:9/client/api"))
        self.assertIn("127.0.0.1:9/client/api", line)

    def test_unresolvable_host(self):
        self.check_one_failure(self.start_exporter(base_url="http://manager.invalid/client/api"))

    def test_self_signed_certificate(self):
        sim = self.start_simulator("--tls", "--scenario", SAMPLE)
        line = self.check_one_failure(
            self.start_exporter(base_url="https://127.0.0.1:%d/client/api" % sim.port))
        self.assertIn("certificate", line.lower())


if __name__ == "__main__":
    unittest.main()
