"""The Prometheus scrape job, alert rules and Grafana dashboard in deploy/.

promtool checks the files and runs the rules' unit tests, and the unit
tests are shown to catch broken rules. Every query is checked against what
the real exporter serves (families and label names from a live scrape of
the sample cloud), and a real Prometheus loads the example job and rules,
scrapes the exporter and answers every dashboard query.
"""

import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import yaml

from harness import SOURCE_DIR, Exporter, Simulator, Tree, free_port

PROMETHEUS_DIR = os.path.join(SOURCE_DIR, "deploy", "prometheus")
SCRAPE_CONFIG = os.path.join(PROMETHEUS_DIR, "prometheus.yml")
RULES = os.path.join(PROMETHEUS_DIR, "tovo-mg-exporter.rules.yml")
RULE_TESTS = os.path.join(PROMETHEUS_DIR, "tovo-mg-exporter.rules.test.yml")
DASHBOARD = os.path.join(SOURCE_DIR, "deploy", "grafana", "tovo-mg-exporter.json")
SAMPLE = os.path.join(SOURCE_DIR, "tools", "simulator", "sample-cloud.json")
PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
BLACKBOX = shutil.which("prometheus-blackbox-exporter")
OPERATIONS = os.path.join(SOURCE_DIR, "docs", "operations.md")
JOB = "tovo-mg-exporter"
PROBE_JOB = JOB + "-probe"
# Labels Prometheus adds to every scraped series.
TARGET_LABELS = {"job", "instance"}
# Series Prometheus makes itself: of every scrape, and of the blackbox probe.
PROMETHEUS_SERIES = {"up", "scrape_duration_seconds", "scrape_timeout_seconds", "probe_success"}
# Words of PromQL that are not metric names.
KEYWORDS = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left",
            "group_right", "bool", "offset", "inf", "nan"}


def read_yaml(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def read_dashboard():
    with open(DASHBOARD, encoding="utf-8") as f:
        return json.load(f)


def served():
    """{family: label names} as the exporter serves the sample cloud."""
    tree = Tree()
    sim = exp = None
    try:
        sim = Simulator("--scenario", SAMPLE)
        exp = Exporter(tree, sim)
        status, _, body = exp.get("/metrics")
        if status != 200:
            raise AssertionError("scrape answered %d" % status)
    finally:
        if exp:
            exp.stop()
        if sim:
            sim.stop()
        tree.cleanup()
    families = {}
    for line in body.decode("utf-8").splitlines():
        m = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? ", line)
        if m and not line.startswith("#"):
            names = set(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="', m.group(2) or ""))
            families.setdefault(m.group(1), set()).update(names)
    return families


def names_in(expr):
    """(metric names, label names) an expression refers to."""
    expr = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)
    labels = set()
    for body in re.findall(r"\{([^}]*)\}", expr):
        labels.update(re.findall(r"([a-zA-Z_][a-zA-Z0-9_]*)\s*(?:=~|!~|!=|=)", body))
    clause = r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\(([^)]*)\)"
    for body in re.findall(clause, expr):
        labels.update(n.strip() for n in body.split(",") if n.strip())
    rest = re.sub(clause, " ", expr)
    rest = re.sub(r"\{[^}]*\}|\[[^\]]*\]", " ", rest)
    metrics = set()
    for m in re.finditer(r"[a-zA-Z_:][a-zA-Z0-9_:]*", rest):
        word = m.group(0)
        is_call = rest[m.end():].lstrip().startswith("(")
        is_number = re.fullmatch(r"\d", rest[m.start() - 1]) if m.start() else False
        if not is_call and not is_number and word.lower() not in KEYWORDS:
            metrics.add(word)
    return metrics, labels


def alerts(rules):
    return [r for g in rules["groups"] for r in g["rules"] if "alert" in r]


def dashboard_queries(dashboard):
    """(panel title, expr, legend) of every panel query."""
    out = []
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            out.append((panel["title"], target["expr"], target.get("legendFormat", "")))
    return out


def example_target_labels():
    """Label names the example scrape job gives its targets (MG)."""
    job = read_yaml(SCRAPE_CONFIG)["scrape_configs"][0]
    return {name for group in job["static_configs"] for name in group.get("labels", {})}


