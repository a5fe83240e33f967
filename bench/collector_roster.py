#!/usr/bin/env python3
"""Benchmark of the campaign's pages at a region's scale: for each store
(SQLite, then PostgreSQL) imports a roster of SCHOOLS schools with
--import-roster (timed), fills RECORDS records of those schools' machines
with SQL directly (two machines a school, a tenth of the records under
names that match no school), then measures the p50 and p99 of
/api/coverage, /api/schools, /schools, /schools.csv and the overview (/)
through the collector, beside a reference measured in the same run: the
store's own two statements for coverage (the roster, the schools reported)
and for the schools' states (the roster, the machines), run in the
database's plain client (Python's sqlite3 module; psql with \\timing).

Builds the collector in BUILD_DIR (RelWithDebInfo), then enters a network,
mount and UTS namespace of its own. Run as root:
  bench/collector_roster.py [BUILD_DIR] [RECORDS] [SCHOOLS]
  (defaults: build-bench, 1000000, 3000)
"""

import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "collector"))
sys.path.insert(0, os.path.join(ROOT, "collector", "store"))
import collector_harness as h  # noqa: E402
import pg_cluster  # noqa: E402

PORT = 18081
PASSWORD = "bench-password"
TIMES = 20
PAGES = [("coverage", "/api/coverage"), ("api_schools", "/api/schools"),
         ("schools", "/schools"), ("schools_csv", "/schools.csv"), ("overview", "/")]
START = 1_796_000_000  # 2026-11-30: the records span the following days

# The store's statements, as collector/store/schema.cpp writes them.
ROSTER = "SELECT id, coalesce(code, ''), name, district FROM roster ORDER BY id"
REPORTED = ("SELECT s.id FROM roster s WHERE EXISTS (SELECT 1 FROM records c"
            " WHERE c.roster_id = s.id) ORDER BY s.id")
MACHINES = ("SELECT n.roster_id, m.local_ip, m.outbound_if, m.record_id, m.received_at,"
            " m.finding, m.public_dns, r.egress_line, r.dns_line, r.c4_result FROM machines m"
            " JOIN names n ON n.name = m.school JOIN records r ON r.id = m.record_id"
            " WHERE n.roster_id <> 0")


def roster_csv(schools):
    lines = ["学校,区县,别名,代码"]
    for i in range(1, schools + 1):
        lines.append(f"江城第{i:04d}学校,第{i % 12}区,第{i:04d}校,C{i:04d}")
    return "\n".join(lines) + "\n"


