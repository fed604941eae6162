#!/usr/bin/env python3
"""zentiq-flash.exe under Wine on virtual hidraw nodes.

Runs under wine_vhid.sh (a mount namespace whose /dev/hidraw* Wine's HID bus
reads; WINE and ZENTIQ_VHID in the environment). zentiq-vhid serves the
emulated controllers; the console program, with the Windows HID backend,
finds them as interface paths (\\\\?\\hid#vid_...), lists them, updates one,
and with --all and --wait starts a process per controller with CreateProcessW, its
package path (a space and a letter outside ASCII in it) handed on through
the quoted wide command line. What the controller received is asked from
the daemon. Every wait is bounded; no speed is asserted.

  flash_e2e.py --flash EXE --out DIR [--group NAME]
"""
import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_test  # noqa: E402  the daemon and the helpers of the Linux end-to-end tests

WORK = e2e_test.WORK            # the namespace's scratch tmpfs, Z:\mnt\work for Wine
FOUND_S = 30                    # Wine's HID bus picking up a new node, on a busy machine
BOOT_SECTION = (0x2002, 123, 0x8000, 46 * 200, 3)  # type, version, address, length, seed
APP_SECTION = (0x0000, 150, 0, 32 * 200, 5)
BOOT_PRODUCT, APP_PRODUCT = "pid_3208", "pid_5750"

ARGS = None


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def flash_command(*args):
    return [os.environ["WINE"], ARGS.flash, *args]


