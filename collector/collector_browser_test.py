#!/usr/bin/env python3
"""The records page in a real browser: headless Chromium loads it from the
collector and the test reads the DOM the browser built (rows, Chinese text,
escaping, the filter, the counts). A screenshot is kept as an artifact.

Runs as root inside `unshare --net --mount --uts`; the browser only reaches
the collector on the namespace's loopback.

Usage: collector_browser_test.py COLLECTOR ARTIFACT_DIR
"""

import html.parser
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collector_harness as h  # noqa: E402

COLLECTOR = ARTIFACTS = ""
PORT = 8080
PASSWORD = "browser-pass-42"
HOSTILE = "<script>document.title='pwned'</script><img src=x onerror=alert(1)>"
LINES = ["电信", "联通", "移动"]
BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage"]


def browser():
    for name in ("chromium-headless-shell", "chromium"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("no headless Chromium installed (scripts/setup installs it)")


class Page(html.parser.HTMLParser):
    """The parts of the rendered DOM the test looks at."""

    def __init__(self, text):
        super().__init__()
        self.title = ""
        self.rows = []        # cell texts of each record row
        self.lines = []       # the counts table's cells
        self.tags = set()
        self._stack = []
        self._cell = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        self._stack.append((tag, attrs))
        if tag == "tr" and attrs.get("class") == "record":
            self.rows.append([])
        if tag == "td":
            self._cell = ""

    def handle_endtag(self, tag):
        if tag == "td" and self._cell is not None:
            if any(t == "tr" and a.get("class") == "record" for t, a in self._stack):
                self.rows[-1].append(self._cell)
            elif any(t == "table" and a.get("id") == "lines" for t, a in self._stack):
                self.lines.append(self._cell)
            self._cell = None
        while self._stack:
            if self._stack.pop()[0] == tag:
                break

    def handle_data(self, data):
        if self._stack and self._stack[-1][0] == "title":
            self.title += data
        if self._cell is not None:
            self._cell += data


class RecordsPageInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.sh("ip link set lo up")
        cls.dir = tempfile.mkdtemp(prefix="collector-browser-")
        password_file = os.path.join(cls.dir, "admin-password")
        h.write_password(password_file, PASSWORD)
        cls.collector = h.Collector(COLLECTOR, ["--listen", f"127.0.0.1:{PORT}", "--db",
                                                f"sqlite:{cls.dir}/records.db",
                                                "--admin-password-file", password_file],
                                    os.path.join(cls.dir, "collector.log"))
        conn = h.connection(PORT)
        for i in range(55):
            line = LINES[i % 3]
            status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                     h.record_body(f"第{i}中学", f"10.0.0.{i} ({line})"))
            assert status == 200
        status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                 h.record_body(HOSTILE, "218.0.0.189 (电信)"))
        assert status == 200
        conn.close()

    @classmethod
    def tearDownClass(cls):
        cls.collector.stop()
        shutil.rmtree(cls.dir)

    def chromium(self, *args):
        profile = tempfile.mkdtemp(dir=self.dir, prefix="profile-")
        return subprocess.run([browser(), *BROWSER_FLAGS, f"--user-data-dir={profile}", *args],
                              capture_output=True, timeout=120, check=True).stdout.decode()

    def url(self, **query):
        text = f"http://admin:{PASSWORD}@127.0.0.1:{PORT}/"
        if query:
            text += "?" + urllib.parse.urlencode(query)
        return text

    def test_records_page_rows_escaping_and_counts(self):
        page = Page(self.chromium("--dump-dom", self.url()))
        # The school name's markup stayed text: no script ran, no image made.
        self.assertEqual(page.title, "netcheck 上报记录")
        self.assertNotIn("script", page.tags)
        self.assertNotIn("img", page.tags)
        self.assertEqual(len(page.rows), 50)
        self.assertEqual(page.rows[0][0], "56")
        self.assertEqual(page.rows[0][3], HOSTILE)
        self.assertEqual(page.rows[1][3], "第54中学")
        self.assertEqual(page.rows[-1][3], "第6中学")
        self.assertEqual(page.rows[1][8], "10.0.0.54 (电信)")
        # Schools per line: 移动, 电信, 联通, 教育网, 未知.
        self.assertEqual(page.lines, ["18", "20", "18", "0", "0"])

        second = Page(self.chromium("--dump-dom", self.url(page="2")))
        self.assertEqual([r[3] for r in second.rows], [f"第{i}中学" for i in range(5, -1, -1)])

    def test_filter_by_school_and_line(self):
        page = Page(self.chromium("--dump-dom", self.url(school="第1", line="电信")))
        self.assertEqual([r[3] for r in page.rows], ["第18中学", "第15中学", "第12中学"])
        telecom = Page(self.chromium("--dump-dom", self.url(line="电信")))
        self.assertEqual(len(telecom.rows), 20)

    def test_screenshot(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "collector_records_page.png")
        if os.path.exists(shot):
            os.unlink(shot)
        self.chromium("--window-size=1400,1000", f"--screenshot={shot}", self.url())
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    COLLECTOR, ARTIFACTS = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], "-v"])
