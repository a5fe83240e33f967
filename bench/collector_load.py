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
  - MANY_CLIENTS keep-alive clients from 50 addresses against the collector
    on each database (RECORDS records) and against nginx answering a fixed
    200 (NGINX_SCALE times as many requests, so that its run is as long);
  - reads beside submissions, on each database, in a store that holds
    FILLED records of FILLED_SCHOOLS schools (made with SQL as
    collector_reads.py makes them, once, and copied for each run): CLIENTS
    clients submitting BESIDE_SCALE times RECORDS records from as many
    schools (so that the admin's loops fit several times in a run) alone
    and while one admin client loops over READS on a keep-alive connection
    (the ratio of the rates, the p99 of both), and the admin's latency of
    each read (p50, max) alone (READ_LOOPS loops) and while the clients
    submit (the reads that start before they are done): the ratios.
Each program and its reference run in ROUNDS interleaved rounds (A B, then
B A: who goes first alternates; the many clients' three runs and those of
the reads beside submissions likewise in reverse every other round), every
round on a fresh database. It prints each program's medians over the rounds
(records/s, the latency percentiles; the highest maximum latency, all
rounds' failures), each round's records/s and p99 below them, and for each
ratio the median of the rounds' ratios with their spread; the goals are
held against those medians. It counts the stored records of every collector
run: none may be lost or doubled.

Builds the collector, the load client and the reference in BUILD_DIR
(Release), then enters a network, mount and UTS namespace of its own
(loopback only). Run as root:
  bench/collector_load.py [--reads-beside] [BUILD_DIR] [RECORDS] [CLIENTS]
                          [MANY_CLIENTS] [ROUNDS]
  (defaults: build-bench, 30000, 32, 1000, 5; --reads-beside: the reads
  beside submissions alone)
"""

import collections
import http.client
import json
import os
import re
import resource
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "collector"))
sys.path.insert(0, os.path.join(ROOT, "collector", "store"))
import collector_harness as h  # noqa: E402
import pg_cluster  # noqa: E402
import collector_reads  # noqa: E402

PORT = 18080
NGINX_PORT = 18081
SOURCES = 50  # addresses the many clients come from
NGINX_SCALE = 5  # nginx's requests for each of the collector's records
# The listen backlog holds the many clients' connections at once (with the
# default 511 the rest retry their SYN a second later), and each wakeup
# accepts all that wait: one at a time, those queued after the last wakeup
# stay unaccepted until the next connection comes, past the client's timeout.
NGINX_CONF = """daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
worker_rlimit_nofile 8192;
events {{ worker_connections 4096; multi_accept on; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location / {{ return 200 "ok\\n"; }}
  }}
}}
"""
FILLED = 200000  # records in the store of the reads beside submissions
# The schools of the filled store and of the submissions beside the reads:
# a filter by name reads every typed name, so that a school of its own for
# each submission would grow the names a hundredfold during the run.
FILLED_SCHOOLS = 3000
READ_LOOPS = 5  # the admin's loops over READS without submissions
BESIDE_SCALE = 4  # the records submitted beside the reads, for each of RECORDS
# The admin's reads: the list's oldest page (its deepest), a school's page,
# the API's largest page and the whole export.
READS = ["/records?oldest=1", "/records?school=" + urllib.parse.quote("第17中学"),
         "/api/records?limit=1000", "/export.csv"]


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "netcheck-collector",
                    "collector_load_client", "collector_write_reference"], check=True,
                   stdout=subprocess.DEVNULL)


def tool(build_dir, name):
    return os.path.join(build_dir, "collector", name)


def client(build_dir, port, records, clients, sources=0, schools=0):
    """The load client's result; with schools, record n comes from school
    n % schools, else each from a school of its own."""
    out = subprocess.run([tool(build_dir, "collector_load_client"), "127.0.0.1", str(port),
                          str(records), str(clients), "0", str(schools), str(sources)],
                         stdout=subprocess.PIPE, check=False, text=True)
    return json.loads(out.stdout)


def start(build_dir, db_url, workdir, name):
    """The collector on db_url, with the admin's password."""
    # The files of the run before are written out first: their writeback
    # would slow this run's syncs.
    os.sync()
    password = os.path.join(workdir, "admin-password")
    h.write_password(password, collector_reads.PASSWORD)
    return h.Collector(os.path.join(build_dir, "netcheck-collector"),
                       ["--listen", f"127.0.0.1:{PORT}", "--db", db_url,
                        "--submit-rate", "off",  # one address: the throughput alone
                        "--admin-password-file", password],
                       os.path.join(workdir, f"{name}.log"), timeout=120)


