#!/usr/bin/env python3
"""netcheck-probe-dns against real peers: Knot DNS serving the files it
writes from the packaged location database, queried from source addresses on
each carrier line, and the whole chain as a school sees it: netcheck asking
Unbound, the school's recursive resolver, which asks Knot from an address on
one line.

Runs as root inside `unshare --net --mount --uts`; every address lives on the
namespace's loopback.

Usage: probe_dns_run_test.py PROBE_DNS NETCHECK PROBE_DOMAIN SERVER_URL COLLECTOR
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "collector"))
import collector_harness as h  # noqa: E402
import dns_peers as peers  # noqa: E402

PROBE_DNS = NETCHECK = DOMAIN = SERVER_HOST = COLLECTOR = ""
KNOT = "10.99.0.53"
KNOT6 = "fd00:99::53"
DEFAULT_ANSWER = "192.0.2.1"

# Source addresses and the answer each must get. The carriers' and CERNET's
# come from the packaged database; 10.21.x and the 202.96.128.0/24 line
# come from the test's override file.
SOURCES = [
    ("202.96.128.86", "218.0.0.189"),   # Chinanet, Guangdong
    ("219.141.136.10", "218.0.0.189"),  # China Telecom, Beijing
    ("202.106.0.20", "221.0.0.130"),    # China Unicom, Beijing
    ("211.136.192.6", "112.0.0.139"),   # China Mobile
    ("202.112.0.36", "166.111.0.61"),   # CERNET
    ("114.114.114.114", DEFAULT_ANSWER),  # a public resolver: no line
    ("10.21.0.5", "221.0.0.130"),       # override: a district network
    ("202.96.127.9", "166.111.0.61"),   # override inside a Chinanet network
    ("2001:da8::1", "166.111.0.61"),    # CERNET2
    ("2409:8000::1", "112.0.0.139"),    # China Mobile's IPv6
    ("2001:db8::5", DEFAULT_ANSWER),
]
OVERRIDES = "# district networks\n10.21.0.0/16 联通\n202.96.127.0/24 教育网\n"
# Each line's answer, as netcheck prints it beside the address.
LINE_OF_ANSWER = {"218.0.0.189": "电信", "221.0.0.130": "联通", "112.0.0.139": "移动",
                  "166.111.0.61": "教育网", DEFAULT_ANSWER: "未知"}
# Knot's files, each a link through `current` into the set's folder.
FILES = ["geoip.conf", "knot.conf", "probe.zone", "whoami.zone"]


def run_probe_dns(*args):
    return subprocess.run([PROBE_DNS, *args], capture_output=True, text=True, timeout=120)


class ProbeDns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="probe-dns-run-")
        os.chmod(cls.dir, 0o755)
        cls.servers = []
        cls.mounts = []
        h.sh("ip link set lo up && hostname probe-dns-test")
        for address, _ in SOURCES:
            h.sh(f"ip addr add {address}/{128 if ':' in address else 32} dev lo")
        h.sh(f"ip addr add {KNOT}/32 dev lo && ip addr add {KNOT6}/128 dev lo")
        cls.override = os.path.join(cls.dir, "override")
        with open(cls.override, "w") as f:
            f.write(OVERRIDES)
        cls.out = os.path.join(cls.dir, "out")
        result = run_probe_dns("--domain", DOMAIN, "--ns", "ns1.example.edu.cn,ns2.example.net",
                               "--override", cls.override, "--out", cls.out)
        assert result.returncode == 0, result.stderr
        cls.summary = result.stdout
        cls.knot = peers.start_knot(cls.dir, os.path.join(cls.out, "knot.conf"),
                                    [f"{KNOT}@53", f"{KNOT6}@53"], DOMAIN)
        cls.servers.append(cls.knot)

    @classmethod
    def tearDownClass(cls):
        for server in reversed(cls.servers):
            server.stop()
        for target in reversed(cls.mounts):
            h.unmount(target)
        shutil.rmtree(cls.dir)

    def layout(self):
        """The output folder's names, and the set that `current` names."""
        current = os.readlink(os.path.join(self.out, "current"))
        return sorted(os.listdir(self.out)), current

    def assert_one_set(self):
        names, current = self.layout()
        self.assertRegex(current, r"^\.set-\d+$")
        self.assertEqual(names, sorted([current, "current", *FILES]))
        for name in FILES:
            self.assertEqual(os.readlink(os.path.join(self.out, name)), f"current/{name}")

    def ask(self, source, name=None, kind="A", *extra):
        server = KNOT6 if ":" in source else KNOT
        return peers.kdig("-b", source, f"@{server}", name or DOMAIN, kind, *extra)

    def test_summary_names_the_database_and_each_line(self):
        lines = self.summary.splitlines()
        self.assertRegex(lines[0], r"^IP location database of \d{4}-\d\d-\d\d$")
        for label, line in zip(["移动", "电信", "联通", "教育网"], lines[1:5]):
            self.assertRegex(line, rf"^{label}: IPv4 \d+ prefixes, \d+ addresses; IPv6 \d+ prefixes")
        self.assertRegex(lines[5], r"^mainland IPv4 space on no line: \d+\.\d%")
        self.assertEqual(lines[6], f"{self.out}: 4 files written")

    def test_knot_answers_each_source_by_its_line(self):
        for source, answer in SOURCES:
            with self.subTest(source=source):
                self.assertEqual(self.ask(source), [answer])

    def test_no_aaaa_ecs_ignored_whoami_and_a_proper_zone(self):
        # The probe name has no AAAA: an empty answer, not an error.
        full = subprocess.run(["kdig", "-b", "202.96.128.86", f"@{KNOT}", DOMAIN, "AAAA"],
                              capture_output=True, text=True, timeout=10).stdout
        self.assertIn("status: NOERROR", full)
        self.assertIn("ANSWER: 0", full)
        # A client subnet on the mobile line changes nothing: the resolver's
        # own address (no line) decides.
        self.assertEqual(self.ask("114.114.114.114", None, "A", "+subnet=211.136.192.0/24"),
                         [DEFAULT_ANSWER])
        self.assertEqual(self.ask("202.106.0.20", f"whoami.{DOMAIN}"), ["202.106.0.20"])
        self.assertEqual(sorted(self.ask("202.106.0.20", None, "NS")),
                         ["ns1.example.edu.cn.", "ns2.example.net."])
        soa = self.ask("202.106.0.20", None, "SOA")
        self.assertEqual(len(soa), 1)
        self.assertTrue(soa[0].startswith(f"ns1.example.edu.cn. hostmaster.{DOMAIN}. "), soa)
        conf = os.path.join(self.dir, "knot.conf")
        check = subprocess.run(["knotc", "-c", conf, "conf-check"], capture_output=True,
                               text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_same_data_same_bytes(self):
        self.assert_one_set()
        layout = self.layout()
        before = {}
        for name in FILES:
            path = os.path.join(self.out, name)
            with open(path, "rb") as f:
                before[name] = (f.read(), os.stat(path).st_mtime_ns)
        result = run_probe_dns("--domain", DOMAIN, "--ns", "ns1.example.edu.cn,ns2.example.net",
                               "--override", self.override, "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(f"{self.out}: unchanged\n"), result.stdout)
        self.assertEqual(self.layout(), layout)
        for name, (data, mtime) in before.items():
            path = os.path.join(self.out, name)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, name)
            self.assertEqual(os.stat(path).st_mtime_ns, mtime, name)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644, name)

    def test_errors_end_with_one_line_and_write_nothing(self):
        bad_override = os.path.join(self.dir, "bad-override")
        with open(bad_override, "w") as f:
            f.write("10.21.0.0/16 联通\n\n10.22.0.0/16 Unicom\n")
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        out = os.path.join(self.dir, "error-out")
        base = ["--ns", "ns1.example.edu.cn", "--out", out]
        cases = [
            (["--domain", DOMAIN, "--db", "/nonexistent/location.db", *base],
             "cannot open the location database /nonexistent/location.db"),
            (["--domain", DOMAIN, "--db", "/etc/hostname", *base],
             "not a location database: /etc/hostname"),
            # A FIFO with no writer would hang the open for good.
            (["--domain", DOMAIN, "--db", fifo, *base], f"not a regular file: {fifo}"),
            (["--domain", DOMAIN, "--override", bad_override, *base],
             f"{bad_override}: line 3: not a line (移动, 电信, 联通, 教育网 or 未知): Unicom"),
            (["--domain", DOMAIN, "--override", "/nonexistent", *base],
             "cannot read /nonexistent"),
            (["--domain", "probe..example", *base], "not a domain name: probe..example"),
            (["--domain", DOMAIN, "--config", "/nonexistent.conf", *base],
             "cannot read /nonexistent.conf"),
        ]
        for args, error in cases:
            with self.subTest(error=error):
                result = run_probe_dns(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, f"netcheck-probe-dns: {error}\n")
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(out))
        # A bad override leaves the files of the last good run as they were.
        with open(os.path.join(self.out, "geoip.conf"), "rb") as f:
            geoip = f.read()
        layout = self.layout()
        result = run_probe_dns("--domain", DOMAIN, "--ns", "ns1.example.edu.cn",
                               "--override", bad_override, "--out", self.out)
        self.assertEqual(result.returncode, 2)
        with open(os.path.join(self.out, "geoip.conf"), "rb") as f:
            self.assertEqual(f.read(), geoip)
        self.assertEqual(self.layout(), layout)

    def test_a_changed_set_reaches_knot_on_reload(self):
        """A run on other data switches Knot's files to a new set as a whole,
        which Knot serves once reloaded; the old set is gone."""
        moved = os.path.join(self.dir, "moved-override")
        with open(moved, "w") as f:
            f.write(OVERRIDES + "114.114.114.0/24 移动\n")
        conf = os.path.join(self.dir, "knot.conf")
        for override, answer in [(moved, "112.0.0.139"), (self.override, DEFAULT_ANSWER)]:
            with self.subTest(override=override):
                _, old = self.layout()
                result = run_probe_dns("--domain", DOMAIN, "--ns",
                                       "ns1.example.edu.cn,ns2.example.net",
                                       "--override", override, "--out", self.out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, rf"{self.out}: \d files written\n$")
                self.assert_one_set()
                self.assertNotEqual(self.layout()[1], old)
                subprocess.run(["knotc", "-c", conf, "reload"], check=True, capture_output=True,
                               timeout=30)
                deadline = time.monotonic() + 20
                while self.ask("114.114.114.114") != [answer] and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(self.ask("114.114.114.114"), [answer])
                self.assertEqual(self.ask("202.106.0.20"), ["221.0.0.130"])

    def test_one_override_file_for_knot_and_the_collector(self):
        """The collector, given the override file the generator read, puts a
        school's egress on the line Knot answers that network with: a school
        whose resolver and egress sit in one overridden network is 同网."""
        db = os.path.join(self.dir, "records.db")
        collector = h.Collector(COLLECTOR, ["--listen", "127.0.0.1:8099", "--db", f"sqlite:{db}",
                                            "--trust-proxy", "--override", self.override],
                                os.path.join(self.dir, "collector.log"))
        try:
            conn = h.connection(8099)
            # Two overridden networks, and a database one beside them.
            sources = ["10.21.0.5", "202.96.127.9", "202.106.0.20"]
            for source in sources:
                answer = self.ask(source)[0]
                status, _, _ = h.request(
                    conn, "POST", "/api/client_submit",
                    h.record_body(source, f"{answer} ({LINE_OF_ANSWER[answer]})"),
                    {**h.JSON, "X-Real-IP": source})
                self.assertEqual(status, 200)
            conn.close()
        finally:
            self.assertEqual(collector.stop(), 0)
        with sqlite3.connect(db) as store:
            found = store.execute("SELECT school, egress_line, finding FROM records ORDER BY id")
            found = found.fetchall()
        self.assertEqual(found, [("10.21.0.5", "联通", "同网"), ("202.96.127.9", "教育网", "同网"),
                                 ("202.106.0.20", "联通", "同网")])

    def test_netcheck_through_the_schools_resolver(self):
        """Unbound, the school's resolver, asks Knot from an address on one line;
        netcheck asking that Unbound prints the line."""
        h.sh("ip link add eth0 type bridge && ip addr add 10.30.5.23/24 dev eth0 && "
             "ip link set eth0 up && ip route add default via 10.30.5.254 dev eth0 onlink")
        for target, content in [("/etc/hosts", f"127.0.0.1 localhost\n127.0.0.1 {SERVER_HOST}\n"),
                                ("/etc/nsswitch.conf", "hosts: files dns\n")]:
            h.bind_mount(target, content, self.dir)
            self.mounts.append(target)
        schools = [("202.96.128.86", "218.0.0.189 (电信)"), ("202.106.0.20", "221.0.0.130 (联通)"),
                   ("211.136.192.6", "112.0.0.139 (移动)"), ("202.112.0.36", "166.111.0.61 (教育网)"),
                   ("114.114.114.114", "192.0.2.1 (未知)")]
        for n, (outgoing, want) in enumerate(schools, start=1):
            resolver = f"10.30.9.{n}"
            h.sh(f"ip addr add {resolver}/32 dev lo")
            unbound = peers.start_unbound(self.dir, str(n), resolver, outgoing, DOMAIN, KNOT)
            self.servers.append(unbound)
            h.bind_mount("/etc/resolv.conf", f"nameserver {resolver}\noptions timeout:2 attempts:1\n",
                         self.dir)
            self.mounts.append("/etc/resolv.conf")  # one unmount for each mount over it
            with self.subTest(outgoing=outgoing):
                run = subprocess.run([NETCHECK], input="北京市第一中学\n".encode(),
                                     capture_output=True, timeout=120,
                                     env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
                out = run.stdout.decode()
                self.assertIn(f"结果:  {want}\n", out)
            unbound.stop()


if __name__ == "__main__":
    PROBE_DNS, NETCHECK, DOMAIN, server_url, COLLECTOR = sys.argv[1:6]
    SERVER_HOST = urllib.parse.urlsplit(server_url).hostname
    unittest.main(argv=sys.argv[:1], verbosity=2)
