#!/usr/bin/env python3
"""The Windows quillmark.exe in headless mode under wine, against replay files and a loopback
server: the same records as the Linux build byte for byte, uploads between login and logout, the
spool of failed uploads re-sent by the next run, and the exit codes of start-up failures.

Also the live source: quillmark.exe on the tests' stand-in wevtapi.dll (in the wine folder's
system32), which serves recorded events through the Event Log API, until Ctrl+C or a console
event (sent by SEND-CONSOLE-EVENT.EXE) ends the run.

Usage: headless_replay_test.py WINE QUILLMARK.EXE SEND-CONSOLE-EVENT.EXE [LINUX-QUILLMARK]
WINEPREFIX comes from the environment. Without LINUX-QUILLMARK the comparison is skipped.
"""
import http.server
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

HERE = os.path.dirname(os.path.abspath(__file__))
EVENTS = os.path.join(HERE, "..", "data", "events")
WINE, EXE, SENDER = sys.argv[1:4]
RUNNING_TREE = os.path.join(os.path.dirname(SENDER), "running_tree.exe")
LINUX = sys.argv[4] if len(sys.argv) > 4 else ""
TIMEOUT = 120


def sample(name):
    with open(os.path.join(EVENTS, name), encoding="utf-8") as f:
        return f.read()


def set_data(xml, name, value):
    return re.sub("<Data Name='%s'>[^<]*</Data>" % name,
                  lambda _: "<Data Name='%s'>%s</Data>" % (name, value), xml, count=1)


def set_time(xml, time):
    return re.sub("SystemTime='[^']*'", "SystemTime='%s'" % time, xml, count=1)


def replay():
    """notepad (0x1a4) reads its file and starts cmd (0x1b0), which writes; calc (0x300) is not
    traced; a 4656 between them is ignored; everything exits within the replay."""
    created, accessed, exited = (sample("4688-process-created.xml"),
                                 sample("4663-object-access.xml"),
                                 sample("4689-process-exited.xml"))
    cmd = set_data(set_data(set_data(set_data(created, "NewProcessId", "0x1b0"),
                                     "ProcessId", "0x1a4"),
                            "NewProcessName", "C:\\Windows\\System32\\cmd.exe"),
                   "CommandLine", "cmd.exe /c echo \u00e9t\u00e9 &gt; out.txt")
    calc = set_data(set_data(created, "NewProcessId", "0x300"),
                    "NewProcessName", "C:\\Windows\\System32\\calc.exe")
    write = set_data(set_data(set_data(accessed, "ProcessId", "0x1b0"),
                              "ObjectName", "C:\\Users\\alice\\out.txt"), "AccessMask", "0x2")
    opened = accessed.replace("<EventID>4663</EventID>", "<EventID>4656</EventID>")
    events = [
        set_time(created, "2026-03-02T09:15:00.0000000Z"),
        set_time(accessed, "2026-03-02T09:15:00.1000000Z"),
        set_time(cmd, "2026-03-02T09:15:00.2000000Z"),
        set_time(calc, "2026-03-02T09:15:00.2500000Z"),
        set_time(opened, "2026-03-02T09:15:00.2600000Z"),
        set_time(write, "2026-03-02T09:15:00.3000000Z"),
        set_time(set_data(exited, "ProcessId", "0x1b0"), "2026-03-02T09:15:00.4000000Z"),
        set_time(exited, "2026-03-02T09:15:00.5000000Z"),
        set_time(set_data(exited, "ProcessId", "0x300"), "2026-03-02T09:15:00.6000000Z"),
    ]
    return "\n".join(events) + "\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def windows_path(path):
    """The host path as wine's programs see it, on drive Z:."""
    return "Z:" + path.replace("/", "\\")


