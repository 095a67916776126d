#!/usr/bin/env python3
"""A fake management server for the exporter's tests and demo.

It answers the four list commands the exporter sends (listZones,
listVirtualMachines, listCapacity, listStoragePools) from a scenario file or a
generated cloud, checks request signatures the way the manager does, pages
like a stock manager, answers errors like it, and injects faults on demand.
Python 3 standard library only. See README.md beside this file.

The first line on standard output is the port it listens on (127.0.0.1 only),
so that tests can start it with --port 0.
"""

import argparse
import base64
import gzip
import hashlib
import hmac
import json
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_API_PATH = "/client/api"
DEFAULT_PAGE_SIZE = 500
BAD_CREDENTIALS = "unable to verify user credentials and/or request signature"

# command (lower case) -> (proper name, scenario key, list member)
COMMANDS = {
    "listzones": ("listZones", "zones", "zone"),
    "listvirtualmachines": ("listVirtualMachines", "virtualmachines", "virtualmachine"),
    "listcapacity": ("listCapacity", "capacities", "capacity"),
    "liststoragepools": ("listStoragePools", "storagepools", "storagepool"),
}

FAULT_NAMES = {
    "delay", "html502", "status", "error", "empty", "truncate", "badutf8",
    "wrongtypes", "redirect", "gzip", "chunked", "drop", "dropbody",
    "ignorepaging", "badsig", "pagedelay", "trickle", "gzipbomb",
    "oldprojects", "count", "cookies", "errortext", "unavailable",
    "refuseprojects", "plainall", "creep", "errorin200", "hugeentry",
}


# --------------------------------------------------------------------------
# Signatures, as the manager checks them


def java_url_encode(value):
    """URLEncoder.encode(value, "UTF-8") of Java: letters, digits and . - * _
    stay, a space becomes "+", every other byte %XX in upper case."""
    out = []
    for b in value.encode("utf-8"):
        c = chr(b)
        if c.isascii() and (c.isalnum() or c in ".-*_"):
            out.append(c)
        elif c == " ":
            out.append("+")
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def string_to_sign(params):
    """The manager's string to sign: parameter names sorted as they stand
    (case-sensitive), values encoded as Java does with "+" turned into "%20",
    the signature left out, the whole string in lower case."""
    parts = []
    for name in sorted(params):
        if name.lower() == "signature":
            continue
        parts.append(name + "=" + java_url_encode(params[name]).replace("+", "%20"))
    return "&".join(parts).lower()


def compute_signature(params, secret_key):
    digest = hmac.new(secret_key.encode("utf-8"),
                      string_to_sign(params).encode("utf-8"), hashlib.sha1).digest()
    return base64.b64encode(digest).decode("ascii")


def verify_signature(params, api_key, secret_key):
    given_key = next((v for k, v in params.items() if k.lower() == "apikey"), None)
    signature = next((v for k, v in params.items() if k.lower() == "signature"), None)
    if given_key is None or signature is None or given_key != api_key:
        return False
    return hmac.compare_digest(compute_signature(params, secret_key).encode(),
                               signature.encode())


def first_values(query):
    """The first value of each parameter, decoded as a servlet decodes a query
    ("+" is a space, %XX bytes are UTF-8)."""
    params = {}
    for name, value in urllib.parse.parse_qsl(query, keep_blank_values=True,
                                              encoding="utf-8", errors="replace"):
        params.setdefault(name, value)
    return params


# --------------------------------------------------------------------------
# The cloud


