#!/usr/bin/env python3
"""Benchmark of the collector served directly (no nginx) under hostile
clients: for each case, a normal client asks GET /api/ip on a new connection
every 50 ms for HOLD seconds while the case runs, and the table gives its
latency p50/p99 (a request that got no answer within 10 s counts as failed),
and the collector's peak RSS (VmHWM) and whether it stayed within 64 MiB.

Cases (COUNT hostile connections, from 20 loopback addresses so that none
holds more than 50):
  trickle      each connection sends its header a byte a second
  idle         each connection makes one request and stays open (keep-alive)
  silent       each connection sends nothing
  tls-stall    the same against --tls-cert: no TLS handshake ever starts
  tls-partial  --tls-cert, each sends the first 5 bytes of a ClientHello
  header-lines one request with 2 million header lines (194 MB)
  chunked-body one POST with a 300 MiB chunked body
  export       four /export.csv at once from a store of RECORDS records

Connections the server closes are opened again, so that COUNT stay open.
Each case runs against the collector of this tree and against today's
(built from BASE, by default the commit where this branch leaves main), each
case on a collector of its own.

Builds both collectors in BUILD_DIR, then enters a network, mount and UTS
namespace of its own. Run as root:
  bench/collector_hostile.py [BUILD_DIR] [COUNT] [RECORDS] [HOLD]
  (defaults: build-bench, 1000, 200000, 15; NETCHECK_BENCH_BASE=REV;
  NETCHECK_BENCH_CASES=trickle,idle,... for some of the cases)
"""

import http.client
import os
import resource
import selectors
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "collector"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import collector_harness as h  # noqa: E402
from collector_findings import build_both_inside_namespace  # noqa: E402

PORT = 18080
PASSWORD = "bench-password"
RSS_LIMIT_KIB = 64 * 1024
CASES = ["trickle", "idle", "silent", "tls-stall", "tls-partial", "header-lines", "chunked-body",
         "export"]
TLS_CASES = {"tls-stall", "tls-partial"}
ADDRESSES = [f"127.0.1.{n}" for n in range(1, 21)]
# A TLS record header of a ClientHello, and no more.
CLIENT_HELLO_START = b"\x16\x03\x01\x02\x00"


