"""The access gate in front of both routes, against the real binary."""

import http.client
import os
import re
import time
import unittest

from harness import ExporterTestCase, have_ipv6_loopback, run_exporter

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")


def get6(port, path):
    conn = http.client.HTTPConnection("::1", port, timeout=10)
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


class GateTest(ExporterTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_simulator("--scenario", os.path.join(GOLDEN, "scenario.json"))

    def test_refused_client_on_both_routes(self):
        exp = self.start_exporter(self.sim, all_interfaces=True)
        for path in ["/", "/metrics"]:
            with self.subTest(path):
                status, headers, body = exp.get(path, source="127.0.0.2")
                self.assertEqual(status, 403)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertIn(b"your ip is: 127.0.0.2<", body)
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertRegex(line[24:], r"^\[ERR\] \(Forbidden\) remoteAddress=127\.0\.0\.2:\d+$")
        self.assertEqual(self.sim.requests(), [])  # no query for a refused scrape
        # 127.0.0.1 is on the default list.
        self.assertEqual(exp.get("/metrics")[0], 200)
        self.assertEqual(sum("(Forbidden)" in l for l in self.tree.log_lines()), 2)

    @unittest.skipUnless(have_ipv6_loopback(), "no IPv6 loopback")
    def test_ipv6_loopback_needs_its_own_entry(self):
        exp = self.start_exporter(self.sim, all_interfaces=True)
        status, body = get6(exp.port, "/")
        self.assertEqual(status, 403)
        self.assertIn(b"your ip is: ::1<", body)
        self.assertRegex(self.tree.log_lines()[0][24:],
                         r"^\[ERR\] \(Forbidden\) remoteAddress=\[::1\]:\d+$")
        exp.stop()
        # Written as the log shows it, in brackets, or without them.
        for entry in ("127.0.0.1,::1", "127.0.0.1,[::1]", "127.0.0.1,::/0"):
            with self.subTest(entry):
                exp = self.start_exporter(self.sim, all_interfaces=True,
                                          extra=["--allow-addr", entry])
                self.assertEqual(get6(exp.port, "/")[0], 200)
                exp.stop()

    def test_prefixes_admit_their_networks_on_both_routes_and_in_the_server(self):
        exp = self.start_exporter(self.sim, all_interfaces=True,
                                  extra=["--allow-addr", "127.0.0.0/30"])
        for source, status in (("127.0.0.2", 200), ("127.0.0.3", 200), ("127.0.0.4", 403)):
            for path in ["/", "/metrics"]:
                with self.subTest(source=source, path=path):
                    self.assertEqual(exp.get(path, source=source)[0], status)
        # An admitted client is no outsider to the server either: its
        # connection stays open after an answer.
        conn = http.client.HTTPConnection("127.0.0.1", exp.port, timeout=10,
                                          source_address=("127.0.0.2", 0))
        for _ in range(3):
            conn.request("GET", "/")
            r = conn.getresponse()
            r.read()
            self.assertEqual((r.status, r.getheader("Connection")), (200, None))
        conn.close()

    def test_entries_that_are_no_address_warn_and_never_match(self):
        # A flags file that started before: a blank after a comma, a host
        # name, a trailing comma.
        exp = self.start_exporter(self.sim, all_interfaces=True,
                                  extra=["--allow-addr", "127.0.0.1, ::1,localhost,"])
        message = "--allow-addr entry never matches: not an IP address or CIDR prefix"
        fields = ['entry=" ::1"', "entry=localhost", "entry="]
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 3, lines)
        for line, field in zip(lines, fields):
            self.assertLogLine(line, "[WRN]", message, field)
        self.assertEqual(exp.get("/")[0], 200)
        self.assertEqual(exp.get("/", source="127.0.0.2")[0], 403)
        if have_ipv6_loopback():
            self.assertEqual(get6(exp.port, "/")[0], 403)  # " ::1" is not ::1
        exp.proc.terminate()
        exp.proc.wait(timeout=10)
        self.assertEqual(exp.proc.stdout.read(), b"")
        self.assertEqual(exp.proc.stderr.read().decode(),
                         "".join("[WRN] (%s) %s\n" % (message, f) for f in fields))

    def test_start_stops_only_when_no_entry_can_match(self):
        for entries, named in [("localhost", '"localhost"'), ("", None),
                               (",prometheus.example.net, 127.0.0.1",
                                '"", "prometheus.example.net", " 127.0.0.1"'),
                               ("10.0.0.0/33,127.000.000.001",
                                '"10.0.0.0/33", "127.000.000.001"')]:
            with self.subTest(entries):
                status, out, err = run_exporter(self.tree, [
                    "--allow-addr", entries, "--tovo-mg-name", "mg",
                    "--tovo-access-key", "a", "--tovo-secret-key", "s"])
                # An empty value is an empty list, which names no entry.
                want = ("no --allow-addr entry is an IP address or CIDR prefix: %s\n" % named
                        if named else
                        "must specify --listen-addr, --allow-addr, --metrics-path\n")
                self.assertEqual((status, out, err), (1, want, ""))
        self.assertEqual(self.sim.requests(), [])
        self.assertEqual(self.tree.log_lines(), [])

    def test_missing_forbidden_page_gives_bad_gateway_page(self):
        self.tree.remove_page("forbidden.html")
        exp = self.start_exporter(self.sim, all_interfaces=True)
        status, headers, body = exp.get("/", source="127.0.0.2")
        self.assertEqual(status, 403)
        self.assertEqual(headers["content-type"], "text/html")
        with open(os.path.join(self.tree.static, "badgateway.html"), "rb") as f:
            self.assertEqual(body, f.read())
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0][24:], r"^\[ERR\] \(Forbidden\) remoteAddress=127\.0\.0\.2:\d+$")
        self.assertLogLine(
            lines[1], "[ERR]", 'Error parsing template "../static/forbidden.html"',
            'error="error Parsing Template \\"../static/forbidden.html\\",err:open '
            '../static/forbidden.html: No such file or directory"')

    def test_missing_forbidden_page_error_goes_with_its_forbidden_line(self):
        self.tree.remove_page("forbidden.html")
        exp = self.start_exporter(self.sim, all_interfaces=True)
        for _ in range(40):
            self.assertEqual(exp.get("/", source="127.0.0.2")[0], 403)
        time.sleep(1.1)
        self.assertEqual(exp.get("/")[0], 200)  # writes the count owed
        lines = [l[24:] for l in self.tree.log_lines()]
        forbidden = [i for i, l in enumerate(lines) if l.startswith("[ERR] (Forbidden) ")]
        errors = [i for i, l in enumerate(lines) if l.startswith("[ERR] (Error parsing")]
        self.assertEqual(errors, [i + 1 for i in forbidden], lines)
        left_out = [int(m) for m in re.findall(
            r"^\[ERR\] \(Forbidden lines left out\) remoteAddress=127\.0\.0\.2 "
            r"suppressed=(\d+)$", "\n".join(lines), re.M)]
        self.assertTrue(left_out, lines)
        self.assertEqual(len(forbidden) + sum(left_out), 40)
        self.assertEqual(len(lines), 2 * len(forbidden) + len(left_out))


if __name__ == "__main__":
    unittest.main()
