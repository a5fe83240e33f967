#!/usr/bin/env python3
"""Tests of the server package, netcheck-server, as scripts/release leaves it
in dist/.

- Its control fields, files, conffiles and lintian.
- Installed into a scratch root (overlays over /usr, /etc and /var in this
  mount namespace, so the host's dpkg database and files stay as they
  were): systemd-analyze verifies its units and rates each service's
  exposure at 2.0 or less; postinst makes the admin password once, root's
  and readable by root alone, keeps it, and refuses one that others may
  read; the collector, started with its unit's own command line as the unit's
  user with a credentials directory made as systemd makes one, answers,
  stores and guards the records page, and serves the builds the deployer
  puts into its downloads folder (root's, made by postinst); the probe-DNS service's command,
  run the same way, writes Knot's files, and Knot on them answers each
  carrier line's resolvers with that line's address; remove and purge keep
  the records.

Runs as root inside `unshare --net --mount --uts`.

Usage: server_package_test.py DIST VERSION [TEST...]
"""

import gzip
import hashlib
import json
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "collector"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "probe-dns"))
import collector_harness as harness  # noqa: E402
import dns_peers as peers  # noqa: E402

DIST = VERSION = ""
MAX_EXPOSURE = 2.0
UNITS = "/lib/systemd/system"
PASSWORD = "/etc/netcheck/admin-password"
STATE = "/var/lib/netcheck-collector"
DOWNLOADS = os.path.join(STATE, "downloads")
PROBE_DNS_CONF = "/etc/netcheck/probe-dns.conf"
KNOT_CONF = "/etc/knot/knot.conf"
KNOT = "10.99.0.53"
DOMAIN = "probe.netcheck.test"
# Resolvers' source addresses, placed by the packaged location database, and
# the answer each must get.
SOURCES = [
    ("202.96.128.86", "218.0.0.189"),     # Chinanet
    ("202.106.0.20", "221.0.0.130"),      # China Unicom
    ("211.136.192.6", "112.0.0.139"),     # China Mobile
    ("166.111.8.28", "166.111.0.61"),     # CERNET
    ("114.114.114.114", "192.0.2.1"),     # a public resolver: no line
]
OVERRIDE = "/etc/netcheck/override"
CONFFILES = ["/etc/default/netcheck-collector", PROBE_DNS_CONF, OVERRIDE, "/etc/netcheck/advice",
             "/etc/nginx/sites-available/netcheck-collector"]


def package():
    return os.path.join(DIST, f"netcheck-server_{VERSION}_amd64.deb")


def output(*argv):
    return subprocess.run(argv, capture_output=True, check=True, text=True).stdout


def member(path):
    """A file of the package's data, gunzipped when its name says so."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", package()], capture_output=True,
                         check=True).stdout
    data = subprocess.run(["tar", "-xO", "." + path], input=tar, capture_output=True,
                          check=True).stdout
    return (gzip.decompress(data) if path.endswith(".gz") else data).decode()


def unit_settings(path):
    """{(section, key): [values]} of a unit file."""
    settings = {}
    section = ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            settings.setdefault((section, key), []).append(value)
    return settings


def environment_file(path):
    """The variables of a systemd EnvironmentFile."""
    variables = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.lstrip().startswith("#"):
                key, _, value = line.strip().partition("=")
                variables[key] = " ".join(shlex.split(value))
    return variables


def command_line(text, variables):
    """A unit's command line as systemd runs it: a $NAME word becomes the
    variable's words, ${NAME} its whole value."""
    argv = []
    for word in shlex.split(text):
        if re.fullmatch(r"\$[A-Za-z_][A-Za-z0-9_]*", word):
            argv.extend(variables.get(word[1:], "").split())
        else:
            argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                               lambda m: variables.get(m.group(1), ""), word))
    return argv