def hostile(kind, count, seconds):
    """Keeps `count` connections of this kind open for `seconds` (a child
    process of the benchmark)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    selector = selectors.DefaultSelector()
    first = {"trickle": b"GET /api/ip HTTP/1.1\r\n", "silent": b"", "tls-stall": b"",
             "tls-partial": CLIENT_HELLO_START,
             "idle": b"GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"}[kind]
    line = b"X-Slow: 1\r\n"
    sent = {}

    def connect(n):
        try:
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=10,
                                            source_address=(ADDRESSES[n % len(ADDRESSES)], 0))
            sock.setblocking(False)
            if first:
                sock.send(first)
        except OSError:
            return
        selector.register(sock, selectors.EVENT_READ, n)
        sent[sock] = 0

    for n in range(count):
        connect(n)
    end = time.monotonic() + seconds
    next_tick = time.monotonic() + 1
    while time.monotonic() < end:
        for key, _ in selector.select(timeout=max(0, next_tick - time.monotonic())):
            sock = key.fileobj
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:  # closed by the server: open another
                selector.unregister(sock)
                sent.pop(sock, None)
                sock.close()
                connect(key.data)
        if time.monotonic() >= next_tick:
            next_tick += 1
            if kind == "trickle":
                for sock in list(sent):
                    try:
                        sock.send(line[sent[sock] % len(line):][:1])
                        sent[sock] += 1
                    except OSError:
                        pass
    for sock in list(sent):
        sock.close()


def big_request(kind):
    """Sends one oversized request as fast as the server takes it."""
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=60,
                                    source_address=(ADDRESSES[0], 0))
    try:
        if kind == "header-lines":
            sock.sendall(b"GET /api/ip HTTP/1.1\r\nHost: x\r\n")
            block = b"X-Line: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab\r\n" \
                * 10000
            for _ in range(200):  # 2 million lines of 97 bytes
                sock.sendall(block)
            sock.sendall(b"\r\n")
        else:
            sock.sendall(b"POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b"100000\r\n" + b"x" * 0x100000 + b"\r\n"
            for _ in range(300):
                sock.sendall(chunk)
            sock.sendall(b"0\r\n\r\n")
        sock.recv(1024)
    except OSError:
        pass
    finally:
        sock.close()


def exports(count):
    def one():
        conn = h.connection(PORT, timeout=600)
        try:
            h.request(conn, "GET", "/export.csv", None, h.basic_auth(PASSWORD))
        except OSError:
            pass
        conn.close()
    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def normal_client(seconds, cafile):
    """Latencies in ms of GET /api/ip on new connections; None for a failure."""
    took = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.perf_counter()
        try:
            conn = h.connection(PORT, cafile=cafile, timeout=10)
            status, _, _ = h.request(conn, "GET", "/api/ip")
            conn.close()
            took.append((time.perf_counter() - start) * 1000 if status == 200 else None)
        except (OSError, http.client.HTTPException):
            took.append(None)
        time.sleep(0.05)
    return took


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    """The p-quantile in ms, failures counting as slowest; None when it is one."""
    ordered = sorted(float("inf") if v is None else v for v in values)
    value = ordered[min(len(ordered) - 1, int(p * len(ordered)))]
    return None if value == float("inf") else value


def fill_store(path, binary, workdir, records):
    """A store of `records` records of about 1 KB each, written directly."""
    collector = h.Collector(binary, ["--listen", f"127.0.0.1:{PORT}", "--db", f"sqlite:{path}"],
                            os.path.join(workdir, "fill.log"))
    collector.stop()
    routes = "default via 10.10.0.254 dev eth0\n" + "10.10.0.0/24 dev eth0 scope link\n" * 20
    with sqlite3.connect(path) as db:
        rows = ((f"2026-12-16T10:07:{n % 60:02d}.000Z", "203.0.113.7", f"学校 {n}", "10.10.0.1",
                 "203.0.113.7", "10.10.0.1", "eth0|10.10.0.1|10.10.0.1", routes,
                 "eth0 (10.10.0.1)", "218.0.0.189 (电信)",
                 h.record_body(f"学校 {n}", routes=routes), "电信", 4134, "CHINANET",
                 "2026-12-01", "电信", "同网", 0) for n in range(records))
        db.executemany(
            "INSERT INTO records (received_at, client_ip, school, local_ip, public_ip,"
            " configured_dns, interfaces_info, routes, outbound_if, c4_result, body,"
            " egress_line, egress_as, egress_as_name, location_date, dns_line, finding,"
            " public_dns) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    return os.path.getsize(path)


def run_case(case, binary, workdir, count, hold, db):
    d = workdir
    args = ["--listen", f"127.0.0.1:{PORT}", "--db", db, "--admin-password-file",
            os.path.join(d, "admin-password")]
    cafile = None
    if case in TLS_CASES:
        args += ["--tls-cert", f"{d}/server.pem", "--tls-key", f"{d}/server.key"]
        cafile = f"{d}/ca.pem"
    collector = h.Collector(binary, args, os.path.join(d, f"{case}.log"), timeout=120)
    load = None
    try:
        if case in ("header-lines", "chunked-body"):
            load = threading.Thread(target=big_request, args=(case,))
            load.start()
        elif case == "export":
            load = threading.Thread(target=exports, args=(4,))
            load.start()
        else:
            load = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hostile", case,
                                     str(count), str(hold + 3)])
            time.sleep(3)  # all connections open
        took = normal_client(hold, cafile)
        if isinstance(load, threading.Thread):
            load.join(timeout=600)
        else:
            load.wait()
        rss = peak_rss_kib(collector.process.pid)
    finally:
        collector.stop()
    return took, rss


def cell(ms):
    return "failed" if ms is None else f"{ms:.1f}"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--hostile":
        hostile(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        return 0
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                                os.path.join(ROOT, "build-bench"))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    records = int(sys.argv[3]) if len(sys.argv) > 3 else 200_000
    hold = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    cases = os.environ.get("NETCHECK_BENCH_CASES", ",".join(CASES)).split(",")
    build_both_inside_namespace(build_dir, ["netcheck-collector"])
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    builds = [("today", os.path.join(build_dir, "base", "netcheck-collector")),
              ("new", os.path.join(build_dir, "netcheck-collector"))]
    rows = []
    with tempfile.TemporaryDirectory(prefix="collector-hostile-bench-") as workdir:
        h.make_certificates(workdir, "localhost")
        h.write_password(os.path.join(workdir, "admin-password"), PASSWORD)
        big = os.path.join(workdir, "big.db")
        if "export" in cases:
            size = fill_store(big, builds[1][1], workdir, records)
            print(f"export store: {records} records, {size / 1e6:.0f} MB", flush=True)
        for case in cases:
            for name, binary in builds:
                db = os.path.join(workdir, f"{case}-{name}.db")
                if case == "export":
                    shutil.copy(big, db)
                took, rss = run_case(case, binary, workdir, count, hold, f"sqlite:{db}")
                failed = sum(1 for t in took if t is None)
                rows.append((case, name, percentile(took, 0.5), percentile(took, 0.99), failed,
                             len(took), rss))
                print(f"  {case:13} {name:5} p50 {cell(rows[-1][2]):>7} ms  p99 "
                      f"{cell(rows[-1][3]):>7} ms  failed {failed}/{len(took)}  "
                      f"peak RSS {rss / 1024:6.1f} MiB", flush=True)
    print(f"\n/api/ip of a normal client beside {count} hostile connections (or the big "
          f"request), and the collector's peak RSS")
    print(f"  {'case':13} {'build':5} {'p50 ms':>8} {'p99 ms':>8} {'failed':>9} "
          f"{'peak RSS MiB':>12} {'<= 64 MiB':>9}")
    for case, name, p50, p99, failed, total, rss in rows:
        print(f"  {case:13} {name:5} {cell(p50):>8} {cell(p99):>8} {f'{failed}/{total}':>9} "
              f"{rss / 1024:12.1f} {'yes' if rss <= RSS_LIMIT_KIB else 'no':>9}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
