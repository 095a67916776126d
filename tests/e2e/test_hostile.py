"""Hostile clients against the real binary: nothing a peer sends ends the
process, and what a peer can make it hold (memory, descriptors, threads, log
lines) stays bounded.

"Outsiders" are clients off the allow list: they connect from 127.0.0.2 and
up while the exporter keeps its default list (127.0.0.1). The heavy cases
(tens of megabytes, a thousand connections, 150 scrapes) run on the normal
build only; the sanitizer builds run the rest.
"""

import collections
import functools
import http.server
import json
import multiprocessing
import os
import pwd
import re
import resource
import selectors
import socket
import struct
import subprocess
import threading
import time
import unittest
from unittest import mock

import harness
from harness import ExporterTestCase, free_port, run_exporter
from harness import have_ipv6_loopback

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "simulator", "sample-cloud.json")
HEAVY = not os.environ.get("TOVO_SANITIZE")
heavy = unittest.skipUnless(HEAVY, "heavy: normal build only")
OUTSIDER = "127.0.0.2"
KIB, MIB = 1 << 10, 1 << 20
BUSY = b"Service Unavailable: every worker is busy\n"


def request(method="GET", target="/", version="1.1", fields=(), body=b""):
    head = "%s %s HTTP/%s\r\n" % (method, target, version)
    head += "".join("%s: %s\r\n" % f for f in fields)
    return head.encode() + b"\r\n" + body


def get(*fields, target="/"):
    return request(target=target, fields=(("Host", "x"),) + fields)


def coded(codings, body=b""):
    """A POST whose body has the transfer codings `codings`."""
    return request("POST", fields=(("Host", "x"), ("Transfer-Encoding", codings)), body=body)


def chunked(body=b""):
    return coded("chunked", body)


def vm_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))


class Conn:
    """A raw client connection that reads answers as they come."""

    def __init__(self, port, source=None, timeout=30):
        self.sock = socket.socket()
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""

    def send(self, data):
        """False once the exporter has closed its side."""
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def recv(self):
        try:
            return self.sock.recv(256 * KIB)
        except ConnectionResetError:
            return b""

    def answer(self):
        """(status, headers with lower-case names, body), or None when the
        connection closed before a whole head arrived."""
        while b"\r\n\r\n" not in self.buf:
            data = self.recv()
            if not data:
                return None
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = dict((k.strip().lower(), v.strip())
                       for k, v in (line.split(":", 1) for line in lines[1:]))
        size = int(headers.get("content-length", 0))
        while len(self.buf) < size:
            data = self.recv()
            if not data:
                break
            self.buf += data
        body, self.buf = self.buf[:size], self.buf[size:]
        return int(lines[0].split()[1]), headers, body

    def closed(self, timeout=5):
        """Whether the exporter closes within `timeout` seconds, sending nothing."""
        self.sock.settimeout(timeout)
        try:
            return self.recv() == b""
        except socket.timeout:
            return False

    def close(self):
        # Reset rather than linger: a client port held in TIME_WAIT on
        # 127.0.0.x would keep a later exporter off that port on every
        # interface.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()


def still_open(conn):
    """Whether the exporter has neither closed nor reset `conn` (no waiting)."""
    timeout = conn.sock.gettimeout()
    conn.sock.settimeout(0)
    try:
        return conn.sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        conn.sock.settimeout(timeout)


def unanswered(conn):
    """Whether the exporter has neither answered nor closed `conn` (no waiting)."""
    timeout = conn.sock.gettimeout()
    conn.sock.settimeout(0)
    try:
        conn.sock.recv(1, socket.MSG_PEEK)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        conn.sock.settimeout(timeout)


def exchange(port, head, filler=b"", source=None, cap=16 * MIB, linger=0):
    """Sends `head`, then `filler` over and over (up to `cap` bytes) while
    reading the answer. Returns (answer or None, bytes sent, whether the
    exporter closed within `linger` seconds of answering)."""
    conn = Conn(port, source)
    sent = [0]

    def pump():
        if not conn.send(head):
            return
        sent[0] += len(head)
        while filler and sent[0] < cap and conn.send(filler):
            sent[0] += len(filler)

    sender = threading.Thread(target=pump)
    sender.start()
    try:
        answer = conn.answer()
        closed = conn.closed(linger) if linger else not still_open(conn)
    finally:
        try:
            conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sender.join()
        conn.close()
    return answer, sent[0], closed


