"""Checks of the simulator's own rules: signatures as the manager checks
them, paging as a stock manager pages, and the scenario format.

Run: python3 -m unittest simulator_test   (in tools/simulator)
"""

import gzip
import json
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import simulator


def signed_query(params, api_key, secret_key):
    """Signs as a client does (the exporter's own rules, not Java's)."""
    params = dict(params, apiKey=api_key, response="json")

    def enc(v):
        return urllib.parse.quote(v, safe="-_.~*")

    query = "&".join("%s=%s" % (k, enc(params[k])) for k in sorted(params))
    sig = simulator.compute_signature(dict(params), secret_key)
    return query + "&signature=" + urllib.parse.quote(sig, safe="")


class SignatureTest(unittest.TestCase):
    def test_documentation_vectors(self):
        cases = [
            ({"apiKey": "miVr6X7u6bN_sdahOBpjNejPgEsT35eXq-jB8CG20YI3yaxXcgpyuaIRmFI_EJTVwZ0nUkkJbPmY3y2bciKwFQ",
              "command": "deployVirtualMachine", "diskOfferingId": "1", "serviceOfferingId": "1",
              "templateId": "2", "zoneId": "4"},
             "AdpTvsQMZwv9MNvfqDcQhWSL9pHQvq7z13CFP2SU1iToDkkM3d8iZciWEKsGREhMtV9yLVMxmbbJJgrXo8O5jg",
             "Lxx1DM40AjcXU/caiK8RAP0O1hU="),
            ({"apikey": "plgWJfZK4gyS3mOMTVmjUVg-X-jlWlnfaUJ9GAbBbf9EdM-kAYMmAiLqzzq1ElZLYq_u38zCm0bewzGUdP66mg",
              "command": "listUsers", "response": "json"},
             "VDaACYb0LV9eNjTetIOElcVQkvJck_J_QljX_FcHRj87ZKiy0z0ty0ZsYBkoXkY9b7eq1EhwJaw7FF3akA3KBQ",
             "TTpdDq/7j/J58XCRHomKoQXEQds="),
        ]
        for params, secret, want in cases:
            with self.subTest(command=params["command"]):
                self.assertEqual(simulator.compute_signature(params, secret), want)
                key = params.get("apiKey") or params["apikey"]
                self.assertTrue(simulator.verify_signature(dict(params, signature=want), key, secret))
                self.assertFalse(simulator.verify_signature(dict(params, signature=want), key, secret + "x"))
                self.assertFalse(simulator.verify_signature(dict(params, signature=want), key + "x", secret))

    def test_java_encoding(self):
        self.assertEqual(simulator.java_url_encode("a b*~-_.é/"), "a+b*%7E-_.%C3%A9%2F")
        # Space signs as %20, like the exporter sends it.
        self.assertEqual(simulator.string_to_sign({"name": "My Zone", "B": "x"}), "b=x&name=my%20zone")


