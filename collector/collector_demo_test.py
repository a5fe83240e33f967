#!/usr/bin/env python3
"""scripts/demo as CI runs it: its standard input not a terminal, on this
build's netcheck, collector and probe DNS generator (NETCHECK_DEMO_BUILT: it
builds nothing), its files in a scratch folder. The overview's counts it
prints have every finding in the region and one roster school that has not
reported, each roster school shows its own state (the one typed by an alias
and the one typed with other brackets included), and the script ends by
itself with the collector stopped. Then a collector serves the demo's store
again and headless Chromium measures that its pages fit a laptop's and a
phone's screen, as collector_browser_test.py does on a store of 300
schools (page_fit.py); the demo's overview at 1366x768 is the README's
screenshot (collector_demo_overview_1366x768.png in the build's collector
folder, as docs/collector-overview.png).

Runs as root inside `unshare --net --mount --uts`: the demo's collector
serves on this namespace's loopback, and the demo makes the schools'
namespace inside this one.

Usage: collector_demo_test.py BUILD_DIR
"""

import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import collector_harness as h  # noqa: E402
import page_fit as fit  # noqa: E402

DEMO = os.path.join(os.path.dirname(HERE), "scripts", "demo")
BUILD = ""

FINDINGS = ["跨网", "公共DNS", "拨测失败", "线路未知", "同网"]
# The roster's schools and the state each must end in.
STATES = {
    "江城市第一中学": "同网",
    "江城市第二中学": "跨网",
    "江城市实验小学": "公共DNS",
    "江城市北湖区第三小学（北校区）": "线路未知",  # typed with half-width brackets
    "江城市东山中学": "拨测失败",  # typed by its alias
    "江城市第六中学": "未上报",
}
# The demo's pages as collector_browser_test.py measures them; its region
# has no unmatched names and the demo no downloads folder, so that those
# two pages are measured for their width alone.
DEMO_PAGES = [
    ("/", fit.CAMPAIGN_SHORT + fit.OVERVIEW_SHORT),
    ("/records", fit.RECORDS_SHORT),
    ("/record/1", fit.RECORD_SHORT),
    ("/schools", fit.SCHOOLS_SHORT),
    ("/school/{school}", fit.SCHOOL_SHORT),
    ("/unmatched", []),
    ("/roster", fit.ROSTER_SHORT),
    ("/download", []),
]
FIT_PORT = 8090


class DemoTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls.files = tempfile.TemporaryDirectory()
        env = dict(os.environ, NETCHECK_BUILD=BUILD, NETCHECK_DEMO_BUILT="1",
                   NETCHECK_LOCAL_DIR=cls.files.name)
        cls.run_ = subprocess.run([DEMO], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=240)
        cls.out = cls.run_.stdout

    @classmethod
    def tearDownClass(cls):
        cls.files.cleanup()

    def test_ends_by_itself_with_the_collector_stopped(self):
        self.assertEqual(self.run_.returncode, 0, self.run_.stderr + self.out)
        self.assertIn("The collector has stopped", self.out)
        # Nothing listens any more on the port the demo served.
        listening = subprocess.run(["ss", "-Htln"], capture_output=True, text=True).stdout
        self.assertEqual(listening.strip(), "")

    def test_every_finding_counts_a_school(self):
        line = re.search(r"^  跨网 .*$", self.out, re.M)
        self.assertIsNotNone(line, self.out)
        counts = dict(re.findall(r"(\S+) (\d+)", line.group(0)))
        self.assertEqual(list(counts), FINDINGS)
        for finding in FINDINGS:
            self.assertGreater(int(counts[finding]), 0, finding)

    def test_coverage_shows_the_school_that_has_not_reported(self):
        coverage = re.search(r"应报 (\d+), 已报 (\d+), 未报 (\d+)", self.out)
        self.assertIsNotNone(coverage, self.out)
        self.assertEqual(coverage.groups(), ("6", "5", "1"))

    def test_each_roster_school_has_its_state(self):
        states = dict(re.findall(r"^  (\S+) \(\S+\): (\S+)$", self.out, re.M))
        self.assertEqual(states, STATES)

    def test_egress_is_each_schools_own_address(self):
        # The collector's /api/ip, as netcheck printed it.
        egress = re.findall(r"^NAT出口 IP:\s+(\S+)$", self.out, re.M)
        self.assertEqual(len(set(egress)), len(STATES) - 1, egress)
        self.assertFalse([ip for ip in egress if ip.startswith("127.")], egress)

    def test_pages_fit_the_screen(self):
        self.assertEqual(self.run_.returncode, 0, self.run_.stderr + self.out)
        password_file = os.path.join(self.files.name, "fit-password")
        h.write_password(password_file, "demo-fit-42")
        collector = h.Collector(os.path.join(BUILD, "netcheck-collector"),
                                ["--listen", f"127.0.0.1:{FIT_PORT}", "--db",
                                 f"sqlite:{self.files.name}/demo.db", "--admin-password-file",
                                 password_file],
                                os.path.join(self.files.name, "fit-collector.log"))
        browser = None
        try:
            auth = base64.b64encode(b"admin:demo-fit-42").decode()
            headers = {"Authorization": "Basic " + auth}
            conn = h.connection(FIT_PORT)
            status, _, answer = h.request(conn, "GET", "/api/schools", b"", headers)
            conn.close()
            self.assertEqual(status, 200, answer)
            schools = json.loads(answer)["schools"]
            ids = {"school": max(schools, key=lambda s: len(s["name"]))["id"]}
            browser = fit.DevTools(tempfile.mkdtemp(dir=self.files.name, prefix="profile-"))
            fit.measure_pages(self, browser, headers,
                              lambda path: f"http://127.0.0.1:{FIT_PORT}{path.format(**ids)}",
                              DEMO_PAGES, os.path.join(BUILD, "collector"), "collector_demo")
        finally:
            if browser:
                browser.close()
            collector.stop()


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
