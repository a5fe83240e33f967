#!/usr/bin/env python3
"""Load benchmark of the collection server's submissions, each figure beside
its reference in the same run:
  - RECORDS records from CLIENTS keep-alive clients over loopback to
    netcheck-collector with the SQLite store, and the same records inserted
    into raw SQLite in the collector's schema and scheme (WAL,
    synchronous=NORMAL, the checkpoint thread; collector_write_reference);
  - the same with PostgreSQL (a throwaway cluster with the server's default
    durability) against pgbench running the store's insert from as many
    clients;
  - 1 000 keep-alive clients from 50 addresses against the collector on
    each database and against nginx answering a fixed 200.
It prints records/s, the latency percentiles and the ratios, and counts the
stored records: none may be lost or doubled.

Builds the collector, the load client and the reference in BUILD_DIR
(Release), then enters a network, mount and UTS namespace of its own
(loopback only). Run as root:
  bench/collector_load.py [BUILD_DIR] [RECORDS] [CLIENTS] [MANY_CLIENTS]
  (defaults: build-bench, 10000, 32, 1000)
"""

import json
import os
import re
import resource
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "collector"))
sys.path.insert(0, os.path.join(ROOT, "collector", "store"))
import collector_harness as h  # noqa: E402
import pg_cluster  # noqa: E402

PORT = 18080
NGINX_PORT = 18081
SOURCES = 50  # addresses the many clients come from
NGINX_CONF = """daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
worker_rlimit_nofile 8192;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port};
    location / {{ return 200 "ok\\n"; }}
  }}
}}
"""


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "netcheck-collector",
                    "collector_load_client", "collector_write_reference"], check=True,
                   stdout=subprocess.DEVNULL)


def tool(build_dir, name):
    return os.path.join(build_dir, "collector", name)


def client(build_dir, port, records, clients, sources=0):
    out = subprocess.run([tool(build_dir, "collector_load_client"), "127.0.0.1", str(port),
                          str(records), str(clients), "0", "0", str(sources)],
                         stdout=subprocess.PIPE, check=False, text=True)
    return json.loads(out.stdout)


def load(build_dir, db_url, records, clients, workdir, name, sources=0):
    # The files of the run before are written out first: their writeback
    # would slow this run's syncs.
    os.sync()
    collector = h.Collector(os.path.join(build_dir, "netcheck-collector"),
                            ["--listen", f"127.0.0.1:{PORT}", "--db", db_url,
                             "--submit-rate", "off"],  # one address: the throughput alone
                            os.path.join(workdir, f"{name}.log"))
    try:
        return client(build_dir, PORT, records, clients, sources)
    finally:
        collector.stop()


def line(name, result):
    return (f"{name}: {result['records']} records from {result['clients']} clients in "
            f"{result['seconds']:.2f} s = {result['per_second']:.0f} records/s; latency p50 "
            f"{result['p50_ms']:.1f} ms, p99 {result['p99_ms']:.1f} ms, max "
            f"{result['max_ms']:.1f} ms; failures {result['failures']}")


def report(name, result, stored, distinct, matches):
    print(f"{line(name, result)}; stored {stored}, distinct {distinct}, "
          f"{'all sent records stored once' if matches else 'STORED RECORDS DIFFER FROM THOSE SENT'}")
    return matches and result["failures"] == 0


def ratio(name, result, reference, goal=None):
    value = result["per_second"] / reference["per_second"]
    print(f"  {name}: {value:.2f}x" + (f" (goal >= {goal})" if goal else ""))


def sqlite_schools(db):
    with sqlite3.connect(db) as conn:
        return [r[0] for r in conn.execute("SELECT school FROM records")]


def pg_schools(cluster):
    out = pg_cluster.as_user([f"{pg_cluster.BIN}/psql", "-At", "-d", cluster.url, "-c",
                              "SELECT school FROM records"], capture_output=True, text=True)
    return out.stdout.split()


