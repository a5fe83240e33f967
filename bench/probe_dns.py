#!/usr/bin/env python3
"""Benchmarks the probe domain's DNS made by netcheck-probe-dns from the whole
packaged location database.

- The generator's own run time (median of GENERATOR_RUNS runs into a fresh
  folder) and its peak resident set size.
- Two Knot servers side by side, each with one UDP worker pinned to the
  same CPU, both serving the same probe zone file (and the whoami zone):
  "geoip" on the generated include, with the geoip module and the whole list
  of networks per line, and "plain" on an include of the benchmark's with
  the zone alone (no module). Each one's start-up time (from its start until
  it first answers the probe name; median of a few starts) and, after the
  load, its peak resident set size (VmHWM).
- Queries per second of each over ROUNDS rounds. In a round each server
  gets the same load: dnsperf from a few dozen source addresses on the
  namespace's loopback (addresses inside each line's networks, IPv4 and
  IPv6, and some on no line), one dnsperf process per source, a few side by
  side at a time on the other CPUs, each such wave against geoip and then
  against plain (geoip, plain, geoip, plain, ...); a server's figure for the
  round is the sum of the queries/s of the processes running at once,
  averaged over its waves. Also Knot's CPU time per
  completed query, which the load of other programs on the machine moves
  less than queries/s. The queries are mostly the probe name's A, with some
  AAAA (an empty answer) and whoami. Before the load every source is asked
  once with kdig: geoip must answer its line's address, plain the default
  answer.

Prints a table of the medians over the rounds and the ratio geoip / plain
(target >= 0.9): the median of the rounds' ratios, which the machine's
changing load moves less, and the ratio of the medians.

Run as root; the script enters a network, mount and UTS namespace of its own:
  bench/probe_dns.py [BUILD_DIR] [ROUNDS]
"""

import ipaddress
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from whole_run import enter_namespace

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "probe-dns"))
import dns_peers as peers  # noqa: E402

DOMAIN = "probe.example.edu.cn"
DEFAULT_ANSWER = "192.0.2.1"
SERVERS = {"geoip": ("10.99.0.53", "fd00:99::53"), "plain": ("10.99.0.54", "fd00:99::54")}
GENERATOR_RUNS = 5
STARTS = 3
KNOT_WORKERS = 1
PER_LINE_V4 = 7
PER_LINE_V6 = 1
NO_LINE = ["114.114.114.114", "223.5.5.5", "119.29.29.29", "180.76.76.76", "8.8.8.8",
           "2001:db8::53"]
SIDE_BY_SIDE = 4
WAVE_SECONDS = 1
QUERY_MIX = [(DOMAIN, "A")] * 8 + [(DOMAIN, "AAAA"), (f"whoami.{DOMAIN}", "A")]

PLAIN_INCLUDE = """# The probe zone without the geoip module: the benchmark's baseline.
zone:
  - domain: {domain}.
    file: {out}/probe.zone
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
  - domain: whoami.{domain}.
    file: {out}/whoami.zone
    module: mod-whoami
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
"""


def generator_runs(probe_dns, workdir):
    """Run times in ms of the generator on the packaged database, and its peak
    RSS in KiB; leaves the last run's files in workdir/out."""
    out = os.path.join(workdir, "out")
    times, peak = [], 0
    for _ in range(GENERATOR_RUNS):
        shutil.rmtree(out, ignore_errors=True)
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.execv(probe_dns, [probe_dns, "--domain", DOMAIN, "--ns", "ns1.example.edu.cn",
                                 "--out", out])
        _, status, usage = os.wait4(pid, 0)
        times.append((time.monotonic() - start) * 1000)
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit("netcheck-probe-dns failed")
        peak = max(peak, usage.ru_maxrss)
    return times, peak


def line_networks(geoip_conf):
    """The generated list's networks: {answer address: [network, ...]}."""
    nets, net = {}, None
    with open(geoip_conf, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"\s*- net: (\S+)", line)
            if m:
                net = ipaddress.ip_network(m.group(1))
                continue
            m = re.match(r"\s*A: (\S+)", line)
            if m and net is not None:
                nets.setdefault(m.group(1), []).append(net)
                net = None
    return nets


