"""The access gate in front of both routes, against the real binary."""

import http.client
import os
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

    def test_entries_that_are_no_address_refuse_start_up(self):
        for entry in ["localhost", " 127.0.0.1", "127.000.000.001", '"127.0.0.1 "',
                      "10.0.0.0/33", "prometheus.example.net", ""]:
            with self.subTest(entry):
                status, out, err = run_exporter(self.tree, [
                    "--allow-addr", "127.0.0.1," + entry, "--tovo-mg-name", "mg",
                    "--tovo-access-key", "a", "--tovo-secret-key", "s"])
                self.assertEqual((status, out, err), (
                    1, 'invalid --allow-addr entry "%s": not an IP address or CIDR prefix\n'
                    % entry.strip('"'), ""))
        self.assertEqual(self.sim.requests(), [])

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


if __name__ == "__main__":
    unittest.main()