def fill_sql(records, schools, dialect):
    """The records (the triggers count them by day and findings), then the
    typed names, machines and schools the store keeps beside them, as its
    migrations build them."""
    if dialect == "sqlite":
        series = (f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                  f" WHERE i < {records}) SELECT")
        at = f"strftime('%Y-%m-%dT%H:%M:%S.000Z', {START} + i * 2, 'unixepoch')"
        pad = "printf('%04d', 1 + i % {0})".format(schools)
        body = "X'7B7D'"
        source = " FROM n"
    else:
        series = "SELECT"
        at = (f"to_char(to_timestamp({START} + i * 2) AT TIME ZONE 'UTC',"
              " 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
        pad = f"lpad((1 + i % {schools})::text, 4, '0')"
        body = "'\\x7b7d'::bytea"
        source = f" FROM generate_series(1, {records}) AS i"
    unmatched = "i % 10 = 0"
    school = f"CASE WHEN {unmatched} THEN '未知学校' || (i % 500) ELSE '江城第' || {pad} || '学校' END"
    roster_id = f"CASE WHEN {unmatched} THEN 0 ELSE 1 + i % {schools} END"
    finding = ("CASE i % 7 WHEN 0 THEN '跨网' WHEN 1 THEN '拨测失败' WHEN 2 THEN '线路未知'"
               " ELSE '同网' END")
    return f"""
INSERT INTO records (received_at, client_ip, school, local_ip, public_ip, configured_dns,
  interfaces_info, routes, outbound_if, c4_result, body, egress_line, egress_as, egress_as_name,
  location_date, dns_line, finding, public_dns, roster_id)
{series} {at}, '203.0.113.7', {school}, '10.0.0.' || (i % 2 + 1), '203.0.113.7', '10.0.0.1',
  'eth0|10.0.0.1|10.0.0.1', 'default via 10.0.0.254', 'eth0 (10.0.0.' || (i % 2 + 1) || ')',
  '218.0.0.189 (电信)', {body}, '联通', 4837, '', '2026-12-01', '电信', {finding},
  CASE WHEN i % 11 = 0 THEN 1 ELSE 0 END, {roster_id}{source};
DELETE FROM names; DELETE FROM machines; DELETE FROM schools;
INSERT INTO names SELECT school, max(roster_id), count(*), min(received_at), max(received_at)
  FROM records GROUP BY school;
INSERT INTO machines SELECT r.school, r.local_ip, r.outbound_if, r.id, r.received_at, r.finding,
  r.public_dns FROM records r JOIN (SELECT max(id) AS id FROM records
  GROUP BY school, local_ip, outbound_if) m ON r.id = m.id;
INSERT INTO schools SELECT r.school, r.id, r.received_at, r.egress_line, r.dns_line, r.finding,
  r.public_dns FROM records r JOIN (SELECT max(id) AS id FROM records GROUP BY school) m
  ON r.id = m.id;
"""


def percentiles(took):
    took = sorted(took)
    return statistics.median(took), took[min(len(took) - 1, int(0.99 * len(took)))]


def import_roster(binary, url, path):
    start = time.perf_counter()
    out = subprocess.run([binary, "--db", url, "--import-roster", path], check=True,
                         capture_output=True, text=True).stdout.strip()
    return (time.perf_counter() - start) * 1000, out


def pages(binary, url, workdir, name):
    password_file = os.path.join(workdir, "admin-password")
    h.write_password(password_file, PASSWORD)
    collector = h.Collector(binary, ["--listen", f"127.0.0.1:{PORT}", "--db", url,
                                     "--admin-password-file", password_file],
                            os.path.join(workdir, f"{name}.log"), timeout=600)
    figures = {}
    try:
        conn = h.connection(PORT, timeout=600)
        auth = h.basic_auth(PASSWORD)
        for page, path in PAGES:
            took = []
            for _ in range(TIMES):
                start = time.perf_counter()
                status, _, body = h.request(conn, "GET", path, None, auth)
                took.append((time.perf_counter() - start) * 1000)
                if status != 200:
                    raise RuntimeError(f"{path}: {status} {body[:200]!r}")
            figures[page] = percentiles(took)
        conn.close()
    finally:
        collector.stop()
    return figures


def sqlite_reference(path):
    db = sqlite3.connect(path)
    figures = {}
    for name, statements in [("coverage", [ROSTER, REPORTED]), ("schools", [ROSTER, MACHINES])]:
        took = []
        for _ in range(TIMES):
            start = time.perf_counter()
            for sql in statements:
                db.execute(sql).fetchall()
            took.append((time.perf_counter() - start) * 1000)
        figures[name] = percentiles(took)
    db.close()
    return figures


def psql(url, sql, **kwargs):
    return pg_cluster.as_user([f"{pg_cluster.BIN}/psql", "-q", "-X", "-v", "ON_ERROR_STOP=1",
                               "-d", url], input=sql, text=True, **kwargs)


def postgres_reference(url):
    figures = {}
    for name, statements in [("coverage", [ROSTER, REPORTED]), ("schools", [ROSTER, MACHINES])]:
        script = "\\timing on\n\\o /dev/null\n" + "".join(s + ";\n" for s in statements) * TIMES
        out = psql(url, script, capture_output=True).stdout
        times = [float(t) for t in re.findall(r"Time: ([0-9.]+) ms", out)]
        per_run = [sum(times[i:i + len(statements)]) for i in range(0, len(times),
                                                                     len(statements))]
        figures[name] = percentiles(per_run)
    return figures


def report(kind, import_ms, summary, figures, reference):
    print(f"\n{kind}: import of the roster {import_ms:.0f} ms ({summary})")
    print(f"  {'page':12} {'p50 ms':>8} {'p99 ms':>8}   reference p50 (the store's statements)")
    for page, _ in PAGES:
        p50, p99 = figures[page]
        ref = reference.get("coverage" if page == "coverage" else
                            "schools" if "schools" in page else "")
        ref_text = f"{ref[0]:8.1f}" if ref else ""
        print(f"  {page:12} {p50:8.1f} {p99:8.1f}   {ref_text}")
    sys.stdout.flush()


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                                os.path.join(ROOT, "build-bench"))
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    schools = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    if not h.inside_namespace():
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "-j3", "--target", "netcheck-collector"],
                       check=True, stdout=subprocess.DEVNULL)
        h.run_again_in_namespace()
    h.sh("ip link set lo up")
    binary = os.path.join(build_dir, "netcheck-collector")
    print(f"{records:,} records, {schools:,} roster schools", flush=True)
    with tempfile.TemporaryDirectory(prefix="collector-roster-bench-") as workdir:
        os.chmod(workdir, 0o755)
        roster = os.path.join(workdir, "roster.csv")
        with open(roster, "w", encoding="utf-8") as f:
            f.write(roster_csv(schools))
        os.chmod(roster, 0o644)

        path = os.path.join(workdir, "records.db")
        import_ms, summary = import_roster(binary, f"sqlite:{path}", roster)
        db = sqlite3.connect(path)
        db.executescript(fill_sql(records, schools, "sqlite"))
        db.commit()
        db.execute("ANALYZE")
        db.close()
        report("sqlite", import_ms, summary, pages(binary, f"sqlite:{path}", workdir, "sqlite"),
               sqlite_reference(path))

        with pg_cluster.Cluster(durable=True) as cluster:
            import_ms, summary = import_roster(binary, cluster.url, roster)
            psql(cluster.url, fill_sql(records, schools, "postgresql") + "ANALYZE;\n")
            report("postgresql", import_ms, summary,
                   pages(binary, cluster.url, workdir, "postgresql"),
                   postgres_reference(cluster.url))
    return 0


if __name__ == "__main__":
    sys.exit(main())
