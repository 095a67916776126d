"""What the docs quote from the files they describe, checked against those files.

- The windows, factors, thresholds and waits that the operations guide, the
  dashboard and the rules' own comment quote are those of the alert rules.
- Every file, type, function and constant docs/architecture.md names
  exists, each constant of its limits table in the file the row names.
- The nftables rule of the guide's "Shared hosts" is the shipped example,
  admits the Prometheus user to the packaged port, and nft accepts it
  (where nft is installed; it is only checked, never loaded).

The log messages the docs list are held to the program's table by the C++
test beside that table (src/logger/messages_test.cc).
"""

import glob
import json
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

import yaml

from harness import SOURCE_DIR

GUIDE = os.path.join(SOURCE_DIR, "docs", "operations.md")
ARCHITECTURE = os.path.join(SOURCE_DIR, "docs", "architecture.md")
RULES = os.path.join(SOURCE_DIR, "deploy", "prometheus", "tovo-mg-exporter.rules.yml")
DASHBOARD = os.path.join(SOURCE_DIR, "deploy", "grafana", "tovo-mg-exporter.json")
NFT_RULE = os.path.join(SOURCE_DIR, "deploy", "nftables", "tovo-mg-exporter.nft")
FLAGS_FILE = os.path.join(SOURCE_DIR, "packaging", "tovo-mg-exporter.default")
SRC = os.path.join(SOURCE_DIR, "src")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def one_line(text):
    return re.sub(r"\s+", " ", text)


def section(text, heading):
    """The text under a Markdown heading, up to the next heading of its level
    or above, made one line."""
    level = heading.split(" ")[0]
    start = text.index("\n" + heading + "\n")
    ends = [m.start() for m in re.finditer(r"\n#{1,%d} " % len(level), text)
            if m.start() > start]
    return one_line(text[start:ends[0] if ends else len(text)])


def words(duration):
    """A rule's duration as the docs write it in prose."""
    number, unit = int(duration[:-1]), {"m": "minute", "h": "hour"}[duration[-1]]
    if number == 1:
        return ("an " if unit == "hour" else "a ") + unit
    return "%d %ss" % (number, unit)


FRACTIONS = {0.1: "a tenth", 0.25: "a quarter", 0.5: "half"}


class Rules:
    """The figures of the alert rules that the docs quote."""

    def __init__(self):
        self.alerts = [r for g in yaml.safe_load(read(RULES))["groups"] for r in g["rules"]
                       if "alert" in r]
        self.names = list(dict.fromkeys(r["alert"] for r in self.alerts))

    def of(self, name):
        return [r for r in self.alerts if r["alert"] == name]

    def capacity(self):
        """{alert: {severity: level}} of the alerts on a capacity's last figure."""
        out = {}
        for r in self.alerts:
            if "last_over_time" in r["expr"]:
                level = float(re.search(r">=\s*([\d.]+)", r["expr"]).group(1))
                out.setdefault(r["alert"], {})[r["labels"]["severity"]] = level
        return out

    def window(self):
        (window,) = {w for r in self.alerts
                     for w in re.findall(r"last_over_time\([^\[]*\[(\w+)\]", r["expr"])}
        return window

    def slow(self):
        """(factor of the time-out, level in seconds without it) of the slow-scrape alert."""
        (rule,) = self.of("TovoMgScrapeSlow")
        factor = re.search(r">\s*([\d.]+)\s*\*\s*scrape_timeout_seconds", rule["expr"])
        fallback = re.search(r">\s*([\d.]+)\s+unless", rule["expr"])
        return float(factor.group(1)), float(fallback.group(1))

    def falling(self):
        """(machines, fraction, window, keep firing) of the falling-machines alert."""
        (rule,) = self.of("TovoZoneRunningVMsFalling")
        machines = re.search(r"\)\s*>=\s*(\d+)\s+and", rule["expr"])
        fraction = re.search(r">=\s*([\d.]+)\s*\*\s*max_over_time", rule["expr"])
        (window,) = set(re.findall(r"max_over_time\([^\[]*\[(\w+)\]", rule["expr"]))
        return (int(machines.group(1)), float(fraction.group(1)), window,
                rule["keep_firing_for"])