def thresholds(rules, metric):
    """The numbers the rules compare a metric with (a factor of another
    series, as in "> 0.7 * scrape_timeout_seconds", is no level)."""
    found = set()
    pattern = (re.escape(metric) +
               r"(?:\{[^}]*\})?(?:\[\w+\])?\)?\)?\s*(?:>=|>|<=|<|==)\s*([\d.]+)(?![\d.]|\s*\*)")
    for rule in alerts(rules):
        found |= {float(v) for v in re.findall(pattern, rule["expr"])}
    return found


def heading_anchors(path):
    """Anchors of a Markdown file's headings, as the usual renderers make them."""
    anchors, fenced = set(), False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                fenced = not fenced
            m = not fenced and re.match(r"^#+\s+(.*?)\s*$", line)
            if m:
                text = re.sub(r"[^\w\- ]", "", m.group(1).lower().replace("`", ""))
                anchors.add(text.replace(" ", "-"))
    return anchors


def with_all_selected(expr):
    """The query as Grafana sends it with the example job and "All" managers and zones."""
    return expr.replace("$job", JOB).replace("$mg", ".*").replace("$zone", ".*")


@unittest.skipUnless(PROMTOOL, "promtool not installed")
class RulesTest(unittest.TestCase):
    def promtool(self, *args, cwd=PROMETHEUS_DIR):
        return subprocess.run([PROMTOOL] + list(args), cwd=cwd, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)

    def test_promtool_accepts_the_files_and_the_unit_tests_pass(self):
        for args in (["check", "config", SCRAPE_CONFIG], ["check", "rules", RULES],
                     ["test", "rules", RULE_TESTS]):
            with self.subTest(" ".join(args[:2])):
                p = self.promtool(*args)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        config = read_yaml(SCRAPE_CONFIG)
        jobs = config["scrape_configs"]
        self.assertEqual([j["job_name"] for j in jobs], [JOB, PROBE_JOB])
        self.assertEqual(config["rule_files"], [os.path.basename(RULES)])
        # The rules join the two jobs on instance: the probe covers the same
        # targets, keeps each as its instance, and each target names its manager.
        self.assertEqual(jobs[1]["static_configs"], jobs[0]["static_configs"])
        self.assertTrue(all(g["labels"].get("MG") for g in jobs[0]["static_configs"]))
        self.assertIs(jobs[0].get("honor_labels"), True, "the exporter's MG would become exported_MG")
        self.assertIn({"source_labels": ["__address__"], "target_label": "instance"},
                      jobs[1]["relabel_configs"])

    def test_every_alert_is_shown_to_fire_and_to_stay_quiet(self):
        rules = alerts(read_yaml(RULES))
        names = [a["alert"] for a in rules]
        self.assertEqual(sorted(set(names)), sorted([
            "TovoMgExporterDown", "TovoMgManagerApiFailing", "TovoMgExporterAbsent",
            "TovoMgScrapeSlow", "TovoZoneCpuHigh", "TovoZoneMemoryHigh",
            "TovoZonePrimaryStorageHigh", "TovoZoneSecondaryStorageHigh",
            "TovoZonePublicAddressesNearlyExhausted", "TovoZoneRunningVMsFalling"]))
        fires, quiet = set(), set()
        for case in read_yaml(RULE_TESTS)["tests"]:
            for check in case.get("alert_rule_test", []):
                (fires if check.get("exp_alerts") else quiet).add(check["alertname"])
                for alert in check.get("exp_alerts") or []:
                    fires.add((check["alertname"], alert["exp_labels"]["severity"]))
        self.assertEqual({f for f in fires if isinstance(f, str)}, set(names))
        self.assertEqual(quiet, set(names))
        # Each step of a two-step alert is shown firing.
        steps = {(a["alert"], a["labels"]["severity"]) for a in rules}
        self.assertLessEqual(steps, fires)

    def test_summaries_name_the_manager_and_capacities_outlast_a_failed_scrape(self):
        for rule in alerts(read_yaml(RULES)):
            with self.subTest(rule["alert"]):
                summary = rule["annotations"]["summary"]
                if "absent(" in rule["expr"]:
                    self.assertNotIn("$labels", summary)  # absent() keeps no MG
                else:
                    self.assertIn("{{ $labels.MG }}", summary)
                # Each capacity figure is read through an hour's window,
                # which neither a failed scrape's stale marker nor a manager
                # outage of up to an hour empties.
                figures = re.findall(r"tovo_mg_zone_capacity_\w+", rule["expr"])
                windowed = re.findall(r"last_over_time\(tovo_mg_zone_capacity_\w+\[1h\]\)",
                                      rule["expr"])
                self.assertEqual(len(windowed), len(figures))

    def test_every_alert_has_a_runbook_in_the_guide(self):
        anchors = heading_anchors(OPERATIONS)
        for rule in alerts(read_yaml(RULES)):
            with self.subTest(rule["alert"]):
                url = rule["annotations"]["runbook_url"]
                page, _, anchor = url.partition("#")
                self.assertTrue(page.endswith("/operations.md"), url)
                self.assertEqual(anchor, rule["alert"].lower())
                self.assertIn(anchor, anchors)

    def test_unit_tests_catch_broken_rules(self):
        # (what is wrong, text in the rules, replacement)
        mutations = [
            ("down alert for every job", 'up{job="tovo-mg-exporter"} == 0\n          unless',
             "up == 0\n          unless"),
            ("down alert deaf to the probe",
             'unless on (instance)\n          probe_success{job="tovo-mg-exporter-probe"}',
             'unless on (instance)\n          probe_success{job="website"}'),
            ("manager alert without the probe's answer",
             'probe_success{job="tovo-mg-exporter-probe"} == 1\n        for: 5m\n        labels:\n'
             '          severity: critical\n        annotations:\n          summary: "The manager',
             'probe_success{job="tovo-mg-exporter-probe"} >= 0\n        for: 5m\n        labels:\n'
             '          severity: critical\n        annotations:\n          summary: "The manager'),
            ("down alerts without their wait", "== 1\n        for: 5m", "== 1\n        for: 3m"),
            ("absent alert too soon", '"})\n        for: 10m', '"})\n        for: 5m'),
            ("absent alert for any job", 'absent(up{job="tovo-mg-exporter"})', "absent(up)"),
            ("slow scrapes at the threshold", "seconds{job=\"tovo-mg-exporter\"} > 7",
             "seconds{job=\"tovo-mg-exporter\"} >= 7"),
            ("slow scrapes too late", "seconds{job=\"tovo-mg-exporter\"} > 7",
             "seconds{job=\"tovo-mg-exporter\"} > 8"),
            ("slow scrapes of any job", 'scrape_duration_seconds{job="tovo-mg-exporter"}',
             "scrape_duration_seconds"),
            ("slow scrapes past a share of the time-out other than 70%",
             "> 0.7 * scrape_timeout_seconds", "> 0.8 * scrape_timeout_seconds"),
            ("slow scrapes at 7 s although the time-out is known",
             '\n            unless scrape_timeout_seconds{job="tovo-mg-exporter"}', ""),
            ("slow scrapes never at 7 s", "\n          or\n", "\n          and\n"),
            ("capacity alerts resolved by a manager outage",
             "cpu_percent_used[1h])", "cpu_percent_used[2m])"),
            ("CPU warning above its threshold", "cpu_percent_used[1h]) >= 75",
             "cpu_percent_used[1h]) > 75"),
            ("CPU critical above its threshold", "cpu_percent_used[1h]) >= 85",
             "cpu_percent_used[1h]) > 85"),
            ("memory warning too high", "memory_percent_used[1h]) >= 75",
             "memory_percent_used[1h]) >= 76"),
            ("memory warning too low", "memory_percent_used[1h]) >= 75",
             "memory_percent_used[1h]) >= 74"),
            ("secondary storage with a total of 0",
             " and last_over_time(tovo_mg_zone_capacity_secondary_storage_total[1h]) > 0", ""),
            ("primary storage per pool", "max without (POOL) (", "("),
            ("address critical too high", "pool_percent_used[1h]) >= 85",
             "pool_percent_used[1h]) >= 90"),
            ("capacity without its wait",
             ">= 85 and last_over_time(tovo_mg_zone_capacity_memory_total[1h]) > 0\n        for: 15m",
             ">= 85 and last_over_time(tovo_mg_zone_capacity_memory_total[1h]) > 0\n        for: 10m"),
            ("CPU alert ended by a failed scrape",
             "last_over_time(tovo_mg_zone_capacity_cpu_percent_used[1h])",
             "tovo_mg_zone_capacity_cpu_percent_used"),
            ("primary storage alert ended by a failed scrape",
             "(last_over_time(tovo_mg_zone_capacity_primary_storage_percent_used[1h]))",
             "(tovo_mg_zone_capacity_primary_storage_percent_used)"),
            ("public address alert ended by a failed scrape of its total",
             "last_over_time(tovo_mg_zone_capacity_public_address_pool_total[1h])",
             "tovo_mg_zone_capacity_public_address_pool_total"),
            ("falling machines without the share of the zone", ") >= 0.1 * max_over_time",
             ") >= 0 * max_over_time"),
            ("falling machines without the count", ") >= 10\n", ") >= 1\n"),
            ("falling machines over a short window", "[15m]", "[5m]"),
            ("stopped machines counted instead of running ones", "tovo_mg_zone_resource_running_vm_total",
             "tovo_mg_zone_resource_stopped_vm_total"),
            ("falling machines clearing themselves", "keep_firing_for: 1h", "keep_firing_for: 10m"),
            ("wrong severity", "severity: critical", "severity: page"),
            ("runbook of another alert", "operations.md#tovomgscrapeslow", "operations.md#tovomgexporterdown"),
        ]
        with open(RULES, encoding="utf-8") as f:
            original = f.read()
        for what, old, new in mutations:
            with self.subTest(what):
                self.assertIn(old, original)
                work = tempfile.mkdtemp(prefix="tovo-rules-")
                self.addCleanup(shutil.rmtree, work, True)
                with open(os.path.join(work, os.path.basename(RULES)), "w", encoding="utf-8") as f:
                    f.write(original.replace(old, new))
                shutil.copy(RULE_TESTS, work)
                p = self.promtool("test", "rules", os.path.basename(RULE_TESTS), cwd=work)
                self.assertNotEqual(p.returncode, 0, "the unit tests pass with: " + what)


