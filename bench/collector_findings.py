#!/usr/bin/env python3
"""Benchmark of the collector's findings at scale: fills each store (SQLite,
then PostgreSQL) through the collector's HTTP endpoint with report records
from SCHOOLS schools, each from an egress address on one of the lines (so
that every insert is labelled and moves its school's latest record), and at
10 000, 100 000 and RECORDS records prints the insert rate of the stage and
the latency of the overview (/), the records list (/records), the JSON page
(/api/records, 1000 records from the middle) and /api/summary.

The same stages run with today's collector (built from BASE, by default the
commit where this branch leaves main) on a store of its own, so that the
insert rates stand side by side in the same run.

Builds both collectors and the load client in BUILD_DIR (RelWithDebInfo,
the build type the tests use), then enters a network, mount and UTS
namespace of its own. Run as root:
  bench/collector_findings.py [BUILD_DIR] [RECORDS] [SCHOOLS] [CLIENTS]
  (defaults: build-bench, 1000000, 50000, 32; NETCHECK_BENCH_BASE=REV)
"""

import http.client
import json
import os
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

PORT = 18080
PASSWORD = "bench-password"
STAGES = [10_000, 100_000]
# Requests per page and stage: the overview often, the heavier pages less.
PAGES = [("overview", "/", 30), ("list", "/records", 10),
         ("api_records", "/api/records?after_id={middle}&limit=1000", 10),
         ("api_summary", "/api/summary", 30)]


def build(source, build_dir, targets):
    subprocess.run(["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j8", "--target", *targets], check=True,
                   stdout=subprocess.DEVNULL)


def build_base(build_dir):
    """Today's collector, from BASE's tree as git has it."""
    base = os.environ.get("NETCHECK_BENCH_BASE") or subprocess.run(
        ["git", "-C", ROOT, "merge-base", "HEAD", "main"], check=True, capture_output=True,
        text=True).stdout.strip()
    source = os.path.join(build_dir, "base-source")
    subprocess.run(["rm", "-rf", source], check=True)
    os.makedirs(source)
    archive = subprocess.run(["git", "-C", ROOT, "archive", base], check=True,
                             stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    build(source, os.path.join(build_dir, "base"), ["netcheck-collector"])
    return base


class Collector:
    """A collector of one build on one store, started for each stage."""

    def __init__(self, binary, db_url, workdir, name):
        self.binary, self.db_url, self.workdir, self.name = binary, db_url, workdir, name
        self.password_file = os.path.join(workdir, "admin-password")
        h.write_password(self.password_file, PASSWORD)

    def __enter__(self):
        self.process = h.Collector(self.binary, [
            "--listen", f"127.0.0.1:{PORT}", "--db", self.db_url, "--trust-proxy",
            "--admin-password-file", self.password_file],
            os.path.join(self.workdir, f"{self.name}.log"), timeout=600)
        return self

    def __exit__(self, *exc):
        self.process.stop()


def load(client, first, count, schools, clients):
    out = subprocess.run([client, "127.0.0.1", str(PORT), str(count), str(clients), str(first),
                          str(schools)], stdout=subprocess.PIPE, check=False, text=True)
    result = json.loads(out.stdout)
    if result["failures"]:
        raise RuntimeError(f"{result['failures']} records failed")
    return result


def latencies(records):
    """p50 and p99 in ms of each page."""
    conn = h.connection(PORT, timeout=600)
    auth = h.basic_auth(PASSWORD)
    figures = {}
    for name, path, times in PAGES:
        path = path.format(middle=records // 2)
        took = []
        for _ in range(times):
            start = time.perf_counter()
            status, _, body = h.request(conn, "GET", path, None, auth)
            took.append((time.perf_counter() - start) * 1000)
            if status != 200:
                raise RuntimeError(f"{path}: {status} {body[:200]!r}")
        took.sort()
        figures[name] = (statistics.median(took), took[min(len(took) - 1, int(0.99 * len(took)))])
    conn.close()
    return figures


def run_store(kind, db_urls, builds, client, stages, schools, clients, workdir):
    """Fills the store stage by stage with each build; returns the rows."""
    rows = []
    for build_name, binary in builds:
        done = 0
        for stage in stages:
            with Collector(binary, db_urls[build_name], workdir, f"{kind}-{build_name}-{stage}"):
                result = load(client, done, stage - done, schools, clients)
                pages = latencies(stage) if build_name == "new" else {}
            done = stage
            rows.append((build_name, stage, result["per_second"], result["p50_ms"], pages))
            print(f"  {kind} {build_name:4} {stage:>9,} records: {result['per_second']:7.0f} "
                  f"records/s", flush=True)
    return rows


def report(kind, rows, stages):
    rate = {(b, s): r for b, s, r, _, _ in rows}
    print(f"\n{kind}: stage insert rate (records/s; today's build beside it) and page latency "
          f"p50/p99 (ms)")
    print(f"  {'records':>9}  {'insert':>7} {'today':>7} {'ratio':>5}  "
          + "  ".join(f"{name:>15}" for name, _, _ in PAGES))
    for build_name, stage, _, _, pages in rows:
        if build_name != "new":
            continue
        new, base = rate[("new", stage)], rate.get(("base", stage))
        ratio = f"{new / base:5.2f}" if base else "    -"
        cells = "  ".join(f"{pages[name][0]:7.1f}/{pages[name][1]:7.1f}" for name, _, _ in PAGES)
        print(f"  {stage:>9,}  {new:7.0f} {base or 0:7.0f} {ratio}  {cells}")


def build_both_inside_namespace(build_dir, targets):
    """Builds TARGETS of this tree and today's collector in BUILD_DIR, then
    runs this script again in a network, mount and UTS namespace of its own
    with loopback up; returns only there."""
    if not h.inside_namespace():
        build(ROOT, build_dir, targets)
        base = build_base(build_dir)
        print(f"today's collector: {base}", flush=True)
        h.run_again_in_namespace()
    h.sh("ip link set lo up")


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                                os.path.join(ROOT, "build-bench"))
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    schools = int(sys.argv[3]) if len(sys.argv) > 3 else 50_000
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 32
    build_both_inside_namespace(build_dir, ["netcheck-collector", "collector_load_client"])
    stages = sorted({s for s in STAGES if s < records} | {records})
    builds = [("base", os.path.join(build_dir, "base", "netcheck-collector")),
              ("new", os.path.join(build_dir, "netcheck-collector"))]
    client = os.path.join(build_dir, "collector", "collector_load_client")
    with tempfile.TemporaryDirectory(prefix="collector-findings-bench-") as workdir:
        urls = {b: f"sqlite:{workdir}/{b}.db" for b, _ in builds}
        report("sqlite", run_store("sqlite", urls, builds, client, stages, schools, clients,
                                   workdir), stages)
        for b, _ in builds:
            os.unlink(f"{workdir}/{b}.db")
        with pg_cluster.Cluster(durable=True) as cluster:
            for b, _ in builds:
                pg_cluster.as_user([f"{pg_cluster.BIN}/psql", "-q", "-d", cluster.url, "-c",
                                    f"CREATE DATABASE {b}"], stdout=subprocess.DEVNULL)
            urls = {b: cluster.url.replace("postgresql:///postgres", f"postgresql:///{b}")
                    for b, _ in builds}
            report("postgresql", run_store("postgresql", urls, builds, client, stages, schools,
                                           clients, workdir), stages)
    return 0


if __name__ == "__main__":
    sys.exit(main())
