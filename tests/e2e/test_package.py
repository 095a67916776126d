"""The Debian package on this machine: build, install, run as the unit would, upgrade, purge.

The package is built with cpack from the build tree of the exporter under
test, installed with dpkg, and removed again whatever happens. No systemd
runs here, so the service is started the way its unit describes: as the
unit's user, from its working directory, with its umask, its ExecStart
expanded from its EnvironmentFile. systemd-analyze checks the unit itself.
"""

import fcntl
import grp
import http.client
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from harness import API_KEY, EXPORTER, SECRET_KEY, SOURCE_DIR, Simulator, free_port

PACKAGE = "tovo-mg-exporter"
USER = "tovo-mg-exporter"
PREFIX = "/opt/tovo-mg-exporter"
UNIT = "/lib/systemd/system/tovo-mg-exporter.service"
FLAGS_FILE = "/etc/default/tovo-mg-exporter"
LOG = PREFIX + "/logs/tovo-mg-exporter.log"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/tovo-mg-exporter.service"
SAMPLE = os.path.join(SOURCE_DIR, "tools", "simulator", "sample-cloud.json")
# Two builds tested at once must not install over each other.
LOCK = os.path.join(tempfile.gettempdir(), "tovo-mg-exporter-package-test.lock")


def run(*argv, check=True, **kw):
    p = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kw)
    if check and p.returncode != 0:
        raise AssertionError("%s: status %d\n%s%s" % (shlex.join(argv), p.returncode,
                                                     p.stdout, p.stderr))
    return p


def installed():
    p = run("dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE, check=False)
    return p.returncode == 0 and p.stdout not in ("", "not-installed")


def build_dir():
    """The build tree the exporter under test comes from (it has CPack's config)."""
    d = os.path.dirname(os.path.realpath(EXPORTER))
    while d != "/":
        if os.path.exists(os.path.join(d, "CPackConfig.cmake")):
            return d
        d = os.path.dirname(d)
    raise AssertionError("no CPackConfig.cmake above %s: configure the build with CMake" % EXPORTER)


def build_package(out_dir, version=None):
    argv = ["cpack", "-G", "DEB", "-B", out_dir]
    if version:
        argv += ["-D", "CPACK_PACKAGE_VERSION=" + version]
    run(*argv, cwd=build_dir())
    debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError("cpack made %r" % debs)
    return os.path.join(out_dir, debs[0])


# --- What systemd does with the unit, for the parts this unit uses. ---

def read_unit(path):
    """{section: {key: [values]}}, continuation lines joined."""
    sections, section, pending = {}, None, ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = pending + raw.rstrip("\n")
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            pending = ""
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = sections.setdefault(line.strip("[]"), {})
                continue
            key, _, value = line.partition("=")
            section.setdefault(key.strip(), []).append(value.strip())
    return sections


def read_environment_file(text):
    """The variables of an EnvironmentFile, read as systemd reads one.

    Outside quotes a backslash takes the next character and trailing blanks
    go; between single quotes everything stands as written; between double
    quotes a backslash escapes only " \\ ` $. Quoted and unquoted parts of a
    value join up. Lines starting with # or ; are comments.
    """
    env = {}
    state, key, value, trail = "pre_key", "", "", None

    def push():
        env[key.rstrip()] = value[:trail] if state == "value" and trail is not None else value

    for c in text:
        if state == "pre_key":
            if c in "#;":
                state = "comment"
            elif not c.isspace():
                state, key = "key", c
        elif state == "key":
            if c in "\n\r":
                state = "pre_key"
            elif c == "=":
                state, value, trail = "pre_value", "", None
            else:
                key += c
        elif state in ("pre_value", "value") and c in "\n\r":
            push()
            state = "pre_key"
        elif state == "pre_value":
            if c == "'":
                state = "single"
            elif c == '"':
                state = "double"
            elif c == "\\":
                state = "value_escape"
            elif not c.isspace():
                state, value = "value", value + c
        elif state == "value":
            if c == "\\":
                state, trail = "value_escape", None
            else:
                if not c.isspace():
                    trail = None
                elif trail is None:
                    trail = len(value)
                value += c
        elif state == "value_escape":
            state = "value"
            if c not in "\n\r":
                value += c
        elif state == "single":
            if c == "'":
                state = "pre_value"
            else:
                value += c
        elif state == "double":
            if c == '"':
                state = "pre_value"
            elif c == "\\":
                state = "double_escape"
            else:
                value += c
        elif state == "double_escape":
            state = "double"
            if c in '"\\`$':
                value += c
            elif c != "\n":
                value += "\\" + c
        elif state == "comment":
            if c in "\n\r":
                state = "pre_key"
    if state not in ("pre_key", "key", "comment"):
        push()
    return env


def expand_exec(line, env):
    """ExecStart words: ${VAR} inside a word gives that word, a lone $VAR splits."""
    argv = []
    for word in shlex.split(line):
        lone = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if lone:
            argv += env.get(lone.group(1), "").split()
            continue
        word = re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""),
                      word.replace("$$", "\0"))
        argv.append(word.replace("\0", "$"))
    return argv