class QueriesTest(unittest.TestCase):
    """Every query names what the exporter serves; the dashboard shows all of it."""

    @classmethod
    def setUpClass(cls):
        cls.families = served()

    def assertServed(self, metrics, labels, where):
        self.assertTrue(metrics, where)
        for name in metrics:
            self.assertIn(name, set(self.families) | PROMETHEUS_SERIES, where)
        known = set().union(*(self.families.get(n, set()) for n in metrics)) | TARGET_LABELS
        if metrics & PROMETHEUS_SERIES:
            known |= example_target_labels()
        self.assertLessEqual(labels, known, where)

    def test_served_families(self):
        self.assertEqual(len(self.families), 20)
        pools = {n for n, labels in self.families.items() if "POOL" in labels}
        self.assertEqual(pools, {"tovo_mg_zone_capacity_primary_storage_" + s
                                 for s in ("used", "total", "percent_used")})
        self.assertTrue(all(labels >= {"MG", "ZONE"} for labels in self.families.values()))

    def test_rules(self):
        for rule in alerts(read_yaml(RULES)):
            with self.subTest(rule["alert"]):
                metrics, labels = names_in(rule["expr"])
                text = " ".join(rule.get("annotations", {}).values())
                labels |= set(re.findall(r"\$labels\.(\w+)", text))
                self.assertServed(metrics, labels, rule["expr"])

    def test_rule_test_series(self):
        # The unit tests feed series as the exporter and Prometheus make them.
        for case in read_yaml(RULE_TESTS)["tests"]:
            for series in case["input_series"]:
                with self.subTest(series["series"]):
                    m = re.fullmatch(r"(\w+)\{(.*)\}", series["series"])
                    labels = set(re.findall(r"(\w+)=", m.group(2)))
                    self.assertLessEqual(TARGET_LABELS, labels)
                    self.assertServed({m.group(1)}, labels, series["series"])

    def test_dashboard(self):
        dashboard = read_dashboard()
        variables = {v["name"]: v for v in dashboard["templating"]["list"]}
        self.assertEqual(variables["datasource"]["type"], "datasource")
        self.assertEqual(variables["datasource"]["query"], "prometheus")
        for name, label in (("job", "job"), ("mg", "MG"), ("zone", "ZONE")):
            with self.subTest(variable=name):
                query = variables[name]["query"]["query"]
                m = re.fullmatch(r"label_values\((.*), (\w+)\)", query)
                self.assertEqual(m.group(2), label)
                self.assertServed(*names_in(m.group(1)), query)
        self.assertIn('MG=~"$mg"', variables["zone"]["query"]["query"])

        queries = dashboard_queries(dashboard)
        shown = set()
        for title, expr, legend in queries:
            with self.subTest(panel=title, expr=expr):
                metrics, labels = names_in(expr)
                labels |= set(re.findall(r"\{\{\s*(\w+)\s*\}\}", legend))
                self.assertServed(metrics, labels, expr)
                self.assertIn('MG=~"$mg"', expr)
                if metrics <= PROMETHEUS_SERIES:
                    self.assertIn('job=~"$job"', expr)
                else:
                    self.assertIn('ZONE=~"$zone"', expr)
                shown |= metrics
        self.assertEqual(shown, set(self.families) |
                         {"up", "scrape_duration_seconds", "scrape_timeout_seconds"})

        ids = [p["id"] for p in dashboard["panels"]]
        self.assertEqual(len(ids), len(set(ids)))
        cells = set()
        for panel in dashboard["panels"]:
            with self.subTest(layout=panel["title"]):
                g = panel["gridPos"]
                self.assertLessEqual(g["x"] + g["w"], 24)
                area = {(x, y) for x in range(g["x"], g["x"] + g["w"])
                        for y in range(g["y"], g["y"] + g["h"])}
                self.assertFalse(cells & area, "overlaps another panel")
                cells |= area
                if panel["type"] != "row":
                    self.assertEqual(panel["datasource"]["uid"], "${datasource}")
                    for target in panel["targets"]:
                        self.assertEqual(target["datasource"]["uid"], "${datasource}")


    def test_dashboard_variables_fit_any_setup(self):
        dashboard = read_dashboard()
        # No job name is built in: the job variable finds the jobs that
        # collect the exporter's series.
        def texts(node):
            if isinstance(node, dict):
                return [t for v in node.values() for t in texts(v)]
            if isinstance(node, list):
                return [t for v in node for t in texts(v)]
            return [node] if isinstance(node, str) else []
        for text in texts(dashboard):
            self.assertNotRegex(text, r'job\s*=\s*"', text)
            self.assertNotIn('"%s"' % JOB, text)
        # "All" matches every value, also those that came after the
        # dashboard last listed them.
        for variable in dashboard["templating"]["list"]:
            if variable.get("includeAll"):
                with self.subTest(variable["name"]):
                    self.assertEqual(variable.get("allValue"), ".*")
        # Zones are listed by a capacity family, which every zone the
        # manager reports carries, machines or not.
        variables = {v["name"]: v for v in dashboard["templating"]["list"]}
        self.assertIn("tovo_mg_zone_capacity_", variables["zone"]["query"]["query"])
        self.assertFalse(variables["job"]["includeAll"])

    def test_dashboard_units_and_threshold_lines(self):
        # Grafana units by what the series measures: the manager gives CPU
        # in MHz and memory and storage in bytes.
        units = [
            (r"_percent_used$", "percent"),
            (r"_cpu_(used|total)$", "rotmhz"),
            (r"_(memory|primary_storage|secondary_storage)_(used|total)$", "bytes"),
            (r"_(cpu_core|public_address_pool)_(used|total)$|_vm_total$|^up$", "none"),
            (r"^scrape_duration_seconds$", "s"),
        ]
        rules = read_yaml(RULES)
        for panel in read_dashboard()["panels"]:
            if panel["type"] == "row":
                continue
            with self.subTest(panel=panel["title"]):
                # A panel shows one figure; a further query only draws a level
                # an alert compares it with that is a share of another series
                # (the scrape time-out's), with the rules' own factor.
                (metric,) = names_in(panel["targets"][0]["expr"])[0]
                for target in panel["targets"][1:]:
                    self.assertEqual(names_in(target["expr"])[0], {"scrape_timeout_seconds"})
                    factor = re.match(r"\s*([\d.]+)\s*\*", target["expr"])
                    self.assertIsNotNone(factor, target["expr"])
                    self.assertTrue(any(
                        re.search(r"> %s \* scrape_timeout_seconds" % re.escape(factor.group(1)),
                                  rule["expr"]) for rule in alerts(rules)), target["expr"])
                unit = [u for pattern, u in units if re.search(pattern, metric)]
                self.assertEqual([panel["fieldConfig"]["defaults"]["unit"]], unit, metric)
                # A line on a panel is a level an alert fires at, and a
                # percentage an alert watches shows each of its levels.
                defaults = panel["fieldConfig"]["defaults"]
                style = defaults.get("custom", {}).get("thresholdsStyle", {"mode": "off"})["mode"]
                lines = set()
                if style != "off":
                    lines = {float(step["value"]) for step in defaults["thresholds"]["steps"]
                             if step["value"] is not None}
                levels = thresholds(rules, metric)
                self.assertLessEqual(lines, levels)
                if metric.endswith(("_percent_used", "_seconds")):
                    self.assertEqual(lines, levels)
        self.assertNotIn("IP addresses in use", json.dumps(
            [p.get("description", "") for p in read_dashboard()["panels"]
             if "total" in json.dumps(p.get("targets", []))]))