class ServerPackage(unittest.TestCase):
    def field(self, name):
        return output("dpkg-deb", "--field", package(), name).strip()

    def test_control_fields_and_files(self):
        self.assertEqual(self.field("Package"), "netcheck-server")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), "amd64")
        self.assertEqual(self.field("Section"), "net")
        self.assertEqual(self.field("Recommends"), "nginx, location")
        depends = [d.strip() for d in self.field("Depends").split(",")]
        for name in ("knot", "knot-module-geoip", "libloc-database",
                     "systemd | systemd-sysusers"):
            self.assertIn(name, depends)
        # What dpkg-shlibdeps finds for the programs.
        for name in ("libc6", "libstdc++6", "libsqlite3-0", "libpqxx-6.4", "libssl3", "libloc1"):
            self.assertTrue(any(d.startswith(name + " ") for d in depends), (name, depends))
        self.assertEqual(len({d.split()[0] for d in depends}), len(depends), depends)
        files = sorted(line.split()[-1][1:] for line in
                       output("dpkg-deb", "--contents", package()).splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, sorted([
            *CONFFILES,
            "/lib/systemd/system/netcheck-collector.service",
            "/lib/systemd/system/netcheck-collector-backup.service",
            "/lib/systemd/system/netcheck-collector-backup.timer",
            "/lib/systemd/system/netcheck-collector-relabel.service",
            "/lib/systemd/system/netcheck-probe-dns.path",
            "/lib/systemd/system/netcheck-probe-dns.service",
            "/usr/bin/netcheck-collector",
            "/usr/bin/netcheck-probe-dns",
            "/usr/lib/sysusers.d/netcheck-collector.conf",
            "/usr/share/doc/netcheck-server/changelog.gz",
            "/usr/share/doc/netcheck-server/copyright",
            "/usr/share/man/man8/netcheck-collector.8.gz",
            "/usr/share/man/man8/netcheck-probe-dns.8.gz",
            "/usr/share/netcheck-server/netcheck-alerts.yml",
            "/usr/share/netcheck-server/netcheck-dashboard.json",
        ]))

    def test_conffiles_and_maintainer_scripts(self):
        with tempfile.TemporaryDirectory() as control:
            subprocess.run(["dpkg-deb", "--control", package(), control], check=True)
            with open(os.path.join(control, "conffiles"), encoding="utf-8") as f:
                self.assertEqual(sorted(f.read().split()), sorted(CONFFILES))
            for script in ("postinst", "prerm", "postrm"):
                self.assertEqual(os.stat(os.path.join(control, script)).st_mode & 0o777, 0o755)

    def test_changelog_and_manual_name_the_version(self):
        self.assertTrue(member("/usr/share/doc/netcheck-server/changelog.gz").startswith(
            f"netcheck-server ({VERSION}) "))
        for page in ("netcheck-collector.8.gz", "netcheck-probe-dns.8.gz"):
            self.assertIn(f'"netcheck {VERSION}"', member("/usr/share/man/man8/" + page))

    def test_lintian_is_clean(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", package()],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [])


class InstalledServer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="netcheck-server-")
        self.mounts = []
        harness.sh("ip link set lo up")
        for top in ("/usr", "/etc", "/var"):
            layer = os.path.join(self.dir, "overlay" + top)
            os.makedirs(layer + "/upper")
            os.makedirs(layer + "/work")
            self.mount(f"-t overlay overlay -o lowerdir={top},upperdir={layer}/upper,"
                       f"workdir={layer}/work", top)
        # A /run of this namespace's own: with no systemd state to find, the
        # maintainer scripts start nothing on the host, whatever runs there,
        # and Knot's runtime folder stays here.
        self.mount("-t tmpfs tmpfs", "/run")
        self.collector = None
        self.knot = None

    def tearDown(self):
        if self.collector is not None:
            self.collector.stop()
        if self.knot is not None:
            self.knot.stop()
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    def mount(self, options, target):
        harness.sh(f"mount {options} {target}")
        self.mounts.append(target)

    def dpkg(self, *args):
        result = subprocess.run(["dpkg", *args], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout + result.stderr

    def install(self):
        return self.dpkg("--install", package())

    def read_password(self):
        with open(PASSWORD, encoding="utf-8") as f:
            return f.read()

    def test_units_verify_and_services_are_sandboxed(self):
        self.install()
        units = sorted(os.path.join(UNITS, name) for name in os.listdir(UNITS)
                       if name.startswith("netcheck-"))
        self.assertTrue(units)
        for unit in units:
            result = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True,
                                    text=True)
            self.assertEqual((result.returncode, result.stderr), (0, ""), unit)
            if not unit.endswith(".service"):
                continue
            report = output("systemd-analyze", "security", "--offline=true", unit)
            exposure = float(re.search(r"Overall exposure level for \S+: (\d+\.\d+)",
                                       report).group(1))
            print(f"{os.path.basename(unit)}: exposure {exposure}", file=sys.stderr)
            self.assertLessEqual(exposure, MAX_EXPOSURE, report)

    def test_password_made_once_and_kept(self):
        said = self.install()
        status = os.stat(PASSWORD)
        self.assertEqual((status.st_mode & 0o777, status.st_uid, status.st_gid), (0o600, 0, 0))
        password = self.read_password()
        self.assertRegex(password, r"^[A-Za-z0-9]{24}\n$")
        self.assertNotIn(password.strip(), said)
        # Reinstalling and upgrading keep it; another installation makes
        # another.
        said = self.install()
        self.assertEqual(self.read_password(), password)
        self.assertNotIn(password.strip(), said)
        self.dpkg("--purge", "netcheck-server")
        self.install()
        self.assertNotEqual(self.read_password(), password)

    def test_a_password_file_others_may_read_is_refused(self):
        self.install()
        password = self.read_password()
        os.chmod(PASSWORD, 0o644)
        result = subprocess.run(["dpkg", "--install", package()], capture_output=True, text=True)
        said = result.stdout + result.stderr
        self.assertNotEqual(result.returncode, 0, said)
        self.assertIn(f"chmod 600 {PASSWORD}", said)
        self.assertNotIn(password.strip(), said)
        # Put right, the package is configured; the password is kept.
        os.chmod(PASSWORD, 0o640)
        self.dpkg("--configure", "netcheck-server")
        self.assertEqual(self.read_password(), password)

    def credentials(self, user):
        """A credentials directory as systemd makes one for the unit's
        LoadCredential= lines: its own read-only file system, owned by the
        service's user, each credential readable by that user alone."""
        os.chmod(self.dir, 0o755)
        directory = os.path.join(self.dir, "credentials")
        os.makedirs(directory)
        self.mount("-t tmpfs -o mode=0700 tmpfs", directory)
        settings = unit_settings(os.path.join(UNITS, "netcheck-collector.service"))
        for line in settings[("Service", "LoadCredential")]:
            name, _, source = line.partition(":")
            path = os.path.join(directory, name)
            shutil.copyfile(source, path)
            os.chown(path, user.pw_uid, user.pw_gid)
            os.chmod(path, 0o400)
        os.chown(directory, user.pw_uid, user.pw_gid)
        os.chmod(directory, 0o500)
        harness.sh(f"mount -o remount,ro,bind {directory}")
        return directory

    def unit_command(self, unit):
        """A unit's ExecStart line as systemd runs it, with its
        EnvironmentFile, as its user, with its state folder made as systemd
        makes it: (the user, the state folder, argv, environment)."""
        settings = unit_settings(os.path.join(UNITS, unit))
        user = pwd.getpwnam(settings[("Service", "User")][0])
        state = os.path.join("/var/lib", settings[("Service", "StateDirectory")][0])
        os.makedirs(state, exist_ok=True)
        os.chown(state, user.pw_uid, user.pw_gid)
        os.chmod(state, int(settings[("Service", "StateDirectoryMode")][0], 8))
        variables = {}
        for path in settings.get(("Service", "EnvironmentFile"), []):
            variables.update(environment_file(path.lstrip("-")))
        argv = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                "--", *command_line(settings[("Service", "ExecStart")][0], variables)]
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
               "STATE_DIRECTORY": state}
        return user, state, argv, env

    def start_service(self):
        """netcheck-collector as its unit starts it, with its credentials."""
        user, state, argv, env = self.unit_command("netcheck-collector.service")
        env["CREDENTIALS_DIRECTORY"] = self.credentials(user)
        self.collector = harness.Collector(argv[0], argv[1:],
                                           os.path.join(self.dir, "collector.log"), env=env)
        return user, state

    def test_collector_runs_as_its_service(self):
        self.install()
        # The downloads folder: root's, for the collector to read only.
        folder = os.stat(DOWNLOADS)
        self.assertEqual((folder.st_uid, folder.st_mode & 0o7777), (0, 0o755))
        build = "netcheck-0.1.0-linux-x86_64"
        subprocess.run(["install", "-p", "-m", "0644", "/usr/bin/netcheck-collector",
                        os.path.join(DOWNLOADS, build)], check=True)
        user, state = self.start_service()
        password = self.read_password().strip()
        conn = harness.connection(8080)
        # Behind nginx: the proxy's X-Real-IP is the client's address.
        status, _, body = harness.request(conn, "GET", "/api/ip",
                                          headers={"X-Real-IP": "203.0.113.7"})
        self.assertEqual((status, json.loads(body)), (200, {"ip": "203.0.113.7"}))
        status, _, _ = harness.request(conn, "POST", "/api/client_submit",
                                       body=harness.record_body("北京市第一中学"),
                                       headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        status, _, _ = harness.request(conn, "GET", "/")
        self.assertEqual(status, 401)
        status, _, _ = harness.request(conn, "GET", "/", headers=harness.basic_auth("wrong"))
        self.assertEqual(status, 401)
        status, _, page = harness.request(conn, "GET", "/records",
                                          headers=harness.basic_auth(password))
        self.assertEqual(status, 200)
        self.assertIn("北京市第一中学", page.decode())
        # The download page needs no login; its commands download over HTTPS.
        status, _, page = harness.request(conn, "GET", "/download",
                                          headers={"Host": "collector.example.edu.cn"})
        with open("/usr/bin/netcheck-collector", "rb") as f:
            data = f.read()
        self.assertEqual(status, 200)
        self.assertIn(hashlib.sha256(data).hexdigest(), page.decode())
        self.assertIn(f"curl -fLO https://collector.example.edu.cn/download/{build}",
                      page.decode())
        status, _, body = harness.request(conn, "GET", f"/download/{build}")
        self.assertEqual((status, body), (200, data))
        conn.close()

        database = os.path.join(state, "records.db")
        self.assertEqual(os.stat(database).st_uid, user.pw_uid)
        # The relabel service's command, beside the running collector.
        _, _, argv, env = self.unit_command("netcheck-collector-relabel.service")
        relabel = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(relabel.returncode, 0, relabel.stderr)
        self.assertRegex(relabel.stdout, r"^relabelled 1 records with the location database of "
                                         r"\d{4}-\d\d-\d\d: 0 changed\n$")
        self.assertEqual(self.collector.stop(), 0)
        self.collector = None
        with open(os.path.join(self.dir, "collector.log"), encoding="utf-8") as f:
            self.assertNotIn(password, f.read())

    def start_knot(self):
        """Knot as its package runs it: Debian's configuration, given a
        listen address, and its runtime folder."""
        with open(KNOT_CONF, encoding="utf-8") as f:
            text = f.read()
        with open(KNOT_CONF, "w", encoding="utf-8") as f:
            f.write(text.replace("server:\n", f"server:\n    listen: {KNOT}@53\n", 1))
        knot = pwd.getpwnam("knot")
        os.makedirs("/run/knot")
        os.chown("/run/knot", knot.pw_uid, knot.pw_gid)
        self.knot = peers.Server(["knotd", "-c", KNOT_CONF])
        deadline = time.monotonic() + 20
        while subprocess.run(["knotc", "status"], capture_output=True).returncode != 0:
            if self.knot.process.poll() is not None or time.monotonic() > deadline:
                self.fail("knotd did not start")
            time.sleep(0.05)

    def run_probe_dns(self):
        _, state, argv, env = self.unit_command("netcheck-probe-dns.service")
        result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return state, result.stdout

    def test_probe_dns_service_feeds_knot(self):
        self.install()
        harness.sh(f"ip addr add {KNOT}/32 dev lo")
        for source, _ in SOURCES:
            harness.sh(f"ip addr add {source}/32 dev lo")
        # The deployer's steps: the settings, the service, Knot's include.
        with open(PROBE_DNS_CONF, "a", encoding="utf-8") as f:
            f.write(f"domain {DOMAIN}\nns ns1.netcheck.test,ns2.netcheck.test\n")
        self.start_knot()
        state, said = self.run_probe_dns()
        self.assertIn("4 files written", said)
        # Each file's name is a link through `current` into the one set's folder.
        files = ["geoip.conf", "knot.conf", "probe.zone", "whoami.zone"]
        layout = [".set-1", "current", *files]
        self.assertEqual(sorted(os.listdir(state)), layout)
        self.assertEqual(os.readlink(os.path.join(state, "current")), ".set-1")
        for name in files:
            self.assertEqual(os.readlink(os.path.join(state, name)), f"current/{name}")
        with open(KNOT_CONF, "a", encoding="utf-8") as f:
            f.write(f"include: {state}/knot.conf\n")
        subprocess.run(["knotc", "reload"], check=True, capture_output=True)
        peers.wait_for_answer(KNOT, DOMAIN)
        for source, answer in SOURCES:
            self.assertEqual(peers.kdig("-b", source, f"@{KNOT}", DOMAIN, "A"), [answer], source)

        # Run again on the same data, it leaves Knot's files alone.
        times = {name: os.stat(os.path.join(state, name)).st_mtime_ns for name in files}
        _, said = self.run_probe_dns()
        self.assertIn("unchanged", said)
        self.assertEqual({name: os.stat(os.path.join(state, name)).st_mtime_ns
                          for name in files}, times)
        self.assertEqual(sorted(os.listdir(state)), layout)

    def test_one_override_file_and_an_upgrade_moves_the_old_one_into_it(self):
        self.install()
        for unit in ("netcheck-collector.service", "netcheck-collector-relabel.service",
                     "netcheck-probe-dns.service"):
            _, _, argv, _ = self.unit_command(unit)
            self.assertIn(f"--override {OVERRIDE}", " ".join(argv), unit)
        # The deployer of an older release kept the probe domain's overrides
        # in the file its probe-dns.conf suggested.
        old = "/etc/netcheck/probe-dns.override"
        with open(old, "w", encoding="utf-8") as f:
            f.write("10.21.0.0/16 联通\n")
        with open(PROBE_DNS_CONF, "a", encoding="utf-8") as f:
            f.write(f"override {old}\n")
        said = self.install()
        self.assertIn(f"the overrides of {old} are now in {OVERRIDE}", said)
        with open(OVERRIDE, encoding="utf-8") as f:
            moved = f.read()
        self.assertTrue(moved.endswith(f"\n# moved here from {old} on upgrade: the probe domain "
                                       "and the collector both read this file\n"
                                       "10.21.0.0/16 联通\n\n"), moved)
        # Once: the next upgrade leaves the file as it is.
        self.assertNotIn("are now in", self.install())
        with open(OVERRIDE, encoding="utf-8") as f:
            self.assertEqual(f.read(), moved)

    def test_remove_keeps_data_and_purge_keeps_records(self):
        self.install()
        self.start_service()
        self.assertEqual(self.collector.stop(), 0)
        self.collector = None
        database = os.path.join(STATE, "records.db")
        self.assertTrue(os.path.isfile(database))
        password = self.read_password()

        self.dpkg("--remove", "netcheck-server")
        self.assertFalse(os.path.exists("/usr/bin/netcheck-collector"))
        self.assertEqual(self.read_password(), password)
        for path in CONFFILES:
            self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(os.path.isfile(database))

        # The deployer's link to the site would point nowhere after purge.
        os.makedirs("/etc/nginx/sites-enabled", exist_ok=True)
        os.symlink("../sites-available/netcheck-collector",
                   "/etc/nginx/sites-enabled/netcheck-collector")
        self.dpkg("--purge", "netcheck-server")
        self.assertFalse(os.path.lexists("/etc/nginx/sites-enabled/netcheck-collector"))
        for path in [PASSWORD, *CONFFILES]:
            self.assertFalse(os.path.exists(path), path)
        self.assertFalse(os.path.exists("/etc/netcheck"))
        self.assertTrue(os.path.isfile(database))


if __name__ == "__main__":
    DIST, VERSION = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]])
