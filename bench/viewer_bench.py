#!/usr/bin/env python3
"""The web app in headless Chromium against the real server (SQLite store).

First screen: how long the page takes to draw a big run, a 5,000-process, 51,490-file-record build
against a 50-process one: the page's own clock from navigation start until the first page of the
run's processes is drawn ("Showing 200 of 5,000 processes"), over several loads.

Big-tree walk: a session of 100,000 processes and 1,000,000 file records (a make with 10,000
children and 900 trees of 100), walked as a person would: open the make tree and page through
all of it, scroll it, open and sort a file table, a broad search paged, the comparison, an export,
every page of trees. The page's main-thread tasks are timed by the browser's long-task timing
(PerformanceObserver "longtask", tasks over 50 ms); the longest is the figure."""
import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "viewer"))
import viewer_test as vt  # noqa: E402  (the test's data and server helpers)

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

LOADS = 7
GOAL_MS = 1000.0
TASK_GOAL_MS = 200.0
MAKE_CHILDREN, TREES, TREE_SIZE, FILES_EACH = 10000, 900, 100, 10

LONG_TASKS = """window.longestTask = 0;
new PerformanceObserver((list) => { for (const e of list.getEntries()) window.longestTask = Math.max(window.longestTask, e.duration); })
  .observe({type: 'longtask'});"""

# Notes the page's clock when the first page of a tree is drawn.
WATCH = """
new MutationObserver((changes, observer) => {
  const more = document.querySelector('#trees .tree-body .more');
  if (more && more.textContent.startsWith('Showing')) {
    window.firstScreenMs = performance.now();
    observer.disconnect();
  }
}).observe(document, {childList: true, subtree: true});
"""


def first_screens(driver, uri, sid):
    times = []
    for _ in range(LOADS):
        driver.get("about:blank")
        driver.get(uri + "/tracker/webapp/#session=%d" % sid)
        value = vt.wait_for("the first screen", lambda: driver.execute_script("return window.firstScreenMs;"), 60)
        times.append(value)
    return times


def huge_session(sid):
    """100,001 processes and 1,000,000 file records, yielded a post at a time."""
    batch = []

    def add(record):
        batch.append(record)

    def member(ppid, ptgid, pid, name, n):
        t = vt.stamp(n)
        add(vt.process(sid, "EXEC", ppid, ptgid, pid, name, "/usr/bin/" + name, name + " -c u%d.c" % pid, t))
        add(vt.process(sid, "EXIT", ppid, ptgid, pid, name, "/usr/bin/" + name, name + " -c u%d.c" % pid, t))
        for f in range(FILES_EACH):
            write = f == FILES_EACH - 1
            add(vt.file(sid, "WRITE" if write else "READ", pid,
                        "/build/t%d/p%d/f%d%s" % (ptgid, pid, f, ".o" if write else ".c"), t))

    root = vt.ROOT
    add(vt.process(sid, "EXEC", 1, root, root, "make", "/usr/bin/make", "make -j8", vt.stamp(0)))
    n = 1
    for c in range(1, MAKE_CHILDREN + 1):
        member(root, root, root + c, "cc", n)
        n += 1
        if len(batch) >= 2000:
            yield batch
            batch = []
    for t in range(TREES):
        ptgid = 100000 + t * TREE_SIZE
        add(vt.process(sid, "EXEC", 1, ptgid, ptgid, "sh", "/bin/sh", "sh job%d.sh" % t, vt.stamp(n)))
        for c in range(1, TREE_SIZE):
            member(ptgid, ptgid, ptgid + c, "ld", n)
            n += 1
        if len(batch) >= 2000:
            yield batch
            batch = []
    if batch:
        yield batch


def upload_batches(server, token, batches):
    for records in batches:
        server.upload(token, records)