def help_flags(binary):
    """{flag: default or None} from the program's help."""
    out = run(binary, "--help").stdout
    flags = {}
    for m in re.finditer(r"^\s+(?:-\w, )?--([\w-]+)(?: \w+)?\s+.*?(?:\(default (.*)\))?$", out, re.M):
        default = m.group(2)
        if default is not None:
            default = default.strip('"[]')
        flags[m.group(1)] = default
    return flags


class ServiceProcess:
    """The exporter started as tovo-mg-exporter.service would start it."""

    def __init__(self, unit_path):
        service = read_unit(unit_path)["Service"]
        self.user = service["User"][-1]
        self.group = service["Group"][-1]
        self.cwd = service["WorkingDirectory"][-1]
        with open(service["EnvironmentFile"][-1], encoding="utf-8") as f:
            self.env = read_environment_file(f.read())
        self.argv = expand_exec(service["ExecStart"][-1], self.env)
        umask = int(service["UMask"][-1], 8)
        environment = dict(self.env, PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid", self.user, "--regid", self.group, "--init-groups",
             "--no-new-privs", "--"] + self.argv,
            cwd=self.cwd, env=environment, umask=umask, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_listening(self, port):
        deadline = time.time() + 10
        while True:
            if self.proc.poll() is not None:
                out, err = self.proc.communicate()
                raise AssertionError("service ended with %d: %s%s" % (self.proc.returncode, out, err))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def http_get(port, path, source=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                      source_address=(source, 0) if source else None)
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read().decode("utf-8")
    conn.close()
    return r.status, body


