"""The troubleshooting table of docs/operations.md, row by row, against the real binary.

Each row's first column says what an operator sees; every text set in code
there is checked against a run that provokes it: the exporter's answer
(its status or its body) unless "log" (the log file) or "journal" (the
program's standard output and error) comes before it, "…" standing for any
text. A row whose symptom is the absence of series has its own check. The
cases below are keyed by the first column exactly as the guide has it, and
the guide's rows and the cases must be the same, in the same order.
"""

import http.client
import json
import os
import re
import socket
import subprocess
import time
import unittest
from unittest import mock

from harness import (EXPORTER, SOURCE_DIR, Exporter, Simulator, Tree, free_port,
                     have_ipv6_loopback)

GUIDE = os.path.join(SOURCE_DIR, "docs", "operations.md")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "scenario.json")
MANAGER = ["--tovo-mg-name", "mg", "--tovo-access-key", "a", "--tovo-secret-key", "s"]


def guide_rows():
    """The first column of each row of the troubleshooting table."""
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n## Troubleshooting\n"):]
    section = section[:section.index("\n## ", 1)]
    rows = [line for line in section.splitlines() if line.startswith("| ")]
    return [row[2:row.index(" | ")] for row in rows[1:]]  # past the header


def expectations(cell):
    """(where, pattern) of each text set in code in a first column."""
    where = "answer"
    for piece in re.split(r"(`[^`]*`)", cell):
        if piece.startswith("`"):
            yield where, piece[1:-1]
        else:
            places = re.findall(r"\b(log|journal)\b", piece)
            if places:
                where = places[-1]


def pattern_regex(pattern):
    return ".*?".join(re.escape(part) for part in pattern.split("…"))


class Seen:
    """What one provoking run left: the last answer, the log, the journal."""

    def __init__(self, status=None, body="", log="", journal=""):
        self.status, self.body, self.log, self.journal = status, body, log, journal


def get(port, path, source=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=30,
                                      source_address=(source, 0) if source else None)
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read().decode("utf-8", "replace")
    conn.close()
    return r.status, body


