"""A scrape end to end: the simulator's fixed cloud through the real binary."""

import gzip
import os
import shutil
import subprocess
import threading
import time
import unittest

from harness import ExporterTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")
MG = "Zürich MG"
PROTO = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited")


def varint(buf, i):
    shift = value = 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def fields(buf):
    """Decodes one protobuf message into (field number, value) pairs."""
    i, out = 0, []
    while i < len(buf):
        key, i = varint(buf, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            v, i = varint(buf, i)
        elif wire == 1:
            import struct
            v = struct.unpack("<d", buf[i:i + 8])[0]
            i += 8
        elif wire == 2:
            n, i = varint(buf, i)
            v = buf[i:i + n]
            i += n
        else:
            raise ValueError("wire type %d" % wire)
        out.append((num, v))
    return out


def families_from_delimited(body):
    """Turns a delimited MetricFamily stream back into text-format lines."""
    from test_scrape_fmt import format_float
    i, lines = 0, []
    while i < len(body):
        n, i = varint(body, i)
        fam = fields(body[i:i + n])
        i += n
        name = [v for k, v in fam if k == 1][0].decode()
        helptext = [v for k, v in fam if k == 2][0].decode()
        assert [v for k, v in fam if k == 3] == [1], "gauge type"
        lines.append("# HELP %s %s" % (name, helptext))
        lines.append("# TYPE %s gauge" % name)
        for k, metric in fam:
            if k != 4:
                continue
            labels, value = [], None
            for mk, mv in fields(metric):
                if mk == 1:
                    lp = dict(fields(mv))
                    labels.append('%s="%s"' % (lp[1].decode(), lp[2].decode()))
                elif mk == 2:
                    value = dict(fields(mv))[1]
            lines.append("%s{%s} %s" % (name, ",".join(labels), format_float(value)))
    return "\n".join(lines) + "\n"


class ScrapeTest(ExporterTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_simulator("--scenario", os.path.join(GOLDEN, "scenario.json"))
        self.exp = self.start_exporter(self.sim, mg_name=MG)

    def expected(self):
        with open(os.path.join(GOLDEN, "expected.txt"), encoding="utf-8") as f:
            return f.read()

    def test_text_answer_matches_golden_file(self):
        status, headers, body = self.exp.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"],
                         "text/plain; version=0.0.4; charset=utf-8; escaping=values")
        text = body.decode("utf-8")
        if os.environ.get("TOVO_UPDATE_GOLDEN"):
            with open(os.path.join(GOLDEN, "expected.txt"), "w", encoding="utf-8") as f:
                f.write(text)
        self.assertEqual(text, self.expected())
        for line in text.splitlines():
            if not line.startswith("#"):
                self.assertTrue(line.startswith("tovo_mg_zone_"), line)
        self.assertEqual([r["command"] for r in self.sim.requests()],
                         ["listZones", "listVirtualMachines", "listCapacity",
                          "listStoragePools"])
        # The twin zones' repeated series are reported, not served.
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].endswith('[ERR] () metricsHandler="error gathering metrics:"'), lines[0])
        self.assertIn("17 error(s) occurred:", lines[1])

    def test_delimited_protobuf_decodes_to_the_same_families(self):
        status, headers, body = self.exp.get("/metrics", {"Accept": PROTO})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"],
                         "application/vnd.google.protobuf; proto=io.prometheus.client."
                         "MetricFamily; encoding=delimited; escaping=values")
        self.assertEqual(families_from_delimited(body), self.expected())

    def test_gzip_when_accepted(self):
        status, headers, body = self.exp.get("/metrics", {"Accept-Encoding": "deflate, gzip"})
        self.assertEqual(headers["content-encoding"], "gzip")
        self.assertEqual(gzip.decompress(body).decode("utf-8"), self.expected())
        status, headers, body = self.exp.get("/metrics", {"Accept-Encoding": "deflate"})
        self.assertNotIn("content-encoding", headers)
        self.assertEqual(body.decode("utf-8"), self.expected())

    @unittest.skipUnless(shutil.which("promtool"), "promtool not installed")
    def test_promtool_accepts_the_exposition(self):
        _, _, body = self.exp.get("/metrics")
        p = subprocess.run(["promtool", "check", "metrics"], input=body,
                           capture_output=True, timeout=60)
        out = (p.stdout + p.stderr).decode()
        problems = [l for l in out.splitlines() if l.strip()]
        # Gauges whose fixed names end in "_total" draw the counter-naming
        # warning; nothing else may.
        self.assertEqual(len(problems), 8, out)
        for line in problems:
            self.assertRegex(line, r"^tovo_mg_zone_(resource_(running|stopped)_vm|capacity_\w+)_total "
                                   r"non-counter metrics should not have \"_total\" suffix$")

    def test_refused_manager_is_a_failed_scrape(self):
        self.sim.stop()
        status, headers, body = self.exp.get("/metrics")
        self.assertEqual(status, 502)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertTrue(body.startswith(b"tovo manager query listZones failed: error listing "
                                        b"zones: "), body)
        self.assertNotIn(b"signature", body)
        self.assertNotIn(b"apiKey", body)
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0][24:].startswith('[ERR] (Failed to get all zones) '
                                                 'error="error listing zones: '), lines[0])

    def test_failed_second_query_stops_the_rest(self):
        # A gateway's 502 page is no refusal of the project parameter: the
        # project listing fails, and the scrape with it, without the plain
        # listing and without the queries after it.
        self.sim.set_faults("html502@listVirtualMachines")
        self.sim.reset()
        status, _, _ = self.exp.get("/metrics")
        self.assertEqual(status, 502)
        self.assertEqual([(r["command"], r["params"].get("projectid"))
                          for r in self.sim.requests()],
                         [("listZones", None), ("listVirtualMachines", "-1")])
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0][24:].startswith(
            '[ERR] () error="error listing running virtual machines: '), lines[0])


