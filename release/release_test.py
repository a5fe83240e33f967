#!/usr/bin/env python3
"""Tests of a finished release, as scripts/release leaves it in dist/.

- The static executables (x86_64 and aarch64) are static and stripped, and a
  whole run of each inside a chroot that holds only the executable, the
  resolver files, the test CA and /dev/null (and for aarch64 the user-mode
  emulator) prints the report and sends the record byte for byte.
- The same run on a pretend Linux 3.10: every system call newer than that
  fails with ENOSYS (old_kernel_exec) and uname says 2.6 (setarch).
- The .deb: its control fields and files, lintian, and a whole run of the
  installed /usr/bin/netcheck.

Runs as root inside `unshare --net --mount --uts`, like the whole-program
test whose network and peers it reuses.

Usage: release_test.py DIST OLD_KERNEL_EXEC SERVER_URL PROBE_DOMAIN VERSION [TEST...]
"""

import glob
import gzip
import ipaddress
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "agent", "main"))
import netcheck_run_test as harness  # noqa: E402

DIST = OLD_KERNEL_EXEC = VERSION = ""
ROUTES_UNAVAILABLE = "无法获取路由表"
IPS = {"veth0": "10.10.0.1, 10.10.0.9", "veth1": "10.20.0.1"}
DNS = "10.10.0.1, 192.0.2.53, 10.10.0.1"
PROBE = "218.0.0.189 (电信), 221.0.0.130 (联通)"


ARCHITECTURES = ["x86_64", "aarch64"]


def static_binary(arch="x86_64"):
    path = os.path.join(DIST, f"netcheck-{VERSION}-linux-{arch}")
    if not os.path.isfile(path):
        raise AssertionError(f"no static executable for {arch} in {DIST}")
    return path


def deb_package():
    return os.path.join(DIST, f"netcheck_{VERSION}_amd64.deb")


def output(*argv):
    return subprocess.run(argv, capture_output=True, check=True, text=True).stdout


def is_ip(host):
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