def write_flags(path, values):
    """Rewrites the flags file's assignments, keeping its comments, mode and owner."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        key = line.partition("=")[0]
        if key in values and not line.startswith("#"):
            line = "%s='%s'" % (key, values[key])
        out.append(line)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


@unittest.skipUnless(shutil.which("dpkg"), "dpkg not installed")
class PackageTest(unittest.TestCase):
    """One package's life on this machine: install, run, upgrade, purge."""

    def setUp(self):
        if os.geteuid() != 0:
            self.fail("installing a package needs root")
        lock = open(LOCK, "w")
        self.addCleanup(lock.close)
        deadline = time.time() + 240
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.time() > deadline:
                    raise
                time.sleep(0.5)
        if installed():
            self.fail("%s is installed on this machine; this test would replace and purge it. "
                      "Remove it first: dpkg --purge %s" % (PACKAGE, PACKAGE))
        self.work = tempfile.mkdtemp(prefix="tovo-pkg-")
        self.addCleanup(shutil.rmtree, self.work, True)
        # Registered before installing: whatever fails, nothing stays behind.
        self.addCleanup(self.purge_if_installed)

    def purge_if_installed(self):
        if installed():
            run("dpkg", "--purge", PACKAGE, check=False)

    def test_install_run_upgrade_purge(self):
        deb = build_package(os.path.join(self.work, "first"))
        self.check_control(deb)
        run("dpkg", "-i", deb)
        files = run("dpkg", "-L", PACKAGE).stdout.split()
        self.check_layout()
        self.check_unit()
        self.check_service()
        # The same binary under a higher version: a real upgrade path.
        upgrade = build_package(os.path.join(self.work, "second"), version="99.0.0")
        self.check_upgrade(upgrade)
        self.check_purge(files)

    def check_control(self, deb):
        fields = run("dpkg-deb", "-f", deb, "Package", "Depends").stdout
        self.assertIn("Package: %s\n" % PACKAGE, fields)
        depends = {alt.strip().split(" ")[0]
                   for dep in fields.partition("Depends:")[2].split(",") for alt in dep.split("|")}
        # Every shared library the binary names is a dependency of the package.
        needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", EXPORTER).stdout)
        self.assertIn("libcurl.so.4", needed)
        ldd = dict(re.findall(r"^\s*(\S+) => (\S+)", run("ldd", EXPORTER).stdout, re.M))
        for soname in needed:
            with self.subTest(library=soname):
                owner = self.owning_package(ldd[soname])
                self.assertIn(owner, depends)
        self.assertIn("adduser", depends)

    def owning_package(self, path):
        real = os.path.realpath(path)
        candidates = {path, real}
        for p in list(candidates):
            if p.startswith("/usr/lib/"):
                candidates.add(p[len("/usr"):])
            elif p.startswith("/lib/"):
                candidates.add("/usr" + p)
        for p in sorted(candidates):
            got = run("dpkg", "-S", p, check=False)
            if got.returncode == 0:
                return got.stdout.split(":")[0]
        self.fail("no package owns %s" % path)

    def check_layout(self):
        user = pwd.getpwnam(USER)
        self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        self.assertLess(user.pw_uid, 1000, "a system user")
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, USER)
        # (path, type, mode, owner)
        table = [
            (PREFIX + "/bin/tovo-mg-exporter", stat.S_IFREG, 0o755, "root"),
            (PREFIX + "/static/root.html", stat.S_IFREG, 0o644, "root"),
            (PREFIX + "/static/forbidden.html", stat.S_IFREG, 0o644, "root"),
            (PREFIX + "/static/badgateway.html", stat.S_IFREG, 0o644, "root"),
            (PREFIX + "/logs", stat.S_IFDIR, 0o750, USER),
            (FLAGS_FILE, stat.S_IFREG, 0o600, "root"),
            (UNIT, stat.S_IFREG, 0o644, "root"),
            ("/usr/share/man/man1/tovo-mg-exporter.1.gz", stat.S_IFREG, 0o644, "root"),
        ]
        for path, kind, mode, owner in table:
            with self.subTest(path=path):
                st = os.stat(path)
                self.assertEqual(stat.S_IFMT(st.st_mode), kind)
                self.assertEqual(stat.S_IMODE(st.st_mode), mode, oct(st.st_mode))
                self.assertEqual(pwd.getpwuid(st.st_uid).pw_name, owner)
        self.assertEqual(os.listdir(PREFIX + "/logs"), [])
        for page in ("root.html", "forbidden.html", "badgateway.html"):
            with open(os.path.join(SOURCE_DIR, "static", page), "rb") as a, \
                    open(os.path.join(PREFIX, "static", page), "rb") as b:
                self.assertEqual(a.read(), b.read(), page)
        # The packaged binary is the one under test, help text and all.
        self.assertEqual(run(PREFIX + "/bin/tovo-mg-exporter", "--help").stdout,
                         run(EXPORTER, "--help").stdout)
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", PACKAGE).stdout
        self.assertIn(FLAGS_FILE + " ", conffiles)
        if shutil.which("man"):
            page = run("man", "-P", "cat", "tovo-mg-exporter", env=dict(os.environ, MANWIDTH="80"))
            self.assertIn("--tovo-secret-key", page.stdout)

    def check_unit(self):
        # Warnings (an unknown key, a bad value) leave the status at 0: any output fails.
        got = run("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual((got.returncode, got.stdout + got.stderr), (0, ""))
        unit = read_unit(UNIT)
        service = unit["Service"]
        want = {
            "WorkingDirectory": PREFIX + "/bin", "User": USER, "Restart": "on-failure",
            "NoNewPrivileges": "yes", "ProtectSystem": "strict",
            "ReadWritePaths": PREFIX + "/logs", "ProtectHome": "yes", "PrivateTmp": "yes",
            "EnvironmentFile": FLAGS_FILE,
        }
        for key, value in want.items():
            with self.subTest(key=key):
                self.assertEqual(service.get(key), [value])
        self.assertEqual(unit["Install"]["WantedBy"], ["multi-user.target"])
        # Each flag of ExecStart is one of the program's, fed from a variable
        # that the flags file sets; the file's defaults are the program's.
        with open(FLAGS_FILE, encoding="utf-8") as f:
            template = read_environment_file(f.read())
        flags = help_flags(PREFIX + "/bin/tovo-mg-exporter")
        words = shlex.split(service["ExecStart"][0])
        self.assertEqual(words[0], PREFIX + "/bin/tovo-mg-exporter")
        used = {}
        for word in words[1:]:
            m = re.fullmatch(r"--([\w-]+)=\$\{(\w+)\}", word)
            self.assertTrue(m, word)
            self.assertIn(m.group(1), flags)
            used[m.group(2)] = m.group(1)
        self.assertEqual(set(used), set(template))
        self.assertEqual(set(used.values()), set(flags) - {"help"})
        for var, flag in used.items():
            with self.subTest(variable=var):
                self.assertEqual(template[var], flags[flag] or "")
        # The security review scores the hardening as systemd sees it.
        review = run("systemd-analyze", "security", "--offline=true", UNIT)
        score = re.search(r"Overall exposure level for \S+: ([\d.]+)", review.stdout)
        self.assertLessEqual(float(score.group(1)), 2.0, review.stdout)

    def check_service(self):
        # The operator's steps: fill in the flags file, enable the unit, start it.
        sim = Simulator("--scenario", SAMPLE)
        self.addCleanup(sim.stop)
        port = free_port()
        mg_name = "Zürich MG $HOME \"quoted\""
        write_flags(FLAGS_FILE, {
            "TOVO_MG_NAME": mg_name, "TOVO_BASE_URL": sim.base_url,
            "TOVO_ACCESS_KEY": API_KEY, "TOVO_SECRET_KEY": SECRET_KEY,
            "TOVO_LISTEN_ADDR": "127.0.0.1:%d" % port, "TOVO_ALLOW_ADDR": "127.0.0.1,::1",
        })
        st = os.stat(FLAGS_FILE)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))
        run("systemctl", "enable", "tovo-mg-exporter.service")
        self.assertEqual(os.readlink(WANTS_LINK), UNIT)

        service = ServiceProcess(UNIT)
        self.addCleanup(service.stop)
        service.wait_listening(port)
        self.assertIn("--tovo-secret-key=" + SECRET_KEY, service.argv)

        status, body = http_get(port, "/metrics")
        self.assertEqual(status, 200, body)
        families = set(re.findall(r"^# TYPE (\S+) gauge$", body, re.M))
        self.assertEqual(len(families), 20, families)
        label = mg_name.replace("\\", "\\\\").replace('"', '\\"')
        self.assertIn('tovo_mg_zone_resource_running_vm_total{MG="%s",ZONE="Frankfurt-1"} 24\n'
                      % label, body)
        status, body = http_get(port, "/")
        self.assertEqual(status, 200)
        self.assertIn('<a href="/metrics">', body)

        # The secret key is gone from the process list.
        with open("/proc/%d/cmdline" % service.proc.pid, "rb") as f:
            cmdline = f.read()
        # setpriv execs the exporter in place, so the pid is the exporter's.
        self.assertIn(b"--tovo-secret-key=", cmdline)
        self.assertNotIn(SECRET_KEY.encode(), cmdline)

        # A refused client is logged, into a file the service's user made.
        status, _ = http_get(port, "/metrics", source="127.0.0.2")
        self.assertEqual(status, 403)
        deadline = time.time() + 5
        while "(Forbidden) remoteAddress=127.0.0.2:" not in read_text(LOG):
            self.assertLess(time.time(), deadline, "no refusal logged in " + LOG)
            time.sleep(0.05)
        st = os.stat(LOG)
        self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, stat.S_IMODE(st.st_mode)), (USER, 0o600))
        service.stop()

    def check_upgrade(self, deb):
        uid = pwd.getpwnam(USER).pw_uid
        with open(FLAGS_FILE, encoding="utf-8") as f:
            edited = f.read()
        run("dpkg", "-i", deb)
        self.assertEqual(run("dpkg-query", "-W", "-f=${Version}", PACKAGE).stdout, "99.0.0")
        with open(FLAGS_FILE, encoding="utf-8") as f:
            self.assertEqual(f.read(), edited, "the operator's flags survive an upgrade")
        self.assertEqual(stat.S_IMODE(os.stat(FLAGS_FILE).st_mode), 0o600)
        self.assertEqual(pwd.getpwnam(USER).pw_uid, uid)
        self.assertTrue(os.path.exists(LOG), "the log survives an upgrade")
        self.assertEqual(os.readlink(WANTS_LINK), UNIT, "the unit stays enabled")

    def check_purge(self, files):
        run("dpkg", "--purge", PACKAGE)
        self.assertFalse(installed())
        shared = {"/.", "/", "/etc", "/etc/default", "/lib", "/lib/systemd", "/lib/systemd/system",
                  "/opt", "/usr", "/usr/share", "/usr/share/doc", "/usr/share/man",
                  "/usr/share/man/man1"}
        left = [f for f in files if f not in shared and os.path.lexists(f)]
        self.assertEqual(left, [])
        for path in (PREFIX, FLAGS_FILE, WANTS_LINK):
            self.assertFalse(os.path.lexists(path), path)
        with self.assertRaises(KeyError):
            pwd.getpwnam(USER)
        with self.assertRaises(KeyError):
            grp.getgrnam(USER)


if __name__ == "__main__":
    unittest.main()