def load(build_dir, db_url, records, clients, workdir, name, sources=0, admin=None, schools=0):
    """client()'s result; with admin (an Admin not yet started), the admin
    reads from just before the clients start until they are done."""
    collector = start(build_dir, db_url, workdir, name)
    try:
        if admin is not None:
            admin.start()
        try:
            return client(build_dir, PORT, records, clients, sources, schools)
        finally:
            if admin is not None:
                admin.stop()
    finally:
        collector.stop()


class Admin(threading.Thread):
    """The admin's client: READS in turn on one keep-alive connection,
    loops times or, without loops, until stop() (a read that starts before
    it is timed, none starts after it). took: each path's latencies in ms;
    failures: the reads not answered 200 (a 429 of the cap on password
    checks a second is tried again a second later, untimed)."""

    def __init__(self, loops=None):
        super().__init__()
        self.loops, self.stopped = loops, threading.Event()
        self.took = {path: [] for path in READS}
        self.failures = 0

    def stop(self):
        self.stopped.set()
        self.join()

    def run(self):
        self.conn = h.connection(PORT, timeout=600)
        n = 0
        while n != self.loops and not self.stopped.is_set():
            for path in READS:
                took = self.read(path)
                if took is None:
                    break
                self.took[path].append(took)
            n += 1
        self.conn.close()

    def read(self, path):
        """The latency of one read of path; None once stopped."""
        while self.loops is not None or not self.stopped.is_set():
            begin = time.perf_counter()
            try:
                status, _, _ = h.request(self.conn, "GET", path, None,
                                         h.basic_auth(collector_reads.PASSWORD))
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = h.connection(PORT, timeout=600)
                status = None
            if status == 429:
                time.sleep(1)
                continue
            self.failures += status != 200
            return (time.perf_counter() - begin) * 1000
        return None


def checked(result, schools, records, sent_schools=0):
    """The run's result with what it stored: every record sent, once (from
    sent_schools schools, as client() sends them: each school's records)."""
    want = collections.Counter(f"bench-school-{n % sent_schools if sent_schools else n}"
                               for n in range(records))
    got = collections.Counter(schools)
    return dict(result, stored=len(schools), distinct=len(got), matches=got == want)


def interleaved(rounds, runs):
    """Calls each run (given the round's number) once a round, in the given
    order in even rounds and the reverse in odd ones; each run's results in
    round order."""
    results = [[] for _ in runs]
    for n in range(rounds):
        order = list(range(len(runs)))
        for i in order if n % 2 == 0 else reversed(order):
            results[i].append(runs[i](n))
    return results


def median_result(results):
    """One result for the rounds: the median of each figure, the highest
    maximum latency, the failures of all rounds together."""
    median = {key: statistics.median(r[key] for r in results)
              for key in ("seconds", "per_second", "p50_ms", "p99_ms")}
    return dict(median, records=results[0]["records"], clients=results[0]["clients"],
                max_ms=max(r["max_ms"] for r in results),
                failures=sum(r["failures"] for r in results))


def line(name, result):
    return (f"{name}: {result['records']} records from {result['clients']} clients in "
            f"{result['seconds']:.2f} s = {result['per_second']:.0f} records/s; latency p50 "
            f"{result['p50_ms']:.1f} ms, p99 {result['p99_ms']:.1f} ms, max "
            f"{result['max_ms']:.1f} ms; failures {result['failures']}")


def rounds_line(results):
    rates = " ".join(f"{r['per_second']:.0f}" for r in results)
    p99s = " ".join(f"{r['p99_ms']:.1f}" for r in results)
    return f"    rounds: {rates} records/s; p99 {p99s} ms"


def show(name, results, stored=""):
    """Prints the rounds' median result (then stored, if given) and each
    round's rate and p99."""
    print(line(name, median_result(results)) + (f"; {stored}" if stored else ""))
    print(rounds_line(results))


def report(name, results):
    """show() with the stored records of every round; true when each round
    stored every record once and had no failures."""
    show(name, results, stored_text(results))
    return all(r["matches"] and r["failures"] == 0 for r in results)