def dumps(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


_BOMBS = {}
_HUGE = {}
_BOMBS_LOCK = threading.Lock()


def gzip_bomb(mib):
    """A gzip body that inflates to the head of a list answer followed by
    `mib` MiB of blanks: about a thousandth of that on the wire. Made once
    per size (it takes seconds) and kept."""
    with _BOMBS_LOCK:
        body = _BOMBS.get(mib)
        if body is None:
            c = zlib.compressobj(9, zlib.DEFLATED, 31)
            parts = [c.compress(b'{ "listvirtualmachinesresponse" : { "count":1 ,'
                                b'"virtualmachine" : [ ')]
            blanks = b" " * (1 << 20)
            for _ in range(mib):
                parts.append(c.compress(blanks))
            parts.append(c.flush())
            body = _BOMBS[mib] = b"".join(parts)
        return body


def huge_entry(mib):
    """A gzip body of a listVirtualMachines answer whose one machine holds a
    text member of `mib` MiB: about a thousandth of that on the wire. Made
    once per size and kept."""
    with _BOMBS_LOCK:
        body = _HUGE.get(mib)
        if body is None:
            c = zlib.compressobj(9, zlib.DEFLATED, 31)
            parts = [c.compress(b'{ "listvirtualmachinesresponse" : { "count":1 ,'
                                b'"virtualmachine" : [ {"id":"huge","zoneid":"z",'
                                b'"state":"Running","note":"')]
            text = b"x" * (1 << 20)
            for _ in range(mib):
                parts.append(c.compress(text))
            parts.append(c.compress(b'"} ] } }'))
            parts.append(c.flush())
            body = _HUGE[mib] = b"".join(parts)
        return body


class Cloud:
    """The four lists, each entry kept as its JSON text. Immutable once
    built; replaced whole when the scenario changes."""

    def __init__(self, zones, vms, capacities, pools):
        self.lists = {"zones": zones, "virtualmachines": vms,
                      "capacities": capacities, "storagepools": pools}
        # Machines that a project owns carry a non-empty "projectid".
        owned = [e for e in vms if b'"projectid":"' in e and b'"projectid":""' not in e]
        owned_set = set(map(id, owned))
        self.machines = {"all": vms, "projects": owned,
                         "plain": [e for e in vms if id(e) not in owned_set]}

    def entries(self, list_key, params, old_projects, plain_all=False):
        """The entries a listing shows. Like a stock manager, machines that
        a project owns are left out unless "projectid" asks for them; with
        projectid=-1 an older manager lists only those, a newer one with
        listall=true every machine. With `plain_all` the plain listing
        shows every machine too, so both listings of an older manager hold
        the project machines. Returns (selection name, entries)."""
        if list_key != "virtualmachines":
            return "all", self.lists[list_key]
        project = params.get("projectid")
        if project is None:
            which = "all" if plain_all else "plain"
        elif project == "-1" and not old_projects and params.get("listall") == "true":
            which = "all"
        else:
            which = "projects"
        return which, self.machines[which]

    @staticmethod
    def from_scenario(doc):
        if not isinstance(doc, dict):
            raise ValueError("a scenario is a JSON object")
        unknown = set(doc) - {"zones", "virtualmachines", "capacities", "storagepools", "comment"}
        if unknown:
            raise ValueError("unknown scenario members: %s" % ", ".join(sorted(unknown)))
        lists = {}
        for key in ("zones", "virtualmachines", "capacities", "storagepools"):
            entries = doc.get(key, [])
            if not isinstance(entries, list):
                raise ValueError("%s must be a list" % key)
            out = []
            for entry in entries:
                if isinstance(entry, dict) and "repeat" in entry:
                    entry = dict(entry)
                    n = int(entry.pop("repeat"))
                    base_id = entry.pop("id", None) or "vm"
                    for i in range(n):
                        copy = dict(entry)
                        copy["id"] = "%s-%d" % (base_id, i + 1)
                        if "name" in copy:
                            copy["name"] = "%s-%d" % (copy["name"], i + 1)
                        out.append(dumps(copy))
                else:
                    out.append(dumps(entry))
            lists[key] = out
        return Cloud(lists["zones"], lists["virtualmachines"], lists["capacities"],
                     lists["storagepools"])

    @staticmethod
    def generate(sizes):
        opts = {"zones": 3, "vms": 100, "pools": 2, "seed": 1, "projects": 0}
        for item in filter(None, (s.strip() for s in sizes.split(","))):
            name, _, value = item.partition("=")
            if name not in opts:
                raise ValueError("unknown generate option %r (zones, vms, pools, seed, projects)"
                                 % name)
            opts[name] = int(value)
        return generate_cloud(**opts)

    def counts(self):
        return {k: len(v) for k, v in self.lists.items()}


VM_TEMPLATE = (
    '{"id":"%(id)s","name":"vm-%(n)06d","displayname":"vm-%(n)06d","account":"%(account)s",'
    '"userid":"%(userid)s","username":"%(account)s",%(project)s"domainid":"%(domainid)s","domain":"ROOT/%(account)s",'
    '"created":"2024-03-%(day)02dT10:%(min)02d:00+0000","state":"%(state)s","haenable":false,'
    '"zoneid":"%(zoneid)s","zonename":"%(zonename)s","hostid":"%(hostid)s","hostname":"kvm-%(host)03d",'
    '"templateid":"%(templateid)s","templatename":"ubuntu-22.04-cloudimg","templatedisplaytext":"Ubuntu 22.04 LTS cloud image",'
    '"passwordenabled":false,"serviceofferingid":"%(offeringid)s","serviceofferingname":"m1.medium","cpunumber":2,'
    '"cpuspeed":2000,"memory":4096,"cpuused":"%(cpu)d.%(cpufrac)d%%","networkkbsread":%(rx)d,"networkkbswrite":%(tx)d,'
    '"diskkbsread":%(dr)d,"diskkbswrite":%(dw)d,"memorykbs":4194304,"memoryintfreekbs":%(free)d,"memorytargetkbs":4194304,'
    '"diskioread":%(ior)d,"diskiowrite":%(iow)d,"guestosid":"%(osid)s","rootdeviceid":0,"rootdevicetype":"ROOT",'
    '"securitygroup":[],"nic":[{"id":"%(nicid)s","networkid":"%(netid)s","networkname":"net-%(account)s",'
    '"netmask":"255.255.255.0","gateway":"10.%(b)d.%(c)d.1","ipaddress":"10.%(b)d.%(c)d.%(d)d",'
    '"isolationuri":"vlan://%(vlan)d","broadcasturi":"vlan://%(vlan)d","traffictype":"Guest","type":"Isolated",'
    '"isdefault":true,"macaddress":"02:00:%(m1)02x:%(m2)02x:%(m3)02x:%(m4)02x","secondaryip":[],"extradhcpoption":[]}],'
    '"hypervisor":"KVM","instancename":"i-%(acct)d-%(n)d-VM","details":{"rootDiskController":"virtio",'
    '"dataDiskController":"virtio","Message.ReservedCapacityFreed.Flag":"false"},"affinitygroup":[],"displayvm":true,'
    '"isdynamicallyscalable":false,"ostypeid":"%(osid)s","tags":[{"key":"owner","value":"team-%(team)d",'
    '"resourcetype":"UserVm","resourceid":"%(id)s","account":"%(account)s","domainid":"%(domainid)s",'
    '"domain":"ROOT/%(account)s"}],"osdisplayname":"Ubuntu 22.04 LTS","receivedbytes":%(rx)d,"sentbytes":%(tx)d}'
)


def generate_cloud(zones, vms, pools, seed, projects=0):
    """A cloud of `zones` zones and `vms` machines spread over them, six
    capacity types per zone plus a few codes outside the exporter's table, and
    `pools` primary storage pools per zone (the first RBD, the rest NFS).
    With `projects`, every fifth machine belongs to one of that many
    projects."""
    rnd = random.Random(seed)

    def uid():
        return str(uuid.UUID(int=rnd.getrandbits(128), version=4))

    project_ids = [uid() for _ in range(projects)]

    zone_ids = [uid() for _ in range(zones)]
    zone_names = ["zone-%02d" % (i + 1) for i in range(zones)]
    zone_list = [dumps({"id": zid, "name": zname, "allocationstate": "Enabled",
                        "networktype": "Advanced", "securitygroupsenabled": False,
                        "dns1": "8.8.8.8", "internaldns1": "10.0.0.2",
                        "localstorageenabled": False, "tags": []})
                 for zid, zname in zip(zone_ids, zone_names)]

    states = ["Running"] * 70 + ["Stopped"] * 25 + ["Starting", "Stopping", "Error",
                                                    "Migrating", "Destroyed"]
    offering, template, domain, osid = uid(), uid(), uid(), uid()
    vm_list = []
    for n in range(vms):
        z = n % zones if zones else 0
        acct = n % 97
        vm_list.append((VM_TEMPLATE % {
            "id": uid(), "n": n, "account": "acct-%02d" % acct, "acct": acct,
            "userid": domain, "domainid": domain, "day": 1 + n % 28, "min": n % 60,
            "state": states[rnd.randrange(len(states))],
            "zoneid": zone_ids[z] if zones else "", "zonename": zone_names[z] if zones else "",
            "hostid": offering, "host": n % 200, "templateid": template,
            "offeringid": offering, "cpu": n % 100, "cpufrac": n % 10,
            "rx": n * 7 % 100000, "tx": n * 11 % 100000, "dr": n * 13 % 100000,
            "dw": n * 17 % 100000, "free": 1048576 + n % 1000, "ior": n % 5000,
            "iow": n % 7000, "osid": osid, "nicid": template, "netid": domain,
            "b": n % 250, "c": (n // 250) % 250, "d": 2 + n % 250, "vlan": 100 + n % 3000,
            "m1": n >> 24 & 255, "m2": n >> 16 & 255, "m3": n >> 8 & 255, "m4": n & 255,
            "team": n % 13,
            "project": ('"projectid":"%s","project":"project-%d",'
                        % (project_ids[n // 5 % projects], n // 5 % projects)
                        if projects and n % 5 == 0 else ""),
        }).encode("utf-8"))

    capacity_list = []
    # (type code, total) for each code a stock manager lists per zone; codes
    # 2, 4, 7, 8, 9 and 19 are outside the exporter's table.
    types = [(0, 512 * 2**30), (1, 400000), (2, 40 * 2**40), (3, 100 * 2**40),
             (4, 1000), (5, 254), (6, 20 * 2**40), (7, 500), (8, 100), (9, 2**40),
             (19, 16), (90, 200)]
    for zid, zname in zip(zone_ids, zone_names):
        for code, total in types:
            used = rnd.randrange(total // 10, total)
            capacity_list.append(dumps({
                "type": code, "zoneid": zid, "zonename": zname,
                "capacityused": used, "capacitytotal": total,
                "percentused": "%.2f" % (100.0 * used / total)}))

    pool_list = []
    for zid, zname in zip(zone_ids, zone_names):
        for p in range(pools):
            rbd = p == 0
            pool_list.append(dumps({
                "id": uid(), "zoneid": zid, "zonename": zname,
                "name": "%s-%s-%d" % (zname, "ceph" if rbd else "nfs", p + 1),
                "ipaddress": "10.10.0.%d" % (p + 1),
                "path": "rbd-%s" % zname if rbd else "/export/%s/%d" % (zname, p + 1),
                "type": "RBD" if rbd else "NetworkFilesystem", "state": "Up",
                "scope": "ZONE", "hypervisor": "KVM",
                "disksizetotal": 10 * 2**40, "disksizeused": 3 * 2**40}))
    return Cloud(zone_list, vm_list, capacity_list, pool_list)


# --------------------------------------------------------------------------
# Faults


class Fault:
    """NAME[=ARG][@COMMAND][*TIMES]"""

    def __init__(self, text):
        self.text = text.strip()
        rest = self.text
        self.times = None
        if "*" in rest:
            rest, _, times = rest.rpartition("*")
            self.times = int(times)
        self.command = None
        if "@" in rest:
            rest, _, command = rest.partition("@")
            self.command = command.lower()
        self.name, _, self.arg = rest.partition("=")
        if self.name not in FAULT_NAMES:
            raise ValueError("unknown fault %r (one of %s)" % (self.name, ", ".join(sorted(FAULT_NAMES))))

    def applies(self, command):
        return (self.command is None or self.command == command) and self.times != 0

    def describe(self):
        return self.text


# --------------------------------------------------------------------------
# The server


class State:
    """Everything the request threads share, behind one lock."""

    def __init__(self, cloud, api_key, secret_key, page_size, faults, cert_pem):
        self.lock = threading.Lock()
        self.cloud = cloud             # guarded by lock
        self.api_key = api_key
        self.secret_key = secret_key
        self.page_size = page_size
        self.faults = faults           # guarded by lock
        self.requests = []             # guarded by lock
        self.cache = {}                # guarded by lock; (command, selection, start, size) -> body
        self.cookie_serial = 0         # guarded by lock
        self.cert_pem = cert_pem

    def take_faults(self, command):
        """The faults that apply to this request, counting down limited ones."""
        with self.lock:
            active = {}
            for f in self.faults:
                if f.applies(command) and f.name not in active:
                    if f.times is not None:
                        f.times -= 1
                    active[f.name] = f
            return active

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ManagerSimulator/1.0"
    # Headers and body go out in separate writes; with Nagle's algorithm the
    # body's last segment waits for the client's delayed ACK (40 ms a request
    # on Linux), which would dwarf the time a client takes to read an answer.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("simulator: %s\n" % (fmt % args))

    # -- plumbing ----------------------------------------------------------

    def send_body(self, status, body, content_type="application/json; charset=utf-8",
                  headers=(), faults=None):
        faults = faults or {}
        if status in (204, 304):
            body = b""
        encoding = None
        gz = faults.get("gzip")
        if gz and (gz.arg == "always" or "gzip" in self.headers.get("Accept-Encoding", "")):
            body = gzip.compress(body, compresslevel=1)
            encoding = "gzip"
        if "gzipbomb" in faults:
            body = gzip_bomb(int(faults["gzipbomb"].arg or 1536))
            encoding = "gzip"
        if "hugeentry" in faults:
            body = huge_entry(int(faults["hugeentry"].arg or 200))
            encoding = "gzip"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        for name, value in headers:
            self.send_header(name, value)
        if "dropbody" in faults:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "chunked" in faults:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 65536):
                piece = body[i:i + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "trickle" in faults and body:
            # The body in about a hundred pieces spread over the seconds given.
            seconds = float(faults["trickle"].arg or 30)
            step = max(1, len(body) // 100)
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(seconds * step / len(body))
            return
        if body:
            self.wfile.write(body)

    def send_json(self, status, obj):
        self.send_body(status, json.dumps(obj, indent=1).encode("utf-8") + b"\n")

    def send_text(self, status, text):
        self.send_body(status, text.encode("utf-8"), "text/plain; charset=utf-8")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def target(self):
        """Path and query of the request; a proxy request names the whole
        URL, whose scheme and host are dropped."""
        raw = self.path
        proxied = raw.startswith("http://") or raw.startswith("https://")
        parts = urllib.parse.urlsplit(raw)
        return parts.path, parts.query, proxied

    # -- control paths -----------------------------------------------------

    def do_POST(self):
        path, query, _ = self.target()
        if not path.startswith("/_control/"):
            return self.send_text(405, "the simulator's API takes GET\n")
        self.control(path, query, self.read_body())

    def do_DELETE(self):
        path, query, _ = self.target()
        self.control(path, query, b"")

    def control(self, path, query, body):
        st = self.server.state
        what = path[len("/_control/"):]
        method = self.command
        if what == "health":
            return self.send_text(200, "ok\n")
        if what == "requests" and method == "GET":
            with st.lock:
                seen = list(st.requests)
            return self.send_json(200, {"count": len(seen), "requests": seen})
        if what in ("reset", "requests") and method in ("POST", "DELETE"):
            with st.lock:
                st.requests.clear()
            return self.send_json(200, {"count": 0})
        if what == "fault":
            if method == "GET":
                with st.lock:
                    return self.send_json(200, {"faults": [f.describe() for f in st.faults if f.times != 0]})
            try:
                faults = parse_fault_body(body)
            except ValueError as e:
                return self.send_text(400, "%s\n" % e)
            prepare(faults)
            with st.lock:
                st.faults = faults
            return self.send_json(200, {"faults": [f.describe() for f in faults]})
        if what == "scenario" and method == "POST":
            try:
                params = first_values(query)
                if "generate" in params:
                    cloud = Cloud.generate(params["generate"])
                else:
                    cloud = Cloud.from_scenario(json.loads(body.decode("utf-8")))
            except (ValueError, UnicodeDecodeError) as e:
                return self.send_text(400, "%s\n" % e)
            with st.lock:
                st.cloud = cloud
                st.cache.clear()
            return self.send_json(200, cloud.counts())
        if what == "cert" and method == "GET":
            if not st.cert_pem:
                return self.send_text(404, "not serving TLS\n")
            return self.send_body(200, st.cert_pem, "application/x-pem-file")
        return self.send_text(404, "unknown control path %s\n" % path)

    # -- the API -----------------------------------------------------------

    def do_GET(self):
        path, query, proxied = self.target()
        if path.startswith("/_control/"):
            return self.control(path, query, b"")
        st = self.server.state
        hops_left = None
        if path.startswith("/_r/"):
            # /_r/<hops left>/<api path>: a hop of a redirect chain.
            _, _, rest = path.partition("/_r/")
            hops, _, rest = rest.partition("/")
            hops_left = hops
            path = "/" + rest
        if path != self.server.api_path:
            return self.send_text(404, "no such path %s\n" % path)

        params = first_values(query)
        command = params.get("command", "")
        lower = command.lower()
        faults = st.take_faults(lower)
        record = {
            "command": command, "params": params, "path": self.path if not proxied else path,
            "proxied": proxied, "host": self.headers.get("Host", ""),
            "cookie": self.headers.get("Cookie", ""),
            "accept_encoding": self.headers.get("Accept-Encoding", ""),
            "user_agent": self.headers.get("User-Agent", ""),
            "peer_port": self.client_address[1], "time": time.time(),
            "signature_ok": verify_signature(params, st.api_key, st.secret_key),
            "status": 0,
        }

        if "redirect" in faults or hops_left is not None:
            arg = faults["redirect"].arg if "redirect" in faults else ""
            if hops_left is None:
                hops_left = "loop" if arg == "loop" else str(int(arg or 1))
            if hops_left == "loop" or int(hops_left) > 0:
                nxt = "loop" if hops_left == "loop" else str(int(hops_left) - 1)
                # The chain ends on /_r/0/..., which is answered: the query
                # (and so the signature) passes through every hop unchanged.
                location = "/_r/%s%s?%s" % (nxt, self.server.api_path, query)
                record["status"] = 302
                record["redirect"] = True
                st.record(record)
                return self.send_body(302, b"", "text/plain", [("Location", location)])

        if "delay" in faults:
            time.sleep(float(faults["delay"].arg or 1))
        if "pagedelay" in faults:
            seconds, _, pages = faults["pagedelay"].arg.partition(":")
            if params.get("page", "1") in pages.split("+"):
                time.sleep(float(seconds or 1))
        if "drop" in faults:
            record["status"] = -1
            st.record(record)
            self.close_connection = True
            return

        headers = []
        if "JSESSIONID=" not in record["cookie"]:
            headers.append(("Set-Cookie", "JSESSIONID=%s; Path=/; HttpOnly" % uuid.uuid4().hex))
        if "cookies" in faults:
            # "cookies=N:SIZE": N new cookies of about SIZE bytes on every answer.
            n, _, size = (faults["cookies"].arg or "50:4000").partition(":")
            for _ in range(int(n)):
                with st.lock:
                    st.cookie_serial += 1
                    serial = st.cookie_serial
                headers.append(("Set-Cookie", "c%d=%s; Path=/" % (serial, "v" * int(size or 4000))))

        status, body = self.answer(st, lower, params, faults, record)
        record["status"] = status
        st.record(record)
        if record.pop("html", False):
            page = (b"<html><head><title>%d Refused</title></head>\r\n"
                    b"<body><h1>Parameter not allowed</h1></body></html>\r\n" % status)
            self.send_body(status, page, "text/html", headers, faults)
        elif "html502" in faults:
            page = (b"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                    b"<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
                    b"</body>\r\n</html>\r\n")
            record["status"] = 502
            self.send_body(502, page, "text/html", headers, faults)
        else:
            self.send_body(status, body, headers=headers, faults=faults)
        # When the answer was written: with "time", how long each request
        # was in flight (several at once show as overlapping spans).
        record["done"] = time.time()

    def answer(self, st, lower, params, faults, record):
        """Status and JSON body of an API request, faults applied."""
        key = (lower or "error") + "response"

        def error(code, text, cs=9999):
            body = {"uuidList": [], "errorcode": code}
            if cs is not None:
                body["cserrorcode"] = cs
            body["errortext"] = text
            return code, dumps({key: body})

        signature_ok = record["signature_ok"] and "badsig" not in faults
        if not signature_ok:
            return error(401, BAD_CREDENTIALS, cs=None)
        if lower not in COMMANDS:
            return error(432, "The given command does not exist or it is not available for user")
        if "refuseprojects" in faults and "projectid" in params:
            # A manager, or a gateway before it, that will not take the
            # project parameter: "refuseprojects=CODE" an API error with
            # that code (431 by default), "refuseprojects=html" a gateway's
            # error page with status 400, "refuseprojects=htmlCODE" one with
            # that status.
            arg = faults["refuseprojects"].arg or "431"
            if arg.startswith("html"):
                record["html"] = True
                return int(arg[4:] or 400), None
            return error(int(arg), "Unable to execute API command %s due to invalid value. "
                                   "Invalid parameter projectid value=%s due to incorrect "
                                   "long value format, or entity does not exist or due to "
                                   "incorrect parameter annotation for the field in api cmd "
                                   "class." % (lower, params["projectid"]), cs=4350)
        if "error" in faults:
            code = int(faults["error"].arg or 530)
            return error(code, "simulated failure of %s" % COMMANDS[lower][0], cs=4250)
        if "unavailable" in faults:
            # What a stock manager answers a user's keys for an admin's command.
            return error(432, "The given command:%s does not exist or it is not available "
                              "for user" % COMMANDS[lower][0])
        if "errortext" in faults:
            # "errortext=N": a failure whose text is N bytes long, with a
            # terminal's control bytes in it.
            n = int(faults["errortext"].arg or 1024)
            text = ("\x1b[31mfailure\r " + "x" * n)[:n]
            return error(530, text, cs=4250)

        page, pagesize = params.get("page"), params.get("pagesize")
        if "ignorepaging" in faults:
            page = pagesize = None
        if page is not None and pagesize is None:
            return error(431, '"pagesize" parameter is required when "page" is specified')
        if pagesize is not None and page is None:
            return error(431, '"page" parameter is required when "pagesize" is specified')
        start, size = 0, st.page_size
        if page is not None:
            try:
                page_n, size = int(page), int(pagesize)
            except ValueError:
                return error(431, "Unable to execute API command %s due to invalid value. "
                                  "Invalid parameter page value=%s" % (lower, page))
            if size == -1:
                size = None  # all
            elif size < 1 or page_n < 1:
                return error(431, "Invalid page or pagesize value")
            elif size > st.page_size:
                return error(431, "Page size can't exceed max allowed page size value: %d" % st.page_size)
            if size is not None:
                start = (page_n - 1) * size

        _, list_key, member = COMMANDS[lower]
        with st.lock:
            which, entries = st.cloud.entries(list_key, params, "oldprojects" in faults,
                                              "plainall" in faults)
            cache_key = (lower, which, start, size)
            body = st.cache.get(cache_key)
        uncached = "wrongtypes" in faults or "count" in faults or "creep" in faults
        if body is None or uncached:
            chosen = entries[start:] if size is None else entries[start:start + size]
            if "wrongtypes" in faults and chosen:
                chosen = list(chosen)
                chosen[-1] = wrong_types(lower, chosen[-1])
            # A count that lies: "count=N" claims N entries whatever is listed.
            count = int(faults["count"].arg) if "count" in faults else len(entries)
            if "creep" in faults:
                # A count that always promises one page more than was asked.
                count = start + len(chosen) + (size or len(chosen))
            body = list_body(key, member, count, chosen)
            if not uncached:
                with st.lock:
                    st.cache[cache_key] = body

        status = 200
        if "status" in faults:
            status = int(faults["status"].arg or 201)
        if "empty" in faults:
            body = b"{}"
        if "badutf8" in faults:
            at = body.find(b'name":"')
            if at >= 0:
                at += len(b'name":"')
                body = body[:at] + b"\xff\xfe" + body[at:]
        if "errorin200" in faults:
            # The manager's error record inside a list answer with status
            # 200: after the list, or before it with "errorin200=before".
            record_ = (b'"errorcode":530,"cserrorcode":9999,'
                       b'"errortext":"simulated failure inside a list answer"')
            head = b'{ "%s" : { ' % key.encode()
            rest = body[len(head):]
            if rest == b"} }":
                body = head + record_ + b" } }"
            elif faults["errorin200"].arg == "before":
                body = head + record_ + b"," + rest
            else:
                body = body[:-4] + b"," + record_ + b" } }"
        if "truncate" in faults:
            cut = int(faults["truncate"].arg) if faults["truncate"].arg else len(body) // 2
            body = body[:cut]
        return status, body


def list_body(key, member, count, chosen):
    # The manager's own spacing; an empty list is an empty object, a page
    # past the end holds only the count.
    if not chosen:
        if count == 0:
            return b'{ "%s" : { } }' % key.encode()
        return b'{ "%s" : { "count":%d } }' % (key.encode(), count)
    return b"".join([b'{ "%s" : { "count":%d ,"%s" : [  ' % (key.encode(), count, member.encode()),
                     b",".join(chosen), b" ] } }"])


def wrong_types(command, entry):
    obj = json.loads(entry)
    if command == "listzones":
        obj["id"] = 12345
    elif command == "listvirtualmachines":
        obj["state"] = 1
    elif command == "listcapacity":
        obj["capacityused"] = str(obj.get("capacityused", "0"))
    else:
        obj["zoneid"] = True
    return dumps(obj)


def prepare(faults):
    """Makes ahead what a fault needs that takes long to make, so that the
    first answer with it is not held up."""
    for f in faults:
        if f.name == "gzipbomb":
            gzip_bomb(int(f.arg or 1536))


def parse_fault_body(body):
    text = body.decode("utf-8").strip()
    if not text:
        return []
    if text.startswith("{") or text.startswith("["):
        doc = json.loads(text)
        texts = doc.get("faults", []) if isinstance(doc, dict) else doc
    else:
        texts = [s for line in text.splitlines() for s in line.split(",")]
    return [Fault(s) for s in texts if s.strip()]


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Idle keep-alive connections must not hold up a stop.
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, state, api_path, tls_context, verbose):
        self.state = state
        self.api_path = api_path
        self.tls_context = tls_context
        self.verbose = verbose
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client that
        # stalls or rejects the certificate holds up no one else.
        if self.tls_context is not None:
            try:
                request.settimeout(10)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                if self.verbose:
                    sys.stderr.write("simulator: TLS handshake failed: %s\n" % e)
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # Clients that hang up mid-answer are part of the tests.
        if self.verbose:
            super().handle_error(request, client_address)


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Fake management server answering listZones, listVirtualMachines, "
                    "listCapacity and listStoragePools. Prints its port as the first line "
                    "on standard output.")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    src = ap.add_mutually_exclusive_group()
    src.add_argument("--scenario", metavar="FILE", help="scenario JSON file (see README.md)")
    src.add_argument("--generate", metavar="SIZES",
                     help="generated cloud, e.g. zones=50,vms=100000,pools=2,seed=1")
    ap.add_argument("--api-key", default="demo-api-key")
    ap.add_argument("--secret-key", default="demo-secret-key")
    ap.add_argument("--api-path", default=DEFAULT_API_PATH)
    ap.add_argument("--page-size", type=int, default=DEFAULT_PAGE_SIZE,
                    help="entries a page without paging parameters, and the largest pagesize")
    ap.add_argument("--fault", action="append", default=[], metavar="FAULT",
                    help="NAME[=ARG][@COMMAND][*TIMES]; repeatable (see README.md)")
    ap.add_argument("--tls", action="store_true",
                    help="serve HTTPS with a self-signed certificate made at start")
    ap.add_argument("--cert-out", metavar="FILE", help="copy the TLS certificate (PEM) here")
    ap.add_argument("--exit-on-stdin-eof", action="store_true",
                    help="stop when standard input closes (tests: no stray simulators)")
    ap.add_argument("--verbose", action="store_true", help="log every request on standard error")
    args = ap.parse_args(argv)

    try:
        if args.scenario:
            with open(args.scenario, "rb") as f:
                cloud = Cloud.from_scenario(json.loads(f.read().decode("utf-8")))
        else:
            cloud = Cloud.generate(args.generate or "")
        faults = [Fault(s) for s in args.fault]
    except (OSError, ValueError) as e:
        ap.error(str(e))
    prepare(faults)

    tmp = None
    tls_context = None
    cert_pem = None
    if args.tls:
        tmp = tempfile.mkdtemp(prefix="manager-simulator-")
        cert, key = make_certificate(tmp)
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(cert, key)
        with open(cert, "rb") as f:
            cert_pem = f.read()
        if args.cert_out:
            shutil.copyfile(cert, args.cert_out)

    state = State(cloud, args.api_key, args.secret_key, args.page_size, faults, cert_pem)
    server = Server(("127.0.0.1", args.port), state, args.api_path, tls_context, args.verbose)
    port = server.server_address[1]
    print(port, flush=True)
    scheme = "https" if args.tls else "http"
    counts = cloud.counts()
    sys.stderr.write("manager simulator on %s://127.0.0.1:%d%s: %d zones, %d VMs, %d capacities, "
                     "%d pools\n" % (scheme, port, args.api_path, counts["zones"],
                                     counts["virtualmachines"], counts["capacities"],
                                     counts["storagepools"]))

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        def watch():
            # Raw reads: a buffered reader's lock would trouble the shutdown.
            while os.read(0, 4096):
                pass
            stop()
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
