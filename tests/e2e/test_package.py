"""The Debian package on this machine: build, lint, install, run as the units would, upgrade, purge.

The package is built as the README says, dpkg-buildpackage on the source
tree (a copy of it, so the checkout stays as it was), checked with lintian,
installed with dpkg, and removed again whatever happens. No systemd runs
here, so a service is started the way its unit describes: its run-time,
state and log directories made and its ExecStartPre run, then the program
as the unit's user, from its working directory, with its umask and resource
limits, its ExecStart expanded from its EnvironmentFile. The plain unit and
two instances of the template are started so. systemd-analyze checks the
units themselves. An upgrade from the earlier layout under /opt keeps the
flags file and the log.
"""

import fcntl
import grp
import gzip
import http.client
import os
import pwd
import re
import resource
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
BINARY = "/usr/bin/tovo-mg-exporter"
PAGES = "/usr/share/tovo-mg-exporter/static"
LOGS = "/var/log/tovo-mg-exporter"
RUN_DIR = "/run/tovo-mg-exporter"
OLD_PREFIX = "/opt/tovo-mg-exporter"
UNIT = "/lib/systemd/system/tovo-mg-exporter.service"
TEMPLATE = "/lib/systemd/system/tovo-mg-exporter@.service"
INSTANCES = "/var/lib/tovo-mg-exporter"
FLAGS_FILE = "/etc/default/tovo-mg-exporter"
LOG = LOGS + "/tovo-mg-exporter.log"
WANTS = "/etc/systemd/system/multi-user.target.wants/"
WANTS_LINK = WANTS + "tovo-mg-exporter.service"
SAMPLE = os.path.join(SOURCE_DIR, "tools", "simulator", "sample-cloud.json")
# Two builds tested at once must not install over each other.
LOCK = os.path.join(tempfile.gettempdir(), "tovo-mg-exporter-package-test.lock")
# The package is built here, under the lock: the same path on every run, so
# that ccache finds the objects of the last build.
BUILD_ROOT = os.path.join(tempfile.gettempdir(), "tovo-mg-exporter-package")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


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
    """The build tree the exporter under test comes from."""
    d = os.path.dirname(os.path.realpath(EXPORTER))
    while d != "/":
        if os.path.exists(os.path.join(d, "CMakeCache.txt")):
            return d
        d = os.path.dirname(d)
    raise AssertionError("no CMakeCache.txt above %s: configure the build with CMake" % EXPORTER)


def cmake_cache(name):
    """A value from the build tree's CMake cache."""
    with open(os.path.join(build_dir(), "CMakeCache.txt"), encoding="utf-8") as f:
        m = re.search(r"^%s:\w+=(.*)$" % re.escape(name), f.read(), re.M)
    if not m:
        raise AssertionError("%s is not in the CMake cache" % name)
    return m.group(1)


def source_tree_entries(directory, names):
    """What a copy of the checkout leaves out: build trees, git, caches."""
    top = os.path.realpath(directory) == os.path.realpath(SOURCE_DIR)
    return [n for n in names if n == "__pycache__" or
            (top and (n == ".git" or re.match(r"(_?build|obj-|logs$)", n)))]


def ccache_dir():
    """Where ccache keeps its cache for this user: debhelper gives the build a
    HOME of its own, which would hide the cache from it."""
    if os.environ.get("CCACHE_DIR"):
        return os.environ["CCACHE_DIR"]
    if shutil.which("ccache"):
        got = run("ccache", "-k", "cache_dir", check=False)
        if got.returncode == 0 and got.stdout.strip():
            return got.stdout.strip()
    return os.path.expanduser("~/.cache/ccache")


def build_package(out_dir):
    """The package built as the README says, its .deb moved to out_dir."""
    shutil.rmtree(BUILD_ROOT, ignore_errors=True)
    src = os.path.join(BUILD_ROOT, "src")
    shutil.copytree(SOURCE_DIR, src, symlinks=True, ignore=source_tree_entries)
    env = dict(os.environ, CCACHE_DIR=ccache_dir(), CCACHE_BASEDIR=src, CCACHE_NOHASHDIR="true")
    try:
        run("dpkg-buildpackage", "-b", "-us", "-uc", "-jauto", cwd=src, env=env)
        debs = [f for f in os.listdir(BUILD_ROOT)
                if f.endswith(".deb") and not f.startswith(PACKAGE + "-dbgsym_")]
        if len(debs) != 1:
            raise AssertionError("dpkg-buildpackage made %r" % debs)
        deb = os.path.join(out_dir, debs[0])
        shutil.move(os.path.join(BUILD_ROOT, debs[0]), deb)
        return deb
    finally:
        shutil.rmtree(BUILD_ROOT, ignore_errors=True)


