#!/usr/bin/env python3
"""Benchmark of the collector's read side, on SQLite and PostgreSQL:

(b) each read path's p50 at every stage of records (10 000 and 1 000 000 by
    default; the records made with SQL, as a school would have sent them,
    over 30 days and SCHOOLS schools), beside the same query run on the
    same database with its own client in the same run (Python's sqlite3 for
    SQLite, psql for PostgreSQL), as a reference;
(a) the collector's peak memory while four CSV exports and /api/records at
    its largest page run at once on 200 records of 1 MiB each, against its
    idle size in the same run.

Builds the collector in BUILD_DIR (RelWithDebInfo), then enters a network,
mount and UTS namespace of its own. Run as root:
  bench/collector_reads.py [BUILD_DIR] [STAGES] [SCHOOLS]
  (defaults: build-bench, 10000,1000000, 3000)
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import sqlite3
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "collector"))
sys.path.insert(0, os.path.join(ROOT, "collector", "store"))
import collector_harness as h  # noqa: E402
import pg_cluster  # noqa: E402

PORT = 18081
PASSWORD = "bench-password"
TIMES = 15  # requests per path and stage
DAYS = 30

SCHOOL_17 = urllib.parse.quote("第17中学")
CROSS = urllib.parse.quote("跨网")


def paths(records):
    """(name, path, reference SQL or None) of each read path; the SQL is
    what a plain client would run for the same answer."""
    middle, deep = records // 2, records // 20
    cols = ("id, received_at, client_ip, substr(school, 1, 300), substr(public_ip, 1, 300),"
            " egress_line, dns_line, finding, public_dns")
    return [
        ("overview", "/", "SELECT egress_line, dns_line, finding, public_dns, count(*)"
         " FROM schools GROUP BY 1, 2, 3, 4"),
        ("list", "/records", f"SELECT {cols} FROM records ORDER BY id DESC LIMIT 51"),
        ("list deep", f"/records?before={deep}",
         f"SELECT {cols} FROM records WHERE id < {deep} ORDER BY id DESC LIMIT 51"),
        ("list oldest", "/records?oldest=1", f"SELECT {cols} FROM records ORDER BY id LIMIT 51"),
        ("list school", f"/records?school={SCHOOL_17}",
         f"SELECT {cols} FROM records WHERE school = '第17中学' ORDER BY id DESC LIMIT 51"),
        ("list finding", f"/records?finding={CROSS}",
         f"SELECT {cols} FROM records WHERE finding = '跨网' ORDER BY id DESC LIMIT 51"),
        ("list day", "/records?since=2026-11-10&until=2026-11-10",
         f"SELECT {cols} FROM records WHERE received_at >= '2026-11-10'"
         f" AND received_at < '2026-11-11' ORDER BY id DESC LIMIT 51"),
        ("list latest", "/records?latest=1",
         f"SELECT {cols} FROM records WHERE id IN (SELECT record_id FROM schools)"
         " ORDER BY id DESC LIMIT 51"),
        ("record", f"/record/{middle}", f"SELECT * FROM records WHERE id = {middle}"),
        ("api records", f"/api/records?after_id={middle}&limit=1000",
         f"SELECT * FROM records WHERE id > {middle} ORDER BY id LIMIT 1000"),
        ("api summary", "/api/summary", None),
        ("metrics", "/metrics", "SELECT count(*) FROM schools"),
        ("export school", f"/export.csv?school={SCHOOL_17}",
         "SELECT * FROM records WHERE school = '第17中学' ORDER BY id"),
    ]


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j3", "--target", "netcheck-collector"],
                   check=True, stdout=subprocess.DEVNULL)


class Collector:
    def __init__(self, binary, db_url, workdir, name):
        self.binary, self.db_url, self.workdir, self.name = binary, db_url, workdir, name
        self.password_file = os.path.join(workdir, "admin-password")
        h.write_password(self.password_file, PASSWORD)

    def __enter__(self):
        self.process = h.Collector(self.binary, [
            "--listen", f"127.0.0.1:{PORT}", "--db", self.db_url,
            "--admin-password-file", self.password_file],
            os.path.join(self.workdir, f"{self.name}.log"), timeout=1200)
        return self

    def __exit__(self, *exc):
        self.process.stop()

    def pid(self):
        return self.process.process.pid


# The records as SQL makes them: school i % SCHOOLS, over DAYS days, the
# findings varied as labelling gives them.
def fill_sql(first, count, schools, text_size=None, dialect="sqlite"):
    series = ("WITH RECURSIVE n(i) AS (SELECT {a} UNION ALL SELECT i + 1 FROM n WHERE i < {b})"
              if dialect == "sqlite" else "WITH n(i) AS (SELECT generate_series({a}, {b}))")
    series = series.format(a=first, b=first + count - 1)
    pad = "''" if text_size is None else (
        f"replace(hex(zeroblob({text_size // 2})), '0', 'x')" if dialect == "sqlite"
        else f"repeat('x', {text_size})")
    body = ("CAST('{}' AS BLOB)" if dialect == "sqlite" else "convert_to('{}', 'UTF8')") \
        if text_size is None else (f"zeroblob({text_size})" if dialect == "sqlite"
                                   else f"decode(repeat('00', {text_size}), 'hex')")
    total = max(first + count, 1)
    day = (f"strftime('%Y-%m-%dT%H:%M:%S.000Z', '2026-11-01', '+' || (i * {DAYS * 86400} / {total})"
           " || ' seconds')" if dialect == "sqlite" else
           f"to_char(timestamp '2026-11-01' + (i::bigint * {DAYS * 86400} / {total})"
           " * interval '1 second', 'YYYY-MM-DD\"T\"HH24:MI:SS.000\"Z\"')")
    mod = "%"
    return f"""{series}