class ServerTest(unittest.TestCase):
    def setUp(self):
        scenario = {
            "zones": [{"id": "z1", "name": "one"}],
            "virtualmachines": [{"id": "vm", "zoneid": "z1", "state": "Running", "repeat": 1234}],
        }
        self.state = simulator.State(simulator.Cloud.from_scenario(scenario), "AK", "SK", 500, [], None)
        self.server = simulator.Server(("127.0.0.1", 0), self.state, "/client/api", None, False)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()

    def get(self, params, secret="SK"):
        url = "http://127.0.0.1:%d/client/api?%s" % (self.port, signed_query(params, "AK", secret))
        try:
            with urllib.request.urlopen(url) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def test_pages_like_a_stock_manager(self):
        status, body = self.get({"command": "listVirtualMachines"})
        self.assertEqual(status, 200)
        answer = body["listvirtualmachinesresponse"]
        self.assertEqual(answer["count"], 1234)
        self.assertEqual(len(answer["virtualmachine"]), 500)
        self.assertEqual(answer["virtualmachine"][0]["id"], "vm-1")
        _, body = self.get({"command": "listVirtualMachines", "page": "3", "pagesize": "500"})
        page3 = body["listvirtualmachinesresponse"]["virtualmachine"]
        self.assertEqual((len(page3), page3[0]["id"]), (234, "vm-1001"))
        _, body = self.get({"command": "listVirtualMachines", "page": "4", "pagesize": "500"})
        self.assertEqual(body, {"listvirtualmachinesresponse": {"count": 1234}})
        status, body = self.get({"command": "listVirtualMachines", "page": "2"})
        self.assertEqual((status, body["listvirtualmachinesresponse"]["errorcode"]), (431, 431))
        status, _ = self.get({"command": "listVirtualMachines", "page": "1", "pagesize": "501"})
        self.assertEqual(status, 431)
        _, body = self.get({"command": "listStoragePools"})
        self.assertEqual(body, {"liststoragepoolsresponse": {}})

    def test_bad_signature(self):
        status, body = self.get({"command": "listZones"}, secret="wrong")
        self.assertEqual(status, 401)
        self.assertEqual(body, {"listzonesresponse": {
            "uuidList": [], "errorcode": 401, "errortext": simulator.BAD_CREDENTIALS}})

    def test_fault_counts_down(self):
        self.state.faults = [simulator.Fault("error=530@listZones*1")]
        self.assertEqual(self.get({"command": "listZones"})[0], 530)
        self.assertEqual(self.get({"command": "listZones"})[0], 200)

    def test_slow_and_hostile_answers(self):
        # Page 2 held back, page 3 not; a trickle takes its seconds; a gzip
        # bomb inflates to its size in MiB.
        self.state.faults = [simulator.Fault("pagedelay=0.3:2+5")]
        for page, slow in (("2", True), ("3", False)):
            start = time.time()
            self.get({"command": "listVirtualMachines", "page": page, "pagesize": "500"})
            self.assertEqual(time.time() - start >= 0.3, slow, page)
        self.state.faults = [simulator.Fault("trickle=0.5")]
        start = time.time()
        status, body = self.get({"command": "listZones"})
        self.assertEqual((status, len(body["listzonesresponse"]["zone"])), (200, 1))
        self.assertGreaterEqual(time.time() - start, 0.4)
        self.state.faults = [simulator.Fault("gzipbomb=2")]
        url = "http://127.0.0.1:%d/client/api?%s" % (
            self.port, signed_query({"command": "listZones"}, "AK", "SK"))
        with urllib.request.urlopen(url) as r:
            self.assertEqual(r.headers["Content-Encoding"], "gzip")
            inflated = gzip.decompress(r.read())
        self.assertEqual(inflated[-(2 << 20):], b" " * (2 << 20))
        self.assertTrue(inflated.startswith(b'{ "listvirtualmachinesresponse"'))
        # Each request says when it came and when its answer was written;
        # the client may have read the whole answer before the server's
        # thread notes that it wrote it.
        seen = self.state.requests[-1]
        deadline = time.time() + 30
        while "done" not in seen and time.time() < deadline:
            time.sleep(0.01)
        self.assertLessEqual(seen["time"], seen["done"])


class ProjectsTest(unittest.TestCase):
    """Machines that projects own, listed as an older or a newer manager
    lists them."""

    def setUp(self):
        scenario = {"virtualmachines": [
            {"id": "a", "zoneid": "z1", "state": "Running"},
            {"id": "p", "zoneid": "z1", "state": "Running", "projectid": "p1"}]}
        self.cloud = simulator.Cloud.from_scenario(scenario)

    def ids(self, params, old):
        _, entries = self.cloud.entries("virtualmachines", params, old)
        return [json.loads(e)["id"] for e in entries]

    def test_selection(self):
        rows = [
            ({"listall": "true"}, False, ["a"]),
            ({"listall": "true"}, True, ["a"]),
            ({"listall": "true", "projectid": "-1"}, False, ["a", "p"]),
            ({"listall": "true", "projectid": "-1"}, True, ["p"]),
            ({"projectid": "-1"}, False, ["p"]),
        ]
        for params, old, want in rows:
            with self.subTest(params=params, old=old):
                self.assertEqual(self.ids(params, old), want)

    def test_generated_projects(self):
        cloud = simulator.generate_cloud(zones=2, vms=20, pools=1, seed=1, projects=2)
        self.assertEqual((len(cloud.machines["projects"]), len(cloud.machines["plain"])), (4, 16))


if __name__ == "__main__":
    unittest.main()