def repack(deb, version, out_dir):
    """The same package under another version: a real upgrade path."""
    tree = os.path.join(out_dir, "tree")
    run("dpkg-deb", "-R", deb, tree)
    control = os.path.join(tree, "DEBIAN", "control")
    text = re.sub(r"^Version: .*$", "Version: " + version, read_text(control), flags=re.M)
    with open(control, "w", encoding="utf-8") as f:
        f.write(text)
    out = os.path.join(out_dir, "%s_%s.deb" % (PACKAGE, version))
    run("dpkg-deb", "--root-owner-group", "-b", tree, out)
    shutil.rmtree(tree)
    return out


# What the earlier package's postinst did: the user, and the log directory
# beside the program.
OLD_POSTINST = """#!/bin/sh
set -e
if [ "$1" = configure ]; then
  if ! getent passwd %(user)s >/dev/null; then
    adduser --quiet --system --group --no-create-home --home /nonexistent \\
      --shell /usr/sbin/nologin %(user)s >/dev/null
  fi
  install -d -m 0750 -o %(user)s -g %(user)s %(prefix)s/logs
fi
""" % {"user": USER, "prefix": OLD_PREFIX}


def old_layout_package(out_dir):
    """A package of the earlier layout: the program, its pages and its log
    directory under /opt, the same flags file as a conffile."""
    tree = os.path.join(out_dir, "old")
    files = [(OLD_PREFIX + "/bin/tovo-mg-exporter", EXPORTER, 0o755),
             (FLAGS_FILE, os.path.join(SOURCE_DIR, "packaging", "tovo-mg-exporter.default"), 0o600)]
    files += [(OLD_PREFIX + "/static/" + page, os.path.join(SOURCE_DIR, "static", page), 0o644)
              for page in ("root.html", "forbidden.html", "badgateway.html")]
    for path, source, mode in files:
        os.makedirs(os.path.dirname(tree + path), exist_ok=True)
        shutil.copy(source, tree + path)
        os.chmod(tree + path, mode)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    arch = run("dpkg", "--print-architecture").stdout.strip()
    control = {"control": "Package: %s\nVersion: 0.2.0\nArchitecture: %s\n"
                          "Maintainer: Old <old@tovo.invalid>\nDepends: adduser\n"
                          "Description: the layout under /opt\n" % (PACKAGE, arch),
               "conffiles": FLAGS_FILE + "\n", "postinst": OLD_POSTINST}
    for name, text in control.items():
        with open(os.path.join(tree, "DEBIAN", name), "w", encoding="utf-8") as f:
            f.write(text)
    os.chmod(os.path.join(tree, "DEBIAN", "postinst"), 0o755)
    out = os.path.join(out_dir, "%s_0.2.0_old.deb" % PACKAGE)
    run("dpkg-deb", "--root-owner-group", "-b", tree, out)
    return out


# --- What systemd does with the unit, for the parts this unit uses. ---

