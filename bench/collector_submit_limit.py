#!/usr/bin/env python3
"""Benchmark of the collector's submission limits (--submit-rate,
--submit-burst, --min-free), each case beside a reference run of the same
load with the limit off:

  flood    one address posting small records as fast as CLIENTS keep-alive
           connections can (bench/collector_load_client): accepted and
           refused, and the collector's rate of answers;
  big      one address posting records of 1 MiB into a store on a 300 MiB
           tmpfs: what was accepted, refused for the address (429), refused
           for space (507) or failed (503), and the space left;
  morning  300 schools behind one NAT address in one morning (09:00 to
           13:00): a third within ten minutes of a notice at 09:00, the rest
           spread over the morning, one school in five sending again later;
           and a worse one, all 300 within five minutes. The morning runs
           SPEEDUP times faster, with the rate SPEEDUP times higher (a token
           bucket gives the same answers when its rate and the clock are
           scaled alike; its burst stays).

Builds the collector and the load client in BUILD_DIR (Release), then enters
a network, mount and UTS namespace of its own. Run as root:
  bench/collector_submit_limit.py [BUILD_DIR] [FLOOD_RECORDS] [CLIENTS] [SPEEDUP] [CASES]
  (defaults: build-bench, 20000, 8, 400, flood,big,morning)
"""

import http.client
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "collector"))
import collector_harness as h  # noqa: E402

PORT = 18080
ONE_MIB = 1024 * 1024
DEFAULT_RATE = 600  # an hour, as the collector's default
PASSWORD = "bench"


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "netcheck-collector",
                    "collector_load_client"], check=True, stdout=subprocess.DEVNULL)


def start(build_dir, workdir, name, db, *extra):
    return h.Collector(os.path.join(build_dir, "netcheck-collector"),
                       ["--listen", f"127.0.0.1:{PORT}", "--db", db, "--admin-password-file",
                        os.path.join(workdir, "password"), *extra],
                       os.path.join(workdir, f"{name}.log"), timeout=60)


def statuses(collector):
    """Answers to /api/client_submit by status, from the collector's log."""
    counts = {}
    for line in collector.read_log().splitlines():
        fields = line.split(" ")
        if len(fields) > 4 and fields[3] == "/api/client_submit":
            counts[int(fields[4])] = counts.get(int(fields[4]), 0) + 1
    return counts