def many_fields(count, total):
    """`count` fields of about `total` bytes in all (names and values)."""
    value = "v" * (total // count - 6)
    return tuple(("X-%04d" % i, value) for i in range(count))


# (what never ends, head, filler sent over and over after it)
ENDLESS = [
    ("chunk extension", chunked(b"1;"), b"e" * 64 * KIB),
    ("trailer", chunked(b"0\r\nX-Trailer: "), b"t" * 64 * KIB),
    ("chunk-size line of zeros", chunked(b"0"), b"0" * 64 * KIB),
]
# (name, head, endless filler or b"", source, status, whether the exporter
# closes after answering)
ROWS = [
    ("65,534-byte header value, admitted", get(("X-Big", "a" * 65534)), b"", None, 200, False),
    ("65,534-byte header value, outsider", get(("X-Big", "a" * 65534)), b"", OUTSIDER, 403,
     True),
    ("1 MiB of header in 999 fields", get(*many_fields(999, MIB - 16 * KIB)), b"", None, 200,
     False),
    ("outsider asking to keep alive", get(("Connection", "keep-alive")), b"", OUTSIDER, 403,
     True),
    ("header past 1 MiB", get(*many_fields(17, 17 * 64 * KIB)), b"", None, 431, True),
    ("header past 1 MiB, one field", get(("X-Big", "a" * (MIB + 1))), b"", None, 431, True),
    ("header past 1 MiB, outsider", get(("X-Big", "a" * (MIB + 1))), b"", OUTSIDER, 431, True),
    ("1,001 header fields", get(*many_fields(1000, 20 * KIB)), b"", None, 431, True),
    ("1,001 fields with the trailer",
     chunked(b"0\r\n" + b"".join(b"X-%04d: t\r\n" % i for i in range(999)) + b"\r\n"),
     b"", None, 431, True),
    ("redirect past 8 KiB", get(target="//" + "a" * 70000), b"", None, 414, False),
    ("redirect under 8 KiB", get(target="//" + "a" * 8000), b"", None, 301, False),
    # The multiplexer redirects before the gate, as for admitted clients.
    ("redirect past 8 KiB, outsider", get(target="//" + "a" * 70000), b"", OUTSIDER, 414,
     True),
    ("HTTP/1.1 without Host", request(), b"", None, 400, True),
    ("HTTP/1.0 without Host", request(version="1.0"), b"", None, 200, True),
    ("gzip after chunked", coded("chunked, gzip"), b"", None, 400, True),
    ("gzip alone", coded("gzip"), b"", None, 400, True),
    ("chunked twice", coded("chunked, chunked"), b"", None, 400, True),
    ("unknown coding", coded("br, chunked"), b"", None, 501, True),
    ("gzip then chunked", coded("gzip, chunked", b"1\r\nx\r\n0\r\n\r\n"), b"", None, 200,
     False),
    ("other expectation", get(("Expect", "200-ok")), b"", None, 417, True),
    ("chunk extensions past 64 KiB in all",
     chunked((b"1;" + b"e" * 9000 + b"\r\nx\r\n") * 8 + b"0\r\n\r\n"), b"", None, 400, True),
    ("chunk extensions under 64 KiB in all",
     chunked((b"1;" + b"e" * 7000 + b"\r\nx\r\n") * 8 + b"0\r\n\r\n"), b"", None, 200, False),
]
ROWS += [
    ("Host twice", request(fields=(("Host", "x"), ("Host", "x"))), b"", None, 400, True),
    ("Host with a blank", request(fields=(("Host", "a b"),)), b"", None, 400, True),
    ("Host with a control byte", request(fields=(("Host", "a\x7f"),)), b"", None, 400, True),
    ("Host not host[:port]", request(fields=(("Host", "a:b:c"),)), b"", None, 400, True),
    ("Host with a port", request(fields=(("Host", "x.example:9100"),)), b"", None, 200, False),
    ("folded header line", request(fields=(("Host", "x"), ("X-A", "a\r\n b"))), b"", None,
     400, True),
    ("blank before the first field", b"GET / HTTP/1.1\r\n Host: x\r\n\r\n", b"", None, 400,
     True),
    ("HTTP/1.0 with Transfer-Encoding, keep-alive asked",
     request("POST", version="1.0", fields=(("Connection", "keep-alive"),
                                            ("Transfer-Encoding", "chunked")),
             body=b"1\r\nx\r\n0\r\n\r\n"), b"", None, 200, True),
]
ROWS += [("endless " + what, head, filler, None, 400, True) for what, head, filler in ENDLESS]
ROWS += [("endless %s, outsider" % what, head, filler, OUTSIDER, 400, True)
         for what, head, filler in ENDLESS[:1]]


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_for(done, seconds):
    """Polls `done` until it holds or `seconds` pass; its last value."""
    deadline = time.monotonic() + seconds
    while not done() and time.monotonic() < deadline:
        time.sleep(0.05)
    return done()


def answer_size(port):
    """The bytes of one answer to get(): every root page answer has them."""
    conn = Conn(port)
    conn.send(get())
    _, headers, body = conn.answer()
    conn.close()
    head = "HTTP/1.1 200 OK\r\n" + "".join("%s: %s\r\n" % kv for kv in headers.items())
    return len(head) + 2 + len(body)


def pipeline_flood(port, conns, requests, size, answers, ready):
    """`conns` connections, each sending `requests` pipelined get() at once
    and reading every answer as fast as it can; `answers` counts the answers
    read. Runs in a process of its own, so that the test's own client is not
    held up by it."""
    sel = selectors.DefaultSelector()
    payload = get() * requests
    for _ in range(conns):
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        sock.setblocking(False)
        # What is left to send, bytes still owed, bytes of an answer read
        # only in part.
        sel.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE,
                     [memoryview(payload), size * requests, 0])
    ready.set()
    left = conns
    while left:
        events = sel.select(timeout=60)
        if not events:
            return  # stalled: the test sees the count fall short
        for key, mask in events:
            sock, state = key.fileobj, key.data
            try:
                if mask & selectors.EVENT_WRITE and state[0]:
                    state[0] = state[0][sock.send(state[0]):]
                    if not state[0]:
                        sel.modify(sock, selectors.EVENT_READ, state)
                data = sock.recv(4 * MIB) if mask & selectors.EVENT_READ else None
            except BlockingIOError:
                continue
            if data is not None:
                state[1] -= len(data)
                # A read may end inside an answer: its part counts with the
                # next read's.
                whole, state[2] = divmod(state[2] + len(data), size)
                with answers.get_lock():
                    answers.value += whole
            if data == b"" or state[1] <= 0:
                sel.unregister(sock)
                sock.close()
                left -= 1