@unittest.skipUnless(PROMETHEUS, "prometheus not installed")
class LivePrometheusTest(unittest.TestCase):
    """The example job and rules in a real Prometheus, scraping the real exporter."""

    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.cleanup)
        self.sim = Simulator("--scenario", SAMPLE)
        self.addCleanup(self.sim.stop)
        self.exp = Exporter(self.tree, self.sim, mg_name="mg1")
        self.addCleanup(self.exp.stop)
        self.data = tempfile.mkdtemp(prefix="tovo-prom-")
        self.addCleanup(shutil.rmtree, self.data, True)

    def start(self, argv):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

        def stop():
            proc.terminate()
            proc.wait(timeout=30)
        self.addCleanup(stop)

    def start_prometheus(self, blackbox_port=None):
        """The example jobs scraping the exporter under test; the probe job only with a blackbox exporter."""
        config = read_yaml(SCRAPE_CONFIG)
        config["global"] = {"scrape_interval": "1s", "evaluation_interval": "1s"}
        config["rule_files"] = [RULES]
        jobs = config["scrape_configs"] if blackbox_port else config["scrape_configs"][:1]
        config["scrape_configs"] = jobs
        for job in jobs:
            job.update(scrape_interval="1s", scrape_timeout="1s",
                       static_configs=[{"targets": ["127.0.0.1:%d" % self.exp.port],
                                        "labels": {"MG": "mg1"}}])
            for relabel in job.get("relabel_configs", []):
                if relabel["target_label"] == "__address__":
                    relabel["replacement"] = "127.0.0.1:%d" % blackbox_port
        path = os.path.join(self.data, "prometheus.yml")
        with open(path, "w", encoding="utf-8") as f:
            yaml.safe_dump(config, f)
        self.port = free_port()
        # With the scrape time-out recorded, as the slow-scrape alert and the
        # dashboard's per-target level read it.
        self.start([PROMETHEUS, "--config.file", path, "--storage.tsdb.path", self.data,
                    "--web.listen-address", "127.0.0.1:%d" % self.port,
                    "--enable-feature=extra-scrape-metrics"])

    def api(self, path, **params):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/api/v1/" + path + ("?" + urllib.parse.urlencode(params)
                                                 if params else ""))
        data = json.loads(conn.getresponse().read())
        conn.close()
        return data["data"]

    def wait_for(self, what, fetch, predicate, timeout=60):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = fetch()
                if predicate(last):
                    return last
            except (OSError, KeyError, ValueError):
                pass
            time.sleep(0.3)
        self.fail("%s never held: %r" % (what, last))

    def alerts_now(self):
        return sorted((a["labels"]["alertname"], a["state"]) for a in self.api("alerts")["alerts"])

    def test_rules_load_and_every_dashboard_query_answers(self):
        # No blackbox exporter: the rules must work without the probe.
        self.start_prometheus()
        self.wait_for("up", lambda: self.api("query", query='up{job="%s"}' % JOB),
                      lambda r: r["result"] and r["result"][0]["value"][1] == "1")
        # Evaluated at least once, without an error.
        groups = self.wait_for(
            "rules evaluated", lambda: self.api("rules")["groups"],
            lambda g: g and all(r.get("lastEvaluation", "0001").startswith("20") for r in g[0]["rules"]))
        rules = groups[0]["rules"]
        self.assertEqual(len(rules), 15)
        for rule in rules:
            self.assertEqual((rule["name"], rule["health"], rule.get("lastError", "")),
                             (rule["name"], "ok", ""))
        # The sample cloud is healthy: once the target is scraped (an
        # evaluation before the first scrape finds no up at all), nothing is
        # pending or firing.
        self.wait_for("no alerts", lambda: self.api("alerts")["alerts"], lambda a: a == [])

        for title, expr, _ in dashboard_queries(read_dashboard()):
            with self.subTest(panel=title, expr=expr):
                got = self.api("query", query=with_all_selected(expr))["result"]
                self.assertTrue(got, "no data")
        zones = self.api("label/ZONE/values", **{"match[]": "tovo_mg_zone_resource_running_vm_total"})
        self.assertEqual(sorted(zones), ["Frankfurt-1", "Lab", "Zürich-2"])
        # The target's MG labels up; the exporter's own MG stays as served.
        self.assertEqual(self.api("label/MG/values"), ["mg1"])
        self.assertEqual(self.api("label/exported_MG/values"), [])
        self.assertTrue(self.api("query", query='up{job="%s", MG="mg1"}' % JOB)["result"])

        # A manager that stops answering turns up to 0 and the alert pending.
        self.sim.stop()
        pending = self.wait_for(
            "TovoMgExporterDown pending", lambda: self.api("alerts")["alerts"],
            lambda a: any(x["labels"]["alertname"] == "TovoMgExporterDown" for x in a))
        self.assertEqual([(a["labels"]["alertname"], a["state"]) for a in pending],
                         [("TovoMgExporterDown", "pending")])


    @unittest.skipUnless(BLACKBOX, "prometheus-blackbox-exporter not installed")
    def test_the_probe_tells_a_failing_manager_from_a_failing_exporter(self):
        config = os.path.join(self.data, "blackbox.yml")
        with open(config, "w", encoding="utf-8") as f:
            yaml.safe_dump({"modules": {"http_2xx": {"prober": "http"}}}, f)
        blackbox_port = free_port()
        self.start([BLACKBOX, "--config.file", config,
                    "--web.listen-address", "127.0.0.1:%d" % blackbox_port])
        self.start_prometheus(blackbox_port)
        instance = "127.0.0.1:%d" % self.exp.port
        for job in (JOB, PROBE_JOB):
            self.wait_for(job, lambda j=job: self.api("query", query='up{job="%s"}' % j)["result"],
                          lambda r: r and r[0]["value"][1] == "1")
        probe = self.wait_for(
            "the root page probed", lambda: self.api("query", query="probe_success")["result"],
            lambda r: r and r[0]["value"][1] == "1")
        self.assertEqual((probe[0]["metric"]["instance"], probe[0]["metric"]["MG"]), (instance, "mg1"))

        # The manager stops answering: the exporter still serves its root page.
        self.sim.stop()
        self.wait_for("manager alert pending", self.alerts_now,
                      lambda a: a == [("TovoMgManagerApiFailing", "pending")])
        # The exporter stops: the probe fails too.
        self.exp.stop()
        self.wait_for("exporter alert pending", self.alerts_now,
                      lambda a: a == [("TovoMgExporterDown", "pending")])


if __name__ == "__main__":
    unittest.main()
