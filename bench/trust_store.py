#!/usr/bin/env python3
"""Times whole runs of netcheck with the trust store found in the usual places
against runs whose SSL_CERT_FILE names only the test CA.

The namespace network is the whole-program test's. Inside the benchmark's
own mount namespace /etc/ssl/certs is replaced by a copy of the system's,
with the test CA added to its bundle and linked by its hash, as a
distribution's tools would leave it. The runs alternate, one of each per
pair:

  usual      SSL_CERT_FILE and SSL_CERT_DIR unset
  test CA    SSL_CERT_FILE naming only the test CA
  bundle     SSL_CERT_FILE naming the whole bundle (for reference: the cost
             of parsing every certificate)

and the script prints each one's median wall time and the ratio of the
usual runs' median to the test-CA runs' median.

Run as root; the script enters a network, mount and UTS namespace of its own:
  bench/trust_store.py [BUILD_DIR] [PAIRS]
"""

import ctypes
import os
import statistics
import subprocess
import sys
import time

from whole_run import enter_namespace, whole_run_harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MS_BIND = 4096


def linked_copy_of_system_store(workdir, ca):
    """A copy of /etc/ssl/certs with the test CA in its bundle and its links."""
    certs = os.path.join(workdir, "certs")
    subprocess.run(["cp", "-a", "/etc/ssl/certs", certs], check=True)
    subprocess.run(["cp", ca, os.path.join(certs, "netcheck-test-ca.pem")], check=True)
    with open(os.path.join(certs, "ca-certificates.crt"), "ab") as bundle, open(ca, "rb") as f:
        bundle.write(f.read())
    subprocess.run(["openssl", "rehash", certs], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)  # it names the bundle, which it skips
    return certs


def timed_run(netcheck, env):
    start = time.monotonic()
    child = subprocess.run([netcheck], input=b"bench\n", stdout=subprocess.PIPE, env=env)
    elapsed = time.monotonic() - start
    if "上报成功" not in child.stdout.decode():
        raise SystemExit("a run did not submit:\n" + child.stdout.decode())
    return elapsed * 1000


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    enter_namespace()
    harness = whole_run_harness(build)
    case = harness.NetcheckRun("test_full_run_reports_every_finding")
    case.setUp()
    libc = ctypes.CDLL(None, use_errno=True)
    mounted = False
    try:
        case.prepare_full_run()
        ca = os.path.join(case.dir, "ca.pem")
        certs = linked_copy_of_system_store(case.dir, ca)
        if libc.mount(certs.encode(), b"/etc/ssl/certs", None, MS_BIND, None) != 0:
            raise OSError(ctypes.get_errno(), "mount /etc/ssl/certs")
        mounted = True
        path = {"PATH": os.environ["PATH"]}
        modes = {
            "usual": path,
            "test CA": dict(path, SSL_CERT_FILE=ca),
            "bundle": dict(path, SSL_CERT_FILE="/etc/ssl/certs/ca-certificates.crt"),
        }
        times = {name: [] for name in modes}
        timed_run(harness.NETCHECK, modes["usual"])  # warm the page cache
        for _ in range(pairs):
            for name, env in modes.items():
                times[name].append(timed_run(harness.NETCHECK, env))
    finally:
        if mounted:
            libc.umount2(b"/etc/ssl/certs", 0)
        case.tearDown()

    medians = {name: statistics.median(ms) for name, ms in times.items()}
    print(f"whole runs, {pairs} interleaved rounds, wall time in ms:")
    for name, ms in times.items():
        print(f"  {name:8} median {medians[name]:6.1f}  fastest {min(ms):6.1f}  "
              f"slowest {max(ms):6.1f}")
    ratio = medians["usual"] / medians["test CA"]
    pair_ratio = statistics.median(u / t for u, t in zip(times["usual"], times["test CA"]))
    print(f"usual / test CA: {ratio:.3f} (median of the pairs' ratios {pair_ratio:.3f}; "
          f"target <= 1.15)")


if __name__ == "__main__":
    main()
