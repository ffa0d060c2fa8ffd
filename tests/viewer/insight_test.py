#!/usr/bin/env python3
"""The file view and the timeline of the web app in headless Chromium (Selenium) against the real
server: a build whose compilers share a header. Exits 77 (skipped) when the browser, its driver or
Selenium is not installed. Shares the server and record helpers of viewer_test.py."""
import argparse
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError as e:
    print("SKIP: Selenium is not installed (python3-selenium): %s" % e)
    sys.exit(77)
import viewer_test
from viewer_test import CHROMEDRIVER, CHROMIUM, Server, file, process, stamp, wait_for

ROOT, COMPILERS = 500, 40
HEADER = "/usr/include/project/common.h"


def build(sid):
    """make starts 40 compilers, one a second; each reads the common header and its source, and
    writes its object."""
    records = [process(sid, "EXEC", 1, ROOT, ROOT, "make", "/usr/bin/make", "make", stamp(0))]
    for c in range(1, COMPILERS + 1):
        pid, t = ROOT + c, 1000 * c
        records.append(process(sid, "EXEC", ROOT, ROOT, pid, "cc1", "/usr/lib/gcc/cc1", "cc1 unit%d.c" % c, stamp(t)))
        records.append(file(sid, "READ", pid, HEADER, stamp(t + 100)))
        records.append(file(sid, "READ", pid, "/src/unit%d.c" % c, stamp(t + 200)))
        records.append(file(sid, "WRITE", pid, "/build/unit%d.o" % c, stamp(t + 300)))
        records.append(process(sid, "EXIT", ROOT, ROOT, pid, "cc1", "/usr/lib/gcc/cc1", "cc1 unit%d.c" % c,
                               stamp(t + 900)))
    return records


class Insight(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quillmark-insight-")
        cls.server = Server(cls.root)
        cls.server.adduser("alice")
        cls.server.start()
        cls.sid, token = cls.server.login("alice")
        cls.server.upload(token, build(cls.sid))
        _, cls.token = cls.server.login("alice")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--no-first-run", "--window-size=1400,1000"):
            options.add_argument(arg)
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.driver.set_script_timeout(30)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def open(self, suffix):
        self.driver.get(self.server.uri + "/tracker/webapp/")
        self.js("sessionStorage.clear(); localStorage.clear();")
        self.driver.get(self.server.uri + "/tracker/webapp/?sessionToken=" + self.token + suffix)

    def test_a_path_opens_who_touched_it_and_its_folder(self):
        self.open("#session=%d&tree=%d&process=%d" % (self.sid, ROOT, ROOT + 7))
        # The linked process's file table: its paths are links to the file view, by keyboard too.
        cell = "td.path-link[data-path='%s']" % HEADER
        wait_for("the header in the file table", lambda: self.js("return !!document.querySelector(arguments[0])", cell))
        self.driver.find_element(By.CSS_SELECTOR, cell).send_keys(Keys.ENTER)
        rows = "#fileview table.files tr"
        wait_for("every compiler in the file view", lambda: self.js(
            "return document.querySelectorAll(arguments[0]).length", rows) == COMPILERS + 1)
        self.assertIn(HEADER, self.text("#fileview h2") + self.text("#fileview .heading"))
        self.assertIn("%d cc1" % (ROOT + 1), self.text("#fileview table"))
        # One folder up: every path under /usr/include/project/ (only the header here), then /build/.
        self.js("[...document.querySelectorAll('#fileview .crumbs button')]"
                ".find((b) => b.textContent === '/usr/include/project/').click()")
        wait_for("the folder view", lambda: "under" in self.text("#fileview .heading"))
        wait_for("its rows", lambda: self.js(
            "return document.querySelectorAll(arguments[0]).length", rows) == COMPILERS + 1)
        # A process in the file view opens it in the activity view.
        self.js("document.querySelector('#fileview td a').click()")
        wait_for("the process in the address", lambda: "process=%d" % (ROOT + 1) in self.driver.current_url)

    def test_the_timeline_draws_activity_and_bars_that_open_their_process(self):
        self.open("#session=%d" % self.sid)
        wait_for("the Timeline button", lambda: self.js("return !!document.getElementById('timeline')"))
        wait_for("the session in view", lambda: "session=%d" % self.sid in self.driver.current_url)
        self.driver.find_element(By.ID, "timeline").click()
        bars = "#timeline-view rect.bar"
        wait_for("a bar per process", lambda: self.js(
            "return document.querySelectorAll(arguments[0]).length", bars) == COMPILERS + 1)
        histogram = self.js("return [...document.querySelectorAll('#timeline-view g.activity rect')]"
                            ".map((r) => r.getAttribute('class'))")
        self.assertIn("reads", histogram)
        self.assertIn("writes", histogram)
        # Each compiler's bar starts after the last one's: drawn on one time axis.
        xs = self.js("return [...document.querySelectorAll(arguments[0])].slice(1).map((r) => +r.getAttribute('x'))", bars)
        self.assertEqual(xs, sorted(xs))
        self.assertLess(xs[0], xs[-1])
        self.js("document.querySelector(\"#timeline-view rect.bar[data-pid='%d']\")"
                ".dispatchEvent(new MouseEvent('click', {bubbles: true}))" % (ROOT + 3))
        wait_for("the process in the address", lambda: "process=%d" % (ROOT + 3) in self.driver.current_url)
        wait_for("the process shown", lambda: "cc1 unit3.c" in self.text("#trees"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--webapp", required=True)
    parser.add_argument("--artifacts", required=True)
    args, rest = parser.parse_known_args()
    viewer_test.ARGS = args
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            print("SKIP: %s is not installed (Debian packages chromium, chromium-driver)" % program)
            return 77
    why = viewer_test.chromium_cannot_start()
    if why:
        print("SKIP: %s cannot start here: %s" % (CHROMIUM, why))
        return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