def pick_sources(nets):
    """(source address, the answer geoip must give) pairs: addresses spread
    over each line's networks, IPv4 and IPv6, and some on no line."""
    sources = []
    for answer, networks in sorted(nets.items()):
        for version, count in [(4, PER_LINE_V4), (6, PER_LINE_V6)]:
            listed = [n for n in networks if n.version == version]
            step = max(1, len(listed) // count)
            for net in listed[::step][:count]:
                sources.append((str(net.network_address + net.num_addresses // 2 + 1), answer))
    for address in NO_LINE:
        ip = ipaddress.ip_address(address)
        if any(ip in n for networks in nets.values() for n in networks if n.version == ip.version):
            raise SystemExit(f"{address} is on a line in the generated list")
        sources.append((address, DEFAULT_ANSWER))
    return sources


def add_addresses(addresses):
    commands = "link set lo up\n" + "".join(
        f"addr add {a}/{128 if ':' in a else 32} dev lo\n" for a in addresses)
    subprocess.run(["ip", "-batch", "-"], input=commands, text=True, check=True)


def query_packet(name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack("!HHHHHH", 0x4e43, 0, 1, 0, 0, 0) + labels + b"\0" + struct.pack("!HH", 1, 1)


def first_answer(server, stop, result):
    """Asks `server` for the probe name every 2 ms until an answer with a
    record comes back; stores the time it came in result[0]."""
    packet = query_packet(DOMAIN)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.002)
        while not stop.is_set():
            s.sendto(packet, (server, 53))
            try:
                reply = s.recv(512)
            except OSError:
                continue
            if len(reply) >= 12 and reply[:2] == packet[:2] and reply[3] & 0xF == 0 and reply[6:8] != b"\0\0":
                result.append(time.monotonic())
                return


def start_knot(name, include, workdir, knot_cpus):
    """Knot `name` on the include, its start-up time in ms."""
    directory = os.path.join(workdir, f"knot-{name}")
    os.makedirs(directory, exist_ok=True)
    v4, v6 = SERVERS[name]
    stop, answered = threading.Event(), []
    poller = threading.Thread(target=first_answer, args=(v4, stop, answered))
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, knot_cpus)  # Knot's threads inherit it
    try:
        poller.start()
        start = time.monotonic()
        server = peers.start_knot(directory, include, [f"{v4}@53", f"{v6}@53"], DOMAIN,
                                  workers=KNOT_WORKERS)
        poller.join(timeout=2)
    finally:
        stop.set()
        poller.join()
        os.sched_setaffinity(0, cpus)
    if not answered:
        server.stop()
        raise SystemExit(f"knot {name}: answered kdig but not the poller")
    return server, (answered[0] - start) * 1000


def check_answers(sources):
    for source, answer in sources:
        for name, (v4, v6) in SERVERS.items():
            want = [answer if name == "geoip" else DEFAULT_ANSWER]
            got = peers.kdig("-b", source, f"@{v6 if ':' in source else v4}", DOMAIN, "A")
            if got != want:
                raise SystemExit(f"knot {name} answered {source} with {got}, not {want}")


def dnsperf_wave(server, sources, datafile, cpus):
    """Queries/s summed over one dnsperf process per source, run side by
    side, and the queries completed and lost."""
    children = []
    for source in sources:
        target = server[1] if ":" in source else server[0]
        children.append(subprocess.Popen(
            ["taskset", "-c", ",".join(map(str, cpus)), "dnsperf", "-s", target, "-a", source,
             "-d", datafile, "-l", str(WAVE_SECONDS), "-q", "30", "-t", "1"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    total, completed, lost = 0.0, 0, 0
    for child in children:
        out, _ = child.communicate()
        figures = [re.search(rf"{key}:\s+([\d.]+)", out)
                   for key in ("Queries per second", "Queries completed", "Queries lost")]
        if child.returncode != 0 or not all(figures):
            raise SystemExit("dnsperf failed:\n" + out)
        total += float(figures[0].group(1))
        completed += int(figures[1].group(1))
        lost += int(figures[2].group(1))
    return total, completed, lost


def cpu_seconds(server):
    """User and system CPU time the server's threads have used so far."""
    with open(f"/proc/{server.process.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load_round(servers, sources, datafile, cpus):
    """One round: each wave of sources against each server in turn. Per server
    its queries/s (mean of the waves), its CPU µs per completed query and the
    queries lost."""
    cpu = {name: 0.0 for name in servers}
    results = {name: [] for name in servers}
    for i in range(0, len(sources), SIDE_BY_SIDE):
        for name, server in servers.items():
            before = cpu_seconds(server)
            results[name].append(dnsperf_wave(SERVERS[name], sources[i:i + SIDE_BY_SIDE],
                                              datafile, cpus))
            cpu[name] += cpu_seconds(server) - before
    figures = {}
    for name, waves in results.items():
        completed = sum(c for _, c, _ in waves)
        figures[name] = (statistics.mean(q for q, _, _ in waves),
                         cpu[name] * 1e6 / max(completed, 1), sum(n for _, _, n in waves))
    return figures


def split_cpus():
    """CPUs for Knot and for dnsperf, apart where the machine has enough."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= KNOT_WORKERS + 2:
        return cpus[:KNOT_WORKERS], cpus[KNOT_WORKERS:]
    return cpus, cpus


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    probe_dns = os.path.join(build, "netcheck-probe-dns")
    if not os.access(probe_dns, os.X_OK):
        raise SystemExit(f"no {probe_dns}: build the netcheck-probe-dns target first")
    enter_namespace()
    workdir = tempfile.mkdtemp(prefix="probe-dns-bench-")
    os.chmod(workdir, 0o755)
    servers = {}
    try:
        gen_ms, gen_peak = generator_runs(probe_dns, workdir)
        out = os.path.join(workdir, "out")
        plain = os.path.join(workdir, "plain.conf")
        with open(plain, "w") as f:
            f.write(PLAIN_INCLUDE.format(domain=DOMAIN, out=out))
        includes = {"geoip": os.path.join(out, "knot.conf"), "plain": plain}
        nets = line_networks(os.path.join(out, "geoip.conf"))
        sources = pick_sources(nets)
        addresses = [a for a, _ in sources]
        add_addresses(addresses + [a for pair in SERVERS.values() for a in pair])
        knot_cpus, perf_cpus = split_cpus()

        startup = {name: [] for name in SERVERS}
        for n in range(STARTS):
            for name in SERVERS:
                server, ms = start_knot(name, includes[name], workdir, knot_cpus)
                startup[name].append(ms)
                if n < STARTS - 1:
                    server.stop()
                else:
                    servers[name] = server
        check_answers(sources)

        datafile = os.path.join(workdir, "queries")
        with open(datafile, "w") as f:
            f.writelines(f"{name} {kind}\n" for name, kind in QUERY_MIX)
        for name in SERVERS:  # warm-up
            dnsperf_wave(SERVERS[name], addresses[:SIDE_BY_SIDE], datafile, perf_cpus)
        qps = {name: [] for name in SERVERS}
        cpu_us = {name: [] for name in SERVERS}
        lost = {name: 0 for name in SERVERS}
        for _ in range(rounds):
            for name, (q, us, n) in load_round(servers, addresses, datafile, perf_cpus).items():
                qps[name].append(q)
                cpu_us[name].append(us)
                lost[name] += n
        peak = {name: server.rss_kib()[1] for name, server in servers.items()}
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(workdir)

    lines = sum(1 for a in nets if a != DEFAULT_ANSWER)
    prefixes = sum(len(n) for n in nets.values())
    print(f"netcheck-probe-dns on the whole database, {GENERATOR_RUNS} runs: median "
          f"{statistics.median(gen_ms):.0f} ms (fastest {min(gen_ms):.0f}, slowest "
          f"{max(gen_ms):.0f}), peak RSS {gen_peak / 1024:.1f} MiB; "
          f"{prefixes} prefixes over {lines} lines")
    print(f"Knot with {KNOT_WORKERS} UDP worker(s) on CPU {','.join(map(str, knot_cpus))}; "
          f"dnsperf from {len(sources)} sources, {SIDE_BY_SIDE} side by side for "
          f"{WAVE_SECONDS} s each, on CPUs {','.join(map(str, perf_cpus))}; {rounds} "
          f"interleaved rounds (medians; start-up of {STARTS} starts)")
    print(f"  {'':6} {'start-up ms':>11} {'VmHWM MiB':>10} {'queries/s':>10} "
          f"{'slowest':>10} {'fastest':>10} {'CPU us/query':>12} {'lost':>6}")
    for name in SERVERS:
        print(f"  {name:6} {statistics.median(startup[name]):11.0f} {peak[name] / 1024:10.1f} "
              f"{statistics.median(qps[name]):10.0f} {min(qps[name]):10.0f} "
              f"{max(qps[name]):10.0f} {statistics.median(cpu_us[name]):12.1f} "
              f"{lost[name]:6}")
    ratio = statistics.median(qps["geoip"]) / statistics.median(qps["plain"])
    ratios = [g / p for g, p in zip(qps["geoip"], qps["plain"])]
    print(f"geoip / plain queries/s: {statistics.median(ratios):.3f}, median of the rounds' "
          f"ratios (lowest {min(ratios):.3f}, highest {max(ratios):.3f}; ratio of the medians "
          f"{ratio:.3f}); target >= 0.9")


if __name__ == "__main__":
    main()
