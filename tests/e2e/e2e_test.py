#!/usr/bin/env python3
"""End to end: the reference server, the headless tracker on the live source, and a real workload.

1. A run traces the sample workload; the server's store then holds EXEC, READ, WRITE and EXIT
   records for its whole tree under one ptgid, and nothing of a decoy process outside it.
2. The server stops during a run: the records go to the spool; once the server is back, the next
   run delivers each of them exactly once and the spool file is gone.

Needs root (the live source). Every wait is on a condition with a deadline.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ARGS = None
USER = "e2e-user"
PASSWORD = "e2e pass \"quoted\""
WORKLOAD = "qm-sample-workload"


def wait_for(what, predicate, timeout=60.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


class LogReader:
    """Collects a child's standard error on a thread so that waits can look for lines."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def find(self, pattern):
        with self.lock:
            for line in self.lines:
                m = re.search(pattern, line)
                if m:
                    return m
        return None

    def text(self):
        with self.lock:
            return "\n".join(self.lines)


class Server:
    def __init__(self, workdir, port=0):
        self.workdir = workdir
        self.db = os.path.join(workdir, "server.db")
        self.port = port
        self.proc = None

    def adduser(self):
        subprocess.run([ARGS.server, "adduser", "--db", self.db, USER], input=PASSWORD.encode(),
                       check=True, cwd=self.workdir, capture_output=True)

    def start(self):
        self.proc = subprocess.Popen(
            [ARGS.server, "--listen", "127.0.0.1:%d" % self.port, "--db", self.db, "--webapp", ARGS.webapp],
            cwd=self.workdir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = LogReader(self.proc.stderr)
        m = wait_for("the server to listen", lambda: self.log.find(r"listening on https?://[^:]+:(\d+)"), 30)
        self.port = int(m.group(1))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.proc = None

    @property
    def uri(self):
        return "http://127.0.0.1:%d" % self.port

    def login(self):
        body = json.dumps({"mode": "login", "os_type": "W", "version": "0.2.4",
                           "credentials": {"name": USER, "password": PASSWORD}}).encode()
        with urllib.request.urlopen(self.uri + "/tracker/service/get/session/", body, timeout=10) as r:
            fields = [f for f in r.read().decode().split("|") if f]
        assert fields[0] == "0", fields
        return fields[3]

    def api(self, token, path):
        req = urllib.request.Request(self.uri + "/tracker/api/" + path,
                                     headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())


class Tracker:
    """The headless tracker on the live source, in its own working folder (tracker.conf, spool)."""

    def __init__(self, workdir, server_uri):
        self.workdir = workdir
        with open(os.path.join(workdir, "tracker.conf"), "w") as f:
            f.write("SERVERURI %s\nUSERNAME %s\nPASSWORD %s\n" % (server_uri, USER, PASSWORD))

    def start(self):
        self.proc = subprocess.Popen([ARGS.quillmark, "--headless", "--process", "^%s$" % WORKLOAD],
                                     cwd=self.workdir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = LogReader(self.proc.stderr)
        wait_for("the run to subscribe", lambda: self.log.find(r"get into loop") or self.proc.poll() is not None, 60)
        if self.proc.poll() is not None:
            raise AssertionError("tracker ended early:\n" + self.log.text())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=120)
        self.log.thread.join(5)
        return rc


def run_workload(root, workdir):
    """Runs the sample workload under the pattern's name, and a decoy outside its tree."""
    shell = os.path.join(root, "bin", WORKLOAD)
    os.makedirs(os.path.dirname(shell), exist_ok=True)
    shutil.copy("/bin/dash", shell)
    os.makedirs(workdir, exist_ok=True)
    decoy = os.path.join(workdir, "decoy.txt")
    subprocess.run(["sh", "-c", "echo decoy > '%s'; cat '%s' > /dev/null" % (decoy, decoy)], check=True)
    proc = subprocess.Popen([shell, ARGS.workload, workdir], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return proc.pid


def wait_for_exit_seen(tracker, pid):
    """Events reach the tracker a little after they happen: a stop right after the workload ends
    would leave its last events to be decoded after the run has closed its processes."""
    wait_for("the tracker to see the workload end",
             lambda: tracker.log.find(r"insertProcessLog\(\) type\[4096\] pid\[%d\]" % pid), 60)


def session_with_records(server, token, exclude=()):
    sessions = server.api(token, "sessions?limit=1000")["items"]
    found = [s for s in sessions if s["process_records"] + s["file_records"] > 0 and s["sid"] not in exclude]
    return found


def tree_contents(server, token, sid):
    trees = server.api(token, "sessions/%d/trees" % sid)["items"]
    processes, files = [], {}
    for tree in trees:
        items = server.api(token, "sessions/%d/trees/%d?limit=1000" % (sid, tree["ptgid"]))["items"]
        processes += items
        for p in items:
            files[p["pid"]] = server.api(token, "sessions/%d/processes/%d/files?limit=1000" % (sid, p["pid"]))["items"]
    return trees, processes, files


class EndToEnd(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the live source needs root")
        self.root = tempfile.mkdtemp(prefix="quillmark-e2e-")
        self.server = Server(self.root)
        self.server.adduser()
        self.server.start()
        self.trackdir = os.path.join(self.root, "tracker")
        os.makedirs(self.trackdir)

    def tearDown(self):
        if hasattr(self, "server"):
            self.server.stop()
        if hasattr(self, "root"):
            shutil.rmtree(self.root, ignore_errors=True)

    def check_tree(self, sid, token, workdir):
        trees, processes, files = tree_contents(self.server, token, sid)
        self.assertEqual(len(trees), 1, trees)
        ptgid = trees[0]["ptgid"]
        self.assertEqual(trees[0]["root_pname"], WORKLOAD)
        self.assertGreaterEqual(len(processes), 5)  # root, cat, sort, subshell/wc, sh, grep...
        for p in processes:
            self.assertEqual(p["ptgid"], ptgid)
            self.assertIsNotNone(p["exec"], p)
            self.assertIsNotNone(p["exit"], p)
        read = {f["path"] for fl in files.values() for f in fl if f["first_read_time"]}
        written = {f["path"] for fl in files.values() for f in fl if f["first_write_time"]}
        for name in ("notes.txt", "copy.txt", "sorted.txt", "counts.txt", "matches.txt"):
            self.assertIn(os.path.join(workdir, name), written)
        for name in ("notes.txt", "copy.txt", "sorted.txt"):
            self.assertIn(os.path.join(workdir, name), read)
        everything = json.dumps([processes, files])
        self.assertNotIn("decoy", everything)

    def test_traces_the_whole_tree_and_nothing_else(self):
        tracker = Tracker(self.trackdir, self.server.uri)
        tracker.start()
        workdir = os.path.join(self.root, "work")
        wait_for_exit_seen(tracker, run_workload(self.root, workdir))
        self.assertEqual(tracker.stop(), 0, tracker.log.text()[-4000:])
        self.assertFalse(os.path.exists(os.path.join(self.trackdir, "file_log.txt")))
        token = self.server.login()
        sessions = session_with_records(self.server, token)
        self.assertEqual(len(sessions), 1, sessions)
        self.check_tree(sessions[0]["sid"], token, workdir)
        # Every upload went with the session's token.
        self.assertIsNotNone(self.server.log.find(r"POST /tracker/service/put/event/ 200 .*auth=token"),
                             self.server.log.text()[-4000:])
        self.assertIsNone(self.server.log.find(r"put/event/ 40[13] "), self.server.log.text()[-4000:])

    def test_spooled_records_arrive_exactly_once(self):
        tracker = Tracker(self.trackdir, self.server.uri)
        tracker.start()
        self.server.stop()
        workdir = os.path.join(self.root, "work")
        wait_for_exit_seen(tracker, run_workload(self.root, workdir))
        self.assertEqual(tracker.stop(), 0, tracker.log.text()[-4000:])
        spool = os.path.join(self.trackdir, "file_log.txt")
        self.assertTrue(os.path.exists(spool), tracker.log.text()[-4000:])
        with open(spool) as f:
            lines = [l for l in f.read().split("\n") if l]
        spooled = 0
        for line in lines:
            count, _, rest = line.partition(" ")
            spooled += int(count) if count.isdigit() else 0
        self.assertGreater(spooled, 0)

        self.server.start()  # same port, same store
        second = Tracker(self.trackdir, self.server.uri)
        second.start()
        wait_for("the spool to be re-sent", lambda: not os.path.exists(spool), 120, 0.2)
        self.assertEqual(second.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.trackdir, "file_log.bad.txt")))

        token = self.server.login()
        sessions = session_with_records(self.server, token)
        self.assertEqual(len(sessions), 1, sessions)
        s = sessions[0]
        self.assertEqual(s["process_records"] + s["file_records"], spooled)
        self.check_tree(s["sid"], token, workdir)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillmark", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--webapp", required=True)
    parser.add_argument("--workload", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
