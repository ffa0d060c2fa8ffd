#!/usr/bin/env python3
"""How long the web app takes to draw its first screen of a big run: a 5,000-process,
51,490-file-record build against a 50-process one, in headless Chromium against the real server
(SQLite store). The time is the page's own clock from navigation start until the first page of
the run's processes is drawn ("Showing 200 of 5,000 processes"), over several loads."""
import argparse
import os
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
        _, token = server.login("alice")

        options = webdriver.ChromeOptions()
        options.binary_location = vt.CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--no-first-run", "--window-size=1400,1000"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(vt.CHROMEDRIVER), options=options)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        # Signed in once, as the tracker window opens the page; later loads use the tab's token.
        driver.get(server.uri + "/tracker/webapp/?sessionToken=" + token)
        vt.wait_for("the sign-in", lambda: driver.execute_script(
            "return !document.getElementById('main-view').hidden;"), 60)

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
