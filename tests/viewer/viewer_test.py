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
        cls.driver.set_script_timeout(30)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    # ---- helpers -------------------------------------------------------------------------------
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
        # Children under the programs they ran.
        names = self.js("return [...document.querySelectorAll('#trees .node > .row .name')].slice(0, 5).map(e => e.textContent);")
        self.assertEqual(names, ["make", "cc1", "cc2", "cc3", "cc4"])
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#trees .node")), 200)
        self.screenshot("viewer-big-run")

        # More on demand.
        self.driver.find_element(By.CSS_SELECTOR, "#trees .tree-body .more button").click()
        self.wait_text("#trees .tree-body .more", "Showing 400 of 5,000 processes")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#trees .node")), 400)

        # The root's 1,500 files, paged and sorted by the server.
        root = self.driver.find_element(By.CSS_SELECTOR, "#trees .node[data-pid='%d']" % ROOT)
        root.find_element(By.CSS_SELECTOR, ":scope > .counts button").click()
        self.wait_text("#trees .file-table .more", "Showing 200 of 1,500 files")
        path_header = lambda: self.driver.find_element(By.CSS_SELECTOR, "#trees .file-table th.sortable")
        path_header().click()
        wait_for("descending paths", lambda: "▼" in path_header().text)
        self.wait_text("#trees .file-table td.path", "/src/dir6/root993.h")
        self.screenshot("viewer-files-sorted")

        # A link to a process keeps the view across a reload.
        node = self.driver.find_element(By.CSS_SELECTOR, "#trees .node[data-pid='%d']" % (ROOT + 7))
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

    def test_export_of_a_session_and_a_tree(self):
        self.open_big_run()
        self.wait_text("#trees .tree-body .more", "of 5,000 processes")
        self.driver.find_element(By.CSS_SELECTOR, "#detail-head .export button[data-format='csv']").click()
        path = os.path.join(self.downloads, "quillmark-session-%d.csv" % self.sid_a)
        wait_for("the CSV download", lambda: os.path.exists(path) and os.path.getsize(path) > 0, 60)
        with open(path, newline="") as f:
            lines = f.read().split("\r\n")
        self.assertTrue(lines[0].startswith("ptgid,pid,ppid,pname"), lines[0])
        self.assertEqual(len([l for l in lines[1:] if l]), ROOT_FILES + CHILDREN * 10)
        self.driver.find_element(By.CSS_SELECTOR, "#trees .tree summary .export button[data-format='jsonl']").click()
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
        depth = self.js("let n = document.querySelector(\"#trees .node[data-pid='%d']\"), d = 0;"
                        "while (n && (n = n.parentElement.closest('.node'))) ++d; return d;"
                        % (CHAIN_ROOT + CHAIN_LENGTH - 1))
        self.assertEqual(depth, CHAIN_LENGTH - 1)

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
        finally:
            self.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                        {"identifier": fake["identifier"]})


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
