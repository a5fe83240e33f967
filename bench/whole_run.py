#!/usr/bin/env python3
"""Times whole runs of netcheck against local peers and reports peak memory.

Builds the same namespace network as the whole-program test (two links, a
resolver file, the fake DNS server answering the probe domain, the test HTTPS
collector) and runs the program RUNS times, printing the median, fastest and
slowest wall time and the largest peak resident set size. With NAME_MIB, the
run whose memory is measured is given a school's name line of that many MiB
without a line feed, as a pasted file would be.

Run as root; the script enters a network, mount and UTS namespace of its own:
  bench/whole_run.py [BUILD_DIR] [RUNS] [NAME_MIB]
"""

import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(rf"{name}:\w+=(.*)", line.rstrip("\n"))
            if m:
                return m.group(1)
    raise SystemExit(f"{name} not in the CMake cache of {build}")


def enter_namespace():
    """Runs this script again in a network and mount namespace of its own."""
    if os.environ.get("NETCHECK_BENCH_INSIDE") != "1":
        env = dict(os.environ, NETCHECK_BENCH_INSIDE="1")
        os.execvpe("unshare", ["unshare", "--net", "--mount", "--uts", "--propagation", "private",
                               sys.executable, *sys.argv], env)


def whole_run_harness(build):
    """The whole-program test's harness, set up for the netcheck of `build`."""
    sys.path.insert(0, os.path.join(ROOT, "agent", "main"))
    import netcheck_run_test as harness

    harness.configure(os.path.join(build, "netcheck"), cache_value(build, "AGENT_SERVER_URL"),
                      cache_value(build, "AGENT_PROBE_DOMAIN"))
    return harness


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    name_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    enter_namespace()
    harness = whole_run_harness(build)
    case = harness.NetcheckRun("test_full_run_reports_every_finding")
    case.setUp()
    try:
        case.prepare_full_run()
        env = {"PATH": os.environ["PATH"], "SSL_CERT_FILE": os.path.join(case.dir, "ca.pem")}
        times = []
        for _ in range(runs):
            start = time.monotonic()
            child = subprocess.Popen([harness.NETCHECK], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
            out, _ = child.communicate(b"bench\n")
            times.append(time.monotonic() - start)
            if "上报成功" not in out.decode():
                raise SystemExit("a run did not submit:\n" + out.decode())
        # Peak memory of one more run, measured by the kernel for that child alone.
        name_file = os.path.join(case.dir, "name")
        with open(name_file, "wb") as f:
            for _ in range(name_mib):
                f.write(b"x" * (1 << 20))
            if not name_mib:
                f.write(b"bench\n")
        pid = os.fork()
        if pid == 0:
            fd = os.open(os.devnull, os.O_RDWR)
            os.dup2(fd, 1)
            os.dup2(os.open(name_file, os.O_RDONLY), 0)
            os.execve(harness.NETCHECK, [harness.NETCHECK], env)
        _, _, usage = os.wait4(pid, 0)
        peak = usage.ru_maxrss
    finally:
        case.tearDown()

    ms = [t * 1000 for t in times]
    print(f"whole run, {runs} runs: median {statistics.median(ms):.1f} ms, "
          f"fastest {min(ms):.1f} ms, slowest {max(ms):.1f} ms")
    name = f" (a {name_mib} MiB name line)" if name_mib else ""
    print(f"peak resident memory{name}: {peak / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