class TroubleshootingTest(unittest.TestCase):
    # --- how each row is provoked ---------------------------------------

    def tree(self):
        tree = Tree()
        self.addCleanup(tree.cleanup)
        return tree

    def simulator(self, *args):
        sim = Simulator("--scenario", GOLDEN, *args)
        self.addCleanup(sim.stop)
        return sim

    def exporter(self, tree, sim=None, **kw):
        exp = Exporter(tree, sim, **kw)
        self.addCleanup(exp.stop)
        return exp

    def scrape(self, tree=None, faults="", scenario=None, sim_args=(), **kw):
        tree = tree or self.tree()
        sim = self.simulator(*sim_args)
        if faults:
            sim.set_faults(faults)
        if scenario:
            sim.set_scenario(scenario)
        exp = self.exporter(tree, sim, **kw)
        status, body = get(exp.port, "/metrics")
        return Seen(status, body, "\n".join(tree.log_lines()))

    def scrape_url(self, url):
        tree = self.tree()
        exp = self.exporter(tree, base_url=url)
        status, body = get(exp.port, "/metrics")
        return Seen(status, body, "\n".join(tree.log_lines()))

    def start_up(self, args):
        tree = self.tree()
        p = subprocess.run([EXPORTER] + args, cwd=tree.bin, capture_output=True, timeout=20,
                           stdin=subprocess.DEVNULL)
        return Seen(journal=(p.stdout + p.stderr).decode("utf-8", "replace"),
                    log="\n".join(tree.log_lines()))

    def refused(self):
        if not have_ipv6_loopback():
            self.skipTest("no IPv6 loopback")
        tree = self.tree()
        exp = self.exporter(tree, all_interfaces=True)
        get(exp.port, "/", source="127.0.0.2")
        status, body = get(exp.port, "/", host="::1")
        return Seen(status, body, "\n".join(tree.log_lines()))

    def refusal_flood(self):
        tree = self.tree()
        exp = self.exporter(tree)
        # 300 outsiders of their own address each, within well under the
        # 3 s it would take to stay under 100 a second.
        for i in range(300):
            get(exp.port, "/", source="127.0.%d.%d" % (1 + i // 200, 2 + i % 200))
        time.sleep(1.1)
        get(exp.port, "/")  # an admitted request brings the count
        lines = tree.log_lines()
        forbidden = [l for l in lines if "(Forbidden)" in l]
        left_out = sum(int(n) for l in lines if "(Forbidden lines left out)" in l
                       for n in re.findall(r"suppressed=(\d+)", l))
        self.assertEqual(len(forbidden) + left_out, 300)
        return Seen(log="\n".join(lines))

    def refusal_burst(self):
        tree = self.tree()
        exp = self.exporter(tree)
        for _ in range(25):
            get(exp.port, "/", source="127.0.0.2")
        time.sleep(1.1)
        get(exp.port, "/")  # an admitted request brings the count
        return Seen(log="\n".join(tree.log_lines()))

    def unusable_entry(self):
        tree = self.tree()
        exp = self.exporter(tree, extra=["--allow-addr", "127.0.0.1,,::1"])
        self.assertEqual(get(exp.port, "/")[0], 200)
        return Seen(log="\n".join(tree.log_lines()))

    def bad_percent(self):
        with open(GOLDEN, encoding="utf-8") as f:
            scenario = json.load(f)
        for capacity in scenario["capacities"]:
            if (capacity["zoneid"], capacity["type"]) == ("z-main", 1):
                capacity["percentused"] = "n/a"
        seen = self.scrape(scenario=scenario)
        self.assertIn('tovo_mg_zone_capacity_cpu_percent_used{MG="e2e-mg",ZONE="Main"} 0\n',
                      seen.body)
        return seen

    def out_of_memory(self):
        if os.environ.get("TOVO_SANITIZE"):
            self.skipTest("the sanitizers own malloc")
        shim = os.path.abspath(os.environ.get("TOVO_FAIL_MALLOC_LIB") or os.path.join(
            os.path.dirname(EXPORTER), "..", "tovo", "libtovo_fail_malloc.so"))
        if not os.path.exists(shim):
            self.skipTest("no %s" % shim)
        tree = self.tree()
        sim = Simulator("--generate", "zones=3,vms=70000", "--page-size", "100000")
        self.addCleanup(sim.stop)
        with mock.patch.dict(os.environ, {"LD_PRELOAD": shim,
                                          "TOVO_FAIL_MALLOC_FROM": str(4 << 20)}):
            exp = self.exporter(tree, sim)
        status, body = get(exp.port, "/metrics")
        return Seen(status, body, "\n".join(tree.log_lines()))

    def repeated_machines(self):
        with open(GOLDEN, encoding="utf-8") as f:
            scenario = json.load(f)
        machines = scenario["virtualmachines"]
        machines.append(dict(machines[0], state="Stopped", repeat=1))
        return self.scrape(scenario=scenario)

    def numeric_id(self):
        with open(GOLDEN, encoding="utf-8") as f:
            scenario = json.load(f)
        scenario["virtualmachines"].append({"id": 7, "zoneid": "z-main", "state": "Running"})
        return self.scrape(scenario=scenario)

    def zones_without_series(self):
        seen = self.scrape()
        # Empty has no machine, NoPool no pool: their other series stay.
        for zone, missing in (("Empty", "tovo_mg_zone_resource_running_vm_total"),
                              ("NoPool", "tovo_mg_zone_capacity_primary_storage_total")):
            self.assertNotIn('%s{MG="e2e-mg",ZONE="%s"' % (missing, zone), seen.body)
            self.assertIn('tovo_mg_zone_capacity_cpu_total{MG="e2e-mg",ZONE="%s"}' % zone,
                          seen.body)
        return seen

    def port_in_use(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            return self.start_up(MANAGER + ["--listen-addr",
                                            "127.0.0.1:%d" % busy.getsockname()[1]])

    def missing_root_page(self):
        tree = self.tree()
        tree.remove_page("root.html")
        exp = self.exporter(tree)
        status, body = get(exp.port, "/")
        return Seen(status, body, "\n".join(tree.log_lines()))

    # --- the rows -------------------------------------------------------

    def cases(self):
        """(the row's first column, as the guide has it; how to provoke it)."""
        return [
            ("`403` and the forbidden page (`your ip is: …`); log: `[ERR] (Forbidden) "
             "remoteAddress=…`, an IPv6 client in brackets: `remoteAddress=[::1]:…`",
             self.refused),
            ("log: `[ERR] (Forbidden lines left out) remoteAddress=… suppressed=…`",
             self.refusal_burst),
            ("log: `[ERR] (Forbidden lines left out) addresses=… busiest=… suppressed=…`",
             self.refusal_flood),
            ("`502`: `tovo manager query listZones failed: error listing zones: CloudStack API "
             "error 401 (…): unable to verify user credentials and/or request signature`",
             lambda: self.scrape(extra=["--tovo-secret-key", "not-the-key"])),
            ("`502`: `tovo manager query listCapacity failed: error listing capacity: "
             "CloudStack API error 432 (…): The given command…does not exist or it is not "
             "available for user`",
             lambda: self.scrape(faults="unavailable@listcapacity")),
            ("`502`: `… error listing zones: GET https://…: SSL certificate problem: …`, going "
             "on with \"self-signed certificate\", \"unable to get local issuer certificate\" "
             "or \"certificate has expired\"; or \"SSL: no alternative certificate subject "
             "name matches target host name\"",
             self.untrusted_certificate),
            ("`502`: `… error listing zones: GET …: Could not resolve host: …`",
             lambda: self.scrape_url("http://no-such-host.invalid/client/api")),
            ("`502`: `… error listing zones: GET …: Failed to connect to … port …: Couldn't "
             "connect to server`",
             lambda: self.scrape_url("http://127.0.0.1:%d/client/api" % free_port())),
            ("`502`: `… invalid JSON answer: invalid character '<' …`",
             lambda: self.scrape(faults="html502@listzones")),
            ("`503`: `Exceeded configured timeout of 10s.`; log: `[WRN] (Scrape abandoned at "
             "its time limit) elapsed=… query=…`",
             lambda: self.scrape(faults="delay=12@listcapacity")),
            ("`502`: `… error listing …: CloudStack API error 530 (CSExceptionErrorCode: …): …` "
             "while the manager's access log shows status 200",
             lambda: self.scrape(faults="errorin200@listzones")),
            ("`502`: `… the entry \"virtualmachine\"[…] is larger than 16 MiB (the most one "
             "entry may hold) and was dropped`",
             lambda: self.scrape(faults="hugeentry=20@listvirtualmachines")),
            ("`502`: `… grew past 64 MiB and was dropped`",
             lambda: self.scrape(faults="errortext=70000000@listzones")),
            ("`502`: `… cannot decode the answer: \"virtualmachine\"[…].\"id\": expected a "
             "string, found a number`",
             self.numeric_id),
            ("`502`: `… out of memory …`; log: `[ERR] … out of memory …`",
             self.out_of_memory),
            ("log, once a scrape: `[WRN] (The manager refused a listing; machines are counted "
             "from the plain listing, which leaves out those of projects) error=… "
             "listing=\"listVirtualMachines projectid=-1\"`",
             lambda: self.scrape(faults="refuseprojects=431")),
            ("log, once a scrape: `[WRN] (A paged list ended inconsistent; its entries stay "
             "counted as read) command=… count=… entries=… pages=…`",
             lambda: self.scrape(faults="count=5000@listvirtualmachines*1")),
            ("log, once a scrape: `[WRN] (A list held machines more than once; each counts "
             "once, at its first sighting) command=… disagreeing=… repeated=…`",
             self.repeated_machines),
            ("a capacity of a zone shows 0; log, once a scrape: `[WRN] (A capacity's percent "
             "used cannot be read; its record keeps what it held) entries=… percentused=… "
             "type=… zone=…`",
             self.bad_percent),
            ("a zone has no machine series, or no primary storage series",
             self.zones_without_series),
            ("series of one zone missing where two zones share a name; log: `… was collected "
             "before with the same name and label values`",
             self.scrape),
            ("the unit fails at start; journal: `[FTL] (unexpected server shutdown) "
             "error=\"listen tcp …: bind: Address already in use\"`",
             self.port_in_use),
            ("the unit fails at start; journal: `must specify --tovo-mg-name, --tovo-base-url, "
             "--tovo-access-key, --tovo-secret-key`",
             lambda: self.start_up(["--tovo-mg-name="] + MANAGER[2:])),
            ("journal and log: `[WRN] (--allow-addr entry never matches: not an IP address or "
             "CIDR prefix) entry=…`",
             self.unusable_entry),
            ("the unit fails at start; journal: `no --allow-addr entry is an IP address or "
             "CIDR prefix: \"…\"`",
             lambda: self.start_up(MANAGER + ["--allow-addr", "localhost,,::1 "])),
            ("the root page answers `500`; log: `[ERR] (Error parsing template "
             "\"../static/root.html\") …`",
             self.missing_root_page),
        ]

    def untrusted_certificate(self):
        tree = self.tree()
        sim = self.simulator("--tls")
        exp = self.exporter(tree, base_url=sim.base_url.replace("http://", "https://"))
        status, body = get(exp.port, "/metrics")
        return Seen(status, body, "\n".join(tree.log_lines()))

    # --- the test -------------------------------------------------------

    def test_every_row_is_what_the_exporter_shows(self):
        cases = self.cases()
        self.assertEqual([cell for cell, _ in cases], guide_rows())
        for cell, provoke in cases:
            with self.subTest(cell[:60]):
                seen = provoke()
                for where, pattern in expectations(cell):
                    regex = pattern_regex(pattern)
                    if where == "answer" and re.fullmatch(r"\d{3}", pattern):
                        self.assertEqual(seen.status, int(pattern))
                    elif where == "answer":
                        self.assertRegex(seen.body, regex)
                    else:
                        self.assertRegex(getattr(seen, where), regex)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