INSERT INTO records (received_at, client_ip, school, local_ip, public_ip, configured_dns,
  interfaces_info, routes, outbound_if, c4_result, body, egress_line, egress_as, egress_as_name,
  location_date, dns_line, finding, public_dns, roster_id)
SELECT {day}, '203.0.113.' || (i {mod} 250), '第' || (i {mod} {schools}) || '中学', '10.0.0.1',
  '203.0.113.' || (i {mod} 250), '10.0.0.1', 'eth0|10.0.0.1|10.0.0.1', {pad}, 'eth0 (10.0.0.1)',
  '218.0.0.189 (电信)', {body},
  CASE i {mod} 3 WHEN 0 THEN '电信' WHEN 1 THEN '联通' ELSE '移动' END, 4134, 'CHINANET',
  '2022-10-29', CASE i {mod} 4 WHEN 0 THEN '联通' ELSE '电信' END,
  CASE WHEN i {mod} 3 = 0 AND i {mod} 4 <> 0 THEN '同网' ELSE '跨网' END, (i {mod} 10 = 0)::int,
  0 FROM n;
""".replace("(i % 10 = 0)::int", "(i % 10 = 0)" if dialect == "sqlite" else "(i % 10 = 0)::int")


# The schools' and names' rows follow the records, as the inserts keep them.
FOLLOW = """DELETE FROM schools; DELETE FROM names;
INSERT INTO schools SELECT r.school, r.id, r.received_at, r.egress_line, r.dns_line, r.finding,
  r.public_dns FROM records r JOIN (SELECT max(id) AS id FROM records GROUP BY school) m
  ON r.id = m.id;