def percent(level):
    return "%g" % (level * 100)


class RulesQuotedTest(unittest.TestCase):
    def setUp(self):
        self.rules = Rules()
        self.guide = read(GUIDE)

    def alert_table(self):
        """{alert: (fires when, for, severity)} of the guide's alert table."""
        text = self.guide[self.guide.index("| Alert | Fires when | For | Severity |"):]
        rows = {}
        for line in text.splitlines()[2:]:
            if not line.startswith("| "):
                break
            name, fires, wait, severity = [c.strip() for c in line.strip("|").split(" | ")]
            rows[name.strip("`")] = (fires, wait, severity)
        return rows

    def test_the_guide_lists_each_alert_with_its_wait_and_severities(self):
        table = self.alert_table()
        self.assertEqual(sorted(table), sorted(self.rules.names))
        for name in self.rules.names:
            with self.subTest(alert=name):
                rules = self.rules.of(name)
                (wait,) = {r["for"] for r in rules}
                _, listed_wait, severity = table[name]
                self.assertEqual(listed_wait, wait[:-1] + " " + wait[-1])
                self.assertEqual(severity, " / ".join(r["labels"]["severity"] for r in rules))

    def test_the_guide_dashboard_and_rules_quote_the_rules_figures(self):
        window = self.rules.window()
        factor, fallback = self.rules.slow()
        machines, fraction, falling_window, keep = self.rules.falling()
        table = self.alert_table()
        capacity = self.rules.capacity()
        dashboard = {p["title"]: p for p in json.loads(read(DASHBOARD))["panels"]}
        rules_comment = one_line("".join(
            line.lstrip("# ") + " " for line in read(RULES).split("\ngroups:")[0].splitlines()))
        # (where, its text, what it must say)
        cases = [
            ("alert table: TovoMgScrapeSlow", table["TovoMgScrapeSlow"][0],
             [percent(factor) + "%", "%g s" % fallback]),
            ("runbook TovoMgScrapeSlow", section(self.guide, "### TovoMgScrapeSlow"),
             [percent(factor) + "%", "%g s" % fallback]),
            ("alert table: TovoZoneRunningVMsFalling", table["TovoZoneRunningVMsFalling"][0],
             ["at least %d machines fewer" % machines, FRACTIONS[fraction],
              words(falling_window), "for " + words(keep)]),
            ("runbook TovoZoneRunningVMsFalling",
             section(self.guide, "### TovoZoneRunningVMsFalling"),
             ["at least %d machines fewer" % machines, FRACTIONS[fraction],
              words(falling_window), "firing for " + words(keep)]),
            ("the guide on the capacity alerts", section(self.guide, "## Prometheus"),
             ["last_over_time(…[%s])" % window, "within " + words(window),
              "up to " + words(window)]),
            ("the rules' own comment", rules_comment, ["within " + words(window)]),
            ("Grafana section", section(self.guide, "## Grafana"),
             ["%g s" % fallback, percent(factor) + "%"]),
            ("dashboard: Scrape duration", dashboard["Scrape duration"]["description"],
             ["%g s" % fallback, percent(factor) + "%"]),
        ]
        for name, levels in capacity.items():
            quoted = "%g %% / %g %%" % (levels["warning"], levels["critical"])
            cases.append(("alert table: " + name, table[name][0], [quoted]))
            runbook = section(self.guide, "### " + name)
            if "As [" not in runbook:
                (wait,) = {r["for"] for r in self.rules.of(name)}
                cases.append(("runbook " + name, runbook,
                              ["%g %%" % levels["warning"], "%g %%" % levels["critical"],
                               words(wait)]))
        for where, text, phrases in cases:
            for phrase in phrases:
                with self.subTest(where=where, phrase=phrase):
                    self.assertIn(phrase, text)

    def test_the_capacity_levels_and_windows_the_docs_quote_are_the_rules(self):
        levels = {tuple(sorted(v.values())) for v in self.rules.capacity().values()}
        self.assertEqual(len(levels), 1, "every capacity alert at the same two levels")
        (pair,) = levels
        quoted = "%g %% and %g %%" % pair
        self.assertIn(quoted, section(self.guide, "## Grafana"))
        for m in re.finditer(r"last_over_time\(…\[(\w+)\]\)", self.guide + read(
                os.path.join(SOURCE_DIR, "README.md"))):
            with self.subTest(quoted=m.group(0)):
                self.assertEqual(m.group(1), self.rules.window())