class WholeRun(harness.NetcheckRun):
    """The whole-program test's full run, with a collector certificate that
    also names an address, and the expected texts of one run."""

    collector = [sys.executable, harness.HTTPS_SERVER]

    def start_collector(self):
        d = self.dir
        kind = "IP" if is_ip(harness.SERVER_HOST) else "DNS"
        harness.sh(f"cd {d} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                   f"-nodes -subj /CN=test-ca -keyout ca.key -out ca.pem -days 2 2>/dev/null && "
                   f"openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   f"-subj /CN=collector -keyout server.key -out server.csr 2>/dev/null && "
                   f"printf 'subjectAltName={kind}:{harness.SERVER_HOST}' > ext && "
                   f"openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                   f"-extfile ext -out server.pem -days 2 2>/dev/null")
        self.http_log = os.path.join(d, "https.log")
        ready = os.path.join(d, "https.ready")
        self.start([*self.collector, "--port", str(harness.SERVER_PORT),
                    "--log", self.http_log, "--ready", ready,
                    "--cert", os.path.join(d, "server.pem"), "--key", os.path.join(d, "server.key")],
                   ready)

    def check_full_run(self, result, names, routes):
        block = "".join(f"  > {n}\n    IP:  {IPS[n]}\n    DNS: {DNS}\n" for n in names)
        self.assertEqual(result.stdout.decode(), harness.GREETING + "\n"
                         "学校名称:      北京市第一中学\n"
                         "本地配置 IP:      veth0 (10.10.0.1)\n"
                         "NAT出口 IP:       203.0.113.7\n"
                         f"DNS拨测多线域名{harness.PROBE_DOMAIN}结果:  {PROBE}\n"
                         "DNS配置信息:\n" + block + harness.CLOSING + harness.SUCCESS)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        get, post = self.requests()
        self.assertTrue(get["head"].startswith("GET /api/ip HTTP/"))
        summary = ";".join(f"{n}|{IPS[n].replace(', ', ',')}|{DNS.replace(', ', ',')}"
                           for n in names)
        record = {"school": "北京市第一中学", "local_ip": "10.10.0.1",
                  "public_ip": "203.0.113.7", "configured_dns": "10.10.0.1, 192.0.2.53",
                  "interfaces_info": summary, "routes": routes,
                  "outbound_if": "veth0 (10.10.0.1)", "c4_result": PROBE}
        self.assertEqual(post["body"].encode("utf-8"), harness.expected_json(record))


# The base class's own cases belong to the dynamic build's test: none of them
# is run again here.
for _name in dir(harness.NetcheckRun):
    if _name.startswith("test_"):
        setattr(WholeRun, _name, None)


class StaticRelease(WholeRun):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "etc"))
        os.makedirs(os.path.join(self.root, "dev"))

    def system_files(self, resolv_conf):
        super().system_files(resolv_conf)
        for name in ("resolv.conf", "hosts", "nsswitch.conf"):
            shutil.copy(os.path.join("/etc", name), os.path.join(self.root, "etc", name))

    def device(self, name):
        path = os.path.join(self.root, "dev", name)
        open(path, "w").close()
        self.bind(os.path.join("/dev", name), path)

    def bind(self, source, target):
        if harness.libc.mount(source.encode(), target.encode(), None, harness.MS_BIND, None) != 0:
            raise OSError("mount " + target)
        self.mounts.append(target)

    def run_in_chroot(self, prefix=(), arch="x86_64", emulator=None):
        shutil.copy(static_binary(arch), os.path.join(self.root, "netcheck"))
        shutil.copy(os.path.join(self.dir, "ca.pem"), os.path.join(self.root, "ca.pem"))
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SSL_CERT_FILE": "/ca.pem"}
        program = ["/netcheck"]
        if emulator:
            shutil.copy(emulator, os.path.join(self.root, "emulator"))
            program = ["/emulator", "/netcheck"]
        argv = [*prefix, shutil.which("chroot"), self.root, *program]
        return subprocess.run(argv, input="  北京市第一中学\u3000\r\n".encode(), env=env,
                              capture_output=True, timeout=120)

    def test_executables_are_static_and_stripped(self):
        machines = {"x86_64": "x86-64", "aarch64": "ARM aarch64"}
        for arch in ARCHITECTURES:
            described = output("file", "-b", static_binary(arch))
            self.assertIn(f"ELF 64-bit LSB executable, {machines[arch]},", described)
            self.assertIn("statically linked", described)
            self.assertIn(", stripped", described)
            self.assertNotIn("NEEDED", output("readelf", "-d", static_binary(arch)))

    def test_dist_holds_checksums_and_licences(self):
        names = sorted(os.listdir(DIST))
        self.assertIn("SHA256SUMS", names)
        subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=DIST, check=True,
                       capture_output=True)
        with open(os.path.join(DIST, "SHA256SUMS"), encoding="utf-8") as f:
            listed = sorted(line.split()[1] for line in f)
        self.assertEqual(listed, sorted([os.path.basename(static_binary(arch))
                                         for arch in ARCHITECTURES] +
                                        [os.path.basename(deb_package()),
                                         f"netcheck-server_{VERSION}_amd64.deb"]))
        licences = sorted(os.listdir(os.path.join(DIST, "licences")))
        self.assertEqual(licences, ["curl", "glibc", "libstdc++", "nghttp2", "openssl", "zlib"])

    def test_run_in_empty_chroot(self):
        names, _ = self.prepare_full_run()
        self.device("null")
        result = self.run_in_chroot()
        self.check_full_run(result, names, ROUTES_UNAVAILABLE)

    def test_arm64_run_in_empty_chroot(self):
        # The emulator is the one extra file in the chroot.
        names, _ = self.prepare_full_run()
        self.device("null")
        result = self.run_in_chroot(arch="aarch64", emulator=shutil.which("qemu-aarch64-static"))
        self.check_full_run(result, names, ROUTES_UNAVAILABLE)

    def test_run_on_old_kernel(self):
        # A Linux 3.10 machine has the random devices; OpenSSL falls back to
        # them when getrandom fails, once the kernel's version says it may.
        names, _ = self.prepare_full_run()
        for name in ("null", "random", "urandom"):
            self.device(name)
        old = [shutil.which("setarch"), "--uname-2.6", OLD_KERNEL_EXEC]
        probe = subprocess.run([*old, sys.executable, "-c",
                                "import os, platform\n"
                                "print(platform.release())\n"
                                "try:\n os.getrandom(1)\nexcept OSError as e:\n print(e.errno)\n"],
                               capture_output=True, text=True, check=True)
        release, errno = probe.stdout.split()
        self.assertTrue(release.startswith("2.6."), release)
        self.assertEqual(int(errno), 38)  # ENOSYS

        result = self.run_in_chroot(prefix=old)
        self.check_full_run(result, names, ROUTES_UNAVAILABLE)


