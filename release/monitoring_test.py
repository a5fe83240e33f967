#!/usr/bin/env python3
"""Tests of the monitoring files that the server package ships beside the
collector (release/server/netcheck-alerts.yml and netcheck-dashboard.json):
every metric they name is one that the collector's /metrics gives, as
collector/web/metrics.cpp renders it, and every query of the dashboard is
PromQL that promtool parses. (The alerts' behaviour is netcheck-alerts_test.yml's,
under `promtool test rules`.)

Usage: monitoring_test.py PROMTOOL METRICS_CPP SERVER_DIR [TEST...]
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

PROMTOOL = METRICS_CPP = SERVER_DIR = ""
METRIC_NAME = re.compile(r"\bnetcheck_[a-z0-9_]+")
# What the dashboard's Grafana variables stand for when promtool reads a
# query.
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$instance": ".*"}


def exposed_metrics(source):
    """The sample names of every family that metrics.cpp renders: a family's
    name, and for a histogram its _bucket, _sum and _count."""
    constants = dict(re.findall(r'constexpr std::string_view (\w+) = "([^"]+)"', source))
    names = set()
    for name, kind in re.findall(r'family\(\s*out,\s*("[^"]+"|\w+),\s*"(\w+)"', source):
        name = name.strip('"') if name.startswith('"') else constants[name]
        names.add(name)
        if kind == "histogram":
            names.update(name + suffix for suffix in ("_bucket", "_sum", "_count"))
    return names


def dashboard_queries(dashboard):
    """(panel title, PromQL) of every panel's targets."""
    return [(panel["title"], target["expr"]) for panel in dashboard["panels"]
            for target in panel.get("targets", [])]


class Monitoring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(METRICS_CPP, encoding="utf-8") as f:
            cls.exposed = exposed_metrics(f.read())
        with open(os.path.join(SERVER_DIR, "netcheck-alerts.yml"), encoding="utf-8") as f:
            cls.alerts = f.read()
        with open(os.path.join(SERVER_DIR, "netcheck-dashboard.json"), encoding="utf-8") as f:
            cls.dashboard = json.load(f)

    def test_metrics_read_from_the_collector(self):
        # The reading of metrics.cpp itself, lest the checks below pass on
        # an empty set.
        for name in ("netcheck_records_stored", "netcheck_schools",
                     "netcheck_http_request_duration_seconds_bucket",
                     "netcheck_location_database_timestamp_seconds"):
            self.assertIn(name, self.exposed)

    def test_alerts_name_only_exposed_metrics(self):
        named = set(METRIC_NAME.findall(self.alerts))
        self.assertTrue(named)
        self.assertEqual(named - self.exposed, set())

    def test_dashboard_names_only_exposed_metrics(self):
        queries = dashboard_queries(self.dashboard)
        variables = [v["definition"] for v in self.dashboard["templating"]["list"]
                     if "definition" in v]
        every = set()
        for where, text in [*queries, *(("templating", v) for v in variables)]:
            named = set(METRIC_NAME.findall(text))
            self.assertEqual(named - self.exposed, set(), where)
            every |= named
        self.assertTrue(every)

    def test_dashboard_queries_parse(self):
        # Each query as a recording rule, which `promtool check rules` parses.
        lines = ["groups:", "  - name: dashboard", "    rules:"]
        for i, (_, expr) in enumerate(dashboard_queries(self.dashboard)):
            for variable, value in GRAFANA_VARIABLES.items():
                expr = expr.replace(variable, value)
            self.assertNotIn("$", expr)
            lines += [f"      - record: dashboard_query_{i}", f"        expr: {json.dumps(expr)}"]
        with tempfile.NamedTemporaryFile("w", suffix=".yml", encoding="utf-8") as rules:
            rules.write("\n".join(lines) + "\n")
            rules.flush()
            result = subprocess.run([PROMTOOL, "check", "rules", rules.name],
                                    capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_every_panel_reads_the_chosen_data_source(self):
        for panel in self.dashboard["panels"]:
            self.assertEqual(panel["datasource"]["uid"], "${datasource}", panel["title"])
            for target in panel["targets"]:
                self.assertEqual(target["datasource"]["uid"], "${datasource}", panel["title"])


if __name__ == "__main__":
    PROMTOOL, METRICS_CPP, SERVER_DIR = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