class SlowManagerTest(ExporterTestCase):
    def test_time_limit_answers_503_and_next_scrape_starts_at_once(self):
        sim = self.start_simulator("--scenario", os.path.join(GOLDEN, "scenario.json"))
        exp = self.start_exporter(sim)
        sim.set_faults("delay=11@listZones*1")
        start = time.monotonic()
        status, headers, body = exp.get("/metrics")
        first = time.monotonic() - start
        self.assertEqual((status, body), (503, b"Exceeded configured timeout of 10s.\n"))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertGreaterEqual(first, 10)
        # The abandoned scrape lets go of the manager and of the collector at
        # once: this one starts promptly and runs its own four queries, and
        # the abandoned one asked for nothing after its first.
        start = time.monotonic()
        status, _, body = exp.get("/metrics")
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - start, 5)
        deadline = time.monotonic() + 5
        while True:
            # The simulator logs the held-back request once its delay is over.
            commands = [r["command"] for r in sim.requests()]
            if commands.count("listZones") == 2 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(commands.count("listZones"), 2)
        self.assertEqual(commands.count("listVirtualMachines"), 1)


class SharedCollectionTest(ExporterTestCase):
    """A highly available pair of Prometheus servers, and a large cloud."""

    def setUp(self):
        super().setUp()
        self.sim = self.start_simulator("--scenario", os.path.join(GOLDEN, "scenario.json"))
        self.exp = self.start_exporter(self.sim)

    def scrape_all(self, delays, headers=None):
        """Scrapes once per delay (seconds after the start), side by side."""
        results = [None] * len(delays)

        def one(i):
            time.sleep(delays[i])
            results[i] = self.exp.get("/metrics", headers=headers)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(delays))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    def test_scrapes_at_once_share_one_collection(self):
        # Each request takes 1.5 s: a collection 6 s. Two scrapes at once, and
        # three 2 s apart: every one is answered 200 from a collection it
        # shares, and the manager sees one set of requests per collection.
        self.sim.set_faults("delay=1.5")
        for delays, collections in (([0, 0], 1), ([0, 2, 4], 1)):
            with self.subTest(delays=delays):
                self.sim.reset()
                results = self.scrape_all(delays)
                self.assertEqual([r[0] for r in results], [200] * len(delays))
                for _, _, body in results:
                    self.assertIn(b"tovo_mg_zone_resource_running_vm_total", body)
                commands = [r["command"] for r in self.sim.requests()]
                self.assertEqual(commands, ["listZones", "listVirtualMachines",
                                            "listCapacity", "listStoragePools"] * collections)

    def test_the_scrapers_own_limit(self):
        # A collection of 12 s: the default 10 s limit gives 503; a scraper
        # that waits 15 s (and says so) gets 200.
        self.sim.set_faults("delay=3")
        status, _, body = self.exp.get(
            "/metrics", headers={"X-Prometheus-Scrape-Timeout-Seconds": "15"})
        self.assertEqual(status, 200, body)
        self.assertFalse([l for l in self.tree.log_lines() if "[WRN]" in l])
        status, _, body = self.exp.get("/metrics")
        self.assertEqual((status, body), (503, b"Exceeded configured timeout of 10s.\n"))


if __name__ == "__main__":
    unittest.main()
