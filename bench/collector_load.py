#!/usr/bin/env python3
"""Load benchmark of the collection server: posts RECORDS records from
CLIENTS concurrent keep-alive clients over loopback to netcheck-collector,
once with the SQLite store (WAL) and once with PostgreSQL (a throwaway
cluster with the server's default durability), and prints records/s and the
latency percentiles of each. Afterwards it counts the stored records and
compares them with those sent: none may be lost or doubled.

Builds the collector and the load client in BUILD_DIR (Release), then enters
a network, mount and UTS namespace of its own. Run as root:
  bench/collector_load.py [BUILD_DIR] [RECORDS] [CLIENTS]
  (defaults: build-bench, 10000, 32)
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "collector"))
sys.path.insert(0, os.path.join(ROOT, "collector", "store"))
import collector_harness as h  # noqa: E402
import pg_cluster  # noqa: E402

PORT = 18080


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "netcheck-collector",
                    "collector_load_client"], check=True, stdout=subprocess.DEVNULL)


def expected_schools(records):
    return {f"bench-school-{n}" for n in range(records)}


def load(build_dir, db_url, records, clients, workdir, name):
    collector = h.Collector(os.path.join(build_dir, "netcheck-collector"),
                            ["--listen", f"127.0.0.1:{PORT}", "--db", db_url,
                             "--submit-rate", "off"],  # one address: the throughput alone
                            os.path.join(workdir, f"{name}.log"))
    try:
        out = subprocess.run([os.path.join(build_dir, "collector", "collector_load_client"),
                              "127.0.0.1", str(PORT), str(records), str(clients)],
                             stdout=subprocess.PIPE, check=False, text=True)
    finally:
        collector.stop()
    return json.loads(out.stdout)


def report(name, result, stored, distinct, matches):
    print(f"{name}: {result['records']} records from {result['clients']} clients in "
          f"{result['seconds']:.2f} s = {result['per_second']:.0f} records/s; latency p50 "
          f"{result['p50_ms']:.1f} ms, p99 {result['p99_ms']:.1f} ms, max {result['max_ms']:.1f} ms; "
          f"failures {result['failures']}; stored {stored}, distinct {distinct}, "
          f"{'all sent records stored once' if matches else 'STORED RECORDS DIFFER FROM THOSE SENT'}")
    return matches and result["failures"] == 0


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 32
    if os.environ.get("NETCHECK_BENCH_INSIDE") != "1":
        build(build_dir)
        env = dict(os.environ, NETCHECK_BENCH_INSIDE="1")
        os.execvpe("unshare", ["unshare", "--net", "--mount", "--uts", "--propagation", "private",
                               sys.executable, *sys.argv], env)

    h.sh("ip link set lo up")
    want = expected_schools(records)
    ok = True
    with tempfile.TemporaryDirectory(prefix="collector-bench-") as workdir:
        db = os.path.join(workdir, "records.db")
        result = load(build_dir, f"sqlite:{db}", records, clients, workdir, "sqlite")
        with sqlite3.connect(db) as conn:
            schools = [r[0] for r in conn.execute("SELECT school FROM records")]
        ok &= report("sqlite", result, len(schools), len(set(schools)),
                     len(schools) == records and set(schools) == want)

        with pg_cluster.Cluster(durable=True) as cluster:
            result = load(build_dir, cluster.url, records, clients, workdir, "postgresql")
            out = pg_cluster.as_user([f"{pg_cluster.BIN}/psql", "-At", "-d", cluster.url, "-c",
                                      "SELECT school FROM records"], capture_output=True, text=True)
            schools = out.stdout.split()
        ok &= report("postgresql", result, len(schools), len(set(schools)),
                     len(schools) == records and set(schools) == want)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
