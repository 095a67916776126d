"""A real Prometheus server scrapes the exporter on 127.0.0.1."""

import http.client
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import SOURCE_DIR, ExporterTestCase, free_port

SAMPLE = os.path.join(SOURCE_DIR, "tools", "simulator", "sample-cloud.json")
PROMETHEUS = shutil.which("prometheus")


class RecordingProxy:
    """Forwards scrapes to the exporter and remembers the Accept headers seen."""

    def __init__(self, target_port):
        self.accepts = []
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                proxy.accepts.append(self.headers.get("Accept", ""))
                conn = http.client.HTTPConnection("127.0.0.1", target_port, timeout=30)
                headers = {k: v for k, v in self.headers.items() if k.lower() != "host"}
                conn.request("GET", self.path, headers=headers)
                r = conn.getresponse()
                body = r.read()
                self.send_response(r.status)
                for k, v in r.getheaders():
                    if k.lower() not in ("content-length", "connection", "date"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                conn.close()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(PROMETHEUS, "prometheus not installed")
class PrometheusTest(ExporterTestCase):
    def start_prometheus(self, target_port, *flags):
        data = tempfile.mkdtemp(prefix="tovo-prom-")
        self.addCleanup(shutil.rmtree, data, True)
        config = os.path.join(data, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: tovo\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % target_port)
        self.prom_port = free_port()
        proc = subprocess.Popen(
            [PROMETHEUS, "--config.file", config, "--storage.tsdb.path", data,
             "--web.listen-address", "127.0.0.1:%d" % self.prom_port] + list(flags),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            proc.terminate()
            proc.wait(timeout=30)
        self.addCleanup(stop)

    def query(self, expr):
        conn = http.client.HTTPConnection("127.0.0.1", self.prom_port, timeout=10)
        conn.request("GET", "/api/v1/query?query=" + urllib.parse.quote(expr))
        data = json.loads(conn.getresponse().read())
        conn.close()
        return data["data"]["result"]

    def wait_for(self, expr, predicate, timeout=60):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = self.query(expr)
                if predicate(last):
                    return last
            except (OSError, KeyError, ValueError):
                pass
            time.sleep(0.5)
        self.fail("%s never held: %r" % (expr, last))

    def ingest(self, *prometheus_flags):
        sim = self.start_simulator("--scenario", SAMPLE)
        exp = self.start_exporter(sim, mg_name="Zürich MG")
        proxy = RecordingProxy(exp.port)
        self.addCleanup(proxy.stop)
        self.start_prometheus(proxy.port, *prometheus_flags)
        families = self.wait_for('count by (__name__)({__name__=~"tovo_mg_zone_.+"})',
                                 lambda r: len(r) == 20)
        self.assertEqual(len(families), 20)
        running = self.wait_for("tovo_mg_zone_resource_running_vm_total", lambda r: len(r) == 3)
        by_zone = {r["metric"]["ZONE"]: r["value"][1] for r in running}
        self.assertEqual(by_zone, {"Frankfurt-1": "24", "Zürich-2": "9", "Lab": "0"})
        self.assertTrue(all(r["metric"]["MG"] == "Zürich MG" for r in running))
        pools = self.query("tovo_mg_zone_capacity_primary_storage_used")
        self.assertEqual(sorted(r["metric"]["POOL"] for r in pools),
                         ["cloudstack-fra", "lab-pool", "unknown"])
        self.assertEqual(self.query("up")[0]["value"][1], "1")
        # A failing manager turns the target down.
        sim.stop()
        self.wait_for("up", lambda r: r and r[0]["value"][1] == "0")
        return proxy.accepts

    def test_text_format(self):
        accepts = self.ingest()
        self.assertTrue(accepts and "vnd.google.protobuf" not in accepts[0], accepts[:1])

    def test_protobuf_format(self):
        accepts = self.ingest("--enable-feature=native-histograms")
        self.assertIn("encoding=delimited", accepts[0])


if __name__ == "__main__":
    unittest.main()