def files_limit(soft, hard):
    return functools.partial(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))


def files_limit_of(pid):
    """The (soft, hard) open-file limit of a running process, as text."""
    with open("/proc/%d/limits" % pid) as f:
        return re.search(r"Max open files\s+(\d+)\s+(\d+)", f.read()).groups()


class HostileTestCase(ExporterTestCase):
    def start(self, preexec=None, **kw):
        """The exporter on every interface, `preexec` run in its process
        before it starts."""
        with mock.patch.object(subprocess, "Popen",
                                  functools.partial(subprocess.Popen, preexec_fn=preexec)):
            return self.start_exporter(self.sim, all_interfaces=True, **kw)

    def setUp(self):
        super().setUp()
        self.sim = self.start_simulator("--scenario", SAMPLE)

    def assertServed(self, exp):
        """The process is up and a fresh admitted connection is served."""
        self.assertIsNone(exp.proc.poll(), "the exporter ended")
        self.assertEqual(exp.get("/", timeout=10)[0], 200)


class FramingTest(HostileTestCase):
    def test_each_hostile_request_gets_its_answer_and_serving_goes_on(self):
        exp = self.start()
        for name, head, filler, source, status, closes in ROWS:
            with self.subTest(name):
                answer, sent, closed = exchange(exp.port, head, filler, source,
                                                linger=5 if closes else 0.3)
                self.assertIsNotNone(answer, "closed without an answer after %d bytes" % sent)
                self.assertEqual(answer[0], status, answer[2][:200])
                self.assertEqual(closed, closes)
                if closes and status != 200:  # HTTP/1.0 ends without saying so
                    self.assertEqual(answer[1].get("connection"), "close")
                if filler:
                    # Refused once the read buffer is full, well before the
                    # cap (the rest of what was sent sits in socket buffers).
                    self.assertLess(sent, 12 * MIB)
                self.assertServed(exp)

    def test_options_star(self):
        exp = self.start()
        conn = Conn(exp.port)
        conn.send(request("OPTIONS", "*", fields=(("Host", "x"),)) + get())
        status, headers, body = conn.answer()
        self.assertEqual((status, headers["content-length"], body), (200, "0", b""))
        self.assertEqual(conn.answer()[0], 200)  # the connection goes on
        conn.close()

    def test_continue_comes_before_the_body_and_never_for_an_outsider(self):
        exp = self.start()
        head = request("POST", fields=(("Host", "x"), ("Content-Length", "5"),
                                       ("Expect", "100-continue")))
        conn = Conn(exp.port)
        conn.send(head)
        self.assertEqual(conn.answer(), (100, {}, b""))
        conn.send(b"hello")
        self.assertEqual(conn.answer()[0], 200)
        conn.close()
        # The gate refuses an outsider whatever its body: no interim answer.
        conn = Conn(exp.port, OUTSIDER)
        conn.send(head)
        status, headers, _ = conn.answer()
        self.assertEqual((status, headers.get("connection")), (403, "close"))
        self.assertTrue(conn.closed())
        conn.close()

    def test_a_huge_accept_header_costs_little(self):
        """262,000 media ranges (a whole 1 MiB header): the first ranges decide."""
        exp = self.start()
        accept = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;" \
                 "encoding=delimited," + "a/b," * 262000
        head = get(("Accept", accept[:MIB - 200]), target="/metrics")
        self.assertEqual(exchange(exp.port, head)[0][0], 200)  # warm up
        rounds = 50 if HEAVY else 3
        cpu = {}
        other = get(("X-Big", "a" * (len(accept[:MIB - 200]))), target="/metrics")
        for name, req in [("no Accept", get(target="/metrics")), ("1 MiB Accept", head),
                          ("1 MiB other field", other)]:
            cpu0 = cpu_seconds(exp.proc.pid)
            for _ in range(rounds):
                status, headers, _ = exchange(exp.port, req)[0]
                self.assertEqual(status, 200)
                if req is head:
                    self.assertIn("encoding=delimited", headers["content-type"])
            cpu[name] = (cpu_seconds(exp.proc.pid) - cpu0) * 1000 / rounds
        print("\n  CPU a scrape: " + ", ".join("%s %.1f ms" % kv for kv in cpu.items()))