def flash(*args, timeout=120):
    env = dict(os.environ, LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
    return subprocess.run(flash_command(*args), env=env, cwd=WORK, capture_output=True, text=True,
                          encoding="utf-8", timeout=timeout, stdin=subprocess.DEVNULL,
                          preexec_fn=e2e_test.die_with_parent)


def events(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def open_terminal():
    """A pseudo-terminal: the namespace's /dev has the machine's ptmx, whose terminals may not
    be reachable here; a devpts of the namespace's own then gives them."""
    try:
        return pty.openpty()
    except OSError:
        pass
    made = subprocess.run(["mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666", "devpts", "/dev/pts"],
                          capture_output=True, text=True)
    if made.returncode == 0:
        made = subprocess.run(["mount", "--bind", "/dev/pts/ptmx", "/dev/ptmx"], capture_output=True, text=True)
    if made.returncode != 0:
        raise unittest.SkipTest(f"no pseudo-terminal in the namespace: {made.stderr.strip()}")
    return pty.openpty()


def screen_text(shown):
    """What Wine's console drew on the terminal, without its escape sequences, line breaks and spaces
    (it draws a space as a cursor move)."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\s", b"", shown).decode(errors="replace")


def listed():
    run = flash("list", "--json")
    return json.loads(run.stdout)["controllers"] if run.stdout.strip() else []


class Session(unittest.TestCase):
    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        # The nodes root's from the moment they appear (Wine runs as root
        # here), with no attribute change that Wine's HID bus would take for
        # a new device.
        self.vhid = e2e_test.Vhid(access_delay_ms=-1, user=0)
        self.package = os.path.join(WORK, "fw.dat")
        self.vhid("package", self.package, *(":".join(str(f) for f in s) for s in (BOOT_SECTION, APP_SECTION)))

    def tearDown(self):
        self.vhid.stop()

    def plug(self, name, mode, n=1, **options):
        """Plugs a controller with identity words of its own and waits until Wine shows it."""
        ids = ",".join(hex(0x10000 * n + k) for k in (1, 2, 3))
        before = len(listed())
        self.vhid("plug", name, f"mode={mode}", f"ids={ids}", *(f"{k}={v}" for k, v in options.items()))
        return e2e_test.wait_for(f"{name} in zentiq-flash's list", lambda: len(listed()) > before and listed(),
                                 FOUND_S)

    def assert_updated(self, name, mode):
        section = BOOT_SECTION if mode == "boot" else APP_SECTION
        self.assertEqual(self.vhid("holds", name, self.package, str(section[0])), "yes", name)
        state = self.vhid.state(name)
        self.assertEqual(state["serial"], state["serial_of_ids"], name)
        self.assertEqual(state["violations"], 0, name)
        return state


class NoController(Session):
    def test_list_and_update_with_no_controller_exit_4(self):
        run = flash("list", "--json")
        self.assertEqual((run.returncode, json.loads(run.stdout)), (4, {"controllers": []}), run.stderr)
        run = flash("update", windows_path(self.package), "--yes", "--json")
        self.assertEqual(run.returncode, 4, run.stdout + run.stderr)
        self.assertEqual(events(run.stdout)[-1]["result"], "no-controller")
        run = flash("update", windows_path(self.package), "--all", "--yes")
        self.assertEqual(run.returncode, 4, run.stdout + run.stderr)


class BootUpdate(Session):
    def test_list_then_update_a_boot_mode_controller(self):
        # Half a second from leaving boot mode to the application's return,
        # as a controller restarts (Wine's HID bus loses a node that comes
        # back in the same pass it went in).
        controllers = self.plug("A", "boot", type="0x2002", version=100, restart_ms=500)
        self.assertEqual(len(controllers), 1, controllers)
        found = controllers[0]
        path = found.pop("path")
        self.assertTrue(path.lower().startswith("\\\\?\\hid#vid_") and BOOT_PRODUCT in path.lower(), path)
        self.assertEqual(found, {"mode": "boot", "device_type": 0x2002, "version": "Fw v1.00", "version_word": 100,
                                 "busy": False})

        run = flash("update", windows_path(self.package), "--yes", "--json")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        seen = events(run.stdout)
        kinds = [e["event"] for e in seen]
        self.assertEqual(kinds[:2], ["found", "confirmed"], kinds)
        self.assertEqual(kinds[-1], "result", kinds)
        self.assertIn("progress", kinds)
        self.assertEqual(seen[0]["controller"]["path"], path)
        self.assertEqual(seen[1]["section_version"], "1.23")
        self.assertEqual((seen[-1]["result"], seen[-1]["written"]), ("success", True), seen[-1])
        state = self.assert_updated("A", "boot")
        self.assertEqual((state["exits"], state["version_written"]), (1, BOOT_SECTION[1]))
        self.assertEqual(seen[-1]["serial_words"], state["serial"], "the result names the words written")


class Busy(Session):
    """While one update holds the controller (its erase answered busy for ever), a second process is
    refused with exit status 5, `list` shows it busy, and Ctrl-C ends the first one stopped."""

    def test_a_second_update_is_refused_while_one_holds_the_controller(self):
        self.plug("A", "boot", type="0x2002", busy="always")
        env = dict(os.environ, LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
        first = subprocess.Popen(flash_command("update", windows_path(self.package), "--yes", "--json"), env=env,
                                 cwd=WORK, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=e2e_test.die_with_parent)
        try:
            e2e_test.wait_for("the erase answered busy again", lambda: self.vhid.state("A")["erase_commands"] >= 2,
                              FOUND_S)
            second = flash("update", windows_path(self.package), "--yes", "--json")
            self.assertEqual(second.returncode, 5, second.stdout + second.stderr)
            self.assertEqual(events(second.stdout)[-1]["result"], "busy")
            self.assertEqual([c["busy"] for c in listed()], [True])
            first.send_signal(signal.SIGINT)
            out, err = first.communicate(timeout=60)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait(10)
        self.assertEqual(first.returncode, 1, out.decode() + err.decode())
        self.assertEqual(events(out.decode())[-1]["result"], "stopped")
        self.assertEqual(self.vhid.state("A")["boot_chunks"], 0)


class OnConsole(Session):
    """`update` without --yes on a console of Wine's own, on a terminal of this test's: the question is
    drawn there, and `respond` answers it; the exit status and the JSON output."""

    def ask(self, language, respond):
        self.plug("A", "boot", type="0x2002", version=100)
        master, slave = open_terminal()
        tty.setraw(slave)  # the keys as typed: Return is "\r"
        env = dict(os.environ, LANG=language, LC_ALL=language, TERM="dumb")
        proc = subprocess.Popen(flash_command("update", windows_path(self.package), "--json"), env=env, cwd=WORK,
                                stdin=slave, stdout=subprocess.PIPE, stderr=slave, start_new_session=True,
                                preexec_fn=e2e_test.die_with_parent)
        os.close(slave)
        try:
            shown, asked = b"", ""
            deadline = time.monotonic() + 60
            while "[y/N]" not in asked:
                ready, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
                chunk = os.read(master, 4096) if ready else b""
                self.assertTrue(chunk, f"no question within 60 s: {shown!r}")
                shown += chunk
                asked = screen_text(shown)
            respond(asked, proc, master)
            out, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
            os.close(master)
        return proc.returncode, events(out.decode())


class Ctrl(OnConsole):
    """Ctrl-C while the version is asked: the confirmed close, nothing written. Wine hands a console's
    Ctrl-C to a process as SIGINT, which its ntdll turns into CTRL_C_EVENT for the handlers that
    SetConsoleCtrlHandler installed; that is what is sent here. (A ^C typed into the terminal of Wine's
    console only ends the line being read, and no handler runs.)"""

    def test_ctrl_c_while_the_version_is_asked_writes_nothing(self):
        def respond(asked, proc, _):
            self.assertIn("newfirmware1.23->\\\\?\\hid#", asked.lower())
            proc.send_signal(signal.SIGINT)

        status, seen = self.ask("en_US.UTF-8", respond)
        self.assertEqual(status, 6, seen)
        self.assertEqual((seen[-1]["result"], seen[-1]["written"]), ("stopped", False))
        state = self.vhid.state("A")
        self.assertEqual((state["erases"], state["boot_chunks"]), (0, 0))


class Chinese(OnConsole):
    """In Chinese: the question is the dialog's own text, drawn right whatever the console's code page,
    and "n" typed on the console declines it."""

    def test_the_question_in_chinese_declined_on_the_console(self):
        def respond(asked, _, master):
            self.assertIn("新固件1.23->", asked)
            os.write(master, b"n\r")

        status, seen = self.ask("zh_CN.UTF-8", respond)
        self.assertEqual(status, 6, seen)
        self.assertEqual((seen[-1]["result"], seen[-1]["written"]), ("declined", False))
        self.assertEqual(self.vhid.state("A")["erases"], 0)


class All(Session):
    """--all: a process per controller, started with CreateProcessW; the package's path, with a space and
    a letter outside ASCII, reaches each one as it stands; the log names what each controller got."""

    def test_all_updates_a_boot_and_an_application_controller(self):
        folder = os.path.join(WORK, "Firmware für Läden")
        os.makedirs(folder, exist_ok=True)
        package = os.path.join(folder, "fw 2.dat")
        shutil.copy(self.package, package)
        log = os.path.join(folder, "shop log.jsonl")
        self.plug("A", "boot", 1, type="0x2002", version=100, restart_ms=500)
        self.plug("B", "app", 2, version=140)

        run = flash("update", windows_path(package), "--all", "--yes", "--log", windows_path(log), timeout=180)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        table = [line.split() for line in run.stdout.splitlines()[-3:]]
        self.assertEqual(table[0], ["CONTROLLER", "BEFORE", "AFTER", "RESULT", "TIME"], run.stdout)
        self.assertEqual([row[-2] for row in table[1:]], ["success", "success"], run.stdout)
        for name, mode in (("A", "boot"), ("B", "app")):
            self.assert_updated(name, mode)
        with open(log, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f]
        self.assertEqual(sorted(e["mode"] for e in entries), ["application", "boot"], entries)
        for entry in entries:
            name = "A" if entry["mode"] == "boot" else "B"
            self.assertEqual((entry["result"], entry["exit_status"]), ("success", 0), entry)
            self.assertEqual(entry["serial_words"], self.vhid.state(name)["serial"], entry)
            self.assertIn(BOOT_PRODUCT if name == "A" else APP_PRODUCT, entry["path"].lower())


class AllStopped(Session):
    """Ctrl-C during --all: every child is stopped at its next step, whatever console it is on. The
    controllers answer their erase busy for ever, so that only the stop can end their updates."""

    def test_ctrl_c_stops_every_child(self):
        self.plug("A", "boot", 1, type="0x2002", busy="always")
        self.plug("B", "boot", 2, type="0x2002", busy="always")
        env = dict(os.environ, LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
        proc = subprocess.Popen(flash_command("update", windows_path(self.package), "--all", "--yes", "--json"),
                                env=env, cwd=WORK, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=e2e_test.die_with_parent)
        try:
            for name in "AB":
                e2e_test.wait_for(f"{name}'s erase answered busy again",
                                  lambda n=name: self.vhid.state(n)["erase_commands"] >= 2, FOUND_S)
            # As Wine hands a console's Ctrl-C to the process (see Ctrl).
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        self.assertEqual(proc.returncode, 1, out.decode() + err.decode())
        seen = events(out.decode())
        results = {e["node"]: e for e in seen if e["event"] == "result"}
        self.assertEqual(len(results), 2, seen)
        for result in results.values():
            self.assertEqual((result["result"], result["exit_status"]), ("stopped", 1), result)
        self.assertEqual(seen[-1], {"event": "done", "controllers": 2, "succeeded": 0})
        for name in "AB":
            state = self.vhid.state(name)
            self.assertEqual((state["boot_chunks"], state["exits"], state["mode"]), (0, 0, "boot"), state)


def next_line(pipe, buffer, timeout=120):
    """The next line of a process's output and what is left after it, the wait bounded."""
    deadline = time.monotonic() + timeout
    while b"\n" not in buffer:
        ready, _, _ = select.select([pipe], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(pipe.fileno(), 4096) if ready else b""
        if not chunk:
            raise AssertionError(f"no line within {timeout} s, or the output ended: {buffer!r}")
        buffer += chunk
    line, rest = buffer.split(b"\n", 1)
    return line.decode(), rest


class Wait(Session):
    """--wait --count 2: each controller updated once as it is plugged in, found through the backend's
    watch of Wine's device arrivals. (The boot-mode one comes last: the first application-mode arrival
    after a boot-mode update is taken for that controller's return, so one plugged during its restart
    would be.)"""

    def test_wait_updates_each_controller_once(self):
        log = os.path.join(WORK, "wait.jsonl")
        env = dict(os.environ, LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
        proc = subprocess.Popen(flash_command("update", windows_path(self.package), "--wait", "--count", "2", "--yes",
                                              "--json", "--log", windows_path(log)),
                                env=env, cwd=WORK, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=e2e_test.die_with_parent)
        try:
            buffer = b""
            for n, (name, mode, options) in enumerate((("A", "app", {}), ("B", "boot", {"restart_ms": 500})), 1):
                ids = ",".join(hex(0x10000 * n + k) for k in (1, 2, 3))
                self.vhid("plug", name, f"mode={mode}", f"ids={ids}", *(f"{k}={v}" for k, v in options.items()))
                while True:
                    line, buffer = next_line(proc.stdout, buffer)
                    event = json.loads(line)
                    if event["event"] == "finished":
                        break
                self.assertEqual(event["result"], "success", event)
                self.assertIn(BOOT_PRODUCT if mode == "boot" else APP_PRODUCT, event["node"].lower())
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        self.assertEqual(proc.returncode, 0, (buffer + out + err).decode())
        self.assertEqual(json.loads((buffer + out).decode().splitlines()[-1]),
                         {"event": "done", "controllers": 2, "succeeded": 2})
        self.assert_updated("A", "app")
        state = self.assert_updated("B", "boot")
        self.assertEqual((state["erases"], state["exits"]), (1, 1), state)
        with open(log, encoding="utf-8") as f:
            self.assertEqual([json.loads(line)["result"] for line in f], ["success", "success"])


GROUPS = {"no_controller": NoController, "boot_update": BootUpdate, "busy": Busy, "ctrl_c": Ctrl,
          "chinese": Chinese, "all": All, "all_stopped": AllStopped, "wait": Wait}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--flash", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--group", choices=sorted(GROUPS), help="one group (default: all of them)")
    ARGS = parser.parse_args()
    ARGS.flash = os.path.abspath(ARGS.flash)
    if "ZENTIQ_VHID" not in os.environ:
        print("SKIPPED: run under tests/winvhid/wine_vhid.sh", file=sys.stderr)
        return 77
    os.makedirs(ARGS.out, exist_ok=True)
    ARGS.vhid = os.environ["ZENTIQ_VHID"]
    e2e_test.ARGS = ARGS  # the daemon and its log folder
    suite = unittest.TestSuite()
    for name, group in GROUPS.items():
        if ARGS.group in (None, name):
            suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(group))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    return 77 if result.testsRun and len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