def code_spans(text):
    """Texts set in code outside fenced blocks, and qualified names inside them."""
    spans, fenced = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif fenced:
            spans += re.findall(r"\b\w+::\w+", line)
        else:
            spans += re.findall(r"`([^`]+)`", line)
    return spans


class Sources:
    """The program's sources and build files, for looking names up."""

    def __init__(self):
        self.files = {}
        for path in glob.glob(os.path.join(SRC, "**", "*"), recursive=True):
            if os.path.isfile(path) and path.endswith((".h", ".cc", ".txt")):
                self.files[os.path.relpath(path, SRC)] = read(path)
        self.code = {p: t for p, t in self.files.items() if not p.endswith(".txt")}

    def with_pattern(self, pattern, files=None):
        regex = re.compile(pattern)
        return [p for p, t in (files or self.code).items() if regex.search(t)]

    def declaring(self, name):
        """Files that declare `name` as a class, struct or namespace."""
        n = re.escape(name)
        return self.with_pattern(r"\b(?:class|struct)\s+%s\b[^;]*\{|namespace (?:tovo_mg::)?%s\b"
                                 % (n, n))

    def exists(self, span):
        """Why `span` names nothing that exists, or None."""
        n = re.escape
        if span.startswith(("[", "X-", "std::")) or "<" in span or span.isdigit():
            return None  # a log token, a header, the standard library
        if "/" in span or re.search(r"\.(cc|h|md|txt|json)$", span):
            path = span[3:] if span.startswith("../") else span
            if os.path.exists(os.path.join(SOURCE_DIR, path)) or \
                    os.path.exists(os.path.join(SRC, path)):
                return None
            if "/" not in path and any(os.path.basename(p) == path for p in self.files):
                return None
            return "no such file"
        span = span.removesuffix("()")
        if "::" in span:
            *outer, name = span.split("::")
            if outer == ["tovo_mg"]:
                return None if self.declaring(name) else "no such namespace"
            holders = self.declaring(outer[-1])
            if not holders:
                return "nothing declares %s" % outer[-1]
            if not self.with_pattern(r"\b%s\b" % n(name), {p: self.code[p] for p in holders}):
                return "%s does not hold %s" % (outer[-1], name)
            return None
        if os.path.isdir(os.path.join(SRC, span)) or self.declaring(span):
            return None
        if self.with_pattern(r"add_library\(%s\b" % n(span), self.files):
            return None
        if re.fullmatch(r"k[A-Z]\w*", span):
            return None if self.with_pattern(r"\b%s(?:\[\])?\s*[={]" % n(span)) else "never defined"
        if re.fullmatch(r"[A-Z]\w*", span):
            found = self.with_pattern(r"(?:using|enum class|enum)\s+%s\b|\b%s\(" % (n(span), n(span)))
            return None if found else "never declared"
        if re.fullmatch(r"\w+", span):
            return None if self.with_pattern(r"\b%s\b" % n(span)) else "never used"
        return "not a name the test can look up"