def pgbench(build_dir, cluster, records, clients, workdir):
    """pgbench with the store's insert, on a database the collector made."""
    os.sync()
    script = os.path.join(workdir, "insert.sql")
    with open(script, "w") as f:
        subprocess.run([tool(build_dir, "collector_write_reference"), "pgbench"], stdout=f, check=True)
    os.chmod(script, 0o644)
    os.chmod(workdir, 0o755)
    out = pg_cluster.as_user([f"{pg_cluster.BIN}/pgbench", "-n", "-M", "prepared", "-f", script,
                              "-c", str(clients), "-j", str(min(clients, 8)),
                              "-t", str(records // clients), "-d", cluster.url],
                             capture_output=True, text=True, cwd=workdir)
    tps = float(re.search(r"tps = ([0-9.]+)", out.stdout).group(1))
    latency = float(re.search(r"latency average = ([0-9.]+) ms", out.stdout).group(1))
    done = records // clients * clients
    return {"records": done, "clients": clients, "seconds": done / tps, "per_second": tps,
            "p50_ms": latency, "p99_ms": float("nan"), "max_ms": float("nan"), "failures": 0}


def fresh_pg_database(cluster, name):
    pg_cluster.as_user([f"{pg_cluster.BIN}/psql", "-q", "-d", cluster.url, "-c",
                        f"DROP DATABASE IF EXISTS {name}", "-c", f"CREATE DATABASE {name}"],
                       stdout=subprocess.DEVNULL)
    return cluster.url.replace("postgresql:///postgres?", f"postgresql:///{name}?")


def wait_for_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def nginx(build_dir, records, clients, workdir):
    d = os.path.join(workdir, "nginx")
    os.makedirs(d)
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(d=d, port=NGINX_PORT))
    server = subprocess.Popen(["nginx", "-c", os.path.join(d, "nginx.conf"), "-p", d],
                              stderr=subprocess.DEVNULL)
    try:
        wait_for_port(NGINX_PORT)
        return client(build_dir, NGINX_PORT, records, clients, SOURCES)
    finally:
        server.terminate()
        server.wait()


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 32
    many = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    if not h.inside_namespace():
        build(build_dir)
        h.run_again_in_namespace()

    h.sh("ip link set lo up")
    resource.setrlimit(resource.RLIMIT_NOFILE, (16384, 16384))
    want = {f"bench-school-{n}" for n in range(records)}
    ok = True
    with tempfile.TemporaryDirectory(prefix="collector-bench-") as workdir:
        print(f"submissions, {clients} clients:")
        db = os.path.join(workdir, "records.db")
        sqlite_result = load(build_dir, f"sqlite:{db}", records, clients, workdir, "sqlite")
        schools = sqlite_schools(db)
        ok &= report("collector, sqlite", sqlite_result, len(schools), len(set(schools)),
                     len(schools) == records and set(schools) == want)
        raw = os.path.join(workdir, "raw.db")
        os.sync()
        out = subprocess.run([tool(build_dir, "collector_write_reference"), "sqlite", raw,
                              str(records), str(clients)], stdout=subprocess.PIPE, text=True,
                             check=True)
        raw_result = json.loads(out.stdout)
        print(line("raw sqlite, same schema and scheme", raw_result))

        with pg_cluster.Cluster(durable=True) as cluster:
            pg_result = load(build_dir, cluster.url, records, clients, workdir, "postgresql")
            schools = pg_schools(cluster)
            ok &= report("collector, postgresql", pg_result, len(schools), len(set(schools)),
                         len(schools) == records and set(schools) == want)
            bench_result = pgbench(build_dir, cluster, records, clients, workdir)
            print(line("pgbench, the store's insert", bench_result))
            ratio("collector/raw sqlite", sqlite_result, raw_result, 0.8)
            print(f"  collector sqlite p99: {sqlite_result['p99_ms']:.1f} ms (goal <= 10)")
            ratio("collector/pgbench", pg_result, bench_result, 0.8)

            print(f"{many} keep-alive clients from {SOURCES} addresses:")
            many_pg = load(build_dir, fresh_pg_database(cluster, "many"), records, many, workdir,
                           "postgresql-many", SOURCES)
            print(line("collector, postgresql", many_pg))
        many_db = os.path.join(workdir, "many.db")
        many_sqlite = load(build_dir, f"sqlite:{many_db}", records, many, workdir, "sqlite-many",
                           SOURCES)
        print(line("collector, sqlite", many_sqlite))
        fixed = nginx(build_dir, records, many, workdir)
        print(line("nginx, a fixed 200", fixed))
        ratio("postgresql/nginx", many_pg, fixed)
        ratio("sqlite/nginx", many_sqlite, fixed)
        ratio("postgresql/sqlite", many_pg, many_sqlite, 1.0)
        ok &= many_pg["failures"] == 0 and many_sqlite["failures"] == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