def flood(build_dir, workdir, records, clients, limit):
    name = "flood-" + ("limited" if limit else "reference")
    collector = start(build_dir, workdir, name, f"sqlite:{workdir}/{name}.db",
                      *([] if limit else ["--submit-rate", "off"]))
    try:
        out = subprocess.run([os.path.join(build_dir, "collector", "collector_load_client"),
                              "127.0.0.1", str(PORT), str(records), str(clients)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    finally:
        collector.stop()
    result = json.loads(out.stdout)
    counts = statuses(collector)
    print(f"{name}: one address, {records} small records from {clients} connections in "
          f"{result['seconds']:.2f} s = {result['per_second']:.0f} answers/s "
          f"(p50 {result['p50_ms']:.2f} ms, p99 {result['p99_ms']:.2f} ms); "
          f"accepted {counts.get(200, 0)}, refused 429 {counts.get(429, 0)}, "
          f"other {sum(v for k, v in counts.items() if k not in (200, 429))}")
    return counts


def metric(text, name):
    found = re.search(rf"\n{name} (\d+)\n", text)
    return int(found[1]) if found else None


def big(build_dir, workdir, limit, seconds=20, clients=4):
    name = "big-" + ("limited" if limit else "reference")
    store = os.path.join(workdir, name)
    os.makedirs(store)
    h.sh(f"mount -t tmpfs -o size=300m tmpfs {store}")
    try:
        collector = start(build_dir, workdir, name, f"sqlite:{store}/records.db",
                          *([] if limit else ["--submit-rate", "off", "--min-free", "off"]))
        body = h.record_body("大记录", routes="x" * (ONE_MIB - 4096))
        stop = time.monotonic() + seconds
        full_at = []

        def client():
            conn = h.connection(PORT, timeout=60)
            while time.monotonic() < stop:
                try:
                    status = h.request(conn, "POST", "/api/client_submit", body, h.JSON)[0]
                except OSError:
                    conn.close()
                    conn = h.connection(PORT, timeout=60)
                    continue
                if status != 200 and not full_at:
                    full_at.append(time.monotonic())
            conn.close()

        began = time.monotonic()
        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        conn = h.connection(PORT)
        status, _, page = h.request(conn, "GET", "/api/summary", None, h.basic_auth(PASSWORD))
        conn.close()
        collector.stop()
        free = os.statvfs(store)
        counts = statuses(collector)
        print(f"{name}: one address, records of 1 MiB for {seconds} s into a 300 MiB store: "
              f"accepted {counts.get(200, 0)}, 429 {counts.get(429, 0)}, 507 "
              f"{counts.get(507, 0)}, 503 {counts.get(503, 0)}; first refusal after "
              f"{(full_at[0] - began) if full_at else float('nan'):.1f} s; "
              f"{free.f_bavail * free.f_frsize // ONE_MIB} MiB left; reads after it: {status}")
    finally:
        h.sh(f"umount {store}")
    return counts


def morning_schedule(seed=25):
    """(second of the morning, school) of each submission, in order."""
    rng = random.Random(seed)
    sends = []
    for school in range(300):
        at = rng.uniform(0, 600) if school % 3 == 0 else rng.uniform(0, 4 * 3600)
        sends.append((at, school))
        if school % 5 == 0:  # a second machine, or a run again after a fault
            sends.append((min(4 * 3600, at + rng.uniform(60, 3600)), school))
    return sorted(sends)


def rush_schedule(seed=26):
    rng = random.Random(seed)
    return sorted((rng.uniform(0, 300), school) for school in range(300))


def morning(build_dir, workdir, name, schedule, speedup, limit):
    name = f"{name}-" + ("limited" if limit else "reference")
    extra = ([f"--submit-rate", f"{DEFAULT_RATE * speedup}/hour", "--submit-burst", "300"]
             if limit else ["--submit-rate", "off"])
    collector = start(build_dir, workdir, name, f"sqlite:{workdir}/{name}.db", *extra)
    results = []
    lock = threading.Lock()
    began = time.monotonic()

    def send(at, school):
        time.sleep(max(0.0, began + at / speedup - time.monotonic()))
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        try:
            status = h.request(conn, "POST", "/api/client_submit",
                               h.record_body(f"第{school}中学"), h.JSON)[0]
        except OSError as e:
            status = repr(e)
        conn.close()
        with lock:
            results.append(status)

    threads = [threading.Thread(target=send, args=sent) for sent in schedule]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - began
    collector.stop()
    accepted = results.count(200)
    print(f"{name}: {len(schedule)} submissions of 300 schools behind one address over "
          f"{schedule[-1][0] / 60:.0f} min (run in {took:.1f} s): accepted {accepted}, "
          f"refused {len(results) - accepted}")
    return accepted, len(results)


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    speedup = int(sys.argv[4]) if len(sys.argv) > 4 else 400
    cases = (sys.argv[5] if len(sys.argv) > 5 else "flood,big,morning").split(",")
    if not h.inside_namespace():
        build(build_dir)
        h.run_again_in_namespace()

    h.sh("ip link set lo up")
    ok = True
    with tempfile.TemporaryDirectory(prefix="collector-limit-bench-") as workdir:
        h.write_password(os.path.join(workdir, "password"), PASSWORD)
        if "flood" in cases:
            ok &= flood(build_dir, workdir, records, clients, False).get(200, 0) == records
            ok &= flood(build_dir, workdir, records, clients, True).get(200, 0) <= 300 + 10
        if "big" in cases:
            big(build_dir, workdir, False)
            # The limited store refuses before its disk is full: no 503.
            ok &= big(build_dir, workdir, True).get(503, 0) == 0
        if "morning" in cases:
            for name, schedule in (("morning", morning_schedule()), ("rush", rush_schedule())):
                for limit in (False, True):
                    accepted, sent = morning(build_dir, workdir, name, schedule, speedup, limit)
                    ok &= accepted == sent
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
