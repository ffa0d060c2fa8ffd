#!/usr/bin/env python3
"""The web app in a real browser (headless Chromium driven by Selenium) against the real server, on
a big run: 5,000 processes and 50,000 file records. Exits 77 (skipped) when the browser, its driver
or Selenium is not installed."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
except ImportError as e:
    print("SKIP: Selenium is not installed (python3-selenium): %s" % e)
    sys.exit(77)

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ROOT, CHILDREN, ROOT_FILES = 10000, 4999, 1500
ARGS = None


def wait_for(what, predicate, timeout=60.0, interval=0.02):
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except (StaleElementReferenceException, WebDriverException) as e:
            last_error = e
        time.sleep(interval)
    raise AssertionError("timed out waiting for %s%s" % (what, " (%s)" % last_error if last_error else ""))


def stamp(n):
    return "2026-01-01T10:%02d:%02d.%06dZ" % (n // 60000 % 60, n // 1000 % 60, n % 1000 * 1000)


def process(sid, kind, ppid, ptgid, pid, pname, exe, cmdline, t):
    return {"mode": "P", "sid": str(sid), "type": kind, "ppid": str(ppid), "ptgid": str(ptgid),
            "pid": str(pid), "tgid": "", "pname": pname, "comm": pname, "executable": exe, "cwd": "/",
            "cmdline": cmdline, "ids": "alice", "exit_code": "", "event_time": t, "tz_hours": "0"}


def file(sid, kind, pid, path, t, update=0):
    return {"mode": "FA", "sid": str(sid), "type": kind, "pid": str(pid), "filepath": path, "fd": "3",
            "accessmask": "", "event_time": t, "tz_hours": "0", "update": str(update)}


def big_run(sid, compiler="cc"):
    """A build: make reads 1,500 headers and starts 4,999 compilers that read nine files and write
    one each (the even ones) or read ten."""
    records = [process(sid, "EXEC", 1, ROOT, ROOT, "make", "/usr/bin/make", "make -j8", stamp(0))]
    records += [file(sid, "READ", ROOT, "/src/dir%d/root%d.h" % (i % 7, i), stamp(1 + i % 5))
                for i in range(ROOT_FILES)]
    for c in range(1, CHILDREN + 1):
        pid = ROOT + c
        records.append(process(sid, "FORK", ROOT, ROOT, pid, "make", "/usr/bin/make", "make -j8", stamp(10 * c)))
        records.append(process(sid, "EXEC", ROOT, ROOT, pid, "%s%d" % (compiler, c), "/usr/bin/%s%d" % (compiler, c),
                               "%s -c unit%d.c" % (compiler, c), stamp(10 * c + 1)))
        records.append(process(sid, "EXIT", ROOT, ROOT, pid, "%s%d" % (compiler, c), "/usr/bin/%s%d" % (compiler, c),
                               "%s -c unit%d.c" % (compiler, c), stamp(10 * c + 5)))
        for f in range(10):
            write = f == 9 and c % 2 == 0
            records.append(file(sid, "WRITE" if write else "READ", pid,
                                "/build/u%d/f%d%s" % (c, f, ".o" if write else ".c"), stamp(10 * c + 2)))
    return records


CHAIN_ROOT, CHAIN_LENGTH = 20000, 300


def chain(sid):
    """A script that runs itself 299 levels deep: one tree, each process the child of the last."""
    return [process(sid, "EXEC", CHAIN_ROOT + i - 1 if i else 1, CHAIN_ROOT, CHAIN_ROOT + i, "sh", "/bin/sh",
                    "sh deeper.sh %d" % i, stamp(100000 + i)) for i in range(CHAIN_LENGTH)]


class Server:
    def __init__(self, workdir):
        self.workdir = workdir
        self.db = os.path.join(workdir, "viewer.db")
        self.log_path = os.path.join(workdir, "server.log")
        self.proc = None
        self.port = 0

    def adduser(self, name):
        subprocess.run([ARGS.server, "adduser", "--db", self.db, name], input=b"pw\n", check=True,
                       capture_output=True)

    def start(self):
        # A restart appends to the log: only what this start writes counts.
        seen = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([ARGS.server, "--listen", "127.0.0.1:%d" % self.port, "--db", self.db,
                                          "--webapp", ARGS.webapp], stdout=subprocess.DEVNULL, stderr=log)

        def listening():
            if self.proc.poll() is not None:
                with open(self.log_path) as log:
                    raise AssertionError("the server ended:\n" + log.read())
            with open(self.log_path) as log:
                log.seek(seen)
                text = log.read()
            for line in text.splitlines():
                if "listening on http://" in line:
                    return int(line.rsplit(":", 1)[1])
            return None
        self.port = wait_for("the server to listen", listening, 30)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.proc = None

    @property
    def uri(self):
        return "http://127.0.0.1:%d" % self.port

    def login(self, name):
        body = json.dumps({"mode": "login", "os_type": "L", "version": "0.2.4",
                           "credentials": {"name": name, "password": "pw"}}).encode()
        with urllib.request.urlopen(self.uri + "/tracker/service/get/session/", body, timeout=30) as r:
            fields = [f for f in r.read().decode().split("|") if f]
        assert fields[0] == "0", fields
        return int(fields[1]), fields[3]

    def upload(self, token, records):
        for at in range(0, len(records), 2000):
            body = json.dumps({"os_type": "L", "version": "0.2.4", "data": records[at:at + 2000]}).encode()
            req = urllib.request.Request(self.uri + "/tracker/service/put/event/", body,
                                         headers={"Authorization": "Bearer " + token})
            with urllib.request.urlopen(req, timeout=120) as r:
                assert r.status == 200


class Viewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quillmark-viewer-")
        cls.downloads = os.path.join(cls.root, "downloads")
        os.makedirs(cls.downloads)
        cls.server = Server(cls.root)
        cls.server.adduser("alice")
        cls.server.adduser("bob")
        cls.server.start()
        # An older small run and the newest, big one.
        cls.sid_b, token_b = cls.server.login("alice")
        small = [r for r in big_run(cls.sid_b, "clang") if int(r["pid"]) < ROOT + 50]
        cls.server.upload(token_b, small + chain(cls.sid_b))
        cls.sid_a, token_a = cls.server.login("alice")
        cls.server.upload(token_a, big_run(cls.sid_a))
        cls.sid_empty, cls.token = cls.server.login("alice")  # the viewer's own sign-in: no records

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--no-first-run", "--window-size=1400,1000"):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {"download.default_directory": cls.downloads,
                                                  "download.prompt_for_download": False})
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.driver.set_script_timeout(60)
        # A zone with an offset, whatever this machine's is: the clock switch has something to do.
        cls.zone("Europe/Berlin")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    # ---- helpers -------------------------------------------------------------------------------
    @classmethod
    def zone(cls, name):
        cls.driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": name})

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def wait_text(self, css, wanted, timeout=60):
        try:
            return wait_for("%r in %s" % (wanted, css), lambda: wanted in self.text(css), timeout)
        except AssertionError as e:
            self.screenshot("failed-" + self.id().rsplit(".", 1)[-1])
            raise AssertionError("%s; the page reads:\n%s" % (e, self.text("body")[:2000])) from None

    def open(self, suffix="", token=None):
        self.driver.get(self.server.uri + "/tracker/webapp/" + ("?sessionToken=" + token if token else "") + suffix)

    def screenshot(self, name):
        os.makedirs(ARGS.artifacts, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARGS.artifacts, name + ".png"))

    def sign_in_fresh(self, token=None, suffix=""):
        self.driver.get(self.server.uri + "/tracker/webapp/")
        self.js("sessionStorage.clear(); localStorage.clear();")
        self.open(suffix, token=token or self.token)

    def open_big_run(self):
        """Signs in anew through the address, as the tracker window opens the page, on a link to
        the big run."""
        self.sign_in_fresh(suffix="#session=%d" % self.sid_a)

    # ---- the tests -----------------------------------------------------------------------------
    def test_big_run_first_screen_paging_names_and_address(self):
        # The page's speed on this run is measured by bench/viewer_bench.py, not here.
        self.open_big_run()
        self.wait_text("#trees .tree-body .more", "Showing 200 of 5,000 processes")

        # The token left the address bar, and the page still works on a reload.
        self.assertNotIn("sessionToken", self.driver.current_url)
        # Empty sessions are hidden; the run is named by its root and counts processes.
        sessions = self.text("#sessions")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#sessions li[data-sid]")), 2, sessions)
        self.assertIn("make", sessions)
        self.assertIn("5,000 processes", sessions)
        self.assertIn("alice", sessions)
        # Children under the programs they ran, one level down; only the rows in view are drawn.
        rows = self.js("return [...document.querySelectorAll('#trees .node')].sort((a, b) => a.offsetTop - b.offsetTop)"
                       ".slice(0, 5).map(e => [e.querySelector('.name').textContent, e.getAttribute('aria-level')]);")
        self.assertEqual(rows, [["make", "1"], ["cc1", "2"], ["cc2", "2"], ["cc3", "2"], ["cc4", "2"]])
        self.assertLess(len(self.driver.find_elements(By.CSS_SELECTOR, "#trees .node")), 60)
        self.screenshot("viewer-big-run")

        # The root's 1,500 files, paged and sorted by the server.
        root = self.driver.find_element(By.CSS_SELECTOR, "#trees .node[data-pid='%d']" % ROOT)
        root.find_element(By.CSS_SELECTOR, ":scope > .counts button").click()
        self.wait_text("#trees .file-table .more", "Showing 200 of 1,500 files")
        path_header = lambda: self.driver.find_element(By.CSS_SELECTOR, "#trees .file-table th button.sort")
        path_header().click()
        wait_for("descending paths", lambda: "▼" in path_header().text)
        self.wait_text("#trees .file-table td.path", "/src/dir6/root993.h")
        self.screenshot("viewer-files-sorted")

        # More on demand: appended, the open file table stays open with its order.
        self.driver.find_element(By.CSS_SELECTOR, "#trees .tree-body > .more button").click()
        self.wait_text("#trees .tree-body > .more", "Showing 400 of 5,000 processes")
        self.assertIn("▼", path_header().text)
        self.assertLess(len(self.driver.find_elements(By.CSS_SELECTOR, "#trees .node")), 60)
        root = self.driver.find_element(By.CSS_SELECTOR, "#trees .node[data-pid='%d']" % ROOT)
        root.find_element(By.CSS_SELECTOR, ":scope > .counts button").click()
        wait_for("the file table to close", lambda: not self.driver.find_elements(By.CSS_SELECTOR, "#trees .file-table"))

        # A link to a process keeps the view across a reload.
        node = wait_for("cc7 drawn", lambda: self.driver.find_element(By.CSS_SELECTOR, "#trees .node[data-pid='%d']" % (ROOT + 7)))
        node.find_element(By.CSS_SELECTOR, ".permalink").click()
        wait_for("the process in the address", lambda: "process=%d" % (ROOT + 7) in self.driver.current_url)
        self.driver.refresh()
        self.wait_text("#trees .focus", "cc7")
        self.assertIn("session=%d" % self.sid_a, self.driver.current_url)

    def test_search_runs_on_the_server_and_shows_its_state(self):
        self.open_big_run()
        self.wait_text("#trees .tree-body .more", "of 5,000 processes")
        # Whether "Searching…" showed at any time while the search ran, however fast it was.
        self.js("window.searchingShown = false; const s = document.getElementById('search-state');"
                "new MutationObserver(() => { if (!s.hidden && s.textContent.includes('Searching'))"
                " window.searchingShown = true; }).observe(s, {attributes: true, childList: true});")
        box = self.driver.find_element(By.ID, "search")
        box.send_keys("/build/u4999/f3.c")
        self.wait_text("#trees", "Showing 1 of 1 matching process")
        wait_for("the search state to clear", lambda: self.js("return document.getElementById('search-state').hidden;"))
        self.assertTrue(self.js("return window.searchingShown;"))
        self.assertIn("cc4999", self.text("#trees .results .node .name"))
        # Matching files open on demand: one search page is one request.
        self.driver.find_element(By.CSS_SELECTOR, "#trees .results .node .counts button").click()
        self.wait_text("#trees .results .file-table", "/build/u4999/f3.c")
        self.assertIn("q=%2Fbuild%2Fu4999%2Ff3.c", self.driver.current_url)
        self.screenshot("viewer-search")

        box.clear()
        box.send_keys("/build/")
        self.wait_text("#trees > .more", "of 4,999 matching processes")
        box.clear()
        box.send_keys("no such text anywhere")
        self.wait_text("#trees", "Nothing matches")
        box.clear()
        box.send_keys(Keys.BACKSPACE)

    def test_one_clock_with_a_switch_to_utc(self):
        self.open_big_run()
        self.wait_text("#trees .tree-body .more", "of 5,000 processes")
        zone = self.text("#zone")
        self.assertRegex(zone, r"^Times in .+ \(UTC[+-]\d\d:\d\d\)$")
        self.driver.find_element(By.ID, "utc").click()
        self.wait_text("#utc", "Show local time")
        self.assertEqual(self.text("#zone"), "Times in UTC")
        # The make process started at 10:00:00.000 UTC; in UTC every time reads as recorded.
        self.wait_text("#trees .node .times", "started 2026-01-01 10:00:00.000")
        self.assertIn("utc=1", self.driver.current_url)
        self.driver.refresh()
        self.wait_text("#utc", "Show local time")
        self.assertEqual(self.text("#zone"), "Times in UTC")
        self.driver.find_element(By.ID, "utc").click()
        self.wait_text("#utc", "Show UTC")
        self.wait_text("#zone", "(UTC")
        # Where local time is UTC already, no switch is offered.
        self.zone("UTC")
        try:
            self.driver.refresh()
            self.wait_text("#zone", "Times in UTC")
            wait_for("the switch hidden", lambda: self.js("return document.getElementById('utc').hidden;"), 10)
        finally:
            self.zone("Europe/Berlin")

    def test_export_of_a_session_and_a_tree(self):
        self.open_big_run()
        self.wait_text("#trees .tree-body .more", "of 5,000 processes")
        # A link the browser downloads from (streamed to disk, not read into the page), which says
        # so from the click on.
        link = self.driver.find_element(By.CSS_SELECTOR, "#detail-head .export a[data-format='csv']")
        self.assertEqual(link.get_attribute("download"), "quillmark-session-%d.csv" % self.sid_a)
        self.assertNotIn("sessionToken", link.get_attribute("href"))
        link.click()
        self.wait_text("#detail-head .export a[data-format='csv']", "download started", 5)
        path = os.path.join(self.downloads, "quillmark-session-%d.csv" % self.sid_a)
        wait_for("the CSV download", lambda: os.path.exists(path) and os.path.getsize(path) > 0, 60)
        with open(path, newline="") as f:
            lines = f.read().split("\r\n")
        self.assertTrue(lines[0].startswith("ptgid,pid,ppid,pname"), lines[0])
        self.assertEqual(len([l for l in lines[1:] if l]), ROOT_FILES + CHILDREN * 10)
        self.driver.find_element(By.CSS_SELECTOR, "#trees .tree .tree-tools a[data-format='jsonl']").click()
        path = os.path.join(self.downloads, "quillmark-session-%d-tree-%d.jsonl" % (self.sid_a, ROOT))
        wait_for("the JSON Lines download", lambda: os.path.exists(path) and os.path.getsize(path) > 0, 60)
        with open(path) as f:
            first = json.loads(f.readline())
        self.assertEqual(first["pname"], "make")

    def test_compare_two_runs(self):
        self.sign_in_fresh()
        self.wait_text("#trees .tree-body .more", "Showing")
        self.driver.find_element(By.ID, "compare").click()
        wait_for("the pickers", lambda: self.driver.find_elements(By.ID, "compare-a"))
        self.js("document.getElementById('compare-a').value = arguments[0];"
                "document.getElementById('compare-b').value = arguments[1];", str(self.sid_a), str(self.sid_b))
        self.driver.find_element(By.CSS_SELECTOR, ".compare-form button").click()
        self.wait_text("#compare-result", "Programs only in A (4,999)")
        self.assertIn("Programs only in B (50)", self.text("#compare-result"))  # clang1..49, sh
        self.assertIn("Files only in A", self.text("#compare-result"))
        # The headers both runs read are read by the same make; the units' files changed hands.
        self.assertIn("Files whose reader or writer changed (490)", self.text("#compare-result"))
        self.assertIn("compare=%d,%d" % (self.sid_a, self.sid_b), self.driver.current_url)
        self.screenshot("viewer-compare")
        # The address opens the same comparison.
        self.driver.refresh()
        self.wait_text("#compare-result", "Programs only in A (4,999)")
        more = self.driver.find_element(By.CSS_SELECTOR, "[data-section='programs_only_a'] .more button")
        more.click()
        self.wait_text("[data-section='programs_only_a'] .more", "Showing 200 of 4,999")

    def test_deep_trees_are_drawn_to_the_last_level(self):
        self.sign_in_fresh(suffix="#session=%d" % self.sid_b)
        chain_tree = "#trees .tree:nth-of-type(2) .tree-body > .more"
        self.wait_text(chain_tree, "Showing 200 of 300 processes")
        self.driver.find_element(By.CSS_SELECTOR, chain_tree + " button").click()
        self.wait_text(chain_tree, "Showing 300 of 300 processes")
        # The list's End key brings the deepest process into view, 300 levels down.
        tree = self.driver.find_element(By.CSS_SELECTOR, "#trees .tree:nth-of-type(2) .vlist")
        tree.send_keys(Keys.END)
        last = "#trees .node[data-pid='%d']" % (CHAIN_ROOT + CHAIN_LENGTH - 1)
        wait_for("the deepest process drawn", lambda: self.driver.find_elements(By.CSS_SELECTOR, last))
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, last).get_attribute("aria-level"), str(CHAIN_LENGTH))
        self.assertEqual(tree.get_attribute("aria-activedescendant"),
                         self.driver.find_element(By.CSS_SELECTOR, last).get_attribute("id"))

    def test_empty_state_and_errors_in_place(self):
        _, bob = self.server.login("bob")
        self.sign_in_fresh(bob)
        self.wait_text("#trees", "Nothing recorded yet")
        self.assertIn("Start", self.text("#trees .empty"))
        self.screenshot("viewer-empty")
        self.server.stop()
        try:
            self.driver.find_element(By.ID, "refresh").click()
            self.wait_text("#sessions", "The server cannot be reached")
            self.assertNotIn("Failed to fetch", self.text("body"))
            self.screenshot("viewer-server-gone")
        finally:
            self.server.start()  # same port and store
        self.driver.find_element(By.CSS_SELECTOR, "#sessions .error-box button").click()
        self.wait_text("#sessions", "No session holds records yet")

    def test_tracker_run_is_followed_and_delivery_state_shown(self):
        # The tracker window's bridge, answering as the tracker does.
        self.driver.get(self.server.uri + "/tracker/webapp/")
        self.js("sessionStorage.clear(); localStorage.clear();")
        fake = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.cefSendToEventLogger = function (name, ...args) {
              const reply = args[args.length - 1];
              const answers = {start: '{"return_code": "0", "return_message": "Service Started"}',
                               stop: '{"return_code": "0", "return_message": "Service Stopped"}'};
              setTimeout(() => reply(answers[name] || '{"return_code": 0}'), 10);
            };"""})
        try:
            self.open(token=self.token)
            self.wait_text("#mode", "tracker")
            wait_for("the session id", lambda: self.js("return document.getElementById('sid').value;"))
            # A run into the small session: the view turns to it on Start and again on Stop.
            self.js("document.getElementById('sid').value = arguments[0];"
                    "document.getElementById('pname').value = '^clang$';", str(self.sid_b))
            self.driver.find_element(By.ID, "start").click()
            self.wait_text("#run-status", "Service Started")
            self.wait_text("#sessions li.selected", "^clang$")
            self.wait_text("#sessions li.selected", "● recording")
            self.wait_text("#detail-head", "session %d" % self.sid_b)
            self.js("recvMessage(arguments[0])", json.dumps({"type": "delivery", "data": {
                "state": "failing", "sent": 1200, "spooled": 400, "resent": 0, "lost": 0,
                "since": "2026-01-01 10:00:00"}}))
            self.wait_text("#delivery", "Server unreachable")
            self.assertIn("1,200", self.text("#delivery"))
            self.assertIn("tracker: 2026-01-01 10:00:00", self.text("#delivery"))
            self.js("recvMessage(arguments[0])", json.dumps({"type": "eventlog", "data": {
                "error": "spool", "lost": 200, "total_lost": 600}}))
            self.wait_text("#lost-error", "600 records could not be delivered or spooled")
            self.screenshot("viewer-delivery-failing")
            self.js("recvMessage(arguments[0])", json.dumps({"type": "delivery", "data": {
                "state": "ok", "sent": 1600, "spooled": 400, "resent": 400, "lost": 600, "since": ""}}))
            self.wait_text("#delivery", "Delivering")
            self.assertNotIn("since", self.text("#d-since"))
            # Look at another session, then stop: the view returns to the run's session.
            self.driver.find_element(By.CSS_SELECTOR, "#sessions li[data-sid='%d']" % self.sid_a).click()
            self.wait_text("#detail-head", "session %d" % self.sid_a)
            self.driver.find_element(By.ID, "stop").click()
            self.wait_text("#run-status", "Service Stopped")
            self.wait_text("#detail-head", "session %d" % self.sid_b)
            self.wait_text("#trees", "50 processes")
            # The run's marks end with it: the pill no longer says it delivers, nothing records.
            self.wait_text("#d-state", "Stopped")
            self.assertNotIn("recording", self.text("#sessions") + self.text("#detail-head"))
        finally:
            self.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                        {"identifier": fake["identifier"]})

    # ---- at scale, live, keeping one's place, keyboard, accessibility, narrow windows -----------
    LONG_TASKS = """window.longestTask = 0; window.longTasks = 0;
        new PerformanceObserver((list) => { for (const e of list.getEntries()) {
          window.longestTask = Math.max(window.longestTask, e.duration); ++window.longTasks; } })
          .observe({type: 'longtask'});"""

    def api_requests(self, part):
        return self.js("return performance.getEntriesByType('resource').filter(e => e.name.includes('/tracker/api/')"
                       " && e.name.includes(arguments[0])).length;", part)

    def test_big_tree_paging_appends_and_stays_responsive(self):
        self.open_big_run()
        footer = "#trees .tree-body > .more"
        self.wait_text(footer, "Showing 200 of 5,000 processes")
        self.js(self.LONG_TASKS)
        root = "#trees .node[data-pid='%d']" % ROOT
        self.driver.find_element(By.CSS_SELECTOR, root + " > .counts button").click()
        self.wait_text("#trees .file-table .more", "Showing 200 of 1,500 files")
        # The rows below an opened table move down at once.
        self.assertTrue(self.js("const a = document.querySelector(arguments[0]), b = document.querySelector(arguments[1]);"
                                "return b.offsetTop >= a.offsetTop + a.offsetHeight;",
                                root, "#trees .node[data-pid='%d']" % (ROOT + 1)))
        for shown in range(400, 5001, 200):
            self.driver.find_element(By.CSS_SELECTOR, footer + " button").click()
            self.wait_text(footer, "Showing {:,} of 5,000 processes".format(min(shown, 5000)))
        # Appended: the root's file table stayed open, and few rows are in the page.
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, root + " .file-table")), 1)
        self.assertLess(len(self.driver.find_elements(By.CSS_SELECTOR, "#trees .node")), 80)
        self.js("const l = document.querySelector('#trees .vlist'); l.scrollTop = l.scrollHeight;")
        wait_for("the last child drawn", lambda: self.driver.find_elements(
            By.CSS_SELECTOR, "#trees .node[data-pid='%d']" % (ROOT + CHILDREN)))
        self.assertLess(len(self.driver.find_elements(By.CSS_SELECTOR, "#trees .node")), 80)
        # The root's subtree folds to one row and opens again.
        self.js("document.querySelector('#trees .vlist').scrollTop = 0;")
        twisty = wait_for("the root drawn", lambda: self.driver.find_element(By.CSS_SELECTOR, root + " .twisty"))
        twisty.click()
        wait_for("the fold", lambda: self.js("return document.querySelectorAll('#trees .node').length;") == 1)
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, root).get_attribute("aria-expanded"), "false")
        self.driver.find_element(By.CSS_SELECTOR, root + " .twisty").click()
        wait_for("the children again", lambda: self.js("return document.querySelectorAll('#trees .node').length;") > 5)

        # A broad search: one request for its page, no file table fetched per match.
        files_before, search_before = self.api_requests("/files"), self.api_requests("/processes?")
        self.js("const s = document.getElementById('search'); s.value = '/build/';"
                "s.dispatchEvent(new Event('input'));")
        self.wait_text("#trees > .more", "Showing 100 of 4,999 matching processes")
        self.assertEqual(self.api_requests("/processes?") - search_before, 1)
        self.assertEqual(self.api_requests("/files") - files_before, 0)
        self.driver.find_element(By.CSS_SELECTOR, "#trees > .more button").click()
        self.wait_text("#trees > .more", "Showing 200 of 4,999 matching processes")
        # A sanity bound only (the freeze this guards against took seconds); the page's timing
        # goal is measured by bench/viewer_bench.py.
        longest = self.js("return window.longestTask;")
        self.assertLess(longest, 1500, "a main-thread task of %.0f ms" % longest)
        self.js("const s = document.getElementById('search'); s.value = ''; s.dispatchEvent(new Event('input'));")

    def test_live_view_follows_a_recording_session(self):
        sid, token = self.server.login("alice")
        run = [r for r in big_run(sid) if int(r["pid"]) < ROOT + 60 and r["mode"] == "P"]
        first = [r for r in run if int(r["pid"]) < ROOT + 20]
        self.server.upload(token, first)
        self.sign_in_fresh(suffix="#session=%d" % sid)
        footer = "#trees .tree-body > .more"
        self.wait_text(footer, "Showing 20 of 20 processes")
        # The user's place: a process's row is active and the list is scrolled a little.
        self.js("const l = document.querySelector('#trees .vlist'); l.focus(); l.scrollTop = 40;")
        self.server.upload(token, [r for r in run if int(r["pid"]) >= ROOT + 20])
        self.wait_text(footer, "Showing 60 of 60 processes", 20)
        self.wait_text("#detail-head", "● recording", 10)
        self.assertIn("● recording", self.text("#sessions li[data-sid='%d']" % sid))
        self.assertEqual(self.js("return document.querySelector('#trees .vlist').scrollTop;"), 40)
        self.assertIn("60 processes", self.text("#trees .tree-head"))
        self.screenshot("viewer-live")
        # The run's end (its session closed): the marks end without a reload.
        body = json.dumps({"mode": "logout", "version": "0.2.4",
                           "credentials": {"sid": str(sid), "sessionToken": token}}).encode()
        urllib.request.urlopen(self.server.uri + "/tracker/service/get/session/", body, timeout=30).read()
        wait_for("the live marks to end", lambda: "recording" not in self.text("#detail-head")
                 and "recording" not in self.text("#sessions"), 20)

    def test_refresh_and_the_clock_switch_keep_the_place(self):
        self.open_big_run()
        footer = "#trees .tree-body > .more"
        self.wait_text(footer, "Showing 200 of 5,000 processes")
        self.driver.find_element(By.CSS_SELECTOR, footer + " button").click()
        self.wait_text(footer, "Showing 400 of 5,000 processes")
        cc3 = "#trees .node[data-pid='%d']" % (ROOT + 3)
        self.driver.find_element(By.CSS_SELECTOR, cc3 + " .counts button").click()
        self.wait_text(cc3 + " .file-table .more", "Showing 10 of 10 files")
        self.js("document.querySelector('#trees .vlist').scrollTop = 150;")
        time.sleep(0.5)  # the place is written a moment after the scroll ends

        def same_place(how):
            self.wait_text(footer, "Showing 400 of 5,000 processes")
            self.wait_text(cc3 + " .file-table .more", "Showing 10 of 10 files")
            top = wait_for("the scroll", lambda: self.js("return document.querySelector('#trees .vlist').scrollTop;"), 10)
            self.assertAlmostEqual(top, 150, delta=2, msg=how)

        self.driver.find_element(By.ID, "refresh").click()
        same_place("after Refresh")
        self.driver.find_element(By.ID, "utc").click()
        self.wait_text("#zone", "Times in UTC")
        same_place("after the clock switch")
        self.driver.find_element(By.ID, "utc").click()
        self.wait_text("#zone", "(UTC")

    def test_keyboard_one_tab_stop_per_tree_and_sorting(self):
        self.sign_in_fresh(suffix="#session=%d" % self.sid_b)
        self.wait_text("#trees .tree:nth-of-type(2) .tree-body > .more", "of 300 processes")
        body = self.driver.find_element(By.TAG_NAME, "body")
        self.js("document.activeElement.blur(); window.scrollTo(0, 0);")
        body.send_keys(Keys.TAB)
        self.assertEqual(self.js("return document.activeElement.className;"), "skip")
        stops = []
        for _ in range(40):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            stops.append(self.js("const e = document.activeElement; return e.className + '|' + e.tagName + '|' +"
                                 " (e.closest('.tree') ? e.closest('.tree').dataset.ptgid : '');"))
        in_trees = [s for s in stops if s.split("|")[2]]
        # Per open tree: its header, its export and its list of processes, nothing inside a row.
        export = "link small|A|%d"
        self.assertEqual(in_trees[:8], ["tree-head|BUTTON|%d" % ROOT, export % ROOT, export % ROOT, "vlist|DIV|%d" % ROOT,
                                        "tree-head|BUTTON|%d" % CHAIN_ROOT, export % CHAIN_ROOT, export % CHAIN_ROOT,
                                        "vlist|DIV|%d" % CHAIN_ROOT], stops)
        # A closed tree is one tab stop.
        self.driver.find_element(By.CSS_SELECTOR, "#trees .tree:nth-of-type(1) .tree-head").click()
        head = self.driver.find_element(By.CSS_SELECTOR, "#trees .tree:nth-of-type(1) .tree-head")
        ActionChains(self.driver).send_keys(Keys.TAB).perform()
        self.assertEqual(self.js("return document.activeElement.className + '|' + document.activeElement.closest('.tree').dataset.ptgid;"),
                         "tree-head|%d" % CHAIN_ROOT)
        head.click()
        # The list's keys: Enter opens the active process's files, whose headers sort by keyboard.
        tree = self.driver.find_element(By.CSS_SELECTOR, "#trees .tree:nth-of-type(1) .vlist")
        tree.send_keys(Keys.HOME)
        tree.send_keys(Keys.ENTER)
        self.wait_text("#trees .file-table .more", "of 1,500 files")
        ActionChains(self.driver).send_keys(Keys.TAB).perform()
        self.assertEqual(self.js("return document.activeElement.dataset.sort;"), "path")
        ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        wait_for("descending paths", lambda: self.js(
            "return document.querySelector('#trees .file-table th').getAttribute('aria-sort');") == "descending")
        self.assertEqual(self.js("return document.activeElement.dataset.sort;"), "path")
        ActionChains(self.driver).send_keys(Keys.TAB).send_keys(Keys.TAB).send_keys(Keys.ENTER).perform()
        wait_for("sorted by first write", lambda: self.js(
            "return document.activeElement.dataset.sort === 'first_write_time' &&"
            " document.activeElement.closest('th').getAttribute('aria-sort') === 'ascending';"))
        # Right and Left fold and unfold the active process's children.
        tree.send_keys(Keys.LEFT)
        wait_for("the fold", lambda: self.js(
            "return document.querySelectorAll('#trees .tree:nth-of-type(1) .node').length;") == 1)
        tree.send_keys(Keys.RIGHT)
        wait_for("the children", lambda: self.js(
            "return document.querySelectorAll('#trees .tree:nth-of-type(1) .node').length;") > 1)

    def axe(self, what):
        # Fetched by scripts/fetch-axe-core (scripts/test runs it), checked against its digest.
        path = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                            "quillmark", "axe-core", "axe.min.js")
        if not os.path.exists(path):
            self.skipTest("axe-core is not fetched (scripts/fetch-axe-core)")
        with open(path) as f:
            self.js(f.read())
        found = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            axe.run(document, {resultTypes: ['violations']}).then((r) => done(r.violations
              .filter((v) => v.impact === 'serious' || v.impact === 'critical')
              .map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', '))));""")
        self.assertEqual(found, [], what)

    def test_accessibility_of_every_view(self):
        self.driver.get(self.server.uri + "/tracker/webapp/")
        self.js("sessionStorage.clear(); localStorage.clear();")
        self.driver.refresh()
        self.wait_text("#login-view", "Sign in")
        self.axe("the sign-in")
        self.open_big_run()
        self.wait_text("#trees .tree-body > .more", "of 5,000 processes")
        self.driver.find_element(By.CSS_SELECTOR, "#trees .node[data-pid='%d'] .counts button" % ROOT).click()
        self.wait_text("#trees .file-table .more", "of 1,500 files")
        self.axe("a big tree with a file table")
        self.js("const s = document.getElementById('search'); s.value = 'f3.c'; s.dispatchEvent(new Event('input'));")
        self.wait_text("#trees > .more", "matching processes")
        self.driver.find_element(By.CSS_SELECTOR, "#trees .results .node .counts button").click()
        self.wait_text("#trees .results .file-table", "f3.c")
        self.axe("search results")
        self.driver.find_element(By.ID, "compare").click()
        self.driver.find_element(By.CSS_SELECTOR, ".compare-form button").click()
        self.wait_text("#compare-result", "Programs only in A")
        self.axe("the comparison")
        self.driver.set_window_size(500, 900)
        try:
            self.open_big_run()
            self.wait_text("#trees .tree-body > .more", "of 5,000 processes")
            self.axe("a narrow window")
        finally:
            self.driver.set_window_size(1400, 1000)

    def test_narrow_windows_sign_in_and_favicon(self):
        for width in (800, 500):
            self.driver.set_window_size(width, 900)
            try:
                self.open_big_run()
                self.wait_text("#trees .tree-body > .more", "of 5,000 processes")
                self.driver.find_element(By.CSS_SELECTOR, "#trees .node[data-pid='%d'] .counts button" % ROOT).click()
                self.wait_text("#trees .file-table .more", "of 1,500 files")
                # Nothing sticks out of the window; the table's last column is in it or scrolls into it.
                overflow = self.js("return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
                self.assertLessEqual(overflow, 0, "%d px wide" % width)
                right = self.js("return document.querySelector('#trees .file-table .table-scroll').getBoundingClientRect().right;")
                self.assertLessEqual(right, width)
                folded = self.js("return !document.getElementById('session-fold').open;")
                self.assertEqual(folded, width <= 900, "%d px wide" % width)
                self.screenshot("viewer-%dpx" % width)
            finally:
                self.driver.set_window_size(1400, 1000)

        # The sign-in: focus in the user field, a busy state while the server checks.
        self.driver.get(self.server.uri + "/tracker/webapp/")
        self.js("sessionStorage.clear(); localStorage.clear();")
        self.driver.refresh()
        self.wait_text("#login-view", "Sign in")
        self.assertEqual(self.js("return document.activeElement.id;"), "login-name")
        self.js("window.busyShown = false; const b = document.getElementById('login-submit');"
                "new MutationObserver(() => { if (b.disabled && b.textContent.includes('Signing in'))"
                " window.busyShown = true; }).observe(b, {attributes: true, childList: true, characterData: true, subtree: true});")
        self.driver.find_element(By.ID, "login-name").send_keys("alice")
        self.driver.find_element(By.ID, "login-password").send_keys("pw", Keys.ENTER)
        wait_for("the signed-in page", lambda: self.js("return !document.getElementById('main-view').hidden;"))
        self.assertTrue(self.js("return window.busyShown;"))
        self.assertEqual(self.text("#who"), "Signed in as alice")
        self.wait_text("#viewing", "Viewing make")
        # The viewer's own sign-in is no session of the list, even with the empty ones shown.
        self.driver.find_element(By.ID, "show-empty").click()
        wait_for("the full list", lambda: self.driver.find_elements(By.CSS_SELECTOR, "#sessions li[data-sid]"))
        me = self.js("return qm.api('me').then(m => m.sid);")
        self.assertFalse(self.driver.find_elements(By.CSS_SELECTOR, "#sessions li[data-sid='%d']" % me))
        self.driver.find_element(By.ID, "show-empty").click()
        # A favicon, so the browser asks for no missing one.
        self.assertTrue(self.js("return !!document.querySelector('link[rel=icon]');"))
        with urllib.request.urlopen(self.server.uri + "/tracker/webapp/favicon.svg", timeout=30) as r:
            self.assertEqual(r.status, 200)


def chromium_cannot_start():
    """Why headless Chromium cannot open a blank page here, or None when it can."""
    try:
        done = subprocess.run([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                               "--disable-gpu", "--dump-dom", "about:blank"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if done.returncode == 0 and b"<html" in done.stdout:
        return None
    lines = [l for l in done.stderr.decode("utf-8", "replace").splitlines() if l.strip()]
    return "exit status %d%s" % (done.returncode, (": " + lines[-1]) if lines else "")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--webapp", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            print("SKIP: %s is not installed (Debian packages chromium, chromium-driver)" % program)
            return 77
    # Installed is not enough: a machine without the kernel features or the shared memory the
    # browser needs cannot start it, and that is the machine's lack, not the web app's.
    why = chromium_cannot_start()
    if why:
        print("SKIP: %s cannot start here: %s" % (CHROMIUM, why))
        return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
