#!/usr/bin/env python3
"""Whole-program runs of netcheck inside the test's own network namespace.

The test builds the network the program surveys (veth links, a default route),
bind-mounts its own /etc/resolv.conf, /etc/hosts and /etc/nsswitch.conf, runs
the project's fake DNS server and test HTTPS server on the namespace's own
addresses, and compares the console output and the record the server received
byte for byte. It must run as root inside `unshare --net --mount --uts`.

Usage: netcheck_run_test.py NETCHECK SERVER_URL PROBE_DOMAIN
"""

import ctypes
import ipaddress
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKE_DNS = os.path.join(ROOT, "agent", "probe", "fake_dns_server.py")
HTTPS_SERVER = os.path.join(ROOT, "agent", "server", "test_https_server.py")

NETCHECK = SERVER_URL = PROBE_DOMAIN = SERVER_HOST = SUBMIT_URL = ""
SERVER_PORT = 443


def configure(netcheck, server_url, probe_domain):
    """Names the program under test and the settings it was built with."""
    global NETCHECK, SERVER_URL, PROBE_DOMAIN, SERVER_HOST, SERVER_PORT, SUBMIT_URL
    NETCHECK, SERVER_URL, PROBE_DOMAIN = netcheck, server_url, probe_domain
    server = urllib.parse.urlsplit(server_url)
    SERVER_HOST = server.hostname
    SERVER_PORT = server.port or 443
    SUBMIT_URL = server_url.rstrip("/") + "/api/client_submit"

GREETING = ("=====================================\n"
            "    网络环境连通性与 DNS 自检工具\n"
            "=====================================\n"
            "请输入您的学校名称 (按回车确认): "
            "正在收集网络信息，请稍候...\n")
CLOSING = ("\n注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n"
           "正在上报至服务器...\n")
SUCCESS = "上报成功！感谢您的配合。\n"

# Records the descriptors open at its start and those of the program that
# started it which lack close-on-exec, as one JSON line, then becomes the
# real "ip".
FAKE_IP = """#!{python}
import json, os, sys
def open_fds(pid):
    fds = {{}}
    for fd in os.listdir(f"/proc/{{pid}}/fd"):
        try:
            fds[fd] = os.readlink(f"/proc/{{pid}}/fd/{{fd}}")
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return fds
own = open_fds("self")
inheritable = {{}}
for fd, target in open_fds(os.getppid()).items():
    with open(f"/proc/{{os.getppid()}}/fdinfo/{{fd}}") as info:
        flags = int(info.read().split("flags:")[1].split()[0], 8)
    if not flags & 0o2000000:  # O_CLOEXEC
        inheritable[fd] = target
with open("{log}", "a", encoding="utf-8") as f:
    f.write(json.dumps({{"own": own, "inheritable": inheritable}}) + "\\n")
os.execv("{ip}", ["ip"] + sys.argv[1:])
"""

# Writes its pid to a file (once whole), then waits. Sent SIGINT or SIGTERM,
# it either ignores it or takes a moment to clean up, logs the signal's name
# and exits.
SIGNALLED_IP = """#!{python}
import os, signal, sys, time
def stop(number, frame):
    time.sleep(0.3)
    with open("{log}", "a") as f:
        f.write(signal.Signals(number).name + "\\n")
    sys.exit(1)
for number in (signal.SIGINT, signal.SIGTERM):
    signal.signal(number, signal.SIG_IGN if {ignores} else stop)
with open("{pid}.new", "w") as f:
    f.write(str(os.getpid()))
os.rename("{pid}.new", "{pid}")
time.sleep(60)
"""

libc = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096


def is_address(host):
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