class Server:
    """A tracking server on loopback: sid 77 at login, uploads answered with `status`."""

    def __init__(self):
        self.status = 200
        self.hang = None  # a threading.Event: uploads wait for it, unanswered, when set
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                with outer.lock:
                    outer.requests.append((self.path, body))
                    status = outer.status
                if outer.hang is not None and self.path == "/tracker/service/put/event/":
                    outer.hang.wait(TIMEOUT)
                    return
                if self.path == "/tracker/service/get/session/":
                    status, text = 200, ("0|77|5|tok-secret" if '"mode":"login"' in body else "0")
                else:
                    text = ""
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def uri(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def uploads(self, envelope):
        with self.lock:
            return [b for p, b in self.requests
                    if p == "/tracker/service/put/event/" and b.startswith(envelope)]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class HeadlessOnWindows(unittest.TestCase):
    def setUp(self):
        # A working folder whose name is outside every ANSI code page, as a user's folder may be:
        # tracker.conf, the events file and the spool are all found and written through it.
        self.top = tempfile.mkdtemp(prefix="qm-windows-headless-")
        self.dir = os.path.join(self.top, "donn\u00e9es \u65e5\u672c")
        os.mkdir(self.dir)
        with open(os.path.join(self.dir, "events.xml"), "w", encoding="utf-8", newline="") as f:
            f.write(replay())

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def conf(self, text):
        with open(os.path.join(self.dir, "tracker.conf"), "w", newline="") as f:
            f.write(text)

    def run_tracker(self, program, args, tz="UTC"):
        command = ([WINE, program] if program.endswith(".exe") else [program]) + args
        env = dict(os.environ, TZ=tz, LANG="C.UTF-8")
        r = subprocess.run(command, cwd=self.dir, env=env, capture_output=True, timeout=TIMEOUT)
        return r.returncode, r.stdout, r.stderr.decode(errors="replace")

    PRINT = ["--headless", "--process", "^notepad", "--paths", "alice", "--events", "events.xml",
             "--print-records"]

    def test_records_match_the_linux_build_byte_for_byte(self):
        if not LINUX:
            self.skipTest("no Linux quillmark given")
        self.conf("NOTRACE calc.exe\n")
        # Zones with daylight time and zones without (where Windows still names a DaylightBias).
        # A named zone missing from the time-zone database (no tzdata) reads as UTC on both sides.
        zones = ("America/New_York", "Europe/Berlin", "UTC", "Asia/Kolkata", "America/Phoenix")
        zoneinfo = os.environ.get("TZDIR", "/usr/share/zoneinfo")
        missing = [tz for tz in zones if "/" in tz and not os.path.exists(os.path.join(zoneinfo, tz))]
        for tz in zones:
            if tz in missing:
                continue
            with self.subTest(tz=tz):
                wcode, wout, werr = self.run_tracker(EXE, self.PRINT + ["--sid", "42"], tz)
                lcode, lout, lerr = self.run_tracker(LINUX, self.PRINT + ["--sid", "42"], tz)
                self.assertEqual((wcode, lcode), (0, 0), werr[-2000:] + lerr[-2000:])
                self.assertEqual(wout, lout)
                records = [json.loads(line) for line in wout.decode().splitlines()]
                self.assertEqual([(r["mode"], r["type"], r["pid"]) for r in records],
                                 [("P", "EXEC", "420"), ("FA", "READ", "420"),
                                  ("P", "EXEC", "432"), ("FA", "WRITE", "432"),
                                  ("FA", "WRITE", "432"), ("P", "EXIT", "432"),
                                  ("P", "EXIT", "420")])
                self.assertEqual(records[2]["cmdline"], "cmd.exe /c echo \u00e9t\u00e9 > out.txt")
                self.assertIn("[TRACKER] EventLogger out gracefully", werr)
        if missing:
            self.skipTest("not in the time-zone database under %s (Debian package tzdata): %s"
                          % (zoneinfo, ", ".join(missing)))

    def printed(self, sid):
        code, out, err = self.run_tracker(EXE, self.PRINT + ["--sid", str(sid)])
        self.assertEqual(code, 0, err[-2000:])
        return out.decode().splitlines()

    def test_uploads_between_login_and_logout(self):
        self.conf("NOTRACE calc.exe\n")
        expected = self.printed(77)
        server = Server()
        try:
            self.conf("SERVERURI %s\nUSERNAME alice\nPASSWORD pw\nNOTRACE calc.exe\n" % server.uri)
            code, out, err = self.run_tracker(
                EXE, ["--headless", "--process", "^notepad", "--paths", "alice", "--events",
                      "events.xml"])
            self.assertEqual(code, 0, err[-2000:])
            self.assertEqual(out, b"")
            paths = [p for p, _ in server.requests]
            self.assertEqual(paths[0], "/tracker/service/get/session/")
            self.assertIn('"mode":"login"', server.requests[0][1])
            self.assertIn('"mode":"logout"', server.requests[-1][1])
            envelope = '{"os_type": "W", "version": "0.2.4", "data":['
            bodies = server.uploads(envelope)
            self.assertTrue(bodies)
            for body in bodies:
                json.loads(body)
            self.assertEqual(", ".join(b[len(envelope):-2] for b in bodies), ", ".join(expected))
            self.assertNotIn("tok-secret", err)
            self.assertNotIn("PASSWORD pw", err)
            self.assertFalse(os.path.exists(os.path.join(self.dir, "file_log.txt")))
        finally:
            server.close()

    def test_failed_uploads_are_spooled_and_sent_by_the_next_run(self):
        self.conf("NOTRACE calc.exe\n")
        expected = [json.loads(line) for line in self.printed(9)]
        server = Server()
        try:
            self.conf("SERVERURI %s\nUSERNAME alice\nPASSWORD pw\nNOTRACE calc.exe\n" % server.uri)
            args = ["--headless", "--process", "^notepad", "--paths", "alice", "--events",
                    "events.xml", "--sid", "9"]
            server.status = 500
            code, _, err = self.run_tracker(EXE, args)
            self.assertEqual(code, 0, err[-2000:])
            spool = os.path.join(self.dir, "file_log.txt")
            with open(spool, "rb") as f:
                lines = f.read().decode().split("\n")
            self.assertEqual(lines[-1], "", "every spool line ends with a line feed alone")
            spooled = []
            for line in lines[:-1]:
                count, _, rest = line.partition(" ")
                batch = json.loads("[" + rest + "]")
                self.assertEqual(int(count), len(batch))
                spooled += batch
            self.assertEqual(spooled, expected)

            # The server is back: the next run (of an empty replay) sends the spool and removes it.
            server.status = 200
            with server.lock:
                server.requests.clear()
            with open(os.path.join(self.dir, "events.xml"), "w") as f:
                f.write("")
            code, _, err = self.run_tracker(EXE, args)
            self.assertEqual(code, 0, err[-2000:])
            resent = []
            for body in server.uploads('{"data":['):
                resent += json.loads(body)["data"]
            self.assertEqual(resent, expected)
            self.assertFalse(os.path.exists(spool))
        finally:
            server.close()

    def test_live_run_on_the_security_log_ends_on_ctrl_c(self):
        # The live source's records are those of the same events replayed: the subscription, its
        # callback and the two-call rendering hand the decoder the same text.
        self.conf("NOTRACE calc.exe\n")
        expected = self.printed(5)
        shutil.copy(EXE, self.dir)
        # A wevtapi.dll beside the program is never loaded: only the system folder's (the
        # stand-in, put there for the tests) is.
        with open(os.path.join(self.dir, "wevtapi.dll"), "wb") as f:
            f.write(b"MZ not a library")
        out_path = os.path.join(self.dir, "out.txt")
        env = dict(os.environ, TZ="UTC",
                   QM_EVENT_FEED="Z:" + os.path.join(self.dir, "events.xml").replace("/", "\\"))
        with open(out_path, "wb") as out, open(os.path.join(self.dir, "err.txt"), "wb") as err:
            proc = subprocess.Popen(
                [WINE, os.path.join(self.dir, "quillmark.exe")] + self.PRINT[:5] + ["--print-records", "--sid", "5"],
                cwd=self.dir, env=env, stdout=out, stderr=err)
            try:
                deadline = time.monotonic() + TIMEOUT
                while time.monotonic() < deadline and proc.poll() is None:
                    with open(out_path, "rb") as f:
                        if f.read().count(b"\n") >= len(expected):
                            break
                    time.sleep(0.05)
                self.assertIsNone(proc.poll(), "the live run ended by itself")
                # The console's Ctrl+C, as wine turns SIGINT into it.
                proc.send_signal(signal.SIGINT)
                code = proc.wait(timeout=TIMEOUT)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        with open(os.path.join(self.dir, "err.txt"), "rb") as f:
            log = f.read().decode(errors="replace")
        self.assertEqual(code, 0, log[-2000:])
        with open(out_path, "rb") as f:
            self.assertEqual(f.read().decode().splitlines(), expected)
        self.assertIn("[TRACKER] EventLogger out gracefully", log)

    def test_windows_path_patterns_and_templates(self):
        # The README's example --paths "C:\\src" as a Windows shell passes it: patterns and REGEX
        # templates meet the paths as the programs named them; the old doubled form still works.
        created, accessed, exited = (sample("4688-process-created.xml"),
                                     sample("4663-object-access.xml"),
                                     sample("4689-process-exited.xml"))

        def access(pid, path, mask, time):
            return set_time(set_data(set_data(set_data(accessed, "ProcessId", pid),
                                              "ObjectName", path), "AccessMask", mask), time)

        edit = set_data(set_data(set_data(set_data(created, "NewProcessId", "0x1b0"),
                                          "ProcessId", "0x1a4"),
                                 "NewProcessName", "C:\\tools\\edit.exe"),
                        "CommandLine", "edit.exe -o C:\\src\\out.txt C:\\src\\notes.txt")
        events = [
            set_time(set_data(created, "CommandLine", "notepad.exe C:\\src\\main.c"),
                     "2026-03-02T09:15:00.0000000Z"),
            access("0x1a4", "C:\\src\\main.c", "0x1", "2026-03-02T09:15:00.1000000Z"),
            access("0x1a4", "C:\\Users\\alice\\x.txt", "0x1", "2026-03-02T09:15:00.1100000Z"),
            set_time(edit, "2026-03-02T09:15:00.2000000Z"),
            access("0x1b0", "C:\\src\\out.txt", "0x2", "2026-03-02T09:15:00.3000000Z"),
            access("0x1b0", "C:\\src\\notes.txt.bak", "0x2", "2026-03-02T09:15:00.3100000Z"),
            access("0x1b0", "C:\\src\\notes.txt", "0x1", "2026-03-02T09:15:00.3200000Z"),
            set_time(set_data(exited, "ProcessId", "0x1b0"), "2026-03-02T09:15:00.4000000Z"),
            set_time(exited, "2026-03-02T09:15:00.5000000Z"),
        ]
        with open(os.path.join(self.dir, "paths.xml"), "w", encoding="utf-8", newline="") as f:
            f.write("\n".join(events) + "\n")
        self.conf("REGEX edit.exe,o,${1},${0}.bak\n")
        expected = [("READ", "420", "C:\\src\\main.c"), ("READ", "432", "C:\\src\\notes.txt")]
        for paths in ("C:\\src", "C:\\\\src", "^c:\\SRC\\"):
            with self.subTest(paths=paths):
                args = ["--headless", "--process", "^notepad", "--paths", paths, "--events",
                        "paths.xml", "--print-records"]
                code, out, err = self.run_tracker(EXE, args)
                self.assertEqual(code, 0, err[-2000:])
                records = [json.loads(line) for line in out.decode().splitlines()]
                self.assertEqual([(r["type"], r["pid"], r["filepath"])
                                  for r in records if r["mode"] == "FA"], expected)
                # The record's text carries the path escaped, as the server reads it.
                self.assertIn(b'"filepath": "C:\\\\src\\\\main.c"', out)
                if LINUX:
                    lcode, lout, lerr = self.run_tracker(LINUX, args)
                    self.assertEqual(lcode, 0, lerr[-2000:])
                    self.assertEqual(out, lout)

    def test_non_ascii_arguments_reach_the_tracker(self):
        # The process pattern and the events file's name hold characters that the ANSI code page
        # garbles (é) or cannot hold at all (日本): the arguments must come from the UTF-16
        # command line and the file must be opened through the wide calls.
        created = sample("4688-process-created.xml")
        editor = set_data(set_data(created, "NewProcessId", "0x510"), "NewProcessName",
                          "C:\\Program Files\\\u00c9dition\\\u00e9diteur.exe")
        exited = set_data(sample("4689-process-exited.xml"), "ProcessId", "0x510")
        name = "\u65e5\u672c.xml"
        with open(os.path.join(self.dir, name), "w", encoding="utf-8", newline="") as f:
            f.write(editor + "\n" + exited + "\n")
        self.conf("")
        args = ["--headless", "--process", "^\u00e9diteur", "--events", name, "--print-records"]
        code, out, err = self.run_tracker(EXE, args)
        self.assertEqual(code, 0, err[-2000:])
        records = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([(r["type"], r["pid"], r["pname"]) for r in records],
                         [("EXEC", "1296", "\u00e9diteur.exe"), ("EXIT", "1296", "\u00e9diteur.exe")])
        if LINUX:
            lcode, lout, lerr = self.run_tracker(LINUX, args)
            self.assertEqual((lcode, lout), (0, out), lerr[-2000:])
        # A name that is not there is reported as typed.
        code, out, err = self.run_tracker(EXE, args[:3] + ["--events", "\u65e5\u672c-2.xml"])
        self.assertEqual(code, 1)
        self.assertIn("Events file not found [\u65e5\u672c-2.xml]", err)

        # On a console (wine's, on a terminal that script(1) gives it) the same texts show right:
        # they are written in UTF-16, not as UTF-8 bytes that the console would read in its code
        # page.
        if not shutil.which("script"):
            self.skipTest("no script(1) (Debian package bsdutils) for a terminal")
        for more, text in (([], "\u00e9diteur.exe"),
                           (["--events", "\u65e5\u672c-2.xml"], "[\u65e5\u672c-2.xml]")):
            command = " ".join("'%s'" % a for a in [WINE, EXE] + args + more)
            r = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=self.dir,
                               env=dict(os.environ, TZ="UTC", LANG="C.UTF-8"),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
            # The console draws with cursor moves and line erasures between the characters.
            screen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", "", r.stdout.decode(errors="replace"))
            self.assertIn(text, screen)

    def start_live(self, args, env=None):
        """quillmark.exe on the stand-in's Security log (fed the replay's events) in the working
        folder; returns the process, its standard output's and standard error's paths."""
        shutil.copy(EXE, self.dir)
        env = dict(env or os.environ, TZ="UTC", LANG="C.UTF-8",
                   QM_EVENT_FEED=windows_path(os.path.join(self.dir, "events.xml")))
        out_path = os.path.join(self.dir, "out.txt")
        err_path = os.path.join(self.dir, "err.txt")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([WINE, os.path.join(self.dir, "quillmark.exe")] + args,
                                    cwd=self.dir, env=env, stdout=out, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, out_path, err_path

    def wait_for(self, proc, condition, what):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and proc.poll() is None:
            if condition():
                return
            time.sleep(0.05)
        self.fail("%s: not before the deadline (exit status %s)" % (what, proc.poll()))

    def send_console_event(self, kind):
        image = windows_path(os.path.join(self.dir, "quillmark.exe"))
        r = subprocess.run([WINE, SENDER, image, kind], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))

    def test_console_close_logoff_and_shutdown_end_the_run_in_order(self):
        # Windows ends the process a few seconds after these; the run must have stopped by then,
        # every record delivered, as after Ctrl+C.
        self.conf("NOTRACE calc.exe\n")
        expected = self.printed(5)
        for kind in ("close", "logoff", "shutdown"):
            with self.subTest(kind):
                proc, out_path, err_path = self.start_live(self.PRINT[:5] + ["--print-records",
                                                                             "--sid", "5"])
                lines = lambda: read(out_path).count(b"\n")
                self.wait_for(proc, lambda: lines() >= len(expected), "the live records")
                self.send_console_event(kind)
                code = proc.wait(timeout=TIMEOUT)
                log = read(err_path).decode(errors="replace")
                self.assertEqual(code, 0, log[-2000:])
                with open(out_path, "rb") as f:
                    self.assertEqual(f.read().decode().splitlines(), expected)
                self.assertIn("[TRACKER] EventLogger out gracefully", log)

    def test_losses_of_the_security_log_are_reported(self):
        # A report of lost records, and the subscription breaking (the event-log service went
        # away): the run goes on, subscribed again, and ends with exit status 4 (events missed, no
        # record lost) and says why.
        self.conf("NOTRACE calc.exe\n")
        expected = self.printed(5)
        events = [e + "</Event>" for e in replay().split("</Event>")[:-1]]
        with open(os.path.join(self.dir, "events.xml"), "w", encoding="utf-8", newline="") as f:
            f.write("".join(events[:3] + ["\n<Error code='15011'/>\n<Error code='1722'/>"] +
                            events[3:]) + "\n")
        proc, out_path, err_path = self.start_live(self.PRINT[:5] + ["--print-records", "--sid",
                                                                     "5"])
        lines = lambda: read(out_path).count(b"\n")
        self.wait_for(proc, lambda: lines() >= len(expected), "the live records")
        self.send_console_event("ctrl-c")
        code = proc.wait(timeout=TIMEOUT)
        log = read(err_path).decode(errors="replace")
        self.assertEqual(code, 4, log[-2000:])
        with open(out_path, "rb") as f:
            self.assertEqual(f.read().decode().splitlines(), expected)
        self.assertIn("quillmark: the Security log lost events: 1 reports of lost records, "
                      "1 gaps while subscribing again\n", log)
        self.assertIn("SecurityLogSource - subscribed again after gap_ms[", log)

    def test_a_shutdown_spools_what_the_server_does_not_take_in_time(self):
        # A server that takes the login and then never answers an upload: the stop's network time
        # shrinks to what Windows allows at shutdown (not the 600 s of STOPBUDGET), and the
        # records go to the spool.
        self.conf("NOTRACE calc.exe\n")
        expected = sorted(self.printed(77))
        server = Server()
        release = threading.Event()
        server.hang = release
        self.addCleanup(server.close)
        self.addCleanup(release.set)
        self.conf("SERVERURI %s\nUSERNAME alice\nPASSWORD pw\nNOTRACE calc.exe\nSTOPBUDGET 600\n"
                  % server.uri)
        proc, _, err_path = self.start_live(self.PRINT[:5])
        self.wait_for(proc, lambda: server.uploads('{"os_type"'), "the first upload")
        self.send_console_event("shutdown")
        code = proc.wait(timeout=60)
        log = read(err_path).decode(errors="replace")
        self.assertEqual(code, 0, log[-2000:])
        spooled = []
        with open(os.path.join(self.dir, "file_log.txt"), "rb") as f:
            for line in f.read().decode().splitlines():
                spooled += [json.dumps(r, separators=(",", ":"))
                            for r in json.loads("[" + line.partition(" ")[2] + "]")]
        self.assertEqual(sorted(spooled), sorted(json.dumps(json.loads(r), separators=(",", ":"))
                                                 for r in expected))
        self.assertIn(" spooled, 0 lost", log)

    def test_programs_running_before_the_start_are_followed_with_their_trees(self):
        # A matching program and its child, both started before the tracker: the snapshot of
        # running processes makes them watched, the child in its parent's tree, with their
        # executables and command lines; the stop then closes them as it closes every watched
        # process.
        self.conf("")
        # No recorded events: their pids could be those of the running programs.
        with open(os.path.join(self.dir, "events.xml"), "w") as f:
            f.write("\n")
        pidfile = os.path.join(self.dir, "pids.txt")
        tree = subprocess.Popen([WINE, RUNNING_TREE, windows_path(pidfile)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop_tree():
            subprocess.run([WINE, RUNNING_TREE, "--stop"], timeout=TIMEOUT)
            tree.wait(timeout=TIMEOUT)
        self.addCleanup(stop_tree)
        self.wait_for(tree, lambda: os.path.exists(pidfile), "the running tree")
        parent, child = (int(p) for p in read(pidfile).split())
        proc, out_path, err_path = self.start_live(
            ["--headless", "--process", "^running_tree.exe$", "--print-records", "--sid", "5"])
        exec_lines = lambda: read(out_path).count(b'"type": "EXEC"')
        self.wait_for(proc, lambda: exec_lines() >= 2, "the running programs' records")
        self.send_console_event("ctrl-c")
        code = proc.wait(timeout=TIMEOUT)
        log = read(err_path).decode(errors="replace")
        self.assertEqual(code, 0, log[-2000:])
        records = [json.loads(line) for line in read(out_path).decode().splitlines()]
        self.assertEqual([(r["type"], r["pid"], r["ppid"], r["ptgid"]) for r in records[:2]],
                         [("EXEC", str(parent), records[0]["ppid"], str(parent)),
                          ("EXEC", str(child), str(parent), str(parent))])
        # The stop closes both, in the order the run retires them.
        self.assertEqual(sorted((r["type"], r["pid"], r["ptgid"]) for r in records[2:]),
                         sorted([("EXIT", str(child), str(parent)),
                                 ("EXIT", str(parent), str(parent))]))
        for r in records[:2]:
            self.assertTrue(r["executable"].lower().endswith("\\running_tree.exe"), r)
            self.assertEqual(r["pname"], "running_tree.exe")
        # Wine does not always answer another process's command line (its PEB may not be
        # readable yet): when it gives one, it is the child's.
        if records[1]["cmdline"]:
            self.assertTrue(records[1]["cmdline"].endswith("pids.txt\" child"), records[1])
        self.assertIn("SecurityLogSource - running processes[", log)
        self.assertIn("Programs already running that match are followed", log)

    def test_start_up_failures(self):
        cases = [
            ("no --process", ["--headless"], True, 2, "--headless needs --process PATTERN"),
            ("unknown option", ["--headless", "--process", "x", "--fast"], True, 2,
             "unknown option '--fast'"),
            ("configuration missing", ["--headless", "--process", "x", "--events", "events.xml"],
             False, 1, "[ERROR] quillmark: Config file not found [Z:"),
            ("events file missing", ["--headless", "--process", "x", "--events", "none.xml"],
             True, 1, "[ERROR] quillmark: Events file not found [none.xml]"),
        ]
        for name, args, conf, code, text in cases:
            with self.subTest(name):
                conf_path = os.path.join(self.dir, "tracker.conf")
                if os.path.exists(conf_path):
                    os.remove(conf_path)
                if conf:
                    self.conf("")
                rc, out, err = self.run_tracker(EXE, args)
                self.assertEqual(rc, code, err[-2000:])
                self.assertIn(text, err)
                self.assertEqual(out, b"")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
