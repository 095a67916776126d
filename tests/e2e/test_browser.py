"""The landing page in a real browser: headless Chromium, driven over the DevTools protocol.

Chromium talks the protocol over a pipe (--remote-debugging-pipe: it reads
from fd 3 and writes to fd 4, one JSON message per NUL-terminated chunk), so
no port is opened for it. Screenshots are kept under $TOVO_ARTIFACT_DIR, or
e2e-artifacts/ in the build tree.
"""

import base64
import fcntl
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import EXPORTER, SOURCE_DIR, ExporterTestCase

CHROMIUM = shutil.which("chromium")
SAMPLE = os.path.join(SOURCE_DIR, "tools", "simulator", "sample-cloud.json")


def artifact_dir():
    d = os.environ.get("TOVO_ARTIFACT_DIR")
    if not d:
        d = os.path.dirname(os.path.realpath(EXPORTER))
        while d != "/" and not os.path.exists(os.path.join(d, "CMakeCache.txt")):
            d = os.path.dirname(d)
        d = os.path.join(d if d != "/" else tempfile.gettempdir(), "e2e-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def high_fd(fd):
    """A copy of fd numbered 10 or above, so that placing it at 3 or 4 clobbers nothing."""
    copy = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return copy


class Browser:
    """One headless Chromium with a fresh profile; owned by one test, not shared."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="tovo-chromium-")
        to_browser_r, self.to_browser = map(high_fd, os.pipe())
        self.from_browser, from_browser_w = map(high_fd, os.pipe())

        def place_pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + self.profile, "--remote-debugging-pipe",
             "--window-size=1024,768", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # close_fds would close 3 and 4 after place_pipes; every other
            # descriptor of this process is close-on-exec anyway.
            preexec_fn=place_pipes, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.messages = queue.Queue()
        self.events = []
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buf = b""
        while True:
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                self.messages.put(None)
                return
            buf += chunk
            while b"\0" in buf:
                message, buf = buf.split(b"\0", 1)
                self.messages.put(json.loads(message))

    def _next(self, deadline):
        try:
            message = self.messages.get(timeout=max(0.0, deadline - time.time()))
        except queue.Empty:
            raise AssertionError("the browser did not answer in time") from None
        if message is None:
            raise AssertionError("the browser closed its pipe")
        return message

    def call(self, method, session=None, timeout=30, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            reply = self._next(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply["result"]
            self.events.append(reply)

    def wait_event(self, method, session, timeout=30):
        """The first unconsumed event named method; consumes it and those before it."""
        deadline = time.time() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    del self.events[:i + 1]
                    return event["params"]
            self.events.append(self._next(deadline))

    def close(self):
        try:
            os.write(self.to_browser, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_browser)
        # The browser's end is closed now: the reader sees the end and stops.
        self.reader.join(timeout=10)
        if not self.reader.is_alive():
            os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)


class Tab:
    """One page of the browser, as a user sees it."""

    def __init__(self, browser):
        self.browser = browser
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable")

    def call(self, method, **params):
        return self.browser.call(method, session=self.session, **params)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def open(self, url):
        self.call("Page.navigate", url=url)
        self.browser.wait_event("Page.loadEventFired", self.session)

    def state(self):
        """What is on screen: address, status, type, title, text and links."""
        return self.evaluate("""({
            url: location.href,
            status: performance.getEntriesByType('navigation')[0].responseStatus,
            contentType: document.contentType,
            title: document.title,
            text: document.body ? document.body.innerText : '',
            links: [...document.querySelectorAll('a')].map(a => ({
                text: a.textContent, href: a.getAttribute('href'), url: a.href})),
        })""")

    def click_link(self, text):
        """Clicks the link with the mouse, where it is drawn, and waits for the new page."""
        box = self.evaluate("""(() => {
            const a = [...document.querySelectorAll('a')].find(a => a.textContent === %s);
            const r = a.getBoundingClientRect();
            return {x: r.left + r.width / 2, y: r.top + r.height / 2};
        })()""" % json.dumps(text))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box["x"], y=box["y"],
                      button="left", clickCount=1)
        self.browser.wait_event("Page.loadEventFired", self.session)

    def screenshot(self, name):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        path = os.path.join(artifact_dir(), name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        print("\nscreenshot: " + path)
        return path


def samples(exposition):
    """The sample lines of a text exposition, comments left out."""
    return sorted(l for l in exposition.splitlines() if l and not l.startswith("#"))


@unittest.skipUnless(CHROMIUM, "chromium not installed")
class BrowserTest(ExporterTestCase):
    def open_tab(self):
        browser = Browser()
        self.addCleanup(browser.close)
        return Tab(browser)

    def test_landing_page_links_to_the_metrics(self):
        sim = self.start_simulator("--scenario", SAMPLE)
        # Not the default path: the link must follow the flag.
        exp = self.start_exporter(sim, extra=["--metrics-path", "/tovo/metrics"])
        root = "http://127.0.0.1:%d/" % exp.port
        tab = self.open_tab()
        tab.open(root)
        page = tab.state()
        self.assertEqual((page["status"], page["title"]), (200, "tovo manager exporter"))
        self.assertEqual(page["links"], [{"text": "Metrics", "href": "/tovo/metrics",
                                          "url": root + "tovo/metrics"}])
        self.assertIn("Metrics at /tovo/metrics", page["text"])
        shot = tab.screenshot("landing-page.png")
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # The link's address, fetched without a browser, is the metrics...
        path = urllib.parse.urlsplit(page["links"][0]["url"]).path
        status, headers, body = exp.get(path)
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain"), headers)
        direct = samples(body.decode("utf-8"))
        self.assertEqual(len({re.match(r"\w+", s).group(0) for s in direct}), 20)
        self.assertIn('tovo_mg_zone_resource_running_vm_total{MG="e2e-mg",ZONE="Zürich-2"} 9',
                      direct)

        # ...and so is what the browser shows after a click on it.
        tab.click_link("Metrics")
        shown = tab.state()
        self.assertEqual((shown["url"], shown["status"], shown["contentType"]),
                         (root + "tovo/metrics", 200, "text/plain"))
        self.assertEqual(samples(shown["text"]), direct)
        tab.screenshot("metrics-page.png")

    def test_what_a_browser_sees_when_refused_or_the_manager_fails(self):
        sim = self.start_simulator("--scenario", SAMPLE)
        admitted = self.start_exporter(sim)
        refusing = self.start_exporter(sim, extra=["--allow-addr", "127.0.0.2"])
        sim.set_faults("error=431@listZones")
        tab = self.open_tab()
        # (case, port, path, status, title, text in the page)
        cases = [
            ("refused at the landing page", refusing.port, "/", 403, "403 Forbidden",
             "This exporter answers listed addresses only."),
            ("refused at the metrics", refusing.port, "/metrics", 403, "403 Forbidden",
             "This exporter answers listed addresses only."),
            ("manager query fails", admitted.port, "/metrics", 502, "", "listZones"),
        ]
        for case, port, path, status, title, text in cases:
            with self.subTest(case):
                tab.open("http://127.0.0.1:%d%s" % (port, path))
                page = tab.state()
                self.assertEqual((page["status"], page["title"]), (status, title))
                self.assertIn(text, page["text"])
        tab.open("http://127.0.0.1:%d/" % refusing.port)
        tab.screenshot("forbidden-page.png")


if __name__ == "__main__":
    unittest.main()