def kill_if_running(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def sh(command):
    subprocess.run(command, shell=True, check=True)


def bind_mount(target, content, workdir):
    path = os.path.join(workdir, os.path.basename(target))
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    if libc.mount(path.encode(), target.encode(), None, MS_BIND, None) != 0:
        raise OSError(ctypes.get_errno(), "mount " + target)


def wait_for(path, seconds=10):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(path)
        time.sleep(0.01)


def expected_json(record):
    # The record's members are plain texts without < > & or control bytes
    # other than line feeds here, where both encoders agree.
    keys = ["school", "local_ip", "public_ip", "configured_dns", "interfaces_info",
            "routes", "outbound_if", "c4_result"]
    return json.dumps({k: record[k] for k in keys}, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


class NetcheckRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="netcheck-run-")
        self.processes = []
        self.mounts = []
        sh("ip link set lo up && hostname netcheck-test")

    def tearDown(self):
        for p in self.processes:
            p.kill()
            p.wait()
        for target in reversed(self.mounts):
            libc.umount2(target.encode(), 0)
        sh("ip link del veth0 2>/dev/null || true")
        shutil.rmtree(self.dir)

    def mount(self, target, content):
        bind_mount(target, content, self.dir)
        self.mounts.append(target)

    def mount_fifo(self, target):
        path = os.path.join(self.dir, os.path.basename(target) + ".fifo")
        os.mkfifo(path)
        if libc.mount(path.encode(), target.encode(), None, MS_BIND, None) != 0:
            raise OSError(ctypes.get_errno(), "mount " + target)
        self.mounts.append(target)

    def start(self, argv, ready):
        self.processes.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
        wait_for(ready)

    def system_files(self, resolv_conf):
        self.mount("/etc/resolv.conf", resolv_conf)
        self.mount("/etc/hosts", f"127.0.0.1 localhost\n127.0.0.1 {SERVER_HOST}\n")
        self.mount("/etc/nsswitch.conf", "hosts: files dns\n")

    def start_dns(self, address, names):
        config = os.path.join(self.dir, f"dns-{address}.json")
        with open(config, "w") as f:
            json.dump({"names": names}, f)
        self.dns_log = os.path.join(self.dir, f"dns-{address}.log")
        ready = os.path.join(self.dir, f"dns-{address}.ready")
        self.start([sys.executable, FAKE_DNS, "--config", config, "--log", self.dns_log,
                    "--ready", ready, address], ready)

    def start_collector(self):
        d = self.dir
        sh(f"cd {d} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
           f"-nodes -subj /CN=test-ca -keyout ca.key -out ca.pem -days 2 2>/dev/null && "
           f"openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
           f"-subj /CN={SERVER_HOST} -keyout server.key -out server.csr 2>/dev/null && "
           f"printf 'subjectAltName=DNS:{SERVER_HOST}' > ext && "
           f"openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
           f"-extfile ext -out server.pem -days 2 2>/dev/null")
        self.http_log = os.path.join(d, "https.log")
        ready = os.path.join(d, "https.ready")
        self.start([sys.executable, HTTPS_SERVER, "--port", str(SERVER_PORT), "--log",
                    self.http_log, "--ready", ready, "--cert", os.path.join(d, "server.pem"),
                    "--key", os.path.join(d, "server.key")], ready)

    def run_netcheck(self, stdin, close_stdout=False, extra_env=None):
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
               "SSL_CERT_FILE": os.path.join(self.dir, "ca.pem")}
        env.update(extra_env or {})
        output = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        if close_stdout:
            output = {"stderr": subprocess.PIPE, "preexec_fn": lambda: os.close(1)}
        return subprocess.run([NETCHECK], input=stdin, env=env, timeout=120, **output)

    def fake_ip(self):
        """Puts FAKE_IP first on PATH; returns the environment that does."""
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        self.ip_log = os.path.join(self.dir, "ip-fds.log")
        with open(os.path.join(bin_dir, "ip"), "w", encoding="utf-8") as f:
            f.write(FAKE_IP.format(python=sys.executable, log=self.ip_log, ip=shutil.which("ip")))
        os.chmod(os.path.join(bin_dir, "ip"), 0o755)
        return {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}

    def signalled_ip(self, name, ignores):
        """Puts SIGNALLED_IP first on PATH; returns the environment that does
        and the files of its pid and its log."""
        bin_dir = os.path.join(self.dir, name)
        os.mkdir(bin_dir)
        pid, log = os.path.join(bin_dir, "pid"), os.path.join(bin_dir, "log")
        with open(os.path.join(bin_dir, "ip"), "w", encoding="utf-8") as f:
            f.write(SIGNALLED_IP.format(python=sys.executable, log=log, pid=pid, ignores=ignores))
        os.chmod(os.path.join(bin_dir, "ip"), 0o755)
        path = bin_dir + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        return {"PATH": path}, pid, log

    def ip_runs(self):
        with open(self.ip_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def requests(self):
        with open(self.http_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def queries(self):
        if not os.path.exists(self.dns_log):
            return []
        with open(self.dns_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def prepare_full_run(self):
        """Two links, a default route, a resolver file with three lines, the
        probe domain's nameserver and the collector. Returns the interface
        names in the kernel's order and the routing table."""
        sh("ip link add veth0 type veth peer name veth1 && "
           "ip addr add 10.10.0.1/24 dev veth0 && ip addr add 10.10.0.9/24 dev veth0 && "
           "ip addr add 10.20.0.1/24 dev veth1 && "
           "ip link set veth0 up && ip link set veth1 up && "
           "ip route add default via 10.10.0.254 dev veth0 onlink")
        self.system_files("nameserver 10.10.0.1\nnameserver 192.0.2.53\n"
                          "nameserver 10.10.0.1\noptions timeout:1 attempts:1\n")
        self.start_dns("10.10.0.1", {PROBE_DOMAIN: {"A": {"answers": ["218.0.0.189", "221.0.0.130"]},
                                                    "AAAA": {"answers": ["2001:db8::1"]}}})
        self.start_collector()
        routes = subprocess.run(["ip", "route"], capture_output=True, check=True).stdout.decode()
        # The kernel lists the interfaces in index order: the peer made with the pair comes first.
        order = json.loads(subprocess.run(["ip", "-j", "link", "show"], capture_output=True,
                                          check=True).stdout)
        names = [link["ifname"] for link in sorted(order, key=lambda l: l["ifindex"])
                 if link["ifname"] != "lo"]
        return names, routes

    def test_full_run_reports_every_finding(self):
        names, routes = self.prepare_full_run()
        ips = {"veth0": "10.10.0.1, 10.10.0.9", "veth1": "10.20.0.1"}
        dns = "10.10.0.1, 192.0.2.53, 10.10.0.1"
        probe = "218.0.0.189 (电信), 221.0.0.130 (联通)"

        result = self.run_netcheck("  北京市第一中学\u3000\r\n".encode())

        block = "".join(f"  > {n}\n    IP:  {ips[n]}\n    DNS: {dns}\n" for n in names)
        self.assertEqual(result.stdout.decode(), GREETING + "\n"
                         "学校名称:      北京市第一中学\n"
                         "本地配置 IP:      veth0 (10.10.0.1)\n"
                         "NAT出口 IP:       203.0.113.7\n"
                         f"DNS拨测多线域名{PROBE_DOMAIN}结果:  {probe}\n"
                         "DNS配置信息:\n" + block + CLOSING + SUCCESS)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

        # The probe went only to the outbound interface's first nameserver.
        self.assertTrue(self.queries())
        self.assertTrue(all(q["server"] == "10.10.0.1:53" for q in self.queries()))

        get, post = self.requests()
        self.assertTrue(get["head"].startswith("GET /api/ip HTTP/"))
        self.assertTrue(post["head"].startswith("POST /api/client_submit HTTP/"))
        # What the collector takes a submission in, and nothing a browser adds.
        self.assertIn("\r\nContent-Type: application/json\r\n", post["head"])
        self.assertNotIn("\r\norigin:", post["head"].lower())
        self.assertNotIn("\r\nsec-fetch-site:", post["head"].lower())
        summary = ";".join(f"{n}|{ips[n].replace(', ', ',')}|{dns.replace(', ', ',')}"
                           for n in names)
        record = {"school": "北京市第一中学", "local_ip": "10.10.0.1",
                  "public_ip": "203.0.113.7", "configured_dns": "10.10.0.1, 192.0.2.53",
                  "interfaces_info": summary, "routes": routes,
                  "outbound_if": "veth0 (10.10.0.1)", "c4_result": probe}
        self.assertEqual(post["body"].encode("utf-8"), expected_json(record))

    def test_run_without_interfaces_uses_system_resolver(self):
        # Only loopback: no entry, no outbound address, the probe goes
        # through the system configuration's nameserver.
        self.system_files("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.start_dns("127.0.0.1", {PROBE_DOMAIN: {"AAAA": {"answers": ["64:ff9b::c612:5"]}}})
        self.start_collector()

        result = self.run_netcheck(b"")

        self.assertEqual(result.stdout.decode(), GREETING + "\n"
                         "学校名称:      未知学校\n"
                         "本地配置 IP:      \n"
                         "NAT出口 IP:       203.0.113.7\n"
                         f"DNS拨测多线域名{PROBE_DOMAIN}结果:  64:ff9b::c612:5 (移动)\n"
                         "DNS配置信息:\n" + CLOSING + SUCCESS)
        post = self.requests()[1]
        record = {"school": "未知学校", "local_ip": "", "public_ip": "203.0.113.7",
                  "configured_dns": "", "interfaces_info": "", "routes": "",
                  "outbound_if": "", "c4_result": "64:ff9b::c612:5 (移动)"}
        self.assertEqual(post["body"].encode("utf-8"), expected_json(record))

    def test_school_name_is_kept_to_64_kib(self):
        # A line of 8 MiB: its first 64 KiB are the name, less the character
        # they would cut; the rest of the line is read and dropped.
        self.system_files("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.start_dns("127.0.0.1", {PROBE_DOMAIN: {"A": {"answers": ["218.0.0.189"]}}})
        self.start_collector()
        name = "a" * 65535

        result = self.run_netcheck((name + "中" + "x" * (8 << 20) + "\n").encode())

        out = result.stdout.decode()
        self.assertIn("\n学校名称:      " + name + "\n本地配置 IP:", out)
        self.assertTrue(out.endswith(SUCCESS), out[-200:])
        self.assertEqual(json.loads(self.requests()[1]["body"])["school"], name)

    def test_route_commands_inherit_only_the_standard_descriptors(self):
        # A fake "ip" first on PATH records the descriptors it was started
        # with and those the program holds without close-on-exec, then runs
        # the real one. By then the run holds a pooled TLS connection to the
        # collector. SSLKEYLOGFILE asks libcurl for the session secrets, which
        # the program must not write.
        self.prepare_full_run()
        key_log = os.path.join(self.dir, "keys.log")

        result = self.run_netcheck(b"school\n", extra_env={**self.fake_ip(),
                                                           "SSLKEYLOGFILE": key_log})

        self.assertTrue(result.stdout.decode().endswith(SUCCESS), result.stdout.decode())
        runs = self.ip_runs()
        self.assertEqual(len(runs), 2)  # the trial run and the captured one
        for run in runs:
            self.assertEqual(sorted(run["own"], key=int), ["0", "1", "2"], run)
            self.assertLessEqual(set(run["inheritable"]), {"0", "1", "2"}, run)
        self.assertTrue(runs[1]["own"]["1"].startswith("pipe:"), runs[1])
        self.assertFalse(os.path.exists(key_log))

    def test_signal_during_a_route_command_is_passed_on(self):
        # The route command leads a process group of its own, which a
        # terminal's Ctrl-C does not reach. A signal sent to the program is
        # passed on to it; the program ends as the signal asks only once the
        # command has ended (after cleaning up, or killed when it ignores the
        # signal) and been reaped.
        self.system_files("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        for number in (signal.SIGINT, signal.SIGTERM):
            for ignores in (False, True):
                with self.subTest(signal=number.name, ignores=ignores):
                    env, pid_file, log = self.signalled_ip(f"{number.name}-{ignores}", ignores)
                    netcheck = subprocess.Popen([NETCHECK], stdin=subprocess.DEVNULL,
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                env=env)
                    wait_for(pid_file, 60)
                    with open(pid_file, encoding="utf-8") as f:
                        ip_pid = int(f.read())
                    self.addCleanup(kill_if_running, ip_pid)

                    netcheck.send_signal(number)
                    out, err = netcheck.communicate(timeout=60)

                    self.assertEqual(netcheck.returncode, -number)
                    self.assertEqual((out.decode(), err), (GREETING, b""))
                    if not ignores:
                        with open(log, encoding="utf-8") as f:
                            self.assertEqual(f.read(), number.name + "\n")
                    with self.assertRaises(ProcessLookupError):
                        os.kill(ip_pid, 0)

    def test_server_name_found_by_the_programs_own_resolver(self):
        # The collection server's name is only in DNS, and the hosts line of
        # nsswitch.conf names a service that does not exist, so the C
        # library's resolver fails for every name: the run still reaches the
        # server through its own stub resolver, which asks DNS in that
        # service's place.
        if not SERVER_HOST or is_address(SERVER_HOST):
            self.skipTest("the server URL names an address")
        self.mount("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.mount("/etc/hosts", "127.0.0.1 localhost\n")
        self.mount("/etc/nsswitch.conf", "hosts: nosuchservice\n")
        with self.assertRaises(OSError):
            socket.getaddrinfo(SERVER_HOST, SERVER_PORT)
        self.start_dns("127.0.0.1", {SERVER_HOST: {"A": {"answers": ["127.0.0.1"]}},
                                     PROBE_DOMAIN: {"A": {"answers": ["112.0.0.139"]}}})
        self.start_collector()

        result = self.run_netcheck(b"school\n")

        out = result.stdout.decode()
        self.assertIn("NAT出口 IP:       203.0.113.7\n", out)
        self.assertIn("结果:  112.0.0.139 (移动)\n", out)
        self.assertTrue(out.endswith(SUCCESS), out)
        self.assertEqual(len(self.requests()), 2)
        server_queries = [q for q in self.queries() if q["name"] == SERVER_HOST]
        self.assertEqual(sorted(q["type"] for q in server_queries), ["A", "A", "AAAA", "AAAA"])

    def test_resolver_files_that_are_fifos_are_passed_over(self):
        # A FIFO without a writer in place of each resolver file: the run
        # waits for none of them and goes on as without the files, asking
        # the default nameserver 127.0.0.1 for the server's name too.
        for target in ("/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf"):
            self.mount_fifo(target)
        names = {PROBE_DOMAIN: {"A": {"answers": ["218.0.0.189"]}}}
        if SERVER_HOST and not is_address(SERVER_HOST):
            names[SERVER_HOST] = {"A": {"answers": ["127.0.0.1"]}}
        self.start_dns("127.0.0.1", names)
        self.start_collector()

        result = self.run_netcheck(b"school\n")

        self.assertEqual(result.stdout.decode(), GREETING + "\n"
                         "学校名称:      school\n"
                         "本地配置 IP:      \n"
                         "NAT出口 IP:       203.0.113.7\n"
                         f"DNS拨测多线域名{PROBE_DOMAIN}结果:  218.0.0.189 (电信)\n"
                         "DNS配置信息:\n" + CLOSING + SUCCESS)
        self.assertEqual(result.returncode, 0)

    def test_unreachable_server(self):
        self.system_files("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.start_dns("127.0.0.1", {})

        result = self.run_netcheck(b"school\n")
        out = result.stdout.decode()
        self.assertIn("NAT出口 IP:       \n", out)
        self.assertIn(f"结果:  解析失败: lookup {PROBE_DOMAIN} on 127.0.0.1:53: no such host\n", out)
        prefix = f'上报失败: 连接服务器错误 (Post "{SUBMIT_URL}": '
        last = out.splitlines(keepends=True)[-1]
        self.assertTrue(last.startswith(prefix) and last.endswith(")\n"), last)
        self.assertEqual(result.returncode, 0)

    def test_closed_output_keeps_the_record_intact(self):
        # With standard output closed, a socket opened on its number would
        # receive the console's lines. The program holds /dev/null there
        # (the fake "ip" sees it, with the pooled connection open), and the
        # record reaches the collector whole, over the query's connection.
        self.system_files("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.start_dns("127.0.0.1", {PROBE_DOMAIN: {"A": {"answers": ["218.0.0.189"]}}})
        self.start_collector()

        closed = self.run_netcheck(b"school\n", close_stdout=True, extra_env=self.fake_ip())

        self.assertEqual(closed.returncode, 0)
        self.assertEqual(closed.stderr, b"")
        for run in self.ip_runs():
            self.assertEqual(run["inheritable"].get("1"), "/dev/null", run)
        get, post = self.requests()
        self.assertTrue(get["head"].startswith("GET /api/ip HTTP/"), get)
        self.assertTrue(post["head"].startswith("POST /api/client_submit HTTP/"), post)
        self.assertEqual(get["peer"], post["peer"])
        record = {"school": "school", "local_ip": "", "public_ip": "203.0.113.7",
                  "configured_dns": "", "interfaces_info": "", "routes": "",
                  "outbound_if": "", "c4_result": "218.0.0.189 (电信)"}
        self.assertEqual(post["body"].encode("utf-8"), expected_json(record))


if __name__ == "__main__":
    configure(*sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], "-v"])
