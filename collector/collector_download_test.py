#!/usr/bin/env python3
"""The download page and its files through the collector's real HTTP stack:
the listing of a downloads folder with each build's machine and SHA-256,
each file whole, by range and revalidated, the page's own commands run as
a school's IT person copies them (curl, sha256sum -c, chmod) and wget,
paths that lead out of the folder refused, and the sentence of an empty or
missing folder.

Runs as root inside `unshare --net --mount --uts` (loopback only).

Usage: collector_download_test.py COLLECTOR
"""

import email.utils
import hashlib
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collector_harness as h  # noqa: E402

COLLECTOR = ""
PORT = 18081


def elf_build(machine, size):
    """An executable's ELF header naming the machine (EM_*), then filler."""
    header = (b"\x7fELF\x02\x01\x01" + bytes(9) + (2).to_bytes(2, "little") +
              machine.to_bytes(2, "little"))
    return header + os.urandom(size - len(header))


class CollectorDownloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.sh("ip link set lo up")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collector-downloads-")
        self.folder = os.path.join(self.dir, "downloads")
        os.mkdir(self.folder)
        self.collector = None

    def tearDown(self):
        if self.collector:
            self.assertEqual(self.collector.stop(), 0)
        shutil.rmtree(self.dir)

    def start(self, folder):
        if self.collector:
            self.assertEqual(self.collector.stop(), 0)
        # With the admin pages on: the download page still needs no login.
        password = os.path.join(self.dir, "admin-password")
        h.write_password(password, "not asked for")
        self.collector = h.Collector(
            COLLECTOR, ["--listen", f"127.0.0.1:{PORT}", "--db", f"sqlite:{self.dir}/records.db",
                        "--admin-password-file", password, "--downloads", folder],
            os.path.join(self.dir, "collector.log"))

    def get(self, path, headers=None, method="GET"):
        conn = h.connection(PORT)
        try:
            return h.request(conn, method, path, headers=headers)
        finally:
            conn.close()

    def page(self):
        status, headers, body = self.get("/download")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        return body.decode()

    def test_lists_and_serves_the_builds_whole_and_by_range(self):
        builds = {"netcheck-0.1.0-linux-x86_64": elf_build(62, 300_000),
                  "netcheck-0.1.0-linux-aarch64": elf_build(183, 200_000)}
        for name, data in builds.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)
        self.start(self.folder)
        page = self.page()
        for name, data in builds.items():
            self.assertIn(hashlib.sha256(data).hexdigest(), page)
        self.assertIn("<td>netcheck-0.1.0-linux-x86_64</td><td>x86_64</td>", page)
        self.assertIn("<td>netcheck-0.1.0-linux-aarch64</td><td>arm64</td>", page)

        name = "netcheck-0.1.0-linux-x86_64"
        data = builds[name]
        status, headers, body = self.get(f"/download/{name}")
        self.assertEqual((status, body), (200, data))
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        self.assertEqual(headers["Content-Length"], str(len(data)))
        self.assertNotIn("Transfer-Encoding", headers)
        mtime = os.stat(os.path.join(self.folder, name)).st_mtime
        self.assertEqual(headers["Last-Modified"],
                         email.utils.formatdate(int(mtime), usegmt=True))
        tag = headers["ETag"]
        status, headers, body = self.get(f"/download/{name}", method="HEAD")
        self.assertEqual((status, headers["Content-Length"], body), (200, str(len(data)), b""))
        for asked, want, content_range in [
                ("bytes=100-199", data[100:200], f"bytes 100-199/{len(data)}"),
                ("bytes=299990-", data[299990:], f"bytes 299990-299999/{len(data)}"),
                ("bytes=-70000", data[-70000:], f"bytes 230000-299999/{len(data)}")]:
            status, headers, body = self.get(f"/download/{name}", {"Range": asked})
            self.assertEqual((status, headers["Content-Range"], body),
                             (206, content_range, want), asked)
            self.assertEqual(headers["Content-Length"], str(len(want)))
        status, headers, _ = self.get(f"/download/{name}", {"Range": "bytes=300000-"})
        self.assertEqual((status, headers["Content-Range"]), (416, f"bytes */{len(data)}"))
        status, _, body = self.get(f"/download/{name}", {"If-None-Match": tag})
        self.assertEqual((status, body), (304, b""))

        # The page's own commands for the build, as the IT person copies
        # them: curl, the checksum, chmod.
        school = os.path.join(self.dir, "school")
        os.mkdir(school)
        commands = [html.unescape(c) for c in re.findall(r"<pre>(.*?)</pre>", page)]
        steps = [c for c in commands if name in c and not c.startswith(("wget", "./"))]
        self.assertEqual([c.split()[0] for c in steps], ["curl", "echo", "chmod"])
        for command in steps:
            done = subprocess.run(command, shell=True, cwd=school, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, command + "\n" + done.stderr)
        self.assertTrue(os.access(os.path.join(school, name), os.X_OK))
        self.assertIn(f"./{name}", commands)
        # A cut download resumes where it stopped; wget fetches it whole.
        with open(os.path.join(school, name), "r+b") as f:
            f.truncate(123_456)
        url = f"http://127.0.0.1:{PORT}/download/{name}"
        subprocess.run(["curl", "-fsS", "-C", "-", "-O", url], cwd=school, check=True)
        with open(os.path.join(school, name), "rb") as f:
            self.assertEqual(f.read(), data)
        fetched = os.path.join(self.dir, "wget")
        subprocess.run(["wget", "-q", "-O", fetched, url], check=True)
        with open(fetched, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_never_serves_a_path_outside_the_folder(self):
        with open(os.path.join(self.dir, "secret"), "w") as f:
            f.write("not for schools\n")
        with open(os.path.join(self.folder, "build"), "wb") as f:
            f.write(elf_build(62, 1000))
        os.symlink(os.path.join(self.dir, "secret"), os.path.join(self.folder, "link"))
        os.symlink("../secret", os.path.join(self.folder, "relative"))
        os.mkdir(os.path.join(self.folder, "sub"))
        self.start(self.folder)
        for path in ["/download/../secret", "/download/..%2fsecret", "/download/%2e%2e/secret",
                     "/download/.%2e/secret", "/download/..", "/download/link",
                     "/download/relative", "/download/sub", "/download/build%00",
                     "/download//etc/passwd"]:
            status, _, body = self.get(path)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"not for schools", body, path)
        self.assertEqual(self.get("/download/build")[0], 200)
        page = self.page()
        self.assertIn("<td>build</td>", page)
        for name in ["link", "relative", "sub"]:
            self.assertNotIn(f"<td>{name}</td>", page)

    def test_an_empty_or_missing_folder_says_what_to_put_there(self):
        self.start(self.folder)
        page = self.page()
        self.assertIn(f"下载文件夹 {self.folder} 里还没有文件：把 scripts/release 在 dist/ 里做出的 "
                      "netcheck-版本-linux-x86_64 和 netcheck-版本-linux-aarch64 复制进去", page)
        self.assertNotIn("<table", page)
        self.assertEqual(self.get("/download/nothing")[0], 404)
        self.assertEqual(self.get("/records")[0], 401)
        missing = os.path.join(self.dir, "none")
        self.start(missing)
        self.assertIn(f"下载文件夹 {missing} 不存在或读不了", self.page())


if __name__ == "__main__":
    COLLECTOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