def big_tree_walk(driver, uri, sid, other_sid, downloads):
    """Each action's longest main-thread task (ms) and wall time (s), in the order done."""
    steps = []
    js = driver.execute_script

    def step(name, action):
        js("window.longestTask = 0;")
        started = time.monotonic()
        try:
            action()
        except AssertionError as e:  # a slow server answer: the page's tasks still count
            name += " (did not finish: %s; the page's foot reads %r)" % (e, text("#trees > .more")[:80])
        time.sleep(0.3)  # the tasks of the last frame are reported after it
        steps.append((name, js("return window.longestTask;"), time.monotonic() - started))

    def text(css):
        return js("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def wait_text(css, wanted, timeout=300):
        vt.wait_for("%r in %s" % (wanted, css), lambda: wanted in text(css), timeout)

    head = "#trees .tree[data-ptgid='%d'] " % vt.ROOT
    footer = head + ".tree-body > .more"

    def open_session():
        driver.get(uri + "/tracker/webapp/#session=%d" % sid)
        js(LONG_TASKS)
        vt.wait_for("the trees", lambda: js("return document.querySelectorAll('#trees .tree-head').length;"), 120)
    step("open the session", open_session)

    def open_tree():
        js("document.querySelector(arguments[0]).click();", head + ".tree-head")
        wait_text(footer, "Showing 200 of 10,001 processes")
    step("open the make tree", open_tree)

    def page_through():
        shown = 200
        while shown < MAKE_CHILDREN + 1:
            shown = min(shown + 200, MAKE_CHILDREN + 1)
            js("document.querySelector(arguments[0]).click();", footer + " button")
            wait_text(footer, "Showing {:,} of 10,001 processes".format(shown))
    step("page through 10,001 processes (50 Load more)", page_through)

    def scroll():
        for frac in (0.25, 0.5, 0.75, 1.0, 0.0):
            js("const l = document.querySelector(arguments[0]); l.scrollTop = l.scrollHeight * arguments[1];",
               head + ".vlist", frac)
            time.sleep(0.15)
    step("scroll the tree end to end", scroll)

    def files():
        js("document.querySelector(arguments[0]).click();", head + ".node[data-pid='%d'] .counts button" % (vt.ROOT + 1))
        wait_text(head + ".file-table .more", "of 10 files")
        js("document.querySelector(arguments[0]).click();", head + ".file-table th button.sort")
        vt.wait_for("sorted", lambda: "▼" in text(head + ".file-table th"), 60)
    step("open and sort a file table", files)

    def search():
        js("const s = document.getElementById('search'); s.value = '/build/'; s.dispatchEvent(new Event('input'));")
        # The trees' own footer reads "Showing 100 of" too until the results replace it.
        vt.wait_for("the first results", lambda: re.search(r"Showing 100 of [\d,]+ matching", text("#trees > .more")), 300)
        js("document.querySelector('#trees > .more button').click();")
        vt.wait_for("the second page", lambda: re.search(r"Showing 200 of [\d,]+ matching", text("#trees > .more")), 300)
        js("const s = document.getElementById('search'); s.value = ''; s.dispatchEvent(new Event('input'));")
        wait_text("#trees", "Showing 100 of 901 trees")
    step("a broad search, two pages", search)

    def all_trees():
        while "Showing 901 of 901" not in text("#trees > .more") and js("return !!document.querySelector('#trees > .more button');"):
            before = text("#trees > .more")
            js("document.querySelector('#trees > .more button').click();")
            vt.wait_for("more trees", lambda: text("#trees > .more") != before, 120)
    step("every page of the 901 trees", all_trees)

    def export():
        js("document.querySelector(\"#detail-head .export a[data-format='csv']\").click();")
        path = os.path.join(downloads, "quillmark-session-%d.csv" % sid)
        vt.wait_for("the export", lambda: os.path.exists(path), 600, 0.2)
    step("export the session (CSV download to disk)", export)

    def compare():
        js("document.getElementById('compare').click();")
        vt.wait_for("the pickers", lambda: js("return !!document.getElementById('compare-a');"), 60)
        js("document.getElementById('compare-a').value = arguments[0]; document.getElementById('compare-b').value = arguments[1];"
           "document.querySelector('.compare-form button').click();", str(sid), str(other_sid))
        wait_text("#compare-result", "Programs only in A", 600)
    step("compare with the 5,000-process run", compare)
    return steps


def api_ms(uri, token, path):
    started = time.monotonic()
    req = urllib.request.Request(uri + "/tracker/api/" + path, headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=60) as r:
        r.read()
    return (time.monotonic() - started) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--webapp", required=True)
    vt.ARGS = parser.parse_args()
    root = tempfile.mkdtemp(prefix="quillmark-viewer-bench-")
    server = vt.Server(root)
    driver = None
    try:
        server.adduser("alice")
        server.start()
        big_sid, big_token = server.login("alice")
        server.upload(big_token, vt.big_run(big_sid))
        small_sid, small_token = server.login("alice")
        server.upload(small_token, [r for r in vt.big_run(small_sid) if int(r["pid"]) < vt.ROOT + 50])
        huge_sid, huge_token = server.login("alice")
        started = time.monotonic()
        upload_batches(server, huge_token, huge_session(huge_sid))
        fill_s = time.monotonic() - started
        _, token = server.login("alice")
        downloads = os.path.join(root, "downloads")
        os.makedirs(downloads)

        options = webdriver.ChromeOptions()
        options.binary_location = vt.CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--no-first-run", "--window-size=1400,1000"):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
        driver = webdriver.Chrome(service=Service(vt.CHROMEDRIVER), options=options)
        driver.set_script_timeout(120)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        # Signed in once, as the tracker window opens the page; later loads use the tab's token.
        driver.get(server.uri + "/tracker/webapp/?sessionToken=" + token)
        vt.wait_for("the sign-in", lambda: driver.execute_script(
            "return !document.getElementById('main-view').hidden;"), 60)

        walk = big_tree_walk(driver, server.uri, huge_sid, big_sid, downloads)
        big = first_screens(driver, server.uri, big_sid)
        small = first_screens(driver, server.uri, small_sid)
        requests = {
            "sessions": "sessions?limit=200&with_records=1",
            "trees": "sessions/%d/trees?limit=100" % big_sid,
            "first 200 processes": "sessions/%d/trees/%d?limit=200" % (big_sid, vt.ROOT),
            "search of a file": "sessions/%d/processes?q=%%2Fbuild%%2Fu4999%%2Ff3.c&limit=100" % big_sid,
            "compare": "compare?a=%d&b=%d&limit=100" % (big_sid, small_sid),
        }
        api = {name: statistics.median(api_ms(server.uri, token, path) for _ in range(5))
               for name, path in requests.items()}
    finally:
        if driver:
            driver.quit()
        server.stop()
        shutil.rmtree(root, ignore_errors=True)

    med_big, med_small = statistics.median(big), statistics.median(small)
    print("first screen, 5,000 processes / 51,490 file records: median %.0f ms (min %.0f, max %.0f, %d loads)"
          % (med_big, min(big), max(big), LOADS))
    print("first screen, 50 processes / 1,990 file records: median %.0f ms (min %.0f, max %.0f, %d loads)"
          % (med_small, min(small), max(small), LOADS))
    print("big/small: %.2f" % (med_big / med_small))
    print("query API, median of 5: " + ", ".join("%s %.0f ms" % (k, v) for k, v in api.items()))
    print("goal: first screen of the big run under %.0f ms: %s" % (GOAL_MS, "met" if med_big < GOAL_MS else "not met"))
    print("big-tree walk, 100,001 processes / 1,000,000 file records (filled in %.0f s), longest main-thread task"
          " per action (wall time):" % fill_s)
    for name, longest, wall in walk:
        print("  %s: %.0f ms (%.1f s)" % (name, longest, wall))
    longest = max(l for _, l, _ in walk)
    print("longest page task: %.0f ms" % longest)
    print("goal: no main-thread task over %.0f ms: %s" % (TASK_GOAL_MS, "met" if longest <= TASK_GOAL_MS else "not met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