def read_unit(path, instance=None):
    """{section: {key: [values]}}, continuation lines joined; %i and %I are the instance."""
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
            if instance is not None:
                value = re.sub(r"%([iI%])", lambda m: "%" if m.group(1) == "%" else instance, value)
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
    """The exporter started as tovo-mg-exporter.service, or an instance of the template, would be."""

    def __init__(self, unit_path, instance=None):
        service = read_unit(unit_path, instance)["Service"]
        self.user = service["User"][-1]
        self.group = service["Group"][-1]
        self.cwd = service["WorkingDirectory"][-1]
        self.runtime_directories = self.make_directories(service)
        for line in service.get("ExecStartPre", []):
            # "+": as root and outside the sandbox, which is how this test runs anyway.
            run(*shlex.split(line.removeprefix("+")), cwd=self.cwd)
        with open(service["EnvironmentFile"][-1], encoding="utf-8") as f:
            self.env = read_environment_file(f.read())
        self.argv = expand_exec(service["ExecStart"][-1], self.env)
        umask = int(service["UMask"][-1], 8)
        # LimitCORE=0 becomes --core=0 and so on; systemd sets soft and hard limit alike.
        limits = ["--%s=%d" % (key[len("Limit"):].lower(),
                               allowed_limit(key[len("Limit"):], int(values[-1])))
                  for key, values in service.items() if key.startswith("Limit")]
        environment = dict(self.env, PATH=PATH)
        self.proc = subprocess.Popen(
            ["prlimit"] + limits + ["--", "setpriv", "--reuid", self.user, "--regid", self.group,
                                    "--init-groups", "--no-new-privs", "--"] + self.argv,
            cwd=self.cwd, env=environment, umask=umask, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def make_directories(self, service):
        """RuntimeDirectory, StateDirectory, LogsDirectory: each under its
        base, the last part owned by the service's user. Returns the run-time
        ones, which go when the service stops."""
        made = {}
        for kind, base in (("Runtime", "/run"), ("State", "/var/lib"), ("Logs", "/var/log")):
            mode = int(service.get(kind + "DirectoryMode", ["0755"])[-1], 8)
            for value in service.get(kind + "Directory", []):
                for name in value.split():
                    path = os.path.join(base, name)
                    os.makedirs(path, mode=0o755, exist_ok=True)
                    shutil.chown(path, self.user, self.group)
                    os.chmod(path, mode)
                    made.setdefault(kind, []).append(path)
        return made.get("Runtime", [])

    def limits(self):
        """{limit name: (soft, hard)} of the running program."""
        with open("/proc/%d/limits" % self.proc.pid, encoding="utf-8") as f:
            return {m.group(1): (m.group(2), m.group(3))
                    for m in re.finditer(r"^(Max [a-z ]+?)\s{2,}(\S+)\s+(\S+)", f.read(), re.M)}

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
        for path in self.runtime_directories:
            shutil.rmtree(path, ignore_errors=True)


def allowed_limit(name, value):
    """The unit's limit, or this process's hard limit where that is lower.

    systemd raises hard limits as root; a container may withhold that right
    from this test, which then can only go as high as its own hard limit.
    """
    hard = resource.getrlimit(getattr(resource, "RLIMIT_" + name))[1]
    return value if hard == resource.RLIM_INFINITY else min(value, hard)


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
    """One package's life on this machine: build, lint, install, run, upgrade, purge."""

    @classmethod
    def setUpClass(cls):
        cls.debs = tempfile.mkdtemp(prefix="tovo-pkg-debs-")
        cls.deb = None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.debs, ignore_errors=True)

    def package(self):
        """The package, built once for every test here (under the lock)."""
        if PackageTest.deb is None:
            PackageTest.deb = build_package(self.debs)
        return PackageTest.deb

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
        self.instances = {"mg2": "127.0.0.2", "mg3": "127.0.0.3"}  # name: a client it refuses
        for name in self.instances:
            self.addCleanup(lambda f=FLAGS_FILE + "-" + name: os.path.lexists(f) and os.remove(f))
        self.addCleanup(shutil.rmtree, OLD_PREFIX, True)

    def purge_if_installed(self):
        if installed():
            run("dpkg", "--purge", PACKAGE, check=False)

    def test_install_run_upgrade_purge(self):
        deb = self.package()
        self.check_control(deb)
        self.check_lintian(deb)
        run("dpkg", "-i", deb)
        files = run("dpkg", "-L", PACKAGE).stdout.split()
        self.check_layout(files)
        self.check_unit()
        self.check_service()
        self.check_instances()
        # The same package under a higher version: a real upgrade path.
        upgrade = repack(deb, "99.0.0", self.work)
        self.check_upgrade(upgrade)
        self.check_purge(files)

    def test_upgrade_from_the_layout_under_opt(self):
        """The earlier package kept everything under /opt: an upgrade keeps the
        operator's flags file and moves the log to /var/log, and the plain unit
        starts from the new layout with them."""
        deb = self.package()
        run("dpkg", "-i", old_layout_package(self.work))
        sim = Simulator("--scenario", SAMPLE)
        self.addCleanup(sim.stop)
        port = free_port()
        write_flags(FLAGS_FILE, {
            "TOVO_MG_NAME": "MG old", "TOVO_BASE_URL": sim.base_url,
            "TOVO_ACCESS_KEY": API_KEY, "TOVO_SECRET_KEY": SECRET_KEY,
            "TOVO_LISTEN_ADDR": "127.0.0.1:%d" % port, "TOVO_ALLOW_ADDR": "127.0.0.1",
        })
        edited = read_text(FLAGS_FILE)
        old_log = OLD_PREFIX + "/logs/tovo-mg-exporter.log"
        rotated = OLD_PREFIX + "/logs/tovo-mg-exporter.log.1.gz"
        for path, text in ((old_log, "an entry from before\n"), (rotated, "rotated\n")):
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            shutil.chown(path, USER, USER)
            os.chmod(path, 0o600)

        run("dpkg", "-i", deb)
        self.assertFalse(os.path.lexists(OLD_PREFIX), OLD_PREFIX)
        self.assertEqual(read_text(FLAGS_FILE), edited, "the operator's flags survive the upgrade")
        st = os.stat(FLAGS_FILE)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))
        # (path, mode, owner, text)
        table = [(LOGS, 0o750, USER, None), (LOG, 0o600, USER, "an entry from before\n"),
                 (LOGS + "/tovo-mg-exporter.log.1.gz", 0o600, USER, "rotated\n")]
        for path, mode, owner, text in table:
            with self.subTest(path=path):
                st = os.stat(path)
                self.assertEqual((stat.S_IMODE(st.st_mode), pwd.getpwuid(st.st_uid).pw_name),
                                 (mode, owner))
                if text is not None:
                    self.assertEqual(read_text(path), text)

        service = ServiceProcess(UNIT)
        self.addCleanup(service.stop)
        service.wait_listening(port)
        status, body = http_get(port, "/metrics")
        self.assertEqual(status, 200, body)
        self.assertIn('{MG="MG old",ZONE="Frankfurt-1"} 24\n', body)
        status, _ = http_get(port, "/metrics", source="127.0.0.2")
        self.assertEqual(status, 403)
        # The program goes on writing the log it wrote before.
        self.wait_logged(LOG, "remoteAddress=127.0.0.2:")
        self.assertTrue(read_text(LOG).startswith("an entry from before\n"))
        service.stop()

    def wait_logged(self, log, text):
        """Until the log holds text: the program writes its entry after answering."""
        deadline = time.time() + 5
        while text not in read_text(log):
            self.assertLess(time.time(), deadline, "%r not logged in %s" % (text, log))
            time.sleep(0.05)

    def check_control(self, deb):
        fields = run("dpkg-deb", "-f", deb, "Package", "Version", "Maintainer", "Depends").stdout
        self.assertIn("Package: %s\n" % PACKAGE, fields)
        # The project's version and the package's revision of it.
        self.assertRegex(fields, r"(?m)^Version: %s-\d+$"
                         % re.escape(cmake_cache("CMAKE_PROJECT_VERSION")))
        maintainer = re.search(r"^Maintainer: (.*)$",
                               read_text(os.path.join(SOURCE_DIR, "debian", "control")), re.M).group(1)
        self.assertRegex(maintainer, r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertIn("Maintainer: %s\n" % maintainer, fields)
        depends = {alt.strip().split(" ")[0]
                   for dep in fields.partition("Depends:")[2].split(",") for alt in dep.split("|")}
        # Every shared library the packaged binary names is a dependency of
        # the package. The package builds its own binary, without the
        # sanitizers the exporter under test may carry.
        unpacked = tempfile.mkdtemp(prefix="tovo-deb-")
        self.addCleanup(shutil.rmtree, unpacked, True)
        run("dpkg-deb", "-x", deb, unpacked)
        binary = os.path.join(unpacked, "usr", "bin", PACKAGE)
        needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", binary).stdout)
        self.assertIn("libcurl.so.4", needed)
        ldd = dict(re.findall(r"^\s*(\S+) => (\S+)", run("ldd", binary).stdout, re.M))
        for soname in needed:
            with self.subTest(library=soname):
                owner = self.owning_package(ldd[soname])
                self.assertIn(owner, depends)
        self.assertIn("adduser", depends)

    def check_lintian(self, deb):
        """No error and no warning; an overridden warning says why."""
        # Overridden tags count here too: an error, overridden or not, fails.
        got = run("lintian", "--fail-on", "error", "--show-overrides", deb, check=False)
        lines = got.stdout.splitlines()
        tags = [line for line in lines if re.match(r"[EW]: ", line)]
        self.assertEqual((got.returncode, tags), (0, []), got.stdout + got.stderr)
        for i, line in enumerate(lines):
            if line.startswith("O: "):
                with self.subTest(override=line):
                    self.assertTrue(i > 0 and lines[i - 1].startswith("N: "),
                                    "an override without its reason")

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

    def check_layout(self, files):
        user = pwd.getpwnam(USER)
        self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        self.assertLess(user.pw_uid, 1000, "a system user")
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, USER)
        # (path, type, mode, owner)
        table = [
            (BINARY, stat.S_IFREG, 0o755, "root"),
            (PAGES + "/root.html", stat.S_IFREG, 0o644, "root"),
            (PAGES + "/forbidden.html", stat.S_IFREG, 0o644, "root"),
            (PAGES + "/badgateway.html", stat.S_IFREG, 0o644, "root"),
            (FLAGS_FILE, stat.S_IFREG, 0o600, "root"),
            (UNIT, stat.S_IFREG, 0o644, "root"),
            (TEMPLATE, stat.S_IFREG, 0o644, "root"),
            ("/usr/share/man/man1/tovo-mg-exporter.1.gz", stat.S_IFREG, 0o644, "root"),
            ("/usr/share/doc/tovo-mg-exporter/changelog.gz", stat.S_IFREG, 0o644, "root"),
            ("/usr/share/doc/tovo-mg-exporter/copyright", stat.S_IFREG, 0o644, "root"),
            ("/usr/share/doc/tovo-mg-exporter/operations.md", stat.S_IFREG, 0o644, "root"),
        ]
        for path, kind, mode, owner in table:
            with self.subTest(path=path):
                st = os.stat(path)
                self.assertEqual(stat.S_IFMT(st.st_mode), kind)
                self.assertEqual(stat.S_IMODE(st.st_mode), mode, oct(st.st_mode))
                self.assertEqual(pwd.getpwuid(st.st_uid).pw_name, owner)
        # Nothing under /opt; the program is on the PATH.
        self.assertEqual([f for f in files if f.startswith("/opt")], [])
        self.assertEqual(shutil.which(PACKAGE, path=PATH), BINARY)
        # The project's changelog, under the name Debian gives it.
        with gzip.open("/usr/share/doc/tovo-mg-exporter/changelog.gz", "rb") as a, \
                open(os.path.join(SOURCE_DIR, "CHANGELOG.md"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        for page in ("root.html", "forbidden.html", "badgateway.html"):
            with open(os.path.join(SOURCE_DIR, "static", page), "rb") as a, \
                    open(os.path.join(PAGES, page), "rb") as b:
                self.assertEqual(a.read(), b.read(), page)
        # The root page and the man page carry the project's version.
        version = cmake_cache("CMAKE_PROJECT_VERSION")
        self.assertIn("Version %s<" % version, read_text(PAGES + "/root.html"))
        # The packaged binary is built from the same source: help text and all.
        self.assertEqual(run(BINARY, "--help").stdout, run(EXPORTER, "--help").stdout)
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", PACKAGE).stdout
        self.assertIn(FLAGS_FILE + " ", conffiles)
        if shutil.which("man"):
            page = run("man", "-P", "cat", "tovo-mg-exporter", env=dict(os.environ, MANWIDTH="80"))
            self.assertIn("--tovo-secret-key", page.stdout)
            self.assertIn("tovo-mg-exporter %s" % version, page.stdout)
            self.assertNotIn("@", page.stdout.replace("tovo-mg-exporter@", ""))

    def check_unit(self):
        # Warnings (an unknown key, a bad value) leave the status at 0: any output fails.
        for unit_file in (UNIT, TEMPLATE.replace("@", "@mg2")):
            with self.subTest(verify=unit_file):
                got = run("systemd-analyze", "verify", unit_file, check=False)
                self.assertEqual((got.returncode, got.stdout + got.stderr), (0, ""))
        unit = read_unit(UNIT)
        service = unit["Service"]
        instance = read_unit(TEMPLATE, "mg2")
        # (key, plain unit, instance mg2)
        table = [
            ("WorkingDirectory", RUN_DIR + "/bin", INSTANCES + "/mg2/bin"),
            ("EnvironmentFile", FLAGS_FILE, FLAGS_FILE + "-mg2"),
            ("RuntimeDirectory", "tovo-mg-exporter/bin", None),
            ("LogsDirectory", "tovo-mg-exporter", None),
            ("StateDirectory", None, "tovo-mg-exporter/mg2/bin tovo-mg-exporter/mg2/logs"),
            ("User", USER, USER), ("Restart", "on-failure", "on-failure"),
            ("RestartForceExitStatus", "SIGHUP", "SIGHUP"),
            ("NoNewPrivileges", "yes", "yes"), ("ProtectSystem", "strict", "strict"),
            ("ProtectHome", "yes", "yes"), ("PrivateTmp", "yes", "yes"),
            ("LimitCORE", "0", "0"), ("LimitNOFILE", "65536", "65536"),
        ]
        for key, plain, inst in table:
            with self.subTest(key=key):
                self.assertEqual(service.get(key), [plain] if plain else None)
                self.assertEqual(instance["Service"].get(key), [inst] if inst else None)
        # The template differs from the plain unit only where an instance
        # needs a place of its own: same flags, same hardening, same limits.
        own = {"WorkingDirectory", "EnvironmentFile", "RuntimeDirectory", "RuntimeDirectoryMode",
               "LogsDirectory", "LogsDirectoryMode", "StateDirectory", "StateDirectoryMode",
               "ExecStartPre"}
        for section in ("Unit", "Service", "Install"):
            with self.subTest(section=section):
                plain = {k: v for k, v in unit[section].items()
                         if k not in own | {"Description"}}
                inst = {k: v for k, v in instance[section].items()
                        if k not in own | {"Description"}}
                self.assertEqual(inst, plain)
        self.assertEqual(unit["Install"]["WantedBy"], ["multi-user.target"])
        # Each flag of ExecStart is one of the program's, fed from a variable
        # that the flags file sets; the file's defaults are the program's,
        # but for the listen address: the program's port is the host-metrics
        # exporter's usual one.
        with open(FLAGS_FILE, encoding="utf-8") as f:
            template = read_environment_file(f.read())
        flags = help_flags(BINARY)
        words = shlex.split(service["ExecStart"][0])
        self.assertEqual(words[0], BINARY)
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
                if flag == "listen-addr":
                    self.assertEqual((flags[flag], template[var]), (":9100", ":9191"))
                else:
                    self.assertEqual(template[var], flags[flag] or "")
        # The security review scores the hardening as systemd sees it.
        for unit_file in (UNIT, TEMPLATE):
            with self.subTest(security=unit_file):
                review = run("systemd-analyze", "security", "--offline=true", unit_file)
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
        # It runs from its run-time directory, whose ../static and ../logs
        # lead to the packaged pages and the log directory.
        self.assertEqual(os.path.realpath("/proc/%d/cwd" % service.proc.pid), RUN_DIR + "/bin")
        self.assertEqual((os.readlink(RUN_DIR + "/static"), os.readlink(RUN_DIR + "/logs")),
                         (PAGES, LOGS))
        limits = service.limits()
        self.assertEqual(limits["Max core file size"], ("0", "0"))
        files = str(allowed_limit("NOFILE", 65536))
        self.assertEqual(limits["Max open files"], (files, files))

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
        self.assertIn("Version %s<" % cmake_cache("CMAKE_PROJECT_VERSION"), body)

        # The secret key is gone from the process list.
        with open("/proc/%d/cmdline" % service.proc.pid, "rb") as f:
            cmdline = f.read()
        # setpriv execs the exporter in place, so the pid is the exporter's.
        self.assertIn(b"--tovo-secret-key=", cmdline)
        self.assertNotIn(SECRET_KEY.encode(), cmdline)

        # A refused client is logged, into a file the service's user made.
        status, _ = http_get(port, "/metrics", source="127.0.0.2")
        self.assertEqual(status, 403)
        self.wait_logged(LOG, "(Forbidden) remoteAddress=127.0.0.2:")
        for path, mode in ((LOG, 0o600), (LOGS, 0o750)):
            st = os.stat(path)
            self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, stat.S_IMODE(st.st_mode)),
                             (USER, mode), path)
        service.stop()

    def check_instances(self):
        """Two managers from one host: an instance each, the packaged binary, their own logs."""
        running = []
        for name, stranger in self.instances.items():
            # The operator's steps: a flags file of its own, enable, start.
            sim = Simulator("--scenario", SAMPLE)
            self.addCleanup(sim.stop)
            flags = FLAGS_FILE + "-" + name
            run("install", "-m", "0600", FLAGS_FILE, flags)
            port = free_port()
            write_flags(flags, {
                "TOVO_MG_NAME": "MG " + name, "TOVO_BASE_URL": sim.base_url,
                "TOVO_ACCESS_KEY": API_KEY, "TOVO_SECRET_KEY": SECRET_KEY,
                "TOVO_LISTEN_ADDR": "127.0.0.1:%d" % port, "TOVO_ALLOW_ADDR": "127.0.0.1",
            })
            unit = "tovo-mg-exporter@%s.service" % name
            run("systemctl", "enable", unit)
            self.assertEqual(os.readlink(WANTS + unit), TEMPLATE)
            service = ServiceProcess(TEMPLATE, name)
            self.addCleanup(service.stop)
            running.append((name, stranger, sim, port, service))
        for name, stranger, sim, port, service in running:
            with self.subTest(instance=name):
                service.wait_listening(port)
                self.assertEqual(service.argv[0], BINARY)
                self.assertEqual(os.path.realpath("/proc/%d/cwd" % service.proc.pid),
                                 "%s/%s/bin" % (INSTANCES, name))
                self.assertEqual(service.limits()["Max core file size"], ("0", "0"))
                status, body = http_get(port, "/metrics")
                self.assertEqual(status, 200, body)
                self.assertIn('tovo_mg_zone_resource_running_vm_total{MG="MG %s",ZONE="Frankfurt-1"} 24\n'
                              % name, body)
                # Its own manager saw the four queries, and no other manager did.
                self.assertEqual(len(sim.requests()), 4)
                status, body = http_get(port, "/")
                self.assertEqual(status, 200)
                self.assertIn('<a href="/metrics">', body)
                status, _ = http_get(port, "/metrics", source=stranger)
                self.assertEqual(status, 403)
        for name, stranger, _, _, _ in running:
            with self.subTest(log=name):
                log = "%s/%s/logs/tovo-mg-exporter.log" % (INSTANCES, name)
                self.wait_logged(log, "remoteAddress=%s:" % stranger)
                others = [s for n, s in self.instances.items() if n != name]
                for other in others:
                    self.assertNotIn("remoteAddress=%s:" % other, read_text(log))
                st = os.stat(log)
                self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, stat.S_IMODE(st.st_mode)),
                                 (USER, 0o600))
                st = os.stat(os.path.dirname(log))
                self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, stat.S_IMODE(st.st_mode)),
                                 (USER, 0o750))
                self.assertEqual(os.readlink("%s/%s/static" % (INSTANCES, name)), PAGES)
        # Nothing of the instances went to the plain unit's log directory.
        self.assertNotIn("127.0.0.3", read_text(LOG))
        for *_, service in running:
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
        for name in self.instances:
            with self.subTest(instance=name):
                self.assertTrue(os.path.exists("%s/%s/logs/tovo-mg-exporter.log" % (INSTANCES, name)))
                self.assertEqual(os.readlink(WANTS + "tovo-mg-exporter@%s.service" % name), TEMPLATE)

    def check_purge(self, files):
        run("dpkg", "--purge", PACKAGE)
        self.assertFalse(installed())
        shared = {"/.", "/", "/etc", "/etc/default", "/lib", "/lib/systemd", "/lib/systemd/system",
                  "/usr", "/usr/bin", "/usr/share", "/usr/share/doc", "/usr/share/lintian",
                  "/usr/share/lintian/overrides", "/usr/share/man", "/usr/share/man/man1"}
        left = [f for f in files if f not in shared and os.path.lexists(f)]
        self.assertEqual(left, [])
        instance_links = [WANTS + "tovo-mg-exporter@%s.service" % n for n in self.instances]
        for path in [FLAGS_FILE, WANTS_LINK, INSTANCES, LOGS, RUN_DIR,
                     os.path.dirname(PAGES)] + instance_links:
            self.assertFalse(os.path.lexists(path), path)
        # The instances' flags files are the operator's own: they stay.
        for name in self.instances:
            self.assertTrue(os.path.exists(FLAGS_FILE + "-" + name))
        with self.assertRaises(KeyError):
            pwd.getpwnam(USER)
        with self.assertRaises(KeyError):
            grp.getgrnam(USER)


if __name__ == "__main__":
    unittest.main()
