#!/usr/bin/env python3
"""Compares the release's static executable with the dynamic build.

Builds the whole-program test's namespace network (two links, a resolver
file, the fake DNS server answering the probe domain, the test HTTPS
collector), then runs the static executable from dist/ and the dynamic build
of the package, interleaved, RUNS times each. Prints each one's median,
fastest and slowest wall time, the ratio of the medians and each one's
largest peak resident set size (GNU time's reading of the kernel's count).

Both must be built with the same settings: run scripts/release first (with
AGENT_SERVER_URL as the test command sets it). Run as root; the
script enters a network, mount and UTS namespace of its own:
  bench/release_whole_run.py [RUNS]
"""

import glob
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DYNAMIC_BUILD = os.path.join(ROOT, "build-release", "dynamic")


def one_run(binary, env):
    """Wall time in seconds and peak RSS in KiB of one whole run. GNU time
    starts the program and reads its peak: a child forked from this Python
    process would count the interpreter's pages as its own until exec."""
    peak_file = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"netcheck-peak-{os.getpid()}")
    argv = ["/usr/bin/time", "-f", "%M", "-o", peak_file, binary]
    read, write = os.pipe()
    os.write(write, "北京市第一中学\n".encode())
    os.close(write)
    out_read, out_write = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.dup2(read, 0)
        os.dup2(out_write, 1)
        os.execve(argv[0], argv, env)
    os.close(read)
    os.close(out_write)
    output = b""
    while chunk := os.read(out_read, 65536):
        output += chunk
    os.close(out_read)
    os.waitpid(pid, 0)
    elapsed = time.monotonic() - start
    if "上报成功" not in output.decode():
        raise SystemExit(f"a run of {binary} did not submit:\n" + output.decode())
    with open(peak_file, encoding="utf-8") as f:
        peak = int(f.read().split()[-1])
    os.unlink(peak_file)
    return elapsed, peak


def summary(name, times, peaks):
    ms = [t * 1000 for t in times]
    print(f"{name}: median {statistics.median(ms):.1f} ms, fastest {min(ms):.1f} ms, "
          f"slowest {max(ms):.1f} ms, peak RSS {max(peaks) / 1024:.1f} MiB")
    return statistics.median(ms)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    if os.environ.get("NETCHECK_BENCH_INSIDE") != "1":
        env = dict(os.environ, NETCHECK_BENCH_INSIDE="1")
        os.execvpe("unshare", ["unshare", "--net", "--mount", "--uts", "--propagation", "private",
                               sys.executable, *sys.argv], env)

    sys.path.insert(0, os.path.join(ROOT, "bench"))
    sys.path.insert(0, os.path.join(ROOT, "release"))
    import release_test
    from whole_run import cache_value
    harness = release_test.harness

    static = glob.glob(os.path.join(ROOT, "dist", f"netcheck-*-linux-{os.uname().machine}"))
    if len(static) != 1:
        raise SystemExit("no single static executable in dist/: run scripts/release first")
    binaries = {"static": static[0], "dynamic": os.path.join(DYNAMIC_BUILD, "netcheck")}
    harness.configure("", cache_value(DYNAMIC_BUILD, "AGENT_SERVER_URL"),
                      cache_value(DYNAMIC_BUILD, "AGENT_PROBE_DOMAIN"))
    case = release_test.WholeRun("check_full_run")
    case.setUp()
    try:
        case.prepare_full_run()
        env = {"PATH": os.environ["PATH"], "SSL_CERT_FILE": os.path.join(case.dir, "ca.pem")}
        times = {name: [] for name in binaries}
        peaks = {name: [] for name in binaries}
        for _ in range(runs):
            for name, binary in binaries.items():
                elapsed, peak = one_run(binary, env)
                times[name].append(elapsed)
                peaks[name].append(peak)
    finally:
        case.tearDown()

    print(f"whole run, {runs} interleaved runs each")
    medians = {name: summary(f"{name} ({os.path.basename(binaries[name])})", times[name],
                             peaks[name]) for name in binaries}
    print(f"static / dynamic median: {medians['static'] / medians['dynamic']:.2f}")
    print(f"static executable: {os.path.getsize(binaries['static']) / 1048576:.2f} MiB")


if __name__ == "__main__":
    main()
