"""Start-up, command line, root page and application log, end to end."""

import os
import signal
import socket
import subprocess
import time
import unittest

from harness import (API_KEY, EXPORTER, SOURCE_DIR, ExporterTestCase, Tree, free_port,
                     run_exporter)

HELP = """tovo manager exporter

Usage:
  tovo-mg-exporter [FLAGS] [flags]

Flags:
      --allow-addr strings       List of IP addresses to allow access to this service. (default [127.0.0.1])
  -h, --help                     help for tovo-mg-exporter
      --listen-addr string       The address to listen on for HTTP requests. (default ":9100")
      --metrics-path string      Path under which to expose metrics. (default "/metrics")
      --tovo-access-key string   The access key of the tovo service.
      --tovo-base-url string     The base URL of the tovo service. (default "http://127.0.0.1:8080/client/api")
      --tovo-mg-name string      The name of the tovo Manager.
      --tovo-secret-key string   The secret key of the tovo service.
"""
USAGE = HELP[HELP.index("Usage:"):]
MANAGER = ["--tovo-mg-name", "mg", "--tovo-access-key", "a", "--tovo-secret-key", "s"]


class CommandLineTest(ExporterTestCase):
    def test_outcomes_before_serving(self):
        first = "must specify --listen-addr, --allow-addr, --metrics-path\n"
        second = ("must specify --tovo-mg-name, --tovo-base-url, --tovo-access-key, "
                  "--tovo-secret-key\n")
        cases = [
            ("help", ["--help"], 0, HELP, ""),
            ("short help with a stray word", ["stray", "-h"], 0, HELP, ""),
            ("no flags", [], 1, second, ""),
            ("empty listen address", ["--listen-addr", ""], 1, first, ""),
            ("empty allow list", ["--allow-addr="] + MANAGER, 1, first, ""),
            ("nothing on the allow list can match", ["--allow-addr", "prometheus.example.net,"]
             + MANAGER, 1, 'no --allow-addr entry is an IP address or CIDR prefix: '
             '"prometheus.example.net", ""\n', ""),
            ("the manager group first", ["--allow-addr", "10.0.0.300"], 1, second, ""),
            ("unknown flag", ["--port", "9100"], 1, "",
             "Error: unknown flag: --port\n" + USAGE + "\n"),
            ("missing value", ["--listen-addr"], 1, "",
             "Error: flag needs an argument: --listen-addr\n" + USAGE + "\n"),
            ("bad list value", ["--allow-addr", '"x'], 1, "",
             'Error: invalid argument "\\"x" for "--allow-addr" flag: parse error on '
             'line 1, column 3: extraneous or missing " in quoted-field\n' + USAGE + "\n"),
            ("unknown shorthand", ["-x"], 1, "",
             "Error: unknown shorthand flag: 'x' in -x\n" + USAGE + "\n"),
        ]
        for name, args, status, out, err in cases:
            with self.subTest(name):
                got = run_exporter(self.tree, args)
                self.assertEqual(got, (status, out, err))
        # Nothing before serving touches the log.
        self.assertFalse(os.path.exists(self.tree.logs))

    def test_missing_static_directory(self):
        tree = Tree(pages=None)
        self.addCleanup(tree.cleanup)
        status, out, err = run_exporter(tree, MANAGER)
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out, "open ../static/badgateway.html: No such file or directory\n")

    def test_invalid_metrics_paths_are_refused(self):
        for path in ["/", "metrics", "/a/../b"]:
            with self.subTest(path):
                status, out, _ = run_exporter(self.tree, MANAGER + ["--metrics-path", path])
                self.assertEqual(status, 1)
                self.assertTrue(out.startswith('invalid --metrics-path "%s": ' % path), out)

    def test_invalid_manager_name_stops_before_listening(self):
        port = free_port()
        p = subprocess.run([EXPORTER, "--listen-addr", "127.0.0.1:%d" % port,
                            "--tovo-mg-name", b"bad\xff", "--tovo-access-key", "a",
                            "--tovo-secret-key", "s"],
                           cwd=self.tree.bin, capture_output=True, timeout=20)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b'label value "bad\\xff" is not valid UTF-8', p.stderr)

    def test_listen_address_in_use_is_fatal(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            addr = "127.0.0.1:%d" % busy.getsockname()[1]
            status, out, err = run_exporter(self.tree, MANAGER + ["--listen-addr", addr])
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 1)
        self.assertLogLine(lines[0], "[FTL]", "unexpected server shutdown",
                           'error="listen tcp %s: bind: Address already in use"' % addr)
        # The journal shows the reason: the log's line without its time stamp.
        self.assertEqual((status, out, err), (1, "", lines[0][24:] + "\n"))

    def test_hangup_ends_the_process_by_the_signal_the_units_restart_on(self):
        exp = self.start_exporter()
        exp.proc.send_signal(signal.SIGHUP)
        self.assertEqual(exp.proc.wait(timeout=10), -signal.SIGHUP)
        # systemd counts an end by SIGHUP as clean: the units must say so.
        for unit in ("tovo-mg-exporter.service", "tovo-mg-exporter@.service"):
            with self.subTest(unit), open(os.path.join(SOURCE_DIR, "packaging", unit)) as f:
                self.assertIn("\nRestartForceExitStatus=SIGHUP\n", f.read())


class ServingTest(ExporterTestCase):
    def test_root_page_sniffed_and_redirects(self):
        exp = self.start_exporter()
        for path in ["/", "/favicon.ico", "/metrics/", "/anything?x=1"]:
            with self.subTest(path):
                status, headers, body = exp.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertIn(b'<a href="/metrics">', body)
        status, headers, _ = exp.get("/a/../favicon.ico?q=1")
        self.assertEqual((status, headers["location"]), (301, "/favicon.ico?q=1"))
        self.assertEqual(exp.get("//metrics")[1]["location"], "/metrics")
        self.assertEqual(self.tree.log_lines(), [])  # nothing logged on success

    def test_missing_root_page_gives_500_and_one_line_each(self):
        self.tree.remove_page("root.html")
        exp = self.start_exporter()
        for _ in range(2):
            status, headers, body = exp.get("/")
            self.assertEqual((status, body), (500, b"Internal Server Error\n"))
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            self.assertEqual(headers["x-content-type-options"], "nosniff")
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 2)
        self.assertLogLine(
            lines[0], "[ERR]", 'Error parsing template "../static/root.html"',
            'error="error Parsing Template \\"../static/root.html\\",err:open '
            '../static/root.html: No such file or directory"')
        # The page can be added while serving.
        self.tree.write_page("root.html", "<html>{{.MetricsPath}}</html>")
        self.assertEqual(exp.get("/")[2], b"<html>/metrics</html>")
        self.assertEqual(os.stat(self.tree.logs).st_mode & 0o777, 0o755)
        self.assertEqual(os.stat(self.tree.log_file).st_mode & 0o777, 0o600)

    def test_secret_key_is_hidden_from_the_process_list(self):
        exp = self.start_exporter()
        with open("/proc/%d/cmdline" % exp.proc.pid, "rb") as f:
            args = f.read().split(b"\0")
        self.assertNotIn(b"e2e-secret-key", b" ".join(args))
        self.assertIn(b"--tovo-secret-key", args)
        self.assertIn(API_KEY.encode(), args)  # nothing else changes


if __name__ == "__main__":
    unittest.main()
