"""Knot DNS and Unbound as real peers of the probe DNS, for its namespace test,
its benchmark and scripts/demo: Knot serving the files netcheck-probe-dns
wrote, and Unbound as a school's recursive resolver that queries Knot from
an address of its own choosing (the address decides the carrier line).

Only the standard library is used.
"""

import os
import signal
import subprocess
import sys
import time

KNOT_CONF = """server:
    rundir: "{dir}"
    listen: [ {listen} ]
    udp-workers: {workers}
    tcp-workers: 1
    background-workers: 1
database:
    storage: "{dir}/storage"
log:
  - target: "{dir}/knotd.log"
    any: info
include: {include}
"""

UNBOUND_CONF = """server:
  interface: {listen}
  outgoing-interface: {outgoing}
  access-control: 0.0.0.0/0 allow
  username: ""
  chroot: ""
  directory: "{dir}"
  pidfile: "{dir}/unbound-{name}.pid"
  logfile: "{dir}/unbound-{name}.log"
  do-daemonize: no
  use-syslog: no
  do-ip6: no
  module-config: "iterator"
  do-not-query-localhost: no
  num-threads: 1
  # The test domains live under names Unbound would otherwise answer itself.
  local-zone: "invalid." nodefault
  local-zone: "test." nodefault
stub-zone:
  name: "{domain}"
  stub-addr: {knot}
remote-control:
  control-enable: no
"""


def kdig(*args, timeout=10):
    """kdig's short answer lines for the arguments."""
    result = subprocess.run(["kdig", "+short", "+time=2", "+retry=1", *args],
                            capture_output=True, text=True, timeout=timeout)
    return [line for line in result.stdout.splitlines() if not line.startswith(";")]


def wait_for_answer(server, name, timeout=20, port=53):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if kdig(f"@{server}", "-p", str(port), name, "A"):
            return
        time.sleep(0.05)
    raise RuntimeError(f"no answer for {name} from {server}")


class Server:
    """A server process in the foreground, stopped by stop()."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def rss_kib(self):
        """The resident set size now, and its peak, in KiB."""
        values = {}
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(value.split()[0])
        return values.get("VmRSS", 0), values.get("VmHWM", 0)


def start_knot(directory, include, listen, domain, workers=1):
    """Knot with the include, on the addresses (address@port texts); waits
    until it answers the domain."""
    os.makedirs(os.path.join(directory, "storage"), exist_ok=True)
    conf = os.path.join(directory, "knot.conf")
    with open(conf, "w") as f:
        f.write(KNOT_CONF.format(dir=directory, listen=", ".join(listen), include=include,
                                 workers=workers))
    server = Server(["knotd", "-c", conf])
    address, _, port = listen[0].partition("@")
    wait_for_answer(address, domain, port=int(port or 53))
    return server


def start_unbound(directory, name, listen, outgoing, domain, knot):
    """Unbound on `listen` (port 53) that asks Knot at `knot` for the domain
    from the address `outgoing`; waits until it answers."""
    conf = os.path.join(directory, f"unbound-{name}.conf")
    with open(conf, "w") as f:
        f.write(UNBOUND_CONF.format(dir=directory, name=name, listen=listen, outgoing=outgoing,
                                    domain=domain, knot=knot))
    server = Server(["unbound", "-d", "-c", conf])
    wait_for_answer(listen, domain)
    return server


def serve(directory, include, knot, domain, resolvers):
    """Knot on `knot` and one Unbound per LISTEN=OUTGOING pair, until SIGTERM;
    the file `ready` in the directory says they all answer."""
    servers = [start_knot(directory, include, [f"{knot}@53"], domain)]
    try:
        for n, pair in enumerate(resolvers):
            listen, _, outgoing = pair.partition("=")
            servers.append(start_unbound(directory, str(n), listen, outgoing, domain, knot))
        with open(os.path.join(directory, "ready"), "w"):
            pass
        signal.sigwait([signal.SIGTERM, signal.SIGINT])
    finally:
        for server in reversed(servers):
            server.stop()


if __name__ == "__main__":
    # dns_peers.py DIR INCLUDE KNOT_ADDRESS DOMAIN LISTEN=OUTGOING...
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
    serve(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