def connect_all(port, sources, timeout=10):
    """Connections from each of `sources` in turn; attempts the system refuses
    are left out."""
    conns = []
    for source in sources:
        try:
            conns.append(Conn(port, source, timeout))
        except OSError:
            pass
    return conns


def close_all(conns):
    for c in conns:
        c.close()


class MemoryTest(HostileTestCase):
    @heavy
    def test_endless_streams_cost_no_more_than_the_read_buffer(self):
        exp = self.start()
        pid = exp.proc.pid
        rss0 = vm_kib(pid)
        for _, head, filler in ENDLESS:
            sent = 0
            while sent < 50 * MIB:
                answer, n, _ = exchange(exp.port, head, filler, cap=50 * MIB)
                self.assertEqual(answer[0], 400)
                sent += n
        peak = vm_kib(pid, "VmHWM")
        self.figures("endless streams, 3 x 50 MiB", rss0, vm_kib(pid), peak)
        self.assertLess(peak, 100 * 1024)
        self.assertServed(exp)

    @heavy
    def test_a_header_in_999_fields_costs_little(self):
        exp = self.start()
        pid = exp.proc.pid
        head = get(*many_fields(999, MIB - 16 * KIB))
        self.assertEqual(exchange(exp.port, head)[0][0], 200)  # warm up
        rss0 = vm_kib(pid)
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # the peak starts again from here
        results = []
        senders = [threading.Thread(target=lambda: results.append(exchange(exp.port, head)))
                   for _ in range(16)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        self.assertEqual([r[0][0] for r in results], [200] * 16)
        peak = vm_kib(pid, "VmHWM")
        self.figures("16 requests at once, 1 MiB of header in 999 fields each",
                     rss0, vm_kib(pid), peak)
        # The read buffer, the fields' text and little more.
        self.assertLess(peak - rss0, 16 * 2 * 1024)

    @heavy
    def test_idle_connections_give_back_a_large_request_buffer(self):
        exp = self.start()
        pid = exp.proc.pid
        head = get(("X-Big", "a" * (900 * KIB)))
        self.assertEqual(exchange(exp.port, head)[0][0], 200)  # warm up
        rss0 = vm_kib(pid)
        conns = []
        self.addCleanup(close_all, conns)
        for _ in range(100):
            conn = Conn(exp.port)
            conns.append(conn)
            conn.send(head)
            self.assertEqual(conn.answer()[0], 200)
        time.sleep(0.2)
        rss1 = vm_kib(pid)
        self.figures("100 idle keep-alive connections after a 900 KiB request each",
                     rss0, rss1, vm_kib(pid, "VmHWM"))
        self.assertLess(rss1 - rss0, 30 * 1024)
        self.assertTrue(all(still_open(c) for c in conns))
        self.assertServed(exp)

    def figures(self, what, rss0, rss1, peak):
        print("\n  %s: resident %d -> %d KiB, peak %d KiB" % (what, rss0, rss1, peak))


class OutsiderTest(HostileTestCase):
    def test_connection_caps(self):
        exp = self.start()
        # Eight from one address are held; the ninth is closed at once, unanswered.
        held = connect_all(exp.port, ["127.0.0.3"] * 8)
        self.addCleanup(close_all, held)
        ninth = Conn(exp.port, "127.0.0.3")
        self.addCleanup(ninth.close)
        self.assertTrue(ninth.closed())
        self.assertTrue(all(still_open(c) for c in held))
        self.assertServed(exp)
        # 256 outsiders in all, whatever their addresses.
        crowd = connect_all(exp.port, ["127.0.0.%d" % (10 + i // 8) for i in range(280)])
        self.addCleanup(close_all, crowd)
        time.sleep(0.3)
        self.assertEqual(sum(still_open(c) for c in held + crowd), 256)
        late = Conn(exp.port, "127.0.0.100")
        self.addCleanup(late.close)
        self.assertTrue(late.closed())
        self.assertServed(exp)
        # Places are given back as connections end.
        close_all(held + crowd)
        deadline = time.monotonic() + 10
        while True:
            conn = Conn(exp.port, "127.0.0.3")
            conn.send(get())
            answer = conn.answer()
            conn.close()
            if answer or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(answer[0], 403)

    def test_request_time_limit_for_all_and_idle_time_for_admitted(self):
        exp = self.start()
        one_byte = Conn(exp.port, OUTSIDER)
        one_byte.send(b"G")
        trickle = Conn(exp.port, "127.0.0.3")
        unfinished = Conn(exp.port)
        unfinished.send(b"GET / HTTP/1.1\r\nHost: x\r\n")
        kept = Conn(exp.port)
        kept.send(get())
        self.assertEqual(kept.answer()[0], 200)
        start = time.monotonic()

        def drip():
            for c in b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 40:
                if not trickle.send(bytes([c])):
                    return
                time.sleep(0.4)

        dripper = threading.Thread(target=drip)
        dripper.start()
        # Every request has 10 s from its first byte, admitted or not.
        for conn in [one_byte, trickle, unfinished]:
            self.assertTrue(conn.closed(timeout=20))
            self.assertGreater(time.monotonic() - start, 8)
        dripper.join()
        # A kept-alive connection waits far longer for its next request.
        time.sleep(max(0, 12 - (time.monotonic() - start)))
        self.assertTrue(still_open(kept))
        kept.send(get())
        self.assertEqual(kept.answer()[0], 200)
        for conn in [kept, unfinished, one_byte, trickle]:
            conn.close()

    def test_open_file_limit_raised_to_the_hard_one(self):
        exp = self.start(files_limit(1024, 4096))
        self.assertEqual(files_limit_of(exp.proc.pid), ("4096", "4096"))

    @heavy
    def test_outsiders_cannot_take_every_descriptor(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 1500 <= hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        exp = self.start(files_limit(1024, 1024))
        self.assertEqual(files_limit_of(exp.proc.pid), ("1024", "1024"))
        crowd = connect_all(exp.port, ["127.0.0.%d" % (2 + i % 199) for i in range(1100)])
        self.addCleanup(close_all, crowd)
        time.sleep(0.5)
        held = sum(still_open(c) for c in crowd)
        print("\n  %d connection attempts, %d held by the exporter" % (len(crowd), held))
        self.assertLessEqual(held, 256)
        status, _, body = exp.get("/metrics", timeout=10)
        self.assertEqual(status, 200, body[:200])


def raise_own_files_limit(test, want):
    """Lets this process hold `want` descriptors if the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want <= hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
    elif soft < want:
        test.skipTest("needs %d open files" % want)


class CrowdTest(HostileTestCase):
    """Admitted clients share 127.0.0.1 with Prometheus: what a crowd of them
    holds is bounded too, and a scrape gets through."""

    def scrape_during(self, exp):
        start = time.monotonic()
        status, _, body = exp.get("/metrics", timeout=30)
        return status, time.monotonic() - start, body

    @heavy
    def test_unfinished_headers_share_a_budget(self):
        raise_own_files_limit(self, 1500)
        exp = self.start()
        pid = exp.proc.pid
        self.assertEqual(exp.get("/metrics")[0], 200)  # warm up
        rss0 = vm_kib(pid)
        conns = []
        self.addCleanup(close_all, conns)
        part = get(("X-Big", "a" * (MIB - 300)))[:-4]  # never finished
        refused = 0
        for _ in range(1000):
            conn = Conn(exp.port, timeout=5)
            conns.append(conn)
            if not conn.send(part):
                refused += 1
        deadline = time.monotonic() + 20
        while True:  # until the exporter has read what was sent
            time.sleep(0.5)
            held = sum(unanswered(c) for c in conns)
            if held <= 65 or time.monotonic() > deadline:
                break
        rss1 = vm_kib(pid)
        status, took, body = self.scrape_during(exp)
        print("\n  1,000 unfinished 1 MiB headers: %d held, %d refused while sending; "
              "resident %d -> %d KiB (+%d MiB), peak %d KiB; a scrape meanwhile %d in %.2f s"
              % (held, refused, rss0, rss1, (rss1 - rss0) // 1024, vm_kib(pid, "VmHWM"),
                 status, took))
        self.assertEqual(status, 200, body[:200])
        self.assertLess(rss1 - rss0, 300 * 1024)
        self.assertLessEqual(held, 64 + 1)
        # The refused were told so.
        answers = [c.answer() for c in conns if not unanswered(c)][-5:]
        self.assertEqual({a[0] for a in answers}, {431})

    @heavy
    def test_silent_connections_cannot_lock_out_a_scrape(self):
        raise_own_files_limit(self, 1500)
        exp = self.start(files_limit(1024, 1024))
        self.assertEqual(files_limit_of(exp.proc.pid), ("1024", "1024"))
        crowd = connect_all(exp.port, [None] * 1100)
        self.addCleanup(close_all, crowd)
        time.sleep(0.5)
        held = sum(still_open(c) for c in crowd)
        status, took, body = self.scrape_during(exp)
        again = self.scrape_during(exp)
        print("\n  open files 1024, 1,100 silent admitted connections: %d held; scrapes %d "
              "in %.2f s, %d in %.2f s" % (held, status, took, again[0], again[1]))
        self.assertEqual(status, 200, body[:200])
        self.assertEqual(again[0], 200)
        self.assertLess(took, 2)
        self.assertLess(held, 1024 - 32)
        # Room was made without running out of descriptors.
        exp.proc.terminate()
        self.assertNotIn(b"Accept error", exp.proc.stderr.read())
        exp.proc.wait(timeout=10)


    def test_scrapes_whose_clients_hang_up_give_their_descriptors_back(self):
        """Clients that ask for a scrape (time-out header 120) and close at
        once, while the manager is slow: the exporter lets each go as it
        hangs up, and the scraper gets its answer."""
        count = 1000 if HEAVY else 50
        if HEAVY:
            raise_own_files_limit(self, 1500)
        exp = self.start(files_limit(1024, 1024))
        pid = exp.proc.pid
        self.assertEqual(exp.get("/metrics")[0], 200)  # warm up
        before = open_descriptors(pid)
        self.sim.set_faults("delay=60@listZones")  # far past the waits below
        self.sim.reset()
        scrape = get(("X-Prometheus-Scrape-Timeout-Seconds", "120"), target="/metrics")
        peak = before
        for _ in range(count):
            conn = Conn(exp.port)
            conn.send(scrape)
            conn.sock.close()  # the end, not a reset
            peak = max(peak, open_descriptors(pid))
        sent = time.monotonic()
        # A request behind them is answered once the exporter took them all:
        # a slow exporter may not have read them yet, and the scrape below
        # would join a collection that one of them started while the
        # manager was slow.
        self.assertEqual(exp.get("/")[0], 200)
        # The collection's transfer may be ending still.
        back = wait_for(lambda: open_descriptors(pid) <= before + 1, 30)
        took = time.monotonic() - sent
        after = open_descriptors(pid)
        self.sim.set_faults("")
        status, _, body = exp.get("/metrics", timeout=30)
        print("\n  %d scrapes whose clients hung up at once, manager 60 s slow: descriptors "
              "%d -> at most %d -> %d, %.2f s after the last; the next scrape %d"
              % (count, before, peak, after, took, status))
        self.assertTrue(back, "%d descriptors held, %d before" % (after, before))
        self.assertEqual(status, 200, body[:200])
        # Nobody is reported as timed out.
        self.assertEqual([l for l in self.tree.log_lines() if "[WRN]" in l], [])

    @heavy
    def test_a_pipelined_flood_does_not_hold_up_a_scrape(self):
        """900 connections, each sending 2,000 pipelined requests for the
        root page at once and reading the answers: scrapes meanwhile are
        answered while the flood goes on, each connection being served a
        request a turn and new connections taken without waiting behind
        them."""
        conns, requests = 900, 2000
        raise_own_files_limit(self, 1500)
        exp = self.start()
        pid = exp.proc.pid
        self.assertEqual(exp.get("/metrics")[0], 200)  # warm up
        size = answer_size(exp.port)
        answers = multiprocessing.Value("q", 0)
        ready = multiprocessing.Event()
        cpu0, start = cpu_seconds(pid), time.monotonic()
        flood = multiprocessing.Process(target=pipeline_flood,
                                        args=(exp.port, conns, requests, size, answers, ready))
        flood.start()
        self.addCleanup(flood.kill)
        self.assertTrue(ready.wait(120))
        scrapes = []
        while len(scrapes) < 5:
            took = time.monotonic()
            status, _, body = exp.get("/metrics", timeout=60)
            took = time.monotonic() - took
            self.assertEqual(status, 200, body[:200])
            scrapes.append((took, answers.value, flood.is_alive()))
            time.sleep(0.5)
        flood.join(600)
        total = time.monotonic() - start
        print("\n  %d connections x %d pipelined requests: %.1f s, exporter CPU %.1f s; "
              "scrapes meanwhile (s, root answers read by then): %s"
              % (conns, requests, total, cpu_seconds(pid) - cpu0,
                 ", ".join("%.2f (%d)" % s[:2] for s in scrapes)))
        self.assertEqual(answers.value, conns * requests)
        # Every scrape was answered while the flood still went on.
        self.assertTrue(all(s[1] < conns * requests and s[2] for s in scrapes), scrapes)
        self.assertServed(exp)


class LongErrorTextTest(HostileTestCase):
    """A manager whose every answer is an error with a 9 MiB text."""

    def start_manager(self, text_size):
        body = json.dumps({"listzonesresponse": {
            "uuidList": [], "errorcode": 530, "cserrorcode": 4250,
            "errortext": "x" * text_size}}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(530)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return "http://127.0.0.1:%d/client/api" % server.server_address[1]

    def test_error_texts_are_cut_and_the_log_keeps_its_history(self):
        url = self.start_manager(9 * MIB)
        exp = self.start_exporter(base_url=url)
        scrapes = 25 if HEAVY else 3
        first = None
        for _ in range(scrapes):
            status, _, _ = exp.get("/metrics", timeout=60)
            self.assertEqual(status, 502)
            lines = self.tree.log_lines()
            first = first or lines[0]
        logs = os.listdir(self.tree.logs)
        longest = max(len(l.encode()) for l in lines)
        print("\n  %d scrapes with a 9 MiB error text: %d log lines, the longest %d bytes, "
              "files %s" % (scrapes, len(lines), longest, sorted(logs)))
        self.assertEqual(lines[0], first)  # never rotated away
        self.assertEqual(len(logs), 1)
        self.assertLess(longest, 64 * KIB)
        self.assertRegex("\n".join(lines), r"x\u2026\(\d+ bytes left out\)")


class WorkerTest(HostileTestCase):
    @heavy
    def test_scrapes_at_once_share_one_collection_and_one_worker(self):
        # 150 scrapes at once against a manager that takes 4 s: one
        # collection serves them all, on one worker thread, with one set of
        # requests; a waiting scrape holds no thread.
        exp = self.start()
        pid = exp.proc.pid
        self.sim.set_faults("delay=4@listZones")
        self.sim.reset()
        idle_threads = threads_of(pid)
        peak = [idle_threads]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak.append(threads_of(pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            conns = connect_all(exp.port, [None] * 150, timeout=60)
            self.addCleanup(close_all, conns)
            for conn in conns:
                conn.send(get(target="/metrics"))
            answers = [conn.answer() for conn in conns]
        finally:
            done.set()
            sampler.join()
        statuses = collections.Counter(a[0] for a in answers)
        commands = [r["command"] for r in self.sim.requests()]
        print("\n  150 scrapes at once with a slow manager: %s, threads at most %d, "
              "%d requests to the manager" % (dict(statuses), max(peak), len(commands)))
        self.assertEqual(statuses, {200: 150})
        self.assertEqual(commands.count("listZones"), 1)
        # The collection's worker, and perhaps a name lookup of libcurl's.
        self.assertLessEqual(max(peak), idle_threads + 2)
        self.sim.set_faults("")
        self.assertEqual(exp.get("/metrics")[0], 200)


class RefusalLogTest(HostileTestCase):
    def test_a_flood_of_refusals_is_logged_at_most_ten_a_second(self):
        exp = self.start()
        start = time.monotonic()
        for i in range(2000):
            # Spread over about 2.2 s, so that the count starts again twice.
            time.sleep(max(0, start + i * 0.0011 - time.monotonic()))
            conn = Conn(exp.port, OUTSIDER)
            conn.send(get())
            self.assertEqual(conn.answer()[0], 403)
            conn.close()
        took = time.monotonic() - start
        time.sleep(1.1)
        conn = Conn(exp.port, OUTSIDER)
        conn.send(get())
        self.assertEqual(conn.answer()[0], 403)
        conn.close()
        deadline = time.monotonic() + 5
        while True:
            lines = [l for l in self.tree.log_lines() if "(Forbidden)" in l]
            # Each window that left refusals out says so, for its address,
            # once it is over.
            counts = [l for l in self.tree.log_lines() if "(Forbidden lines left out)" in l]
            left_out = [int(m) for m in re.findall(r"suppressed=(\d+)", "\n".join(counts))]
            if len(lines) + sum(left_out) >= 2001 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        for line in lines:
            self.assertRegex(line[24:], r"^\[ERR\] \(Forbidden\) remoteAddress=127\.0\.0\.2:\d+$")
        for line in counts:
            self.assertRegex(line[24:], r"^\[ERR\] \(Forbidden lines left out\) "
                                        r"remoteAddress=127\.0\.0\.2 suppressed=[1-9]\d*$")
        per_second = collections.Counter(l[:19] for l in lines)
        print("\n  2001 refusals (2000 in %.1f s): %d lines, %s left out; lines a second: %s"
              % (took, len(lines), left_out, sorted(per_second.values(), reverse=True)))
        self.assertEqual(len(lines) + sum(left_out), 2001)
        self.assertTrue(left_out)
        # Each window of a second from a first line holds ten lines at most.
        self.assertLessEqual(len(lines) - 1, 10 * (int(took) + 1))
        self.assertServed(exp)


class StartupTest(HostileTestCase):
    MANAGER = ["--tovo-mg-name", "mg", "--tovo-access-key", "a", "--tovo-secret-key", "s"]

    @unittest.skipUnless(have_ipv6_loopback(), "no IPv6")
    def test_taken_ipv6_wildcard_port_is_fatal(self):
        with socket.socket(socket.AF_INET6) as busy:
            busy.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            busy.bind(("::", 0))
            busy.listen()
            port = busy.getsockname()[1]
            status, out, err = run_exporter(self.tree,
                                            self.MANAGER + ["--listen-addr", ":%d" % port])
        fields = 'error="listen tcp :%d: bind: Address already in use"' % port
        # The fatal reason goes to standard error too.
        self.assertEqual((status, out, err),
                         (1, "", "[FTL] (unexpected server shutdown) %s\n" % fields))
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertLogLine(lines[0], "[FTL]", "unexpected server shutdown", fields)

    @unittest.skipIf(os.environ.get("TOVO_SANITIZE"), "the sanitizers start threads of their own")
    def test_an_io_thread_that_cannot_start_is_fatal_not_an_abort(self):
        shim = os.environ.get("TOVO_FAIL_THREADS_LIB") or os.path.join(
            os.path.dirname(harness.EXPORTER), "..", "httpserver", "libtovo_fail_threads.so")
        if not os.path.exists(shim):
            self.skipTest("no %s" % shim)
        env = {"LD_PRELOAD": os.path.abspath(shim), "TOVO_FAIL_THREADS_AFTER": "0"}
        with mock.patch.dict(os.environ, env):
            status, out, err = run_exporter(
                self.tree, self.MANAGER + ["--listen-addr", "127.0.0.1:%d" % free_port()])
        fields = 'error="http: start I/O thread: Resource temporarily unavailable"'
        # Status 1 and the fatal reason, where SIGABRT's 134 was.
        self.assertEqual((status, out, err),
                         (1, "", "[FTL] (unexpected server shutdown) %s\n" % fields))
        lines = self.tree.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertLogLine(lines[0], "[FTL]", "unexpected server shutdown", fields)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run it as another user")
    def test_process_is_not_dumpable(self):
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody")
        for d, _, files in os.walk(self.tree.root):
            for name in [d] + [os.path.join(d, f) for f in files]:
                os.chown(name, nobody.pw_uid, nobody.pw_gid)

        def become_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        exp = self.start(become_nobody)
        with open("/proc/%d/status" % exp.proc.pid) as f:
            self.assertRegex(f.read(), r"\nUid:\s+%d\s" % nobody.pw_uid)
        # The kernel hands a process that may not dump to root.
        self.assertEqual(os.stat("/proc/%d/environ" % exp.proc.pid).st_uid, 0)
        self.assertServed(exp)


if __name__ == "__main__":
    unittest.main()
