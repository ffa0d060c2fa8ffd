#!/usr/bin/env python3
"""quillmark.exe --service under wine's service control manager: registered with sc create,
started with sc start, its settings (the patterns included) from tracker.conf in
%ProgramData%\\quillmark, its records uploaded to a loopback server or, when the server refuses
them, spooled in that folder; sc stop is a run's stop (the exits recorded, every record
delivered), and sc query tells each state. The live events come from the tests' stand-in
wevtapi.dll, which finds the feed through wevtapi-feed.txt in the system folder (a service does not
get the test's environment).

Usage: service_test.py WINE QUILLMARK.EXE EVENTS-DIR RUNNING-TREE.EXE   (WINEPREFIX from the
environment)
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

WINE, EXE, EVENTS, RUNNING_TREE = sys.argv[1:5]
PREFIX = os.environ["WINEPREFIX"]
DATA = os.path.join(PREFIX, "drive_c", "ProgramData", "quillmark")
FEED_NAME = os.path.join(PREFIX, "drive_c", "windows", "system32", "wevtapi-feed.txt")
TIMEOUT = 120


def sample(name):
    with open(os.path.join(EVENTS, name), encoding="utf-8") as f:
        return f.read()


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Server:
    """sid 77 at login; uploads answered with `status`, their records collected."""

    def __init__(self, status):
        self.records = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                if self.path == "/tracker/service/get/session/":
                    code, text = 200, ("0|77|5|tok-secret" if '"mode":"login"' in body else "0")
                else:
                    code, text = status, ""
                    if status == 200:
                        with outer.lock:
                            outer.records += json.loads(body)["data"]
                data = text.encode()
                self.send_response(code)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def uri(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def taken(self):
        with self.lock:
            return list(self.records)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def sc(*args):
    r = subprocess.run([WINE, "sc"] + list(args), capture_output=True, timeout=TIMEOUT)
    return r.returncode, r.stdout.decode(errors="replace")


def state():
    _, out = sc("query", "quillmark")
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return m.group(1) if m else out.strip()


class ServiceOnWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A wine program that runs for the whole test: without one, every wine command between
        # the service's runs would start the wine session (and its services) anew, which takes
        # many seconds on a busy machine.
        cls.top_class = tempfile.mkdtemp(prefix="qm-windows-service-session-")
        pidfile = os.path.join(cls.top_class, "pids.txt")
        cls.keeper = subprocess.Popen([WINE, RUNNING_TREE, windows_path(pidfile)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(pidfile) and time.monotonic() < deadline:
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([WINE, RUNNING_TREE, "--stop"], timeout=TIMEOUT)
        cls.keeper.wait(timeout=TIMEOUT)
        shutil.rmtree(cls.top_class, ignore_errors=True)

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="qm-windows-service-")
        shutil.rmtree(DATA, ignore_errors=True)
        os.makedirs(DATA)
        feed = os.path.join(self.top, "events.xml")
        with open(feed, "w", encoding="utf-8", newline="") as f:
            f.write(sample("4688-process-created.xml") + "\n" + sample("4663-object-access.xml") +
                    "\n" + sample("4689-process-exited.xml") + "\n")
        with open(FEED_NAME, "w") as f:
            f.write(windows_path(feed) + "\n")
        # The service does not get WINEDLLOVERRIDES either: the prefix's registry says it.
        subprocess.run([WINE, "reg", "add", "HKCU\\Software\\Wine\\DllOverrides", "/v",
                        "wevtapi", "/d", "native", "/f"], capture_output=True, timeout=TIMEOUT)
        sc("delete", "quillmark")
        code, out = sc("create", "quillmark", "binPath=",
                       '"%s" --service' % windows_path(os.path.abspath(EXE)))
        self.assertEqual(code, 0, out)

    def tearDown(self):
        if state() not in ("STOPPED", ""):
            sc("stop", "quillmark")
            self.wait_for(lambda: state() == "STOPPED", "the service stopped")
        sc("delete", "quillmark")
        subprocess.run([WINE, "reg", "delete", "HKCU\\Software\\Wine\\DllOverrides", "/v",
                        "wevtapi", "/f"], capture_output=True, timeout=TIMEOUT)
        os.remove(FEED_NAME)
        shutil.rmtree(DATA, ignore_errors=True)
        shutil.rmtree(self.top, ignore_errors=True)

    def conf(self, server, more=""):
        with open(os.path.join(DATA, "tracker.conf"), "w", newline="") as f:
            f.write("SERVERURI %s\nUSERNAME alice\nPASSWORD secret\nPROCESS ^notepad\n"
                    "PATHS alice\nNOTRACE calc.exe\n%s" % (server.uri, more))

    def wait_for(self, condition, what):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.1)
        self.fail("%s: not before the deadline; log:\n%s" % (what, self.log()[-3000:]))

    def log(self):
        try:
            with open(os.path.join(DATA, "quillmark.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return "(no quillmark.log)"

    def run_service_until_exec_then_stop(self, seen):
        code, out = sc("start", "quillmark")
        self.assertEqual(code, 0, out)
        self.wait_for(lambda: state() == "RUNNING", "the service running")
        self.wait_for(seen, "the service's first records")
        code, out = sc("stop", "quillmark")
        self.assertEqual(code, 0, out)
        self.wait_for(lambda: state() == "STOPPED", "the service stopped")

    def test_records_are_uploaded_and_a_stop_is_a_runs_stop(self):
        server = Server(200)
        self.addCleanup(server.close)
        self.conf(server)
        self.run_service_until_exec_then_stop(
            lambda: any(r["type"] == "EXEC" for r in server.taken()))
        log = self.log()
        self.assertEqual([(r["type"], r["pid"]) for r in server.taken()],
                         [("EXEC", "420"), ("READ", "420"), ("EXIT", "420")], log[-3000:])
        self.assertIn("WindowsService - stop asked by the service control manager", log)
        self.assertIn("[TRACKER] EventLogger out gracefully", log)
        self.assertIn("quillmark: 1 process traced, 1 file records; records: 3 sent, 0 spooled, "
                      "0 lost", log)
        self.assertNotIn("secret", log)

    def test_records_the_server_refuses_are_spooled_in_the_data_folder(self):
        server = Server(503)
        self.addCleanup(server.close)
        # The stop gives up on the server after 2 s rather than the default 30.
        self.conf(server, "STOPBUDGET 2\n")
        spool = os.path.join(DATA, "file_log.txt")
        self.run_service_until_exec_then_stop(lambda: os.path.exists(spool))
        log = self.log()
        with open(spool, encoding="utf-8") as f:
            text = f.read()
        types = re.findall(r'"type": "(\w+)"', text)
        self.assertEqual(sorted(types), ["EXEC", "EXIT", "READ"], log[-3000:])
        self.assertIn("records: 0 sent, 3 spooled, 0 lost", log)

    def test_started_from_a_console_it_says_what_it_is_for(self):
        r = subprocess.run([WINE, EXE, "--service"], capture_output=True, timeout=TIMEOUT,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"--service is for the service control manager", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