class ArchitectureNamesTest(unittest.TestCase):
    def test_every_name_the_architecture_names_exists(self):
        sources = Sources()
        spans = code_spans(read(ARCHITECTURE))
        self.assertGreater(len(spans), 100)
        for span in sorted(set(spans)):
            with self.subTest(span=span):
                self.assertIsNone(sources.exists(span))

    def test_each_limit_is_defined_where_its_row_says(self):
        sources = Sources()
        text = read(ARCHITECTURE)
        table = text[text.index("| what | value | where |"):].split("\n\n")[0]
        checked = 0
        for row in table.splitlines()[2:]:
            where = row.strip("|").split(" | ")[-1]
            paths = re.findall(r"`(\w+/[\w/]+\.h)`", where)
            for constant in re.findall(r"`(k[A-Z]\w*)`", where):
                with self.subTest(row=row[:40], constant=constant):
                    self.assertTrue(paths, "a constant without its file")
                    self.assertRegex(sources.code[paths[0]], r"\b%s\s*[={]" % constant)
                    checked += 1
        self.assertGreater(checked, 15)

    def test_the_lookup_finds_what_is_gone(self):
        sources = Sources()
        for span in ("tovo/no_such_file.cc", "NoSuchType", "ZoneCollector::NoSuchMember",
                     "kNoSuchLimit", "NoSuchClass::Collect", "no_such_member_"):
            with self.subTest(span=span):
                self.assertIsNotNone(sources.exists(span))


class NftablesRuleTest(unittest.TestCase):
    def setUp(self):
        self.rule = read(NFT_RULE)

    def test_the_guide_shows_the_shipped_rule(self):
        shared = read(GUIDE)
        shared = shared[shared.index("\n## Shared hosts\n"):]
        block = re.search(r"```nft\n(.*?)```", shared, re.S)
        self.assertEqual(block.group(1), self.rule)

    def test_it_keeps_the_packaged_port_for_the_prometheus_user(self):
        port = re.search(r"^TOVO_LISTEN_ADDR='[^']*:(\d+)'", read(FLAGS_FILE), re.M).group(1)
        ports = re.search(r"define exporter_ports = \{([^}]*)\}", self.rule).group(1)
        self.assertIn(port, [p.strip() for p in ports.split(",")])
        rules = [line.strip() for line in self.rule.splitlines()
                 if "dport $exporter_ports" in line]
        # New connections only, on the way out through loopback: the
        # Prometheus user's accepted first, everyone else's reset after.
        self.assertEqual(len(rules), 2)
        self.assertRegex(rules[0], r'^oifname "lo" .*ct state new meta skuid \{[^}]*"prometheus"'
                                   r'[^}]*\} accept$')
        self.assertRegex(rules[1], r'^oifname "lo" .*ct state new reject with tcp reset$')

    @unittest.skipUnless(shutil.which("nft"), "nft not installed")
    def test_nft_accepts_it(self):
        users = re.findall(r'"(\w+)"', re.search(r"skuid \{([^}]*)\}", self.rule).group(1))
        for user in users:
            try:
                pwd.getpwnam(user)
            except KeyError:
                self.skipTest("no user %s here, which nft looks up" % user)
        with tempfile.TemporaryDirectory() as tmp:
            def check(text):
                path = os.path.join(tmp, "rule.nft")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                return subprocess.run(["nft", "-c", "-f", path], capture_output=True,
                                      text=True, stdin=subprocess.DEVNULL, timeout=30)
            trial = check("table inet tovo_docs_check {\n}\n")
            if trial.returncode != 0:
                self.skipTest("nft cannot check rules here: " + trial.stderr.strip())
            got = check(self.rule)
            self.assertEqual((got.returncode, got.stderr), (0, ""))
            # The check is real: a rule for a user that does not exist fails.
            broken = check(self.rule.replace('"prometheus"', '"tovo-no-such-user"'))
            self.assertNotEqual(broken.returncode, 0)


if __name__ == "__main__":
    unittest.main()