class DebianPackage(WholeRun):
    def field(self, name):
        return output("dpkg-deb", "--field", deb_package(), name).strip()

    def test_control_fields_and_files(self):
        self.assertEqual(self.field("Package"), "netcheck")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), "amd64")
        self.assertEqual(self.field("Section"), "net")
        depends = [d.strip() for d in self.field("Depends").split(",")]
        self.assertIn("libcurl4 (>= 7.85.0)", depends)
        for package in ("libc6", "libstdc++6"):
            self.assertTrue(any(d.startswith(package + " ") for d in depends), depends)
        self.assertEqual(len({d.split()[0] for d in depends}), len(depends), depends)
        files = sorted(line.split()[-1] for line in
                       output("dpkg-deb", "--contents", deb_package()).splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, ["./usr/bin/netcheck", "./usr/share/doc/netcheck/changelog.gz",
                                 "./usr/share/doc/netcheck/copyright",
                                 "./usr/share/man/man1/netcheck.1.gz"])

    def test_changelog_and_manual_name_the_version(self):
        def member(path):
            tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb_package()], capture_output=True,
                                 check=True).stdout
            data = subprocess.run(["tar", "-xO", "." + path], input=tar, capture_output=True,
                                  check=True).stdout
            return gzip.decompress(data).decode()
        self.assertTrue(member("/usr/share/doc/netcheck/changelog.gz").startswith(
            f"netcheck ({VERSION}) "))
        self.assertIn(f'"netcheck {VERSION}"', member("/usr/share/man/man1/netcheck.1.gz"))

    def test_lintian_is_clean(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", deb_package()],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [])

    def test_installed_package_runs(self):
        # /usr and /var take the installation in an overlay of this mount
        # namespace only: the host's dpkg database and files stay as they were.
        for top in ("/usr", "/var"):
            layer = os.path.join(self.dir, "overlay" + top)
            os.makedirs(layer + "/upper")
            os.makedirs(layer + "/work")
            harness.sh(f"mount -t overlay overlay -o lowerdir={top},upperdir={layer}/upper,"
                       f"workdir={layer}/work {top}")
            self.mounts.append(top)
        subprocess.run(["dpkg", "--install", deb_package()], check=True, capture_output=True)
        self.assertEqual(output("dpkg-query", "-W", "-f=${Version}", "netcheck"), VERSION)

        names, routes = self.prepare_full_run()
        harness.NETCHECK = "/usr/bin/netcheck"
        result = self.run_netcheck("  北京市第一中学\u3000\r\n".encode())
        self.check_full_run(result, names, routes)


if __name__ == "__main__":
    DIST, OLD_KERNEL_EXEC = sys.argv[1], sys.argv[2]
    harness.configure("", sys.argv[3], sys.argv[4])
    VERSION = sys.argv[5]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[6:]])
