#!/usr/bin/env python3
"""The overview and the records list in a real browser: headless Chromium
loads them from the collector and the test reads the DOM the browser built
(the overview's counts, its cross table's links, the SVG charts' bars, rows,
Chinese text, escaping, the filter). Screenshots are kept as artifacts.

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
# Egress addresses the packaged location database places on each line; the
# collector takes them from X-Real-IP (--trust-proxy).
EGRESS = [("202.96.128.86", "电信"), ("202.106.0.20", "联通"), ("211.136.192.6", "移动"),
          ("202.112.0.36", "教育网")]
SCHOOLS = 55


def school_findings(i):
    """(egress line, DNS line, finding, public DNS) of school i as sent."""
    egress, dns = EGRESS[i % 4][1], LINES[i % 3]
    return egress, dns, "同网" if egress == dns else "跨网", i % 10 == 0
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
        self.findings = {}    # the overview's counts: finding -> (count, link)
        self.cross = {}       # (egress, DNS) -> (count, link)
        self.bars = {}        # chart id -> number of bars
        self.tags = set()
        self._row_label = None
        self._href = None
        self._stack = []
        self._cell = None
        self.feed(text)

    def inside(self, tag, **want):
        return any(t == tag and all(a.get(k) == v for k, v in want.items())
                   for t, a in self._stack)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        self._stack.append((tag, attrs))
        if tag == "tr" and attrs.get("class") == "record":
            self.rows.append([])
        if tag == "tr":
            self._row_label = None
        if tag in ("td", "th"):
            self._cell = ""
            self._href = None
        if tag == "a":
            self._href = attrs.get("href")
        if tag == "rect" and attrs.get("class") == "bar":
            chart = next(a.get("id") for t, a in reversed(self._stack) if t == "svg")
            self.bars[chart] = self.bars.get(chart, 0) + 1

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self.end_cell(tag)
            self._cell = None
        while self._stack:
            if self._stack.pop()[0] == tag:
                break

    def end_cell(self, tag):
        attrs = self._stack[-1][1]
        if tag == "td" and self.inside("tr", **{"class": "record"}):
            self.rows[-1].append(self._cell)
        elif self.inside("table", id="findings"):
            if tag == "th":
                self._row_label = self._cell
            elif self._href:
                self.findings[self._row_label] = (int(self._cell), self._href)
        elif tag == "td" and "data-egress" in attrs:
            self.cross[(attrs["data-egress"], attrs["data-dns"])] = (int(self._cell), self._href)

    def handle_data(self, data):
        if self._stack and self._stack[-1][0] == "title" and self.inside("head"):
            self.title += data
        if self._cell is not None:
            self._cell += data


class PagesInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.sh("ip link set lo up")
        cls.dir = tempfile.mkdtemp(prefix="collector-browser-")
        password_file = os.path.join(cls.dir, "admin-password")
        h.write_password(password_file, PASSWORD)
        cls.collector = h.Collector(COLLECTOR, ["--listen", f"127.0.0.1:{PORT}", "--db",
                                                f"sqlite:{cls.dir}/records.db", "--trust-proxy",
                                                "--admin-password-file", password_file],
                                    os.path.join(cls.dir, "collector.log"))
        conn = h.connection(PORT)
        for i in range(SCHOOLS):
            dns = "114.114.114.114" if school_findings(i)[3] else "10.0.0.1"
            status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                     h.record_body(f"第{i}中学", f"10.0.0.{i} ({LINES[i % 3]})",
                                                   configured_dns=dns),
                                     {**h.JSON, "X-Real-IP": EGRESS[i % 4][0]})
            assert status == 200
        # From loopback: an egress on no line.
        status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                 h.record_body(HOSTILE, "218.0.0.189 (电信)"), h.JSON)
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

    def url(self, path="/", **query):
        text = f"http://admin:{PASSWORD}@127.0.0.1:{PORT}{path}"
        if query:
            text += "?" + urllib.parse.urlencode(query)
        return text

    def test_overview_counts_cross_table_and_charts(self):
        page = Page(self.chromium("--dump-dom", self.url()))
        self.assertEqual(page.title, "netcheck 概览")
        self.assertNotIn("script", page.tags)
        expected = [school_findings(i) for i in range(SCHOOLS)]
        counts = {f: sum(1 for e in expected if e[2] == f) for f in ("同网", "跨网")}
        self.assertEqual(page.findings["同网"][0], counts["同网"])
        self.assertEqual(page.findings["跨网"][0], counts["跨网"])
        self.assertEqual(page.findings["线路未知"][0], 1)  # the loopback school
        self.assertEqual(page.findings["拨测失败"][0], 0)
        self.assertEqual(page.findings["公共DNS"][0], sum(1 for e in expected if e[3]))
        # Five egress lines by five DNS lines, each cell a link to its schools.
        self.assertEqual(len(page.cross), 25)
        for (egress, dns), (count, _) in page.cross.items():
            want = sum(1 for e in expected if (e[0], e[1]) == (egress, dns))
            if (egress, dns) == ("未知", "电信"):
                want += 1
            self.assertEqual(count, want, (egress, dns))
        count, link = page.cross[("教育网", "联通")]
        self.assertGreater(count, 0)
        listed = Page(self.chromium("--dump-dom", self.url() + link.lstrip("/")))
        self.assertEqual(len(listed.rows), count)
        self.assertTrue(all(r[2:5] == ["跨网", "教育网", "联通"] for r in listed.rows))
        # The charts: four findings, five egress lines, five DNS lines.
        self.assertEqual(page.bars, {"chart-findings": 4, "chart-egress": 5, "chart-dns": 5})

    def test_records_page_rows_escaping_and_findings(self):
        page = Page(self.chromium("--dump-dom", self.url("/records")))
        # The school name's markup stayed text: no script ran, no image made.
        self.assertEqual(page.title, "netcheck 上报记录")
        self.assertNotIn("script", page.tags)
        self.assertNotIn("img", page.tags)
        # Time, school, finding, egress line, DNS line, public address.
        self.assertEqual(len(page.rows), 50)
        self.assertEqual(page.rows[0][1], HOSTILE)
        self.assertEqual(page.rows[0][2:5], ["线路未知", "未知", "电信"])
        self.assertEqual(page.rows[1][1], "第54中学")
        self.assertEqual(page.rows[-1][1], "第6中学")
        egress, dns, finding = school_findings(54)[:3]
        self.assertEqual(page.rows[1][2:5], [finding, egress, dns])

        second = Page(self.chromium("--dump-dom", self.url("/records", oldest="1")))
        self.assertEqual([r[1] for r in second.rows][-6:], [f"第{i}中学" for i in range(5, -1, -1)])

    def test_old_list_links_lead_to_the_list(self):
        # "/?page=2" leads to the list, and its numbered page to the newest.
        page = Page(self.chromium("--dump-dom", self.url(page="2")))
        self.assertEqual(page.title, "netcheck 上报记录")
        self.assertEqual(len(page.rows), 50)

    def test_filter_by_school_and_line(self):
        page = Page(self.chromium("--dump-dom", self.url("/records", school="第1", line="电信")))
        self.assertEqual([r[1] for r in page.rows], ["第18中学", "第15中学", "第12中学"])
        telecom = Page(self.chromium("--dump-dom", self.url("/records", line="电信")))
        self.assertEqual(len(telecom.rows), 20)

    def test_screenshots(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        for name, path in [("collector_overview_page.png", "/"),
                           ("collector_records_page.png", "/records")]:
            shot = os.path.join(ARTIFACTS, name)
            if os.path.exists(shot):
                os.unlink(shot)
            self.chromium("--window-size=1400,1000", f"--screenshot={shot}", self.url(path))
            with open(shot, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    COLLECTOR, ARTIFACTS = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], "-v"])
