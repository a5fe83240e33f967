"""Helpers for the collector's whole-program tests, its benchmark and the
demo: system files bind-mounted inside a mount namespace, a throwaway CA and
server certificate, the collector started and stopped, requests sent.

Only the standard library is used.
"""

import base64
import ctypes
import http.client
import os
import signal
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FAKE_DNS = os.path.join(ROOT, "agent", "probe", "fake_dns_server.py")

libc = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096
MNT_DETACH = 2


def sh(command):
    subprocess.run(command, shell=True, check=True)


def bind_mount(target, content, workdir):
    """Puts a file with this content over target (inside a mount namespace)."""
    path = os.path.join(workdir, os.path.basename(target))
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    if libc.mount(path.encode(), target.encode(), None, MS_BIND, None) == 0:
        return
    # Mounting over a file that is itself mounted from an unlinked file
    # fails; in this namespace the stale mount can go first.
    libc.umount2(target.encode(), MNT_DETACH)
    if libc.mount(path.encode(), target.encode(), None, MS_BIND, None) != 0:
        raise OSError(ctypes.get_errno(), "mount " + target)


def unmount(target):
    libc.umount2(target.encode(), 0)


def inside_namespace():
    """True in the run that run_again_in_namespace started."""
    return os.environ.get("NETCHECK_BENCH_INSIDE") == "1"


def run_again_in_namespace():
    """Runs this script again, with its arguments, inside network, mount and
    UTS namespaces of its own (traffic stays on their loopback); does not
    return."""
    env = dict(os.environ, NETCHECK_BENCH_INSIDE="1")
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--uts", "--propagation", "private",
                           sys.executable, *sys.argv], env)


def nginx_conf(d, worker_connections, access_log=True):
    """nginx's main configuration for a test: everything under folder d,
    in the foreground, the project's site from d/site.conf."""
    log = f"{d}/nginx-access.log" if access_log else "off"
    return f"""daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
events {{ worker_connections {worker_connections}; }}
http {{
  access_log {log};
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  include {d}/site.conf;
}}
"""


def make_certificates(directory, host):
    """A CA (ca.pem) and a certificate for host and 127.0.0.1 that it signed
    (server.pem, server.key) in directory."""
    sh(f"cd {directory} && "
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
       "-subj /CN=netcheck-local-ca -keyout ca.key -out ca.pem -days 30 2>/dev/null && "
       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
       f"-subj /CN={host} -keyout server.key -out server.csr 2>/dev/null && "
       f"printf 'subjectAltName=DNS:{host},IP:127.0.0.1' > server.ext && "
       "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
       "-extfile server.ext -out server.pem -days 30 2>/dev/null && "
       "chmod 600 ca.key server.key")


def write_password(path, password):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(password + "\n")


class Collector:
    """A running netcheck-collector whose standard error goes to a log file."""

    def __init__(self, binary, args, log_path, timeout=20, env=None):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen([binary] + args, stdout=subprocess.DEVNULL,
                                        stderr=self.log, env=env)
        deadline = time.monotonic() + timeout
        while b"listening on" not in self.read_log().encode():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("collector did not start:\n" + self.read_log())
            time.sleep(0.02)

    def read_log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_lines(self):
        return [line for line in self.read_log().splitlines() if not line.startswith("netcheck-")]

    def stop(self):
        """Stops the collector with SIGTERM and gives its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.log.close()
        return status


def connection(port, cafile=None, host="127.0.0.1", timeout=30):
    """An HTTP connection to the collector, HTTPS when cafile is given."""
    if cafile is None:
        return http.client.HTTPConnection(host, port, timeout=timeout)
    context = ssl.create_default_context(cafile=cafile)
    return http.client.HTTPSConnection(host, port, context=context, timeout=timeout)


def request(conn, method, path, body=None, headers=None):
    """(status, headers, body bytes) of one request on the connection."""
    conn.request(method, path, body=body, headers=headers or {})
    response = conn.getresponse()
    return response.status, dict(response.getheaders()), response.read()


# The header the tool sends with its records; the collector takes no other.
JSON = {"Content-Type": "application/json"}


def basic_auth(password, user="admin"):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


RECORD_KEYS = ["school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes",
               "outbound_if", "c4_result"]


def record_body(school, c4_result="218.0.0.189 (电信)", **members):
    """A submission body with the eight members, as compact JSON."""
    import json
    record = {"school": school, "local_ip": "10.10.0.1", "public_ip": "203.0.113.7",
              "configured_dns": "10.10.0.1", "interfaces_info": "eth0|10.10.0.1|10.10.0.1",
              "routes": "default via 10.10.0.254 dev eth0\n", "outbound_if": "eth0 (10.10.0.1)",
              "c4_result": c4_result}
    record.update(members)
    return json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