INSERT INTO names SELECT school, 0, count(*), min(received_at), max(received_at) FROM records
  GROUP BY school;"""


class SQLiteDB:
    def __init__(self, path):
        self.path, self.url = path, f"sqlite:{path}"

    def run(self, sql):
        db = sqlite3.connect(self.path)
        db.executescript(sql)
        db.commit()
        db.close()

    def time(self, sql):
        db = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True)
        took = []
        for _ in range(TIMES):
            start = time.perf_counter()
            db.execute(sql).fetchall()
            took.append((time.perf_counter() - start) * 1000)
        db.close()
        return statistics.median(took)


class PostgresDB:
    def __init__(self, url):
        self.url = url

    def psql(self, sql, *flags):
        return pg_cluster.as_user([f"{pg_cluster.BIN}/psql", "-q", "-X", *flags, "-d", self.url],
                                  input=sql, capture_output=True, text=True).stdout

    def run(self, sql):
        self.psql(sql, "-v", "ON_ERROR_STOP=1")
        self.psql("VACUUM ANALYZE;")

    def time(self, sql):
        out = self.psql("\\timing on\n\\o /dev/null\n" + (sql + ";\n") * TIMES)
        took = [float(t) for t in re.findall(r"Time: ([0-9.]+) ms", out)]
        return statistics.median(took)


def p50(path):
    conn = h.connection(PORT, timeout=1200)
    auth = h.basic_auth(PASSWORD)
    took = []
    while len(took) < TIMES:
        start = time.perf_counter()
        status, _, body = h.request(conn, "GET", path, None, auth)
        if status == 429:  # the cap on password checks a second: untimed, tried again
            time.sleep(1)
            continue
        took.append((time.perf_counter() - start) * 1000)
        if status != 200:
            raise RuntimeError(f"{path}: {status} {body[:200]!r}")
    conn.close()
    return statistics.median(took)


def latency_stages(kind, db, binary, stages, schools, workdir):
    rows = {}
    done = 0
    for stage in stages:
        with Collector(binary, db.url, workdir, f"{kind}-schema-{stage}"):
            pass  # the schema, on first open
        db.run(fill_sql(done + 1, stage - done, schools,
                        dialect="sqlite" if kind == "sqlite" else "postgresql") + FOLLOW)
        done = stage
        with Collector(binary, db.url, workdir, f"{kind}-{stage}"):
            for name, path, sql in paths(stage):
                rows[(name, stage)] = (p50(path), db.time(sql) if sql else None)
        print(f"  {kind} {stage:>9,} records measured", flush=True)
    print(f"\n{kind}: p50 in ms, the collector and (beside it) the same query in "
          f"{'sqlite3' if kind == 'sqlite' else 'psql'}")
    print(f"  {'path':<14}" + "".join(f"{s:>22,}" for s in stages) + "   ratio")
    for name, _, _ in paths(stages[0]):
        cells = []
        for s in stages:
            got, ref = rows[(name, s)]
            cells.append(f"{got:10.1f} ({ref:7.2f})" if ref is not None else f"{got:10.1f} (      -)")
        ratio = rows[(name, stages[-1])][0] / rows[(name, stages[0])][0]
        print(f"  {name:<14}" + "".join(f"{c:>22}" for c in cells) + f"   {ratio:5.2f}")
    # The export by school gives the school's records (every SCHOOLS-th of
    # them), so it grows as they do: its cost per record, and the reference's.
    per = []
    for s in stages:
        got, ref = rows[("export school", s)]
        count = len(range(17, s + 1, schools))
        per.append(f"{got * 1000 / count:10.1f} ({ref * 1000 / count:7.1f})")
    print(f"  {'  µs a record':<14}" + "".join(f"{c:>22}" for c in per))


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory(kind, db, binary, workdir):
    """Peak RSS above idle while four exports and the API's largest page run."""
    with Collector(binary, db.url, workdir, f"{kind}-memory-schema"):
        pass
    db.run(fill_sql(1, 200, 20, text_size=512 * 1024,
                    dialect="sqlite" if kind == "sqlite" else "postgresql") + FOLLOW)
    with Collector(binary, db.url, workdir, f"{kind}-memory") as c:
        p50("/records")
        idle = rss_kib(c.pid(), "VmRSS")
        errors = []

        def fetch(path):
            try:
                conn = h.connection(PORT, timeout=1200)
                status, _, body = h.request(conn, "GET", path, None, h.basic_auth(PASSWORD))
                if status != 200 or not body:
                    errors.append(status)
                conn.close()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=fetch, args=(p,)) for p in
                   ["/export.csv"] * 4 + ["/api/records?limit=1000"] * 1 + ["/records"]]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.perf_counter() - start
        peak = rss_kib(c.pid(), "VmHWM")
        if errors:
            raise RuntimeError(f"memory run failed: {errors}")
    print(f"\n{kind}: 200 records of 1 MiB, four exports, /api/records?limit=1000 and /records at"
          f" once ({took:.1f} s): idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB,"
          f" {(peak - idle) / 1024:.1f} MiB above idle")


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                                os.path.join(ROOT, "build-bench"))
    stages = [int(s) for s in (sys.argv[2] if len(sys.argv) > 2 else "10000,1000000").split(",")]
    schools = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    if not h.inside_namespace():
        build(build_dir)
        h.run_again_in_namespace()
    h.sh("ip link set lo up")
    binary = os.path.join(build_dir, "netcheck-collector")
    only = os.environ.get("NETCHECK_BENCH_ONLY", "sqlite,postgresql").split(",")
    with tempfile.TemporaryDirectory(prefix="collector-reads-bench-") as workdir:
        os.chmod(workdir, 0o755)
        if "sqlite" in only:
            memory("sqlite", SQLiteDB(f"{workdir}/memory.db"), binary, workdir)
            latency_stages("sqlite", SQLiteDB(f"{workdir}/records.db"), binary, stages, schools,
                           workdir)
        if "postgresql" in only:
            with pg_cluster.Cluster(durable=False) as cluster:
                base = cluster.url
                for name in ("memory", "records"):
                    pg_cluster.as_user([f"{pg_cluster.BIN}/psql", "-q", "-d", base, "-c",
                                        f"CREATE DATABASE {name}"], stdout=subprocess.DEVNULL)
                url = lambda name: base.replace("postgresql:///postgres", f"postgresql:///{name}")
                memory("postgresql", PostgresDB(url("memory")), binary, workdir)
                latency_stages("postgresql", PostgresDB(url("records")), binary, stages, schools,
                               workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
