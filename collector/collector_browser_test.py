#!/usr/bin/env python3
"""The collector's pages in a real browser: headless Chromium loads them from
the collector and the test reads the DOM the browser built (the overview's
counts, its cross table's links, the SVG charts' bars, rows, Chinese text,
escaping, the filter), the campaign's pages on a store with a roster
(coverage, the action list, /schools, /school/ID, /unmatched), and measures,
through the DevTools protocol, that on a store of 300 schools with long names
no page scrolls sideways at a laptop's and a phone's size and no short text in
a table takes more than two lines. Screenshots are kept as artifacts.

Runs as root inside `unshare --net --mount --uts`; the browser only reaches
the collector on the namespace's loopback.

Usage: collector_browser_test.py COLLECTOR ARTIFACT_DIR
"""

import base64
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collector_harness as h  # noqa: E402
import page_fit as fit  # noqa: E402
from page_fit import BROWSER_FLAGS, DevTools, browser  # noqa: E402

# The pages measured on the filler's store, each with the short texts of its
# tables (a school's name, a time, a finding, a line); a new page joins this
# table. "{chinese}" is the record of the longest Chinese name, "{latin}"
# that of a name in Latin letters without spaces, with the most interfaces
# and routes; "{school}" the roster school of the longest name, which
# reported from two machines.
MEASURED_PAGES = [
    ("/", fit.CAMPAIGN_SHORT + fit.OVERVIEW_SHORT),
    ("/records", fit.RECORDS_SHORT),
    ("/records?oldest=1", fit.RECORDS_SHORT[:3]),
    ("/record/{chinese}", fit.RECORD_SHORT),
    ("/record/{latin}", fit.RECORD_SHORT),
    ("/schools", fit.SCHOOLS_SHORT),
    ("/school/{school}", fit.SCHOOL_SHORT),
    ("/unmatched", fit.UNMATCHED_SHORT),
    ("/roster", fit.ROSTER_SHORT),
    ("/download", fit.DOWNLOAD_SHORT),
]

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
# The roster: 第0中学 is typed by an alias, 未报中学 has not reported, the
# other schools of the records match no roster school.
ROSTER = ("学校,区县,别名,代码\n第零中学,南区,第0中学,S0\n第1中学,南区,,S1\n第2中学,北区,,S2\n"
          "第3中学,北区,,S3\n未报中学,北区,,S9\n")


def school_findings(i):
    """(egress line, DNS line, finding, public DNS) of school i as sent."""
    egress, dns = EGRESS[i % 4][1], LINES[i % 3]
    return egress, dns, "同网" if egress == dns else "跨网", i % 10 == 0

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
            if "finding" in attrs.get("class", "").split():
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


class Tables(html.parser.HTMLParser):
    """Each table's rows by the table's id, as lists of cell texts, and the
    text of each element with an id."""

    def __init__(self, text):
        super().__init__()
        self.title = ""
        self.tables = {}
        self.texts = {}
        self.tags = set()
        self._stack = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        self._stack.append((tag, attrs))
        table = self._table()
        if tag == "tr" and table is not None:
            self.tables.setdefault(table, []).append([])
        if tag in ("td", "th") and table is not None and self.tables.get(table):
            self.tables[table][-1].append("")
        if "id" in attrs:
            self.texts.setdefault(attrs["id"], "")

    def _table(self):
        return next((a.get("id") for t, a in reversed(self._stack) if t == "table"), None)

    def handle_endtag(self, tag):
        while self._stack:
            if self._stack.pop()[0] == tag:
                break

    def handle_data(self, data):
        if self._stack and self._stack[-1][0] == "title":
            self.title += data
        for _, attrs in self._stack:
            if "id" in attrs:
                self.texts[attrs["id"]] += data
        table = self._table()
        if table is not None and self.tables.get(table) and self.tables[table][-1] and any(
                t in ("td", "th") for t, _ in self._stack):
            self.tables[table][-1][-1] += data


class PagesInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.sh("ip link set lo up")
        cls.dir = tempfile.mkdtemp(prefix="collector-browser-")
        roster = os.path.join(cls.dir, "roster.csv")
        with open(roster, "w", encoding="utf-8") as f:
            f.write(ROSTER)
        subprocess.run([COLLECTOR, "--db", f"sqlite:{cls.dir}/records.db", "--import-roster",
                        roster], check=True, capture_output=True)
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
        # The charts: four findings, five egress lines, five DNS lines; and
        # the roster's: two districts, a bar per day of reports, the six states.
        self.assertGreaterEqual(page.bars.pop("chart-days"), 1)
        self.assertEqual(page.bars, {"chart-findings": 4, "chart-egress": 5, "chart-dns": 5,
                                     "chart-districts": 2, "chart-shares": 6})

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

    def test_overview_leads_with_coverage_and_lists_the_schools_that_need_action(self):
        page = Tables(self.chromium("--dump-dom", self.url()))
        self.assertNotIn("script", page.tags)
        self.assertEqual(page.texts["coverage"], "应报 5 / 已报 4 / 未报 1")
        self.assertEqual(page.tables["districts"][1:],
                         [["北区", "3", "2", "1"], ["南区", "2", "2", "0"], ["全区", "5", "4", "1"]])
        # 跨网, then 公共DNS (第0中学 lists 114.114.114.114), then 未上报.
        actions = page.tables["actions"][1:]
        self.assertEqual([(r[0], r[2]) for r in actions],
                         [("第3中学", "跨网"), ("第零中学", "公共DNS"), ("未报中学", "未上报")])
        self.assertEqual(page.texts["shares"],
                         "跨网 20%，公共DNS 20%，拨测失败 0%，线路未知 0%，同网 40%，未上报 20%")
        self.assertEqual(page.texts["time-zone"], "时间（Asia/Shanghai）")

    def test_schools_and_one_schools_page(self):
        page = Tables(self.chromium("--dump-dom", self.url("/schools")))
        self.assertEqual(page.title, "netcheck 学校名单")
        rows = {r[1]: r for r in page.tables["roster-schools"][1:]}
        self.assertEqual(sorted(rows), ["未报中学", "第1中学", "第2中学", "第3中学", "第零中学"])
        self.assertEqual([rows[n][3] for n in ("第零中学", "第1中学", "第3中学", "未报中学")],
                         ["公共DNS", "同网", "跨网", "未上报"])
        self.assertRegex(rows["第3中学"][4], r"^\d{4}-\d\d-\d\d \d\d:\d\d$")
        north = Tables(self.chromium("--dump-dom", self.url("/schools", district="北区")))
        self.assertEqual(len(north.tables["roster-schools"]) - 1, 3)

        school = Tables(self.chromium("--dump-dom", self.url("/school/1")))
        self.assertEqual(school.title, "netcheck 学校 第零中学")
        self.assertEqual(school.tables["school"][3], ["别名", "第0中学"])
        records = school.tables["school-records"][1:]
        self.assertEqual([(r[2], r[5]) for r in records], [("第0中学", "公共DNS")])
        self.assertIn("公共", school.texts["advice"])

    def test_unmatched_names_with_their_forms(self):
        page = Tables(self.chromium("--dump-dom", self.url("/unmatched")))
        self.assertEqual(page.title, "netcheck 未匹配的学校名称")
        self.assertNotIn("script", page.tags)
        self.assertNotIn("img", page.tags)
        names = [r[0] for r in page.tables["unmatched"][1:]]
        self.assertEqual(len(names), SCHOOLS - 4 + 1)
        self.assertIn(HOSTILE, names)
        self.assertIn("第4中学", names)
        self.assertNotIn("第0中学", names)

    def test_screenshots(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        for name, path in [("collector_overview_page.png", "/"),
                           ("collector_records_page.png", "/records"),
                           ("collector_schools_page.png", "/schools"),
                           ("collector_school_page.png", "/school/1"),
                           ("collector_unmatched_page.png", "/unmatched")]:
            shot = os.path.join(ARTIFACTS, name)
            if os.path.exists(shot):
                os.unlink(shot)
            self.chromium("--window-size=1400,1000", f"--screenshot={shot}", self.url(path))
            with open(shot, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


# The filler's school names: long ones, as a region's full names are.
DISTRICTS = ["南岸区", "北岸区", "江城经济技术开发区", "东湖生态旅游风景区", "高新技术产业开发区"]
KINDS = ["第{n}中学", "第{n}小学", "实验学校（{n}校区）", "外国语学校初中部第{n}分校",
         "师范大学附属实验中学国际部（第{n}校区）", "职业技术学校{n}号教学楼"]
FILLED = 300


def filler_school(i):
    """School i's submission as the filler sends it: (name, body, egress
    address). Every finding comes up: lines alike (同网), apart (跨网), an
    egress on no line or an answer that names none (线路未知), a probe that
    failed (拨测失败), and public resolvers (公共DNS)."""
    if i == FILLED - 1:
        name = "JiangchengInternationalBilingualExperimentalSchoolNo" + str(i)
    else:
        name = "江城市" + DISTRICTS[i % 5] + KINDS[i % 6].format(n=i + 1)
    egress, line = EGRESS[i % 4]
    kind = i % 10
    if kind == 4:
        egress = f"192.0.2.{i % 250 + 1}"  # on no line
    if kind == 5:
        c4 = (f"解析失败: lookup probe.example on 10.{i % 256}.0.1:53: read udp "
              f"10.{i % 256}.0.5:40000->10.{i % 256}.0.1:53: i/o timeout")
    elif kind == 6:
        c4 = "10.9.9.9"  # an answer on no line
    else:
        answer = LINES[i % 3] if kind < 8 else line
        address = {"电信": "218.0.0.189", "联通": "221.0.0.130", "移动": "112.0.0.139",
                   "教育网": "166.111.0.61"}[answer]
        c4 = f"{address} ({answer})"
    dns = "114.114.114.114, 10.0.0.1" if i % 7 == 0 else f"10.{i % 256}.0.1"
    interfaces = ";".join(f"eth{n}|10.{i % 256}.{n}.5,fd00:{i:x}:{n}::5|10.{i % 256}.0.1"
                          for n in range(1 + i % 5))
    routes = "".join(f"10.{i % 256}.{n}.0/24 dev eth{n % 5} proto kernel scope link src "
                     f"10.{i % 256}.{n}.5\n" for n in range(1 + i % 30))
    body = h.record_body(name, c4, configured_dns=dns, interfaces_info=interfaces,
                         routes="default via 10.0.0.254 dev eth0\n" + routes,
                         outbound_if=f"eth0 (10.{i % 256}.0.5)")
    return name, body, egress


def filler_roster():
    """The filler's roster as CSV, and the names on it of the schools that
    report: the filler's schools with their districts and codes but those
    of every 50th from the 8th (their typed names stay unmatched), and five
    that never report."""
    rows, reporting = [], []
    for i in range(FILLED):
        name = filler_school(i)[0]
        if i % 50 != 7:
            rows.append(f"{name},{DISTRICTS[i % 5]},,JC{i + 1:04d}")
            reporting.append(name)
    for k in range(5):
        rows.append(f"江城市{DISTRICTS[k]}新建实验学校（第{k + 1}校区）,{DISTRICTS[k]},,JN{k + 1:03d}")
    return "学校,区县,别名,代码\n" + "\n".join(rows) + "\n", reporting


def elf_build(machine, size=4096):
    """A build's ELF header naming its machine (EM_*), then zeros."""
    header = (b"\x7fELF\x02\x01\x01" + bytes(9) + (2).to_bytes(2, "little") +
              machine.to_bytes(2, "little"))
    return header + bytes(size - len(header))


class PagesFitTheScreen(unittest.TestCase):
    """On a store of 300 schools with long names, a roster of them (a few
    unreported, a few typed names unmatched) and a downloads folder of two
    builds: the pages of MEASURED_PAGES at each of SCREENS."""

    PORT = 8081

    @classmethod
    def setUpClass(cls):
        h.sh("ip link set lo up")
        cls.dir = tempfile.mkdtemp(prefix="collector-fit-")
        password_file = os.path.join(cls.dir, "admin-password")
        h.write_password(password_file, PASSWORD)
        roster, reporting = filler_roster()
        roster_file = os.path.join(cls.dir, "roster.csv")
        with open(roster_file, "w", encoding="utf-8") as f:
            f.write(roster)
        store = f"sqlite:{cls.dir}/records.db"
        subprocess.run([COLLECTOR, "--db", store, "--import-roster", roster_file], check=True,
                       capture_output=True)
        downloads = os.path.join(cls.dir, "downloads")
        os.mkdir(downloads)
        for name, machine in [("netcheck-linux-x86_64", 62), ("netcheck-linux-arm64", 183)]:
            with open(os.path.join(downloads, name), "wb") as f:
                f.write(elf_build(machine))
        cls.collector = h.Collector(COLLECTOR, ["--listen", f"127.0.0.1:{cls.PORT}", "--db",
                                                store, "--trust-proxy", "--downloads", downloads,
                                                "--admin-password-file", password_file],
                                    os.path.join(cls.dir, "collector.log"))
        conn = h.connection(cls.PORT)
        longest = (0, 0)  # the longest Chinese name's length and record
        for i in range(FILLED):
            name, body, egress = filler_school(i)
            status, _, answer = h.request(conn, "POST", "/api/client_submit", body,
                                          {**h.JSON, "X-Real-IP": egress})
            assert status == 200, answer
            record = json.loads(answer)["id"]
            if name.isascii():
                cls.records = {"latin": record}
            else:
                longest = max(longest, (len(name), record))
        # The roster school of the longest name reports from a second machine.
        school = max((n for n in reporting if not n.isascii()), key=len)
        body = h.record_body(school, "221.0.0.130 (联通)", local_ip="10.10.9.9",
                             outbound_if="eth1 (10.10.9.9)")
        status, _, answer = h.request(conn, "POST", "/api/client_submit", body,
                                      {**h.JSON, "X-Real-IP": EGRESS[0][0]})
        assert status == 200, answer
        auth = base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
        cls.headers = {"Authorization": "Basic " + auth}
        status, _, answer = h.request(conn, "GET", "/api/schools", b"", cls.headers)
        assert status == 200, answer
        conn.close()
        cls.records["chinese"] = longest[1]
        cls.records["school"] = next(s["id"] for s in json.loads(answer)["schools"]
                                     if s["name"] == school)
        cls.browser = DevTools(tempfile.mkdtemp(dir=cls.dir, prefix="profile-"))

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.collector.stop()
        # The browser's helper processes may still be leaving its profile.
        shutil.rmtree(cls.dir, ignore_errors=True)

    def url(self, path):
        return f"http://127.0.0.1:{self.PORT}{path.format(**self.records)}"

    def test_every_finding_is_on_the_overview(self):
        page = Page(self.chromium_dom("/"))
        for finding in ("同网", "跨网", "线路未知", "拨测失败", "公共DNS"):
            self.assertGreater(page.findings[finding][0], 0, finding)

    def test_the_filler_has_what_the_measured_pages_show(self):
        school = Tables(self.chromium_dom("/school/{school}"))
        self.assertEqual(len(school.tables["machines"]) - 1, 2)
        overview = Tables(self.chromium_dom("/"))
        self.assertEqual(overview.texts["coverage"],
                         f"应报 {FILLED - 6 + 5} / 已报 {FILLED - 6} / 未报 5")
        unmatched = Tables(self.chromium_dom("/unmatched"))
        self.assertEqual(len(unmatched.tables["unmatched"]) - 1, 6)
        downloads = Tables(self.chromium_dom("/download"))
        self.assertEqual([r[1] for r in downloads.tables["downloads"][1:]], ["arm64", "x86_64"])

    def chromium_dom(self, path):
        session = self.browser.tab(1366, 768, False, self.headers)
        self.browser.load(session, self.url(path))
        return self.browser.evaluate(session, "document.documentElement.outerHTML")

    def test_no_page_scrolls_sideways_and_short_texts_keep_to_two_lines(self):
        fit.measure_pages(self, self.browser, self.headers, self.url, MEASURED_PAGES, ARTIFACTS,
                          "collector_fit")

    def test_chinese_text_is_drawn_with_a_cjk_font(self):
        session = self.browser.tab(1366, 768, False, self.headers)
        self.browser.load(session, self.url("/"))
        self.browser.send("DOM.enable", {}, session)
        self.browser.send("CSS.enable", {}, session)
        root = self.browser.send("DOM.getDocument", {}, session)["root"]["nodeId"]
        for selector in ("h1", "header nav a", "#findings td.finding"):
            node = self.browser.send("DOM.querySelector", {"nodeId": root, "selector": selector},
                                     session)["nodeId"]
            fonts = self.browser.send("CSS.getPlatformFontsForNode", {"nodeId": node},
                                      session)["fonts"]
            names = [f["familyName"] for f in fonts]
            self.assertTrue(any("WenQuanYi" in n or "Noto" in n and "CJK" in n for n in names),
                            f"{selector}: {names}")


if __name__ == "__main__":
    COLLECTOR, ARTIFACTS = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], "-v"])
