#!/usr/bin/env python3
"""Two collectors for one region on one PostgreSQL database, behind the
shipped nginx site with both in its upstream.

Both start at the same moment, twice: on a new database (the migrations run
once, under their lock) and on records left without findings (one of them
labels them, the other finds none left). Then 32 clients submit through
nginx while one collector is killed with SIGKILL: every client gets all its
records through by retrying, no acknowledged record is lost or doubled,
and a record is stored twice only where its client saw a collector die
under it and sent it again.

Runs as root inside `unshare --net --mount --uts` (loopback only), beside the
cluster that pg_cluster.py starts (NETCHECK_TEST_POSTGRES_URL).

Usage: pg_cluster.py python3 two_collectors_test.py COLLECTOR
"""

import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "store"))
import collector_harness as h  # noqa: E402
import pg_cluster  # noqa: E402

COLLECTOR = ""
URL = os.environ.get("NETCHECK_TEST_POSTGRES_URL", "")
PORTS = (18091, 18092)
NGINX_PORT = 18443
CLIENTS = 32
RECORDS_PER_CLIENT = 40
NGINX_SITE = os.path.join(HERE, "nginx-netcheck-collector.conf")


def psql(sql):
    return pg_cluster.psql(URL, sql)


def start_both(workdir, tag):
    """Both collectors, started at the same moment."""
    collectors = [None, None]

    def start(i):
        collectors[i] = h.Collector(COLLECTOR, ["--listen", f"127.0.0.1:{PORTS[i]}",
                                                "--trust-proxy", "--db", URL,
                                                "--submit-rate", "off"],
                                    os.path.join(workdir, f"collector-{tag}-{i}.log"))

    threads = [threading.Thread(target=start, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return collectors


class TwoCollectors(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collector-two-")
        self.collectors = []
        self.nginx = None
        h.sh("ip link set lo up")
        for table in psql("SELECT tablename FROM pg_tables WHERE schemaname = 'public'"):
            psql(f"DROP TABLE {table} CASCADE")

    def tearDown(self):
        if self.nginx:
            self.nginx.terminate()
            self.nginx.wait()
        for c in self.collectors:
            c.stop()
        shutil.rmtree(self.dir)

    def start_nginx(self):
        d = self.dir
        h.make_certificates(d, "collector.example.edu.cn")
        with open(NGINX_SITE, encoding="utf-8") as f:
            site = f.read()
        for old, new in [("listen 80;", "listen 127.0.0.1:18080;"), ("listen [::]:80;", ""),
                         ("listen 443 ssl http2;", f"listen 127.0.0.1:{NGINX_PORT} ssl http2;"),
                         ("listen [::]:443 ssl http2;", ""),
                         ("server 127.0.0.1:8080;", f"server 127.0.0.1:{PORTS[0]};"),
                         ("# server 127.0.0.1:8081;", f"server 127.0.0.1:{PORTS[1]};"),
                         ("/etc/ssl/certs/collector.example.edu.cn.pem", f"{d}/server.pem"),
                         ("/etc/ssl/private/collector.example.edu.cn.key", f"{d}/server.key"),
                         # The test's 32 schools share one address: no submission limit.
                         ("rate=10r/m;", "rate=100000r/s;")]:
            self.assertIn(old, site)
            site = site.replace(old, new)
        with open(os.path.join(d, "site.conf"), "w", encoding="utf-8") as f:
            f.write(site)
        with open(os.path.join(d, "nginx.conf"), "w", encoding="utf-8") as f:
            f.write(h.nginx_conf(d, 512, access_log=False))
        self.nginx = subprocess.Popen(["nginx", "-e", f"{d}/nginx-error.log", "-p", d, "-c",
                                       f"{d}/nginx.conf"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                probe = h.connection(NGINX_PORT, cafile=f"{d}/ca.pem")
                probe.connect()
                probe.close()
                return
            except ConnectionRefusedError:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)

    def test_start_together_then_one_is_killed_under_load(self):
        # A new database: both migrate at once, and the schema is made once.
        self.collectors = start_both(self.dir, "new")
        from_schema = psql("SELECT version FROM schema_version")
        self.assertEqual(len(from_schema), 1)
        conn = h.connection(PORTS[0])
        for n in range(5):
            self.assertEqual(h.request(conn, "POST", "/api/client_submit",
                                       h.record_body(f"早-{n}"), h.JSON)[0], 200)
        conn.close()
        for c in self.collectors:
            self.assertEqual(c.stop(), 0)

        # Records left without findings: one of the two labels them.
        psql("UPDATE records SET finding = ''")
        self.collectors = start_both(self.dir, "again")
        labelled = [c.read_log().count("labelled 5 records stored without findings")
                    for c in self.collectors]
        self.assertEqual(sorted(labelled), [0, 1])
        self.assertEqual(psql("SELECT count(*) FROM records WHERE finding = ''"), ["0"])

        # 32 clients through nginx; one collector dies under them.
        self.start_nginx()
        acknowledged = collections.Counter()
        resent = collections.Counter()  # sent again after a failure that may have stored it
        errors = []
        lock = threading.Lock()

        def client(n):
            conn = h.connection(NGINX_PORT, cafile=f"{self.dir}/ca.pem")
            for i in range(RECORDS_PER_CLIENT):
                school = f"学校-{n}-{i}"
                for attempt in range(50):
                    try:
                        status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                                 h.record_body(school), h.JSON)
                    except OSError:
                        status = None
                        conn.close()
                        conn = h.connection(NGINX_PORT, cafile=f"{self.dir}/ca.pem")
                    if status == 200:
                        with lock:
                            acknowledged[school] += 1
                        break
                    with lock:
                        resent[school] += 1
                    time.sleep(0.1)
                else:
                    with lock:
                        errors.append(school)
            conn.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        total = CLIENTS * RECORDS_PER_CLIENT
        deadline = time.monotonic() + 60
        while len(acknowledged) < total // 3:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.005)
        killed = self.collectors.pop(0)
        killed.process.send_signal(signal.SIGKILL)
        killed.process.wait()
        killed.log.close()
        at_kill = len(acknowledged)
        for t in threads:
            t.join()
        self.assertLess(at_kill, total)  # the kill came under load

        self.assertEqual(errors, [])
        self.assertEqual(len(acknowledged), total)
        stored = collections.Counter(psql("SELECT school FROM records WHERE school LIKE '学校-%'"))
        for school in acknowledged:
            self.assertGreaterEqual(stored[school], 1, school)
            self.assertLessEqual(stored[school], 1 + resent[school], school)
        self.assertEqual(set(stored), set(acknowledged))
        doubled = [s for s in stored if stored[s] > 1]
        print(f"{sum(acknowledged.values())} records acknowledged, {sum(resent.values())} "
              f"attempts sent again, {len(doubled)} stored twice after a resend", file=sys.stderr)
        # The one left still serves.
        conn = h.connection(PORTS[1])
        self.assertEqual(h.request(conn, "GET", "/api/ip")[0], 200)
        conn.close()


if __name__ == "__main__":
    COLLECTOR = sys.argv.pop(1)
    unittest.main()
