#!/usr/bin/env python3
"""Whole-program runs of netcheck against netcheck-collector over HTTPS, and
hostile input sent to the collector through its real HTTP stack.

Runs as root inside `unshare --net --mount --uts`: the test builds the network
netcheck surveys (a veth pair, a default route), bind-mounts its own
/etc/resolv.conf, /etc/hosts and /etc/nsswitch.conf, answers the probe domain
with the project's test DNS server and serves the collector on loopback with
a certificate of a CA of its own.

Usage: collector_run_test.py NETCHECK COLLECTOR SERVER_URL PROBE_DOMAIN
"""

import calendar
import gzip
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "store"))
import collector_harness as h  # noqa: E402

NETCHECK = COLLECTOR = PROBE_DOMAIN = SERVER_HOST = ""
SERVER_PORT = 443
PASSWORD = "correct horse 电池"
SUCCESS = "上报成功！感谢您的配合。\n"
NGINX_SITE = os.path.join(h.HERE, "nginx-netcheck-collector.conf")


# The packaged location database, which the collector opens by default.
LOCATION_DB = "/var/lib/location/database.db"


def dated_database(path, when):
    """A copy of the packaged location database that says it was made at
    `when` (UTC, "YYYY-MM-DD"): the header's creation time, a big-endian
    count of seconds after the magic and version, is all that differs."""
    seconds = calendar.timegm(time.strptime(when, "%Y-%m-%d"))
    shutil.copyfile(LOCATION_DB, path + ".new")
    with open(path + ".new", "r+b") as f:
        f.seek(8)
        f.write(seconds.to_bytes(8, "big"))
    os.rename(path + ".new", path)  # as `location update` puts a new one in place
    return seconds


def wait_for_line(collector, pattern, count=1, timeout=60):
    """The count-th log line that matches pattern, waiting for it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = [line for line in collector.read_log().splitlines() if re.search(pattern, line)]
        if len(lines) >= count:
            return lines[count - 1]
        time.sleep(0.02)
    raise AssertionError(f"no line matching {pattern!r} in:\n{collector.read_log()}")


def expected_body(record):
    # netcheck's encoder and Python's agree on texts without < > & and
    # control bytes other than line feeds, as these are.
    return json.dumps({k: record[k] for k in h.RECORD_KEYS}, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


def school_socket():
    """A connection to nginx (10.20.0.1:8443) from the school's address."""
    return socket.create_connection(("10.20.0.1", 8443), timeout=10,
                                    source_address=("10.10.0.1", 0))


class SchoolConnection(http.client.HTTPSConnection):
    """HTTPS to nginx from the school's address, checked against SERVER_HOST."""

    def connect(self):
        self.sock = self._context.wrap_socket(school_socket(), server_hostname=self.host)


class CollectorRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="collector-run-")
        cls.mounts = []
        cls.dns = None
        h.sh("ip link set lo up && hostname netcheck-test")
        h.sh("ip link add veth0 type veth peer name veth1 && "
             "ip addr add 10.10.0.1/24 dev veth0 && ip addr add 10.20.0.1/24 dev veth1 && "
             "ip link set veth0 up && ip link set veth1 up && "
             "ip route add default via 10.10.0.254 dev veth0 onlink")
        for target, content in [
                ("/etc/resolv.conf", "nameserver 10.10.0.1\noptions timeout:1 attempts:1\n"),
                ("/etc/hosts", f"127.0.0.1 localhost\n127.0.0.1 {SERVER_HOST}\n"),
                ("/etc/nsswitch.conf", "hosts: files dns\n")]:
            h.bind_mount(target, content, cls.dir)
            cls.mounts.append(target)
        config = os.path.join(cls.dir, "dns.json")
        with open(config, "w") as f:
            json.dump({"names": {PROBE_DOMAIN: {"A": {"answers": ["218.0.0.189"]}}}}, f)
        ready = os.path.join(cls.dir, "dns.ready")
        cls.dns = subprocess.Popen([sys.executable, h.FAKE_DNS, "--config", config, "--log",
                                    os.path.join(cls.dir, "dns.log"), "--ready", ready,
                                    "10.10.0.1"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.01)
        h.make_certificates(cls.dir, SERVER_HOST)
        cls.ca = os.path.join(cls.dir, "ca.pem")
        cls.password_file = os.path.join(cls.dir, "admin-password")
        h.write_password(cls.password_file, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        if cls.dns:
            cls.dns.kill()
            cls.dns.wait()
        for target in reversed(cls.mounts):
            h.unmount(target)
        h.sh("ip link del veth0 2>/dev/null || true")
        shutil.rmtree(cls.dir)

    def setUp(self):
        self.db = os.path.join(self.dir, f"records-{self._testMethodName}.db")
        self.collector = self.start_collector()

    def tearDown(self):
        self.collector.stop()

    def start_collector(self, *extra):
        d = self.dir
        return h.Collector(COLLECTOR, ["--listen", f"127.0.0.1:{SERVER_PORT}", "--db",
                                       f"sqlite:{self.db}", "--tls-cert", f"{d}/server.pem",
                                       "--tls-key", f"{d}/server.key",
                                       "--admin-password-file", self.password_file, *extra],
                           os.path.join(d, f"collector-{self._testMethodName}.log"))

    def rows(self):
        with sqlite3.connect(self.db) as db:
            db.row_factory = sqlite3.Row
            return [dict(r) for r in db.execute("SELECT * FROM records ORDER BY id")]

    def conn(self):
        return h.connection(SERVER_PORT, cafile=self.ca, host=SERVER_HOST)

    def test_netcheck_run_is_stored_byte_for_byte(self):
        empty_dir = os.path.join(self.dir, "no-certs")
        os.makedirs(empty_dir, exist_ok=True)
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
               "SSL_CERT_FILE": self.ca, "SSL_CERT_DIR": empty_dir, "CURL_CA_BUNDLE": self.ca}
        result = subprocess.run([NETCHECK], input="  北京市第一中学\n".encode(), env=env,
                                capture_output=True, timeout=120)
        out = result.stdout.decode()
        self.assertTrue(out.endswith(SUCCESS), out)
        self.assertIn("NAT出口 IP:       127.0.0.1\n", out)

        routes = subprocess.run(["ip", "route"], capture_output=True, check=True).stdout.decode()
        links = json.loads(subprocess.run(["ip", "-j", "link", "show"], capture_output=True,
                                          check=True).stdout)
        ips = {"veth0": "10.10.0.1", "veth1": "10.20.0.1"}
        names = [l["ifname"] for l in sorted(links, key=lambda l: l["ifindex"])
                 if l["ifname"] != "lo"]
        record = {"school": "北京市第一中学", "local_ip": "10.10.0.1", "public_ip": "127.0.0.1",
                  "configured_dns": "10.10.0.1",
                  "interfaces_info": ";".join(f"{n}|{ips[n]}|10.10.0.1" for n in names),
                  "routes": routes, "outbound_if": "veth0 (10.10.0.1)",
                  "c4_result": "218.0.0.189 (电信)"}

        rows = self.rows()
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual(bytes(row["body"]), expected_body(record))
        for key in h.RECORD_KEYS:
            self.assertEqual(row[key], record[key], key)
        # /api/ip told the program the address the server saw it come from.
        self.assertEqual(row["client_ip"], "127.0.0.1")
        self.assertEqual(self.collector.stop(), 0)
        log = self.collector.log_lines()
        self.assertEqual([line.split(" ")[1:5] for line in log],
                         [["127.0.0.1", "GET", "/api/ip", "200"],
                          ["127.0.0.1", "POST", "/api/client_submit", "200"]])
        self.assertNotIn(PASSWORD, self.collector.read_log())

    def test_hostile_requests(self):
        conn = self.conn()
        cases = [
            ("POST", "/api/client_submit", b"{not json", h.JSON, 400, b"body is not JSON\n"),
            ("POST", "/api/client_submit", b"[" * 200000 + b"]" * 200000, h.JSON, 400,
             b"body is not a JSON object\n"),
            ("POST", "/api/client_submit", b"x" * (1024 * 1024 + 1), {}, 413, None),
            ("POST", "/api/client_submit", h.record_body("<script>alert(1)</script>"),
             {**h.JSON, "X-Real-IP": "198.51.100.1"}, 200, None),
            ("POST", "/api/client_submit", h.record_body("bad").replace(b'"bad"', b'"bad\xff"'),
             h.JSON, 200, None),
            ("POST", "/api/client_submit", h.record_body("中学一第\u202e北京\x1b[2J"), h.JSON,
             200, None),
            # What another site's page can send: a simple text/plain request,
            # or JSON that names its origin.
            ("POST", "/api/client_submit", h.record_body("他站"), {"Content-Type": "text/plain"},
             415, b"Content-Type must be application/json\n"),
            ("POST", "/api/client_submit", h.record_body("他站"),
             {**h.JSON, "Origin": "https://elsewhere.example"}, 403,
             b"cross-site request refused\n"),
            ("POST", "/api/client_submit", h.record_body("他站"),
             {**h.JSON, "Sec-Fetch-Site": "cross-site"}, 403, b"cross-site request refused\n"),
            ("DELETE", "/api/client_submit", None, {}, 405, None),
            ("GET", "/", None, {}, 401, None),
            ("GET", "/", None, h.basic_auth("wrong"), 401, None),
            ("GET", "/export.csv", None, h.basic_auth(PASSWORD, user="root"), 401, None),
            ("GET", "/../../etc/passwd", None, {}, 404, None),
        ]
        for method, path, body, headers, status, want in cases:
            if status == 413:
                conn.close()
                conn = self.conn()
            got, _, data = h.request(conn, method, path, body, headers)
            self.assertEqual(got, status, (method, path, data[:80]))
            if want is not None:
                self.assertEqual(data, want)
            if status == 413:
                conn.close()
                conn = self.conn()
        rows = self.rows()
        self.assertEqual([r["school"] for r in rows],
                         ["<script>alert(1)</script>", "bad\ufffd", "中学一第\u202e北京\x1b[2J"])
        # X-Real-IP counts only with --trust-proxy, from loopback.
        self.assertEqual(rows[0]["client_ip"], "127.0.0.1")
        self.assertIn(b"bad\xff", bytes(rows[1]["body"]))

        status, headers, page = h.request(conn, "GET", "/records", None, h.basic_auth(PASSWORD))
        self.assertEqual(status, 200)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;".encode(), page)
        self.assertNotIn(b"<script>", page)
        # A bidirectional override or an escape sequence is shown, not obeyed.
        self.assertIn(r"<td>中学一第\xe2\x80\xae北京\x1b[2J</td>".encode(), page)
        self.assertNotIn("\u202e".encode(), page)
        self.assertNotIn(b"\x1b", page)
        # Served over TLS by the collector itself: HTTPS only from now on;
        # a page is never framed.
        self.assertEqual(headers["Strict-Transport-Security"], "max-age=31536000")
        self.assertEqual(headers["X-Frame-Options"], "DENY")
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        conn.close()
        self.assertNotIn(PASSWORD, self.collector.read_log())

    def test_a_removed_database_file_is_noticed(self):
        conn = self.conn()
        submit = lambda school: h.request(conn, "POST", "/api/client_submit",
                                          h.record_body(school), h.JSON)
        self.assertEqual(submit("一中")[0], 200)
        os.unlink(self.db)
        status, headers, body = submit("二中")
        self.assertEqual((status, body), (503, b"record not stored\n"))
        self.assertEqual(headers["Retry-After"], "5")
        status, _, metrics = h.request(conn, "GET", "/metrics", None, h.basic_auth(PASSWORD))
        self.assertEqual(status, 200)
        self.assertIn(b"\nnetcheck_store_errors_total 1\n", metrics)
        conn.close()
        self.assertEqual(self.collector.stop(), 0)
        refused = self.collector.log_lines()[1]
        self.assertEqual(refused.split(" ")[2:5], ["POST", "/api/client_submit", "503"])
        self.assertIn(f"sqlite: {self.db}: the database file was removed", refused)

    def test_concurrent_posts_all_stored_once(self):
        # 320 records from one address, past its default burst.
        self.collector.stop()
        self.collector = self.start_collector("--submit-rate", "off")
        errors = []

        def client(n):
            try:
                conn = self.conn()
                for i in range(10):
                    status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                             h.record_body(f"学校-{n}-{i}"), h.JSON)
                    if status != 200:
                        errors.append(status)
                conn.close()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        schools = [r["school"] for r in self.rows()]
        self.assertEqual(len(schools), 320)
        self.assertEqual(len(set(schools)), 320)

    def test_paging_links_and_the_gzip_export(self):
        conn = self.conn()
        for i in range(130):
            school = "第一中学" if i % 2 == 0 else "第二中学"
            status, _, _ = h.request(conn, "POST", "/api/client_submit", h.record_body(school),
                                     h.JSON)
            self.assertEqual(status, 200)
        auth = h.basic_auth(PASSWORD)
        link = "/records?" + urllib.parse.urlencode({"school": "一中"})
        ids, pages = [], 0
        while link:
            status, _, page = h.request(conn, "GET", link, None, auth)
            self.assertEqual(status, 200)
            text = page.decode()
            if pages == 0:
                self.assertIn("<span>(65)</span>", text)
            ids += [int(n) for n in re.findall(r'<a href="/record/(\d+)">', text)]
            older = re.search(r'<a href="([^"]*)">下一页</a>', text)
            link = older.group(1).replace("&amp;", "&") if older else None
            pages += 1
        # Newest first, every record of the school once, in pages of 50.
        self.assertEqual(pages, 2)
        self.assertEqual(ids, [i for i in range(129, 0, -2)])
        status, _, oldest = h.request(conn, "GET", "/records?oldest=1&school=%E4%B8%80%E4%B8%AD",
                                      None, auth)
        self.assertEqual(re.findall(r'<a href="/record/(\d+)">', oldest.decode())[-1], "1")
        # A numbered page of before: the newest page, filters kept.
        status, headers, _ = h.request(conn, "GET", "/records?page=3&school=x", None, auth)
        self.assertEqual((status, headers["Location"]), (301, "/records?school=x"))

        # The export of one school, compressed for a client that asks, still
        # sent in chunks.
        query = urllib.parse.urlencode({"school": "二中"})
        status, headers, body = h.request(conn, "GET", "/export.csv?" + query, None,
                                          {**auth, "Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertEqual(headers["Vary"], "Accept-Encoding")
        csv_text = gzip.decompress(body).decode("utf-8-sig")
        rows = [r for r in csv_text.split("\r\n") if r.startswith(tuple("0123456789"))]
        self.assertEqual([int(r.split(",")[0]) for r in rows], list(range(2, 131, 2)))
        status, headers, plain = h.request(conn, "GET", "/export.csv?" + query, None, auth)
        self.assertNotIn("Content-Encoding", headers)
        self.assertEqual(plain.decode("utf-8-sig"), csv_text)
        conn.close()

    def test_start_line_names_store_date_address_and_admin_pages(self):
        line = next(l for l in self.collector.read_log().splitlines() if "listening on" in l)
        self.assertRegex(line, r"^netcheck-collector: listening on https://127\.0\.0\.1:"
                               rf"{SERVER_PORT} \(store sqlite:{re.escape(self.db)}, location "
                               r"database of \d{4}-\d\d-\d\d, admin pages on\)$")

    def test_backup_under_load_holds_every_acknowledged_record(self):
        self.collector.stop()
        self.collector = self.start_collector("--submit-rate", "off")
        acknowledged = []
        errors = []
        stop = threading.Event()

        def client(n):
            conn = self.conn()
            i = 0
            while not stop.is_set() and not errors:
                status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                         h.record_body(f"学校-{n}-{i}"), h.JSON)
                if status != 200:
                    errors.append(status)
                else:
                    acknowledged.append(f"学校-{n}-{i}")
                i += 1
            conn.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        while len(acknowledged) < 50 and not errors:
            time.sleep(0.01)
        before = list(acknowledged)
        copy = os.path.join(self.dir, "backup-under-load.db")
        backup = subprocess.run([COLLECTOR, "--db", f"sqlite:{self.db}", "--backup", copy],
                                capture_output=True, text=True, timeout=60)
        stop.set()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(backup.returncode, 0, backup.stderr)
        self.assertRegex(backup.stdout, rf"^wrote {re.escape(copy)}, a copy of "
                                        rf"{re.escape(self.db)} \(\d+ bytes\)\n$")
        with sqlite3.connect(copy) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            schools = {r[0] for r in db.execute("SELECT school FROM records")}
        self.assertEqual(set(before) - schools, set())

        refused = subprocess.run([COLLECTOR, "--db", "postgresql:///netcheck", "--backup", copy],
                                 capture_output=True, text=True, timeout=10)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("pg_dump", refused.stderr)

    def test_a_second_collector_on_the_port_is_refused(self):
        second = subprocess.run([COLLECTOR, "--listen", f"127.0.0.1:{SERVER_PORT}", "--db",
                                 f"sqlite:{self.db}-second"], capture_output=True, text=True,
                                timeout=20)
        self.assertEqual(second.returncode, 1)
        self.assertIn(f"cannot listen on 127.0.0.1:{SERVER_PORT}", second.stderr)

    def test_trust_proxy_takes_the_forwarded_address(self):
        self.collector.stop()
        self.collector = self.start_collector("--trust-proxy")
        conn = self.conn()
        status, _, body = h.request(conn, "GET", "/api/ip", None,
                                    {"X-Forwarded-For": "192.0.2.1, 203.0.113.9"})
        conn.close()
        self.assertEqual((status, body), (200, b'{"ip":"203.0.113.9"}'))

    def test_findings_at_receipt_and_relabel(self):
        self.collector.stop()
        self.collector = self.start_collector("--trust-proxy")
        conn = self.conn()
        for school, egress, c4 in [("一中", "202.96.128.86", "218.0.0.189 (电信)"),
                                   ("二中", "202.106.0.20", "218.0.0.189 (电信)"),
                                   ("三中", "192.0.2.1", "解析失败: timeout")]:
            status, _, _ = h.request(conn, "POST", "/api/client_submit", h.record_body(school, c4),
                                     {**h.JSON, "X-Real-IP": egress})
            self.assertEqual(status, 200)
        # The server counts each request it answered.
        status, headers, metrics = h.request(conn, "GET", "/metrics", None,
                                             h.basic_auth(PASSWORD))
        self.assertEqual(status, 200)
        self.assertIn(b'netcheck_http_requests_total{path="/api/client_submit",status="200"} 3\n',
                      metrics)
        self.assertIn(b'netcheck_schools{finding="\xe8\xb7\xa8\xe7\xbd\x91"} 1\n', metrics)
        conn.close()
        self.collector.stop()
        found = [(r["school"], r["egress_line"], r["egress_as"], r["dns_line"], r["finding"])
                 for r in self.rows()]
        self.assertEqual(found, [("一中", "电信", 4134, "电信", "同网"),
                                 ("二中", "联通", 4808, "电信", "跨网"),
                                 ("三中", "", 0, "", "拨测失败")])

        # The deployer puts a Telecom prefix on the education line.
        overrides = os.path.join(self.dir, "overrides.txt")
        with open(overrides, "w", encoding="utf-8") as f:
            f.write("# a school network\n202.96.128.0/24 教育网\n")
        run = subprocess.run([COLLECTOR, "--db", f"sqlite:{self.db}", "--override", overrides,
                              "--relabel"], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"^relabelled 3 records with the location database of "
                                     r"\d{4}-\d\d-\d\d: 1 changed\n$")
        self.assertEqual([(r["egress_line"], r["finding"]) for r in self.rows()][0],
                         ("教育网", "跨网"))
        self.collector = self.start_collector()

    def start_reloadable(self, overrides):
        """The collector behind a proxy on a location database link and an
        override file that the test may replace: (database path, override path)."""
        database = os.path.join(self.dir, f"location-{self._testMethodName}.db")
        os.symlink(os.path.realpath(LOCATION_DB), database)
        override = os.path.join(self.dir, f"override-{self._testMethodName}")
        with open(override, "w", encoding="utf-8") as f:
            f.write(overrides)
        self.collector.stop()
        # The load's clients share one address: no submission limit.
        self.collector = self.start_collector("--trust-proxy", "--location-db", database,
                                              "--override", override, "--submit-rate", "off")
        return database, override

    def database_time(self):
        conn = self.conn()
        status, _, metrics = h.request(conn, "GET", "/metrics", None, h.basic_auth(PASSWORD))
        conn.close()
        self.assertEqual(status, 200)
        return int(re.search(rb"\nnetcheck_location_database_timestamp_seconds (\d+)\n",
                             metrics).group(1))

    def test_reload_under_submit_load_refuses_nothing_and_relabels(self):
        """SIGHUP with a new database and override while schools submit: no
        request is refused, every acknowledged record is stored once, the
        stored ones are relabelled and the new ones labelled by the new
        pair, and the journal names the new database's date."""
        database, override = self.start_reloadable("10.21.0.0/16 联通\n")
        acknowledged = []  # (school, when its request went out)
        errors = []
        stop = threading.Event()

        def client(n):
            try:
                conn = self.conn()
                i = 0
                while not stop.is_set() and not errors:
                    school = f"学校-{n}-{i}"
                    sent = time.monotonic()
                    status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                             h.record_body(school),
                                             {**h.JSON, "X-Real-IP": "202.96.128.86"})
                    if status != 200:
                        errors.append(status)
                    else:
                        acknowledged.append((school, sent))
                    i += 1
                conn.close()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        while len(acknowledged) < 100 and not errors:
            time.sleep(0.01)
        before = {school for school, _ in acknowledged}
        made = dated_database(database, "2026-12-01")
        with open(override, "w", encoding="utf-8") as f:
            f.write("# a school network\n202.96.128.0/24 教育网\n")
        self.collector.process.send_signal(signal.SIGHUP)
        reloaded = wait_for_line(self.collector, r"reloaded the location database")
        swapped = time.monotonic()
        relabelled = wait_for_line(self.collector, r"relabelled \d+ records")
        count = len(acknowledged)
        while len(acknowledged) < count + 100 and not errors:
            time.sleep(0.01)
        stop.set()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(reloaded, "netcheck-collector: reloaded the location database of "
                                   f"2026-12-01 and 1 override from {override}: relabelling "
                                   "the records in the background")
        self.assertRegex(relabelled, r"^netcheck-collector: relabelled \d+ records with the "
                                     r"location database of 2026-12-01: \d+ changed$")
        self.assertEqual(self.database_time(), made)
        rows = {r["school"]: r for r in self.rows()}
        self.assertEqual(len(rows), len(self.rows()))
        self.assertEqual({school for school, _ in acknowledged} - rows.keys(), set())
        after = {school for school, sent in acknowledged if sent > swapped}
        self.assertTrue(after)
        for school in before | after:
            self.assertEqual((school, rows[school]["egress_line"], rows[school]["location_date"]),
                             (school, "教育网", "2026-12-01"))

    def test_a_broken_reload_keeps_the_database_and_override_in_use(self):
        database, override = self.start_reloadable("202.96.128.0/24 教育网\n")
        started = wait_for_line(self.collector, r"listening on")
        date = re.search(r"location database of (\d{4}-\d\d-\d\d)", started).group(1)
        kept = self.database_time()
        broken_database = os.path.join(self.dir, "not-a-database")
        with open(broken_database, "w", encoding="utf-8") as f:
            f.write("not a location database\n")
        broken_override = "202.96.128.0/24 somewhere\n"
        cases = [(broken_database, "202.96.128.0/24 教育网\n",
                  f"not a location database: {database}"),
                 (os.path.realpath(LOCATION_DB), broken_override, f"{override}: line 1: ")]
        for n, (source, overrides, why) in enumerate(cases, start=1):
            with self.subTest(why=why):
                os.symlink(source, database + ".new")
                os.rename(database + ".new", database)
                with open(override, "w", encoding="utf-8") as f:
                    f.write(overrides)
                self.collector.process.send_signal(signal.SIGHUP)
                refused = wait_for_line(self.collector, r": reload", count=n)
                self.assertTrue(refused.startswith(
                    "netcheck-collector: reload refused, still labelling with the location "
                    f"database of {date}: {why}"), refused)
                # The answers go on as before the signal.
                conn = self.conn()
                status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                         h.record_body(f"学校-{n}"),
                                         {**h.JSON, "X-Real-IP": "202.96.128.86"})
                conn.close()
                self.assertEqual(status, 200)
                self.assertEqual(self.rows()[-1]["egress_line"], "教育网")
                self.assertEqual(self.database_time(), kept)
        self.assertEqual([r["location_date"] for r in self.rows()], [date, date])

    def test_keep_deletes_old_records_but_each_schools_latest(self):
        conn = self.conn()
        for school in ["一中", "一中", "二中"]:
            status, _, _ = h.request(conn, "POST", "/api/client_submit", h.record_body(school),
                                     h.JSON)
            self.assertEqual(status, 200)
        conn.close()
        self.collector.stop()
        with sqlite3.connect(self.db) as db:
            db.execute("UPDATE records SET received_at = '2020-01-01T00:00:00.000Z'")
        self.collector = self.start_collector("--keep", "30")
        deadline = time.monotonic() + 20
        while "retention: deleted" not in self.collector.read_log():
            self.assertLess(time.monotonic(), deadline, self.collector.read_log())
            time.sleep(0.05)
        self.assertIn("retention: deleted 1 records received before ", self.collector.read_log())
        self.assertEqual([(r["id"], r["school"]) for r in self.rows()], [(2, "一中"), (3, "二中")])
        conn = self.conn()
        status, _, page = h.request(conn, "GET", "/records", None, h.basic_auth(PASSWORD))
        self.assertEqual(status, 200)
        self.assertIn("只保留最近 30 天的记录（每所学校的最新记录总是保留）", page.decode())
        conn.close()

    def test_roster_variant_names_aliases_and_coverage(self):
        self.collector.stop()
        # As a spreadsheet on a Chinese Windows saves it: GB18030.
        roster = os.path.join(self.dir, "roster.csv")
        with open(roster, "wb") as f:
            f.write("学校,区县,代码\r\n江城市南岸区七号幼儿园,南岸区,K7\r\n"
                    "江城一中(初中部),北岸区,Z1\r\n江城二中,北岸区,Z2\r\n江城三中,南岸区,\r\n"
                    .encode("gb18030"))
        bad = os.path.join(self.dir, "bad-roster.csv")
        with open(bad, "w", encoding="utf-8") as f:
            f.write("学校,区县\n江城四中,南岸区\n,北岸区\n")

        def import_roster(path):
            return subprocess.run([COLLECTOR, "--db", f"sqlite:{self.db}",
                                   "--import-roster", path],
                                  capture_output=True, text=True, timeout=60)
        run = import_roster(bad)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr, f"netcheck-collector: {bad}: 第 3 行：学校名称为空\n")
        run = import_roster(roster)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "名单导入：新增 4 所，更新 0 所，未变 0 所；新增别名 0 个\n")

        self.collector = self.start_collector("--trust-proxy")
        conn = self.conn()
        for school in ["江城市南岸区　七号幼儿园", "江城一中（初中部）", "二中", "test"]:
            status, _, _ = h.request(conn, "POST", "/api/client_submit", h.record_body(school),
                                     {**h.JSON, "X-Real-IP": "202.106.0.20"})
            self.assertEqual(status, 200)

        def get(path):
            status, _, body = h.request(conn, "GET", path, None, h.basic_auth(PASSWORD))
            self.assertEqual(status, 200, body)
            return json.loads(body)
        self.assertEqual(get("/api/coverage")["reported"], 2)

        alias = json.dumps({"name": "二中", "school": "Z2"}, ensure_ascii=False).encode()
        headers = {**h.basic_auth(PASSWORD), "Content-Type": "application/json"}
        status, _, _ = h.request(conn, "POST", "/api/aliases", alias,
                                 {**headers, "Origin": "https://elsewhere.example"})
        self.assertEqual(status, 403)
        # The deployer assigns it on /unmatched, whose form carries the token.
        status, _, page = h.request(conn, "GET", "/unmatched", None, h.basic_auth(PASSWORD))
        self.assertEqual(status, 200)
        self.assertIn("<td>二中</td>".encode(), page)
        token = re.search(rb'name="token" value="([0-9a-f]{64})"', page).group(1).decode()
        form = {**h.basic_auth(PASSWORD), "Content-Type": "application/x-www-form-urlencoded",
                "Origin": f"https://{SERVER_HOST}"}
        assign = {"name": "二中", "school": "Z2"}
        status, _, _ = h.request(conn, "POST", "/unmatched", urllib.parse.urlencode(assign), form)
        self.assertEqual(status, 403)  # no token
        status, reply, body = h.request(conn, "POST", "/unmatched",
                                        urllib.parse.urlencode({**assign, "token": token}), form)
        self.assertEqual((status, reply.get("Location")), (303, "/unmatched"), body)
        junk = json.dumps({"name": "test", "junk": True}).encode()
        status, _, body = h.request(conn, "POST", "/api/aliases", junk,
                                    {**headers, "Origin": f"https://{SERVER_HOST}"})
        self.assertEqual(status, 200, body)

        coverage = get("/api/coverage")
        self.assertEqual((coverage["expected"], coverage["reported"], coverage["unreported"]),
                         (4, 3, 1))
        self.assertEqual(coverage["districts"], [
            {"district": "北岸区", "expected": 2, "reported": 2, "unreported": 0},
            {"district": "南岸区", "expected": 2, "reported": 1, "unreported": 1}])
        schools = {s["name"]: s for s in get("/api/schools")["schools"]}
        self.assertEqual(schools["江城三中"]["state"], "未上报")
        self.assertIsNone(schools["江城三中"]["last_report"])
        self.assertIsNone(schools["江城三中"]["code"])
        for name in ["江城市南岸区七号幼儿园", "江城一中(初中部)", "江城二中"]:
            self.assertEqual(schools[name]["state"], "跨网", name)  # a 联通 egress, 电信 DNS
            self.assertEqual(schools[name]["machines"], 1)
            self.assertRegex(schools[name]["last_report"],
                             r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        status, _, metrics = h.request(conn, "GET", "/metrics", None, h.basic_auth(PASSWORD))
        self.assertIn(b"\nnetcheck_roster_schools 4\n", metrics)
        self.assertIn(b"\nnetcheck_roster_schools_reported 3\n", metrics)
        conn.close()
        # The records keep their names as typed.
        self.assertEqual([r["school"] for r in self.rows()],
                         ["江城市南岸区　七号幼儿园", "江城一中（初中部）", "二中", "test"])

    def test_behind_nginx_with_the_shipped_site(self):
        # The site file as shipped, with this test's addresses and paths.
        d = self.dir
        with open(NGINX_SITE, encoding="utf-8") as f:
            site = f.read()
        for old, new in [("listen 80;", "listen 10.20.0.1:8081;"), ("listen [::]:80;", ""),
                         ("listen 443 ssl http2;", "listen 10.20.0.1:8443 ssl http2;"),
                         ("listen [::]:443 ssl http2;", ""),
                         ("server 127.0.0.1:8080;", "server 127.0.0.1:18080;"),
                         ("/etc/ssl/certs/collector.example.edu.cn.pem", f"{d}/server.pem"),
                         ("/etc/ssl/private/collector.example.edu.cn.key", f"{d}/server.key")]:
            self.assertIn(old, site)
            site = site.replace(old, new)
        with open(os.path.join(d, "site.conf"), "w", encoding="utf-8") as f:
            f.write(site)
        with open(os.path.join(d, "nginx.conf"), "w", encoding="utf-8") as f:
            f.write(h.nginx_conf(d, 64))
        test = subprocess.run(["nginx", "-t", "-e", f"{d}/nginx-error.log", "-p", d, "-c",
                               f"{d}/nginx.conf"], capture_output=True, text=True, timeout=20)
        self.assertEqual(test.returncode, 0, test.stderr)
        self.collector.stop()
        # Without a limit of its own: what refuses below is the site's.
        self.collector = h.Collector(COLLECTOR, ["--listen", "127.0.0.1:18080", "--trust-proxy",
                                                 "--db", f"sqlite:{self.db}", "--submit-rate",
                                                 "off"],
                                     os.path.join(d, "collector-nginx.log"))
        nginx = subprocess.Popen(["nginx", "-e", f"{d}/nginx-error.log", "-p", d, "-c",
                                  f"{d}/nginx.conf"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            # HTTP/2 is offered.
            deadline = time.monotonic() + 10
            while True:
                try:
                    raw = school_socket()
                    break
                except ConnectionRefusedError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            context = ssl.create_default_context(cafile=self.ca)
            context.set_alpn_protocols(["h2", "http/1.1"])
            with context.wrap_socket(raw, server_hostname=SERVER_HOST) as tls:
                self.assertEqual(tls.selected_alpn_protocol(), "h2")

            # Over HTTP/1.1 from the school's address: the collector behind
            # nginx sees that address, not nginx's.
            conn = SchoolConnection(SERVER_HOST, context=ssl.create_default_context(cafile=self.ca))
            status, headers, body = h.request(conn, "GET", "/api/ip")
            self.assertEqual((status, body), (200, b'{"ip":"10.10.0.1"}'))
            # The site asks for HTTPS only; the collector on plain HTTP does not.
            self.assertEqual(headers["Strict-Transport-Security"], "max-age=31536000")
            self.assertEqual(h.request(conn, "POST", "/api/client_submit",
                                       h.record_body("经 nginx"), h.JSON)[0], 200)
            self.assertEqual(h.request(conn, "POST", "/api/client_submit",
                                       b"x" * (1024 * 1024 + 1))[0], 413)
            conn.close()
            # The site's limit: 300 submissions at once from one address
            # (the two above among them), as the collector's own default,
            # then one each 6 s.
            conn = SchoolConnection(SERVER_HOST, context=ssl.create_default_context(cafile=self.ca))
            start = time.monotonic()
            statuses = []
            while len(statuses) < 400:
                status, headers, body = h.request(conn, "POST", "/api/client_submit",
                                                  h.record_body(f"洪{len(statuses)}"), h.JSON)
                statuses.append(status)
                if status != 200:
                    break
            taken = 2 + len(statuses) - 1
            self.assertEqual(set(statuses[:-1]), {200})
            self.assertEqual((status, body),
                             (429, b"too many records from this address: try again later\n"))
            self.assertEqual(headers["Retry-After"], "6")
            self.assertGreaterEqual(taken, 300)
            self.assertLessEqual(taken, 300 + (time.monotonic() - start) / 6 + 1)
            conn.close()
        finally:
            nginx.terminate()
            nginx.wait()
        rows = self.rows()
        self.assertEqual([(r["school"], r["client_ip"]) for r in rows[:1]],
                         [("经 nginx", "10.10.0.1")])
        self.assertEqual(len(rows), taken - 1)  # the 413 was not stored

    def test_stalled_handshakes_stall_no_one(self):
        # Clients that connect and never start their TLS handshake.
        silent = [socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=30,
                                           source_address=(f"127.0.1.{n % 4 + 1}", 0))
                  for n in range(200)]
        try:
            conn = self.conn()
            self.assertEqual(h.request(conn, "GET", "/api/ip")[::2], (200, b'{"ip":"127.0.0.1"}'))
            conn.close()
        finally:
            for s in silent:
                s.close()


PLAIN_PORT = 18080
ONE_MIB = 1024 * 1024


def raw_socket(source="127.0.0.1", timeout=30):
    return socket.create_connection(("127.0.0.1", PLAIN_PORT), timeout=timeout,
                                    source_address=(source, 0))


def read_answers(sock):
    """(status, body) of each answer the server sends until it closes."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    answers = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        length = next(int(l.split(b":")[1]) for l in lines if l.lower().startswith(b"content-length:"))
        answers.append((int(lines[0].split()[1]), rest[:length]))
        data = rest[length:]
    return answers


def closed_within(sock, seconds, keep_sending=None):
    """Seconds until the server closed the connection, or None after
    `seconds`; keep_sending(n) gives the bytes to send every half second."""
    start = time.monotonic()
    n = 0
    sock.setblocking(False)
    while time.monotonic() - start < seconds:
        readable, _, _ = select.select([sock], [], [], 0.5)
        if readable:
            try:
                if not sock.recv(65536):
                    return time.monotonic() - start
            except ConnectionResetError:
                return time.monotonic() - start
        if keep_sending:
            try:
                sock.send(keep_sending(n))
            except (BrokenPipeError, ConnectionResetError):
                return time.monotonic() - start
            n += 1
    return None


class CollectorLimits(unittest.TestCase):
    """The collector served directly over plain HTTP: its limits on what a
    client may send and hold."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="collector-limits-")
        h.sh("ip link set lo up")
        cls.password_file = os.path.join(cls.dir, "admin-password")
        h.write_password(cls.password_file, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def start(self, db):
        return h.Collector(COLLECTOR, ["--listen", f"127.0.0.1:{PLAIN_PORT}", "--db", db,
                                       "--admin-password-file", self.password_file],
                           os.path.join(self.dir, f"collector-{self._testMethodName}.log"))

    def setUp(self):
        self.collector = None

    def tearDown(self):
        if self.collector:
            self.assertEqual(self.collector.stop(), 0)

    def sqlite(self):
        self.collector = self.start(f"sqlite:{self.dir}/{self._testMethodName}.db")

    def test_oversized_requests_are_refused_early(self):
        self.sqlite()
        # A header section over 64 KiB, in many short lines.
        sock = raw_socket()
        sock.sendall(b"GET /api/ip HTTP/1.1\r\nHost: x\r\n" + b"X-Line: 0123456789\r\n" * 4000
                     + b"\r\n")
        self.assertEqual(read_answers(sock), [(431, b"header section larger than 64 KiB\n")])
        sock.close()

        # A declared length over 1 MiB: refused before any of the body.
        sock = raw_socket()
        sock.sendall(b"POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Length: %d\r\n\r\n" % (ONE_MIB + 1))
        self.assertEqual(read_answers(sock), [(413, b"body larger than 1 MiB\n")])
        sock.close()

        # Chunks that pass 1 MiB: the answer comes while the client is still
        # sending its 2 MiB.
        sock = raw_socket()
        sock.sendall(b"POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        sent = 0
        chunk = b"%x\r\n" % 65536 + b"x" * 65536 + b"\r\n"
        answered_at = None
        sock.setblocking(False)
        while sent < 2 * ONE_MIB and answered_at is None:
            readable, writable, _ = select.select([sock], [sock], [], 1)
            if readable:
                answered_at = sent
            elif writable:
                try:
                    sock.sendall(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    break
                sent += 65536
                time.sleep(0.01)
        self.assertIsNotNone(answered_at)
        self.assertLess(answered_at, 2 * ONE_MIB)
        sock.setblocking(True)
        self.assertEqual(read_answers(sock), [(413, b"body larger than 1 MiB\n")])
        sock.close()
        self.assertEqual(self.collector.stop(), 0)
        self.assertEqual([line.split(" ")[2:5] for line in self.collector.log_lines()],
                         [["GET", "/api/ip", "431"], ["POST", "/api/client_submit", "413"],
                          ["POST", "/api/client_submit", "413"]])
        self.collector = None

    def test_pipelined_requests_are_answered_in_order(self):
        self.sqlite()
        sock = raw_socket()
        body = h.record_body("流水线")
        sock.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                     b"POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body +
                     b"GET /api/ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(read_answers(sock), [(404, b"not found\n"),
                                              (200, b'{"id":1,"status":"ok"}'),
                                              (200, b'{"ip":"127.0.0.1"}')])
        sock.close()

    def test_slow_idle_and_crowding_clients(self):
        self.sqlite()
        # A header trickled a byte at a time meets the header deadline
        # (10 s) although bytes keep coming.
        trickle = raw_socket()
        trickle.sendall(b"GET /api/ip HTTP/1.1\r\n")
        took = closed_within(trickle, 20, keep_sending=lambda n: b"X-Slow: 1\r\n"[n % 11:][:1])
        self.assertIsNotNone(took)
        self.assertGreater(took, 5)
        trickle.close()

        # An idle keep-alive connection is closed after a few seconds.
        conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=30)
        self.assertEqual(h.request(conn, "GET", "/api/ip")[0], 200)
        self.assertIsNotNone(closed_within(conn.sock, 15))
        conn.close()

        # One address holds at most 64 connections; others are still served.
        held = [raw_socket() for _ in range(64)]
        extra = raw_socket()
        self.assertIsNotNone(closed_within(extra, 5))
        extra.close()
        conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=10,
                                          source_address=("127.0.0.2", 0))
        self.assertEqual(h.request(conn, "GET", "/api/ip")[::2], (200, b'{"ip":"127.0.0.2"}'))
        conn.close()
        held.pop().close()
        deadline = time.monotonic() + 5
        while True:
            conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=10)
            try:
                self.assertEqual(h.request(conn, "GET", "/api/ip")[0], 200)
                break
            except (ConnectionError, http.client.RemoteDisconnected):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
            finally:
                conn.close()
        for s in held:
            s.close()

    def test_a_full_table_closes_the_longest_idle_connection(self):
        # 128 descriptors allow 64 connections; 16 addresses hold them all,
        # idle after one request each. Plain HTTP: no Strict-Transport-Security.
        self.collector = h.Collector("prlimit", ["--nofile=128:128", COLLECTOR, "--listen",
                                                 f"127.0.0.1:{PLAIN_PORT}", "--db",
                                                 f"sqlite:{self.dir}/{self._testMethodName}.db"],
                                     os.path.join(self.dir, f"collector-{self._testMethodName}.log"))
        idle = []
        for n in range(64):
            conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=10,
                                              source_address=(f"127.0.2.{n % 16 + 1}", 0))
            status, headers, _ = h.request(conn, "GET", "/api/ip")
            self.assertEqual(status, 200)
            self.assertNotIn("Strict-Transport-Security", headers)
            idle.append(conn)
            if n == 0:
                first_idle = time.monotonic()
        # A new client is served; the connection idle longest (it would wait
        # 5 s) makes room at once.
        conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=10,
                                          source_address=("127.0.3.1", 0))
        self.assertEqual(h.request(conn, "GET", "/api/ip")[::2], (200, b'{"ip":"127.0.3.1"}'))
        self.assertIsNotNone(closed_within(idle[0].sock, 2))
        self.assertLess(time.monotonic() - first_idle, 4)
        conn.close()
        for c in idle:
            c.close()

    def test_a_password_file_others_may_read_is_taken_with_a_warning(self):
        password_file = os.path.join(self.dir, "open-password")
        h.write_password(password_file, PASSWORD)
        warning = (f"netcheck-collector: warning: {password_file} is readable by its group or "
                   "others: chmod 600 it\n")
        for mode, warned in [(0o644, True), (0o640, True), (0o600, False)]:
            os.chmod(password_file, mode)
            collector = h.Collector(COLLECTOR, ["--listen", f"127.0.0.1:{PLAIN_PORT}", "--db",
                                                f"sqlite:{self.dir}/{self._testMethodName}.db",
                                                "--admin-password-file", password_file],
                                    os.path.join(self.dir, f"collector-{mode:o}.log"))
            try:
                conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=10)
                self.assertEqual(h.request(conn, "GET", "/", None, h.basic_auth(PASSWORD))[0], 200)
                conn.close()
            finally:
                self.assertEqual(collector.stop(), 0)
            self.assertEqual(warning in collector.read_log(), warned, oct(mode))
            self.assertNotIn(PASSWORD, collector.read_log())

    def submit(self, source="127.0.0.1", school="一中", headers=None, **members):
        conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=30,
                                          source_address=(source, 0))
        try:
            return h.request(conn, "POST", "/api/client_submit", h.record_body(school, **members),
                             {**h.JSON, **(headers or {})})
        finally:
            conn.close()

    def test_submissions_past_the_address_limit_get_429(self):
        self.collector = h.Collector(COLLECTOR, [
            "--listen", f"127.0.0.1:{PLAIN_PORT}", "--db", f"sqlite:{self.dir}/limit.db",
            "--submit-rate", "60/minute", "--submit-burst", "3", "--trust-proxy", "127.0.0.2"],
            os.path.join(self.dir, "collector-limit.log"))
        # A direct client cannot name other addresses to get more: its
        # X-Real-IP counts only from the trusted proxy.
        statuses = [self.submit(headers={"X-Real-IP": f"198.51.100.{n}"})[0] for n in range(3)]
        self.assertEqual(statuses, [200, 200, 200])
        status, headers, body = self.submit(headers={"X-Real-IP": "198.51.100.9"})
        self.assertEqual((status, body),
                         (429, b"too many records from this address: try again later\n"))
        self.assertEqual(headers["Retry-After"], "1")
        # Another address has its own bucket; through the trusted proxy, so
        # has each client it names.
        self.assertEqual(self.submit("127.0.0.3")[0], 200)
        self.assertEqual(self.submit("127.0.0.2", headers={"X-Real-IP": "198.51.100.9"})[0], 200)
        conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=10)
        self.assertEqual(h.request(conn, "GET", "/api/ip", None,
                                   {"X-Real-IP": "198.51.100.9"})[::2],
                         (200, b'{"ip":"127.0.0.1"}'))
        conn.close()
        time.sleep(1.1)
        self.assertEqual(self.submit()[0], 200)
        with sqlite3.connect(f"{self.dir}/limit.db") as db:
            self.assertEqual(db.execute("SELECT client_ip FROM records ORDER BY id").fetchall(),
                             [("127.0.0.1",)] * 3 + [("127.0.0.3",), ("198.51.100.9",),
                                                      ("127.0.0.1",)])

    def test_wrong_passwords_from_many_addresses_meet_the_cap(self):
        self.sqlite()
        statuses = []
        for n in range(60):
            conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=10,
                                              source_address=(f"127.0.3.{n + 1}", 0))
            statuses.append(h.request(conn, "GET", "/", None, h.basic_auth("wrong"))[0])
            conn.close()
        self.assertEqual(statuses[:40], [401] * 40)
        self.assertIn(429, statuses[40:])

    def test_a_full_disk_refuses_submissions_and_reads_go_on(self):
        store = os.path.join(self.dir, "small")
        os.makedirs(store, exist_ok=True)
        h.sh(f"mount -t tmpfs -o size=8m tmpfs {store}")
        try:
            self.collector = h.Collector(COLLECTOR, [
                "--listen", f"127.0.0.1:{PLAIN_PORT}", "--db", f"sqlite:{store}/records.db",
                "--admin-password-file", self.password_file, "--min-free", "4M"],
                os.path.join(self.dir, "collector-full.log"))
            big = "x" * (ONE_MIB - 4096)
            statuses = []
            for n in range(20):
                status, _, body = self.submit(school=f"大{n}", routes=big)
                statuses.append(status)
                if status == 507:
                    break
                time.sleep(1.1)  # the space is read at most once a second
            self.assertEqual(statuses[-1], 507, statuses)
            self.assertEqual(set(statuses[:-1]), {200})
            self.assertEqual(body, b"record not stored: the collector's disk is nearly full\n")
            self.assertEqual(self.submit(school="小")[0], 507)
            conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=10)
            auth = h.basic_auth(PASSWORD)
            status, _, page = h.request(conn, "GET", "/records", None, auth)
            self.assertEqual(status, 200)
            self.assertIn("大0".encode(), page)
            status, _, page = h.request(conn, "GET", "/", None, auth)
            self.assertEqual(status, 200)
            self.assertIn('id="space-warning"'.encode(), page)
            status, _, metrics = h.request(conn, "GET", "/metrics", None, auth)
            self.assertIn(b"\nnetcheck_store_full 1\n", metrics)
            self.assertIn(b"\nnetcheck_store_free_bytes_floor 4194304\n", metrics)
            free = int(re.search(rb"\nnetcheck_store_free_bytes (\d+)\n", metrics)[1])
            self.assertLess(free, 4 * ONE_MIB)
            conn.close()
            self.assertEqual(self.collector.stop(), 0)
            self.collector = None
        finally:
            h.sh(f"umount {store}")

    def test_a_frozen_store_stalls_only_store_requests(self):
        import pg_cluster
        with pg_cluster.Cluster() as cluster:
            self.collector = self.start(cluster.url)
            conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=30)
            self.assertEqual(h.request(conn, "GET", "/api/summary", None,
                                       h.basic_auth(PASSWORD))[0], 200)
            conn.close()
            with open(os.path.join(cluster.data, "postmaster.pid")) as f:
                postmaster = int(f.readline())
            frozen = [postmaster] + [int(p) for p in os.listdir("/proc") if p.isdigit()
                                     and parent_of(int(p)) == postmaster]
            results = []

            def store_request(n):
                c = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=60,
                                               source_address=(f"127.0.2.{n + 1}", 0))
                try:
                    status, headers, _ = h.request(c, "GET", "/api/summary", None,
                                                   h.basic_auth(PASSWORD))
                    results.append((time.monotonic(), status, headers.get("Retry-After")))
                except OSError as e:
                    results.append((time.monotonic(), repr(e), None))
                c.close()

            for pid in frozen:
                os.kill(pid, signal.SIGSTOP)
            try:
                start = time.monotonic()
                threads = [threading.Thread(target=store_request, args=(n,)) for n in range(24)]
                for t in threads:
                    t.start()
                time.sleep(1)
                # The store's callers wait; the address query does not.
                conn = http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=5)
                self.assertEqual(h.request(conn, "GET", "/api/ip")[::2],
                                 (200, b'{"ip":"127.0.0.1"}'))
                conn.close()
                time.sleep(14)
                # Past the bounds (5 s for a pooled connection, 5 s for a
                # worker), the requests that could not reach the store got 503.
                refused = [r for r in results if r[1] == 503]
                self.assertGreaterEqual(len(refused), 24 - 8, results)
                self.assertTrue(all(r[2] == "5" and r[0] - start < 15 for r in refused))
            finally:
                for pid in frozen:
                    os.kill(pid, signal.SIGCONT)
            for t in threads:
                t.join()
            self.assertEqual(len(results), 24)
            self.assertEqual(sorted({r[1] for r in results}), [200, 503])


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return 0


if __name__ == "__main__":
    NETCHECK, COLLECTOR, server_url, PROBE_DOMAIN = sys.argv[1:5]
    parts = urllib.parse.urlsplit(server_url)
    SERVER_HOST, SERVER_PORT = parts.hostname, parts.port or 443
    unittest.main(argv=[sys.argv[0], "-v"])