def stored_text(results):
    wrong = [(n + 1, r) for n, r in enumerate(results) if not r["matches"]]
    if not wrong:
        first = results[0]
        return (f"stored {first['stored']}, distinct {first['distinct']} in every round, "
                "all sent records stored once")
    return "STORED RECORDS DIFFER FROM THOSE SENT: " + ", ".join(
        f"round {n} stored {r['stored']}, distinct {r['distinct']}" for n, r in wrong)


def spread(name, values, unit, goal=None, digits=2):
    """Prints the median of the rounds' values, their lowest and highest."""
    median, low, high = (f"{v:.{digits}f}" for v in (statistics.median(values), min(values),
                                                     max(values)))
    print(f"  {name}: {median}{unit} (median of the rounds, {low}–{high}"
          + (f"; goal {goal})" if goal else ")"))


def ratio(name, results, references, goal=None):
    values = [r["per_second"] / ref["per_second"] for r, ref in zip(results, references)]
    spread(name, values, "x", f">= {goal}" if goal else None)


# The submitted records' schools, beside those a store was filled with.
SUBMITTED = "SELECT school FROM records WHERE school LIKE 'bench-school-%'"


def sqlite_schools(db):
    with sqlite3.connect(db) as conn:
        return [r[0] for r in conn.execute(SUBMITTED)]


def pg_schools(url):
    return pg_cluster.psql(url, SUBMITTED)


def sqlite_collector(build_dir, records, clients, workdir, name, sources=0):
    """A run of the collector on a fresh SQLite file per round."""
    def run(n):
        db = os.path.join(workdir, f"{name}-{n}.db")
        result = load(build_dir, f"sqlite:{db}", records, clients, workdir, name, sources)
        return checked(result, sqlite_schools(db), records)
    return run


def raw_sqlite(build_dir, records, clients, workdir):
    def run(n):
        os.sync()
        out = subprocess.run([tool(build_dir, "collector_write_reference"), "sqlite",
                              os.path.join(workdir, f"raw-{n}.db"), str(records), str(clients)],
                             stdout=subprocess.PIPE, text=True, check=True)
        return json.loads(out.stdout)
    return run


def pg_collector(build_dir, cluster, records, clients, workdir, name, sources=0):
    """A run of the collector on a fresh PostgreSQL database per round."""
    def run(n):
        url = fresh_pg_database(cluster, f"{name}_{n}")
        result = load(build_dir, url, records, clients, workdir, name, sources)
        return checked(result, pg_schools(url), records)
    return run


