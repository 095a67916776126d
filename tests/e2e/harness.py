"""Runs the real exporter binary and the manager simulator for end-to-end tests.

The exporter is started from <tmp>/bin, so its page files come from
<tmp>/static and its log goes to <tmp>/logs, exactly as operators lay it out.
Everything listens on 127.0.0.1 only.
"""

import http.client
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get(
    "TOVO_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
EXPORTER = os.environ.get(
    "TOVO_EXPORTER", os.path.join(SOURCE_DIR, "build", "src", "cmd", "tovo-mg-exporter"))
SIMULATOR = os.path.join(SOURCE_DIR, "tools", "simulator", "simulator.py")
STATIC = os.path.join(SOURCE_DIR, "static")
API_KEY = "e2e-api-key"
SECRET_KEY = "e2e-secret-key"


def have_ipv6_loopback():
    """Whether this machine can bind the IPv6 loopback address."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def free_port():
    """A port free on every interface of both families (an exporter may
    listen on all of them), below the range the system hands out to outgoing
    connections: a port from that range may be taken on any address by some
    other program's connection before the exporter binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for _ in range(100 if low > 10000 else 0):
        port = random.randrange(10000, low)
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", port))
            return port
        except OSError:
            continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tree:
    """A temporary run-time layout: bin/ (working directory), static/, logs/."""

    def __init__(self, pages=("root.html", "forbidden.html", "badgateway.html")):
        self.root = tempfile.mkdtemp(prefix="tovo-e2e-")
        self.bin = os.path.join(self.root, "bin")
        self.static = os.path.join(self.root, "static")
        self.logs = os.path.join(self.root, "logs")
        os.makedirs(self.bin)
        if pages is not None:
            os.makedirs(self.static)
            for page in pages:
                shutil.copy(os.path.join(STATIC, page), self.static)

    @property
    def log_file(self):
        return os.path.join(self.logs, os.path.basename(os.path.realpath(EXPORTER)) + ".log")

    def log_lines(self):
        try:
            with open(self.log_file, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def write_page(self, name, text):
        with open(os.path.join(self.static, name), "w", encoding="utf-8") as f:
            f.write(text)

    def remove_page(self, name):
        os.remove(os.path.join(self.static, name))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run_exporter(tree, args, timeout=20):
    """Runs the exporter to its end; returns (status, stdout, stderr)."""
    p = subprocess.run([EXPORTER] + args, cwd=tree.bin, capture_output=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Simulator:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [sys.executable, SIMULATOR, "--port", "0", "--exit-on-stdin-eof",
             "--api-key", API_KEY, "--secret-key", SECRET_KEY] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())
        self.base_url = "http://127.0.0.1:%d/client/api" % self.port

    def control(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request(method, "/_control/" + path, body=body)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return data

    def requests(self):
        return json.loads(self.control("GET", "requests"))["requests"]

    def set_faults(self, spec):
        self.control("POST", "fault", spec)

    def set_scenario(self, scenario):
        self.control("POST", "scenario", json.dumps(scenario))

    def reset(self):
        self.control("POST", "reset")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Exporter:
    """The exporter serving on 127.0.0.1:<port> (or every interface)."""

    def __init__(self, tree, sim=None, extra=(), all_interfaces=False, mg_name="e2e-mg",
                 base_url=None):
        self.tree = tree
        self.port = free_port()
        addr = (":%d" if all_interfaces else "127.0.0.1:%d") % self.port
        args = ["--listen-addr", addr, "--tovo-mg-name", mg_name,
                "--tovo-base-url", base_url or (sim.base_url if sim else "http://127.0.0.1:9/x"),
                "--tovo-access-key", API_KEY, "--tovo-secret-key", SECRET_KEY] + list(extra)
        self.proc = subprocess.Popen([EXPORTER] + args, cwd=tree.bin,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("exporter ended: %s %s" % (
                    self.proc.returncode, self.proc.stderr.read()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.02)

    def get(self, path, headers=None, source=None, timeout=30, method="GET"):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection(
            "127.0.0.1", self.port, timeout=timeout,
            source_address=(source, 0) if source else None)
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        hdrs = {k.lower(): v for k, v in r.getheaders()}
        conn.close()
        return r.status, hdrs, body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class ExporterTestCase(unittest.TestCase):
    """Gives each test a fresh tree and stops whatever it started."""

    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.cleanup)

    def start_simulator(self, *args):
        sim = Simulator(*args)
        self.addCleanup(sim.stop)
        return sim

    def start_exporter(self, sim=None, **kw):
        exp = Exporter(self.tree, sim, **kw)
        self.addCleanup(exp.stop)
        return exp

    def assertLogLine(self, line, level, message, fields=""):
        """Checks one log line's layout past its timestamp."""
        self.assertRegex(line, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")
        want = "%s (%s)%s" % (level, message, (" " + fields) if fields else "")
        self.assertEqual(line[24:], want)
