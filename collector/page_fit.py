"""What the collector's browser tests share: headless Chromium driven over
the DevTools protocol, and the measurement that a page fits a laptop's and
a phone's screen (the document no wider than the window, the short texts of
its tables in at most two lines). collector_browser_test.py measures a
store of 300 schools with long names, collector_demo_test.py the demo's
region.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import time

# Width, height, and whether the browser takes it for a phone.
SCREENS = [(1366, 768, False), (390, 844, True)]
MAX_SHORT_LINES = 2

BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage"]


def browser():
    for name in ("chromium-headless-shell", "chromium"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("no headless Chromium installed (scripts/setup installs it)")


class DevTools:
    """Chromium driven over the DevTools protocol on a pipe
    (--remote-debugging-pipe): it reads commands on its descriptor 3 and
    writes answers and events on 4, each a JSON text ended by a NUL."""

    def __init__(self, profile):
        to_read, to_write = os.pipe()
        from_read, from_write = os.pipe()
        # Out of the way of 3 and 4, which the child's copies take.
        child_in = fcntl.fcntl(to_read, fcntl.F_DUPFD_CLOEXEC, 10)
        child_out = fcntl.fcntl(from_write, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(to_read)
        os.close(from_write)

        def descriptors():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        self.process = subprocess.Popen(
            [browser(), *BROWSER_FLAGS, f"--user-data-dir={profile}", "--remote-debugging-pipe",
             "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=descriptors, close_fds=False)  # Python's own descriptors are CLOEXEC
        os.close(child_in)
        os.close(child_out)
        self.commands, self.answers = to_write, from_read
        self.buffer = b""
        self.events = []
        self.next_id = 0

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except (OSError, RuntimeError, TimeoutError):
            self.process.terminate()
        os.close(self.commands)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.answers)

    def message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise TimeoutError("no answer from Chromium")
            chunk = os.read(self.answers, 1 << 20)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def send(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        command = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        os.write(self.commands, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self.message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def wait_event(self, method, session, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event["method"] == method and event.get("sessionId") == session:
                    return self.events.pop(i)
            event = self.message(deadline)
            if "method" in event:
                self.events.append(event)

    def tab(self, width, height, mobile, headers):
        """A new tab of this screen size sending these headers; its session."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})
        session = session["sessionId"]
        for method, params in [
                ("Page.enable", {}), ("Network.enable", {}),
                ("Network.setExtraHTTPHeaders", {"headers": headers}),
                ("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})]:
            self.send(method, params, session)
        return session

    def load(self, session, url):
        self.send("Page.navigate", {"url": url}, session)
        self.wait_event("Page.loadEventFired", session)

    def evaluate(self, session, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                           session)
        if "exceptionDetails" in result:
            raise RuntimeError(f"page script failed: {result['exceptionDetails']}")
        return result["result"]["value"]


# Run in the page: the document's width against the window's, and for each
# (table, label) of SHORT the most lines any of its cells (the label's own
# cell included) takes, counted from the line boxes of the cell's text.
MEASURE = """
(() => {
  const short = %s;
  function lines(cell) {
    const range = document.createRange();
    range.selectNodeContents(cell);
    const tops = [...range.getClientRects()].filter(r => r.width > 0 && r.height > 0)
        .map(r => r.top).sort((a, b) => a - b);
    const half = parseFloat(getComputedStyle(cell).lineHeight) / 2;
    let n = 0, last = -Infinity;
    for (const top of tops) { if (top - last > half) { ++n; last = top; } }
    return n;
  }
  function cells(table, label) {
    const rows = [...table.rows];
    const head = rows.length ? [...rows[0].cells] : [];
    const column = head.findIndex(c => c.textContent.trim() === label);
    if (column >= 0) return rows.map(r => r.cells[column]).filter(Boolean);
    return rows.filter(r => r.cells[0] && r.cells[0].tagName === "TH" &&
                            r.cells[0].textContent.trim() === label).flatMap(r => [...r.cells]);
  }
  const page = document.documentElement;
  const out = {scrollWidth: page.scrollWidth, clientWidth: page.clientWidth,
               innerWidth: window.innerWidth,
               bodyWidth: document.body.scrollWidth, short: []};
  for (const [selector, label] of short) {
    const found = [...document.querySelectorAll(selector)].flatMap(t => cells(t, label));
    let most = 0, text = "";
    for (const cell of found) {
      const n = lines(cell);
      if (n > most) { most = n; text = cell.textContent.trim(); }
    }
    out.short.push({table: selector, label: label, cells: found.length, lines: most, text: text});
  }
  return out;
})()
"""


# The short texts of the pages' tables, as (table, the label of their
# column, or of their row in a table of label and value), by page.
OVERVIEW_SHORT = [("#findings", "结论"), ("#findings", "学校数"), ("#cross", "出口线路 \\ DNS 线路"),
                  ("#cross-schools", "学校名称"), ("#cross-schools", "出口线路"),
                  ("#cross-schools", "DNS 线路"), ("#cross-schools", "最新上报"),
                  ("#public-schools", "学校名称"), ("#public-schools", "最新上报")]
# The overview's campaign part, there when the store has a roster.
CAMPAIGN_SHORT = [("#districts", "区县"), ("#districts", "应报"), ("#actions", "学校"),
                  ("#actions", "区县"), ("#actions", "结论"), ("#actions", "最新上报")]
RECORDS_SHORT = [("#records", "时间"), ("#records", "学校名称"), ("#records", "结论"),
                 ("#records", "出口线路"), ("#records", "DNS 线路"), ("#records", "NAT出口 IP")]
RECORD_SHORT = [("#record", "时间"), ("#record", "时间 (UTC)"), ("#record", "客户端地址"),
                ("#record", "学校名称"),
                ("#record", "结论"), ("#record", "出口线路"), ("#record", "DNS 线路"),
                ("#record", "NAT出口 IP")]
SCHOOLS_SHORT = [("#roster-schools", "代码"), ("#roster-schools", "学校"),
                 ("#roster-schools", "区县"), ("#roster-schools", "状态"),
                 ("#roster-schools", "最新上报")]
SCHOOL_SHORT = [("#school", "学校"), ("#school", "代码"), ("#school", "区县"), ("#school", "结论"),
                ("#school", "最新上报"), ("#machines", "本机地址"), ("#machines", "出口网卡"),
                ("#machines", "结论"), ("#machines", "最新上报"), ("#school-records", "时间"),
                ("#school-records", "填写的名称"), ("#school-records", "结论")]
UNMATCHED_SHORT = [("#unmatched", "填写的名称"), ("#unmatched", "首次出现"),
                   ("#unmatched", "最近出现")]
ROSTER_SHORT = [("#roster", "代码"), ("#roster", "学校"), ("#roster", "区县")]
DOWNLOAD_SHORT = [("#downloads", "文件"), ("#downloads", "机器"), ("#downloads", "大小"),
                  ("#downloads", "SHA-256"), ("#downloads", "构建时间")]


def screenshot(devtools, session, file):
    """The tab's screen as the PNG file."""
    shot = devtools.send("Page.captureScreenshot", {"format": "png"}, session)
    data = base64.b64decode(shot["data"])
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise RuntimeError("Page.captureScreenshot gave no PNG")
    os.makedirs(os.path.dirname(file), exist_ok=True)
    with open(file, "wb") as f:
        f.write(data)


def measure_pages(test, devtools, headers, url, pages, artifacts, prefix):
    """Each (path, short) of pages at each of SCREENS, loaded from url(path)
    in a tab sending headers: test asserts that the document is no wider
    than the window and that every (table, label) of short (which may be
    empty) has cells that take one or two lines, each page and size a subtest of its own. Each
    page's screen goes to ARTIFACTS/PREFIX_SLUG_WxH.png. Gives the figures,
    a line for each page and size."""
    figures = []
    for width, height, mobile in SCREENS:
        session = devtools.tab(width, height, mobile, headers)
        for path, short in pages:
            where = f"{path} at {width}x{height}"
            with test.subTest(page=path, screen=f"{width}x{height}"):
                devtools.load(session, url(path))
                got = devtools.evaluate(session, MEASURE % json.dumps(short, ensure_ascii=False))
                figure = f"{where}: scrollWidth {got['scrollWidth']} of {got['clientWidth']}"
                if got["short"]:
                    tallest = max(got["short"], key=lambda s: s["lines"])
                    figure += (f", tallest short cell {tallest['lines']} line(s) "
                               f"({tallest['table']} {tallest['label']}: {tallest['text'][:40]})")
                figures.append(figure)
                slug = (path.strip("/").replace("?page=", "-").replace("/", "-")
                        .replace("{", "").replace("}", "") or "overview")
                screenshot(devtools, session,
                           os.path.join(artifacts, f"{prefix}_{slug}_{width}x{height}.png"))
                test.assertEqual(got["innerWidth"], width, where)  # a scroll bar's less
                test.assertLessEqual(got["scrollWidth"], got["clientWidth"], where)
                test.assertLessEqual(got["bodyWidth"], got["clientWidth"], where)
                for cell in got["short"]:
                    test.assertGreater(cell["cells"], 1, f"{where}: {cell}")
                    test.assertLessEqual(cell["lines"], MAX_SHORT_LINES, f"{where}: {cell}")
                    test.assertGreaterEqual(cell["lines"], 1, f"{where}: {cell}")
    print("\n" + "\n".join(figures), file=sys.stderr)
    return figures