def pgbench(build_dir, cluster, records, clients, workdir):
    """pgbench with the store's insert, on a fresh database the collector
    made (and left empty)."""
    script = os.path.join(workdir, "insert.sql")
    with open(script, "w") as f:
        subprocess.run([tool(build_dir, "collector_write_reference"), "pgbench"], stdout=f, check=True)
    os.chmod(script, 0o644)
    os.chmod(workdir, 0o755)

    def run(n):
        url = fresh_pg_database(cluster, f"pgbench_{n}")
        h.Collector(os.path.join(build_dir, "netcheck-collector"),
                    ["--listen", f"127.0.0.1:{PORT}", "--db", url],
                    os.path.join(workdir, "pgbench-schema.log")).stop()
        os.sync()
        out = pg_cluster.as_user([f"{pg_cluster.BIN}/pgbench", "-n", "-M", "prepared", "-f",
                                  script, "-c", str(clients), "-j", str(min(clients, 8)),
                                  "-t", str(records // clients), "-d", url],
                                 capture_output=True, text=True, cwd=workdir)
        return pgbench_result(out.stdout, records // clients * clients, clients)
    return run


def pgbench_result(output, done, clients):
    tps = float(re.search(r"tps = ([0-9.]+)", output).group(1))
    latency = float(re.search(r"latency average = ([0-9.]+) ms", output).group(1))
    return {"records": done, "clients": clients, "seconds": done / tps, "per_second": tps,
            "p50_ms": latency, "p99_ms": float("nan"), "max_ms": float("nan"), "failures": 0}


def fresh_pg_database(cluster, name, template=None):
    """An empty database of this name (or a copy of template), with the
    cluster's dirty pages of the runs before written out."""
    create = f"CREATE DATABASE {name}" + (f" TEMPLATE {template}" if template else "")
    pg_cluster.as_user([f"{pg_cluster.BIN}/psql", "-q", "-d", cluster.url,
                        "-c", "SET client_min_messages = warning",
                        "-c", f"DROP DATABASE IF EXISTS {name}", "-c", create,
                        "-c", "CHECKPOINT"], stdout=subprocess.DEVNULL)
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

    def run(n):
        server = subprocess.Popen(["nginx", "-c", os.path.join(d, "nginx.conf"), "-p", d],
                                  stderr=subprocess.DEVNULL)
        try:
            wait_for_port(NGINX_PORT)
            return client(build_dir, NGINX_PORT, records, clients, SOURCES)
        finally:
            server.terminate()
            server.wait()
    return run


def filled_sqlite(build_dir, workdir):
    """A SQLite store of FILLED records, made once for the runs' copies."""
    db = collector_reads.SQLiteDB(os.path.join(workdir, "filled.db"))
    start(build_dir, db.url, workdir, "filled-schema").stop()  # the schema
    db.run(collector_reads.fill_sql(1, FILLED, FILLED_SCHOOLS) + collector_reads.FOLLOW)

    def fresh(name):
        """A copy's URL, and what reads its submitted schools."""
        path = os.path.join(workdir, f"{name}.db")
        shutil.copyfile(db.path, path)
        return f"sqlite:{path}", lambda: sqlite_schools(path)
    return fresh


def filled_pg(build_dir, cluster, workdir):
    """filled_sqlite() on PostgreSQL: the copies are databases made from it."""
    url = fresh_pg_database(cluster, "filled")
    start(build_dir, url, workdir, "filled-schema").stop()
    collector_reads.PostgresDB(url).run(
        collector_reads.fill_sql(1, FILLED, FILLED_SCHOOLS, dialect="postgresql")
        + collector_reads.FOLLOW)

    def fresh(name):
        copy = fresh_pg_database(cluster, name, template="filled")
        return copy, lambda: pg_schools(copy)
    return fresh


def beside_runs(build_dir, fresh, records, clients, workdir, name):
    """A round's runs of the reads beside submissions, each on a fresh copy
    of the filled store: the submissions alone, the same while the admin
    reads, the admin's READ_LOOPS loops alone."""
    def submissions(reads):
        def run(n):
            url, schools = fresh(f"{name}_{'beside' if reads else 'alone'}_{n}")
            admin = Admin() if reads else None
            result = load(build_dir, url, records, clients, workdir, name, admin=admin,
                          schools=FILLED_SCHOOLS)
            return dict(checked(result, schools(), records, FILLED_SCHOOLS), admin=admin)
        return run

    def reads_alone(n):
        url, _ = fresh(f"{name}_reads_{n}")
        collector = start(build_dir, url, workdir, name)
        admin = Admin(READ_LOOPS)
        admin.start()
        admin.join()
        collector.stop()
        return admin
    return [submissions(False), submissions(True), reads_alone]


def report_beside(kind, alone, beside, reads):
    """Prints the submissions alone and beside the reads, and the reads alone
    and beside the submissions; true when every record was stored once and
    no submission or read failed."""
    ok = report(f"collector, {kind}, submissions alone", alone)
    ok &= report(f"collector, {kind}, submissions beside the admin's reads", beside)
    ratio("submissions beside the reads/alone", beside, alone, 0.8)
    for name, results in (("alone", alone), ("beside the reads", beside)):
        spread(f"submissions p99 {name}", [r["p99_ms"] for r in results], " ms", digits=1)
    admins = [r["admin"] for r in beside]
    failures = sum(a.failures for a in reads + admins)
    print(f"  the admin's reads alone ({READ_LOOPS} loops) and beside the submissions: medians of "
          f"the rounds' p50, the highest max, the reads of all rounds; failures {failures}")
    for path in READS:
        rounds = [(a.took[path], b.took[path]) for a, b in zip(reads, admins) if b.took[path]]
        if not rounds:
            print(f"  {urllib.parse.unquote(path)}: no read beside the submissions")
            continue
        cells = []
        for name, took in (("alone", [a for a, _ in rounds]), ("beside", [b for _, b in rounds])):
            p50 = statistics.median(statistics.median(t) for t in took)
            cells.append(f"{name} p50 {p50:.1f} ms, max {max(max(t) for t in took):.1f} ms "
                         f"({sum(len(t) for t in took)} reads)")
        print(f"  {urllib.parse.unquote(path)}: " + "; ".join(cells))
        spread("  p50 beside/alone", [statistics.median(b) / statistics.median(a)
                                      for a, b in rounds], "x")
        spread("  max beside/alone", [max(b) / max(a) for a, b in rounds], "x")
    return ok and failures == 0


def beside_section(build_dir, records, clients, rounds, workdir):
    """The reads beside submissions on both stores; true when all went well."""
    print(f"reads beside submissions: stores of {FILLED} records, {clients} clients submitting "
          f"{records} records from {FILLED_SCHOOLS} schools, one admin looping over "
          + ", ".join(urllib.parse.unquote(p) for p in READS) + ":")
    ok = report_beside("sqlite", *interleaved(rounds, beside_runs(
        build_dir, filled_sqlite(build_dir, workdir), records, clients, workdir, "sqlite_beside")))
    with pg_cluster.Cluster(durable=True) as cluster:
        ok &= report_beside("postgresql", *interleaved(rounds, beside_runs(
            build_dir, filled_pg(build_dir, cluster, workdir), records, clients, workdir,
            "postgresql_beside")))
    return ok


def submissions_sections(build_dir, records, clients, many, rounds, workdir):
    """The submissions beside their references and the many clients; true
    when all went well."""
    ok = True
    print(f"submissions, {clients} clients:")
    sqlite_results, raw_results = interleaved(rounds, [
        sqlite_collector(build_dir, records, clients, workdir, "sqlite"),
        raw_sqlite(build_dir, records, clients, workdir)])
    ok &= report("collector, sqlite", sqlite_results)
    show("raw sqlite, same schema and scheme", raw_results)

    with pg_cluster.Cluster(durable=True) as cluster:
        pg_results, bench_results = interleaved(rounds, [
            pg_collector(build_dir, cluster, records, clients, workdir, "postgresql"),
            pgbench(build_dir, cluster, records, clients, workdir)])
        ok &= report("collector, postgresql", pg_results)
        show("pgbench, the store's insert", bench_results)
        ratio("collector/raw sqlite", sqlite_results, raw_results, 0.8)
        p99s = [r["p99_ms"] for r in sqlite_results]
        spread("collector sqlite p99", p99s, " ms", "<= 10", digits=1)
        ratio("collector/pgbench", pg_results, bench_results, 0.8)

        print(f"{many} keep-alive clients from {SOURCES} addresses:")
        many_pg, many_sqlite, fixed = interleaved(rounds, [
            pg_collector(build_dir, cluster, records, many, workdir, "postgresql_many",
                         SOURCES),
            sqlite_collector(build_dir, records, many, workdir, "sqlite_many", SOURCES),
            nginx(build_dir, records * NGINX_SCALE, many, workdir)])
    ok &= report("collector, postgresql", many_pg)
    ok &= report("collector, sqlite", many_sqlite)
    show("nginx, a fixed 200", fixed)
    ratio("postgresql/nginx", many_pg, fixed)
    ratio("sqlite/nginx", many_sqlite, fixed)
    ratio("postgresql/sqlite", many_pg, many_sqlite, 1.0)
    return ok


def arguments():
    args = [a for a in sys.argv[1:] if a != "--reads-beside"]
    build_dir = os.path.abspath(args[0] if args else os.path.join(ROOT, "build-bench"))
    numbers = [int(a) for a in args[1:5]]
    records, clients, many, rounds = numbers + [30000, 32, 1000, 5][len(numbers):]
    return build_dir, records, clients, many, rounds, "--reads-beside" in sys.argv[1:]


def main():
    build_dir, records, clients, many, rounds, only_beside = arguments()
    if not h.inside_namespace():
        build(build_dir)
        h.run_again_in_namespace()

    h.sh("ip link set lo up")
    resource.setrlimit(resource.RLIMIT_NOFILE, (16384, 16384))
    ok = True
    with tempfile.TemporaryDirectory(prefix="collector-bench-") as workdir:
        print(f"{rounds} interleaved rounds each, fresh databases; medians of the rounds, "
              f"each round's records/s and p99 below")
        if not only_beside:
            ok &= submissions_sections(build_dir, records, clients, many, rounds, workdir)
        ok &= beside_section(build_dir, records * BESIDE_SCALE, clients, rounds, workdir)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
