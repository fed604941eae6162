#!/usr/bin/env python3
"""zentiq-flash, the installed program as it is, on virtual hidraw nodes.

Runs inside the namespace tests/e2e/run_in_namespace.sh makes, with the daemon
of tests/e2e (zentiq-vhid) serving an emulated controller as /dev/hidraw0, and
the program run as an unprivileged user. `list` finds the boot-mode
controller; `update --yes --json` writes it; the daemon confirms that the
controller holds exactly its section and the serial words of its own
identity. During that update (its process held with SIGSTOP once it has
begun to write, so that the moment does not depend on speed) a second
process is refused with exit status 5 and writes nothing to the node, and
`list` shows the controller busy.

Many: eight controllers at once (both modes, one hanging mid-way, one pulled
out), and `--wait --count 3`. BesideTheWindow (with --program): the updater's
window under Xvfb and the command on one node, each leaving alone the
controller the other one updates.

  flash_e2e.py --flash P --vhid V [--program zentiq-update] --out DIR [--only TEXT]
"""
import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_test as e2e  # noqa: E402  the daemon and the namespace's helpers

ARGS = None
BOOT_SECTION = (0x2002, 123, 0x8000, 46 * 200, 3)  # type, version, address, length, seed
APP_SECTION = (0x0000, 150, 0, 32 * 200, 5)


def flash_copy():
    """The program where the test user can reach it, run as that user."""
    program = os.path.join(e2e.WORK, "zentiq-flash")
    if not os.path.exists(program):
        shutil.copy(ARGS.flash, program)
    return ["setpriv", f"--reuid={e2e.USER}", f"--regid={e2e.USER}", "--clear-groups", program]


def flash_env():
    return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def flash(*args, timeout=60):
    return subprocess.run(flash_copy() + list(args), env=flash_env(), cwd=e2e.WORK, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


class Lines:
    """A process's output line by line, each wait bounded."""

    def __init__(self, pipe):
        self.fd, self.buffer = pipe.fileno(), b""

    def next(self, timeout=60):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.fd], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(self.fd, 4096) if ready else b""
            if not chunk:
                raise AssertionError(f"no line within {timeout} s, or the output ended: {self.buffer!r}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


def hold(proc):
    """SIGSTOP, and then until every thread of the process has stopped: a thread in the middle of a write to a
    node stops only once the daemon has taken (and counted) that write, so nothing of it is still on its way."""
    proc.send_signal(signal.SIGSTOP)

    def stopped():
        states = []
        for tid in os.listdir(f"/proc/{proc.pid}/task"):
            try:
                with open(f"/proc/{proc.pid}/task/{tid}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:  # a thread that has just ended
                pass
        return states and all(state in "Tt" for state in states)
    e2e.wait_for("every thread stopped", stopped, 10)


def daemon(access_delay_ms):
    """The daemon in the namespace's scratch folder and the package of both sections."""
    os.makedirs(e2e.WORK, exist_ok=True)
    os.chmod(e2e.WORK, 0o755)
    vhid = e2e.Vhid(access_delay_ms=access_delay_ms)
    package = os.path.join(e2e.WORK, "fw.dat")
    vhid("package", package, *(":".join(str(f) for f in s) for s in (BOOT_SECTION, APP_SECTION)))
    return vhid, package


def events(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


class Flash(unittest.TestCase):
    def setUp(self):
        self.vhid, self.package = daemon(access_delay_ms=-1)
        self.first = None

    def tearDown(self):
        if self.first and self.first.poll() is None:
            self.first.send_signal(signal.SIGCONT)
            self.first.kill()
            self.first.wait(10)
        self.vhid.stop()

    def test_list_then_update_while_a_second_process_is_refused(self):
        node = self.vhid("plug", "A", "mode=boot", "type=0x2002", "version=100").split()[1]
        path = f"/dev/{node}"

        listed = flash("list", "--json")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(json.loads(listed.stdout)["controllers"],
                         [{"path": path, "mode": "boot", "device_type": 0x2002, "version": "Fw v1.00",
                           "version_word": 100, "busy": False}])

        self.first = subprocess.Popen(flash_copy() + ["update", self.package, "--yes", "--json"], env=flash_env(),
                                      cwd=e2e.WORK, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, preexec_fn=e2e.die_with_parent)
        lines = Lines(self.first.stdout)
        seen = []
        while not seen or seen[-1]["event"] not in ("progress", "result"):
            seen.append(json.loads(lines.next()))
        self.assertEqual([e["event"] for e in seen], ["found", "confirmed", "progress"], seen)
        self.assertEqual(seen[0]["controller"]["path"], path)
        self.assertEqual(seen[1]["section_version"], "1.23")
        # Writing has begun: held here for as long as the second process needs.
        hold(self.first)
        try:
            before = json.loads(self.vhid("use", "A"))
            second = flash("update", self.package, "--yes", "--json")
            self.assertEqual(second.returncode, 5, second.stdout + second.stderr)
            self.assertEqual(events(second.stdout)[-1]["result"], "busy")
            held = flash("list", "--json")
            self.assertEqual(json.loads(held.stdout)["controllers"][0]["busy"], True, held.stdout)
            after = json.loads(self.vhid("use", "A"))
            # Both reached the node (the claim is a lock on it) and wrote nothing to it.
            self.assertGreater(sum(after["opens"].values()), sum(before["opens"].values()), after)
            self.assertEqual(after["writes"], before["writes"], "only the update in progress writes to the node")
        finally:
            self.first.send_signal(signal.SIGCONT)

        rest, err = self.first.communicate(timeout=120)
        rest = lines.buffer.decode() + rest.decode()
        self.assertEqual(self.first.returncode, 0, rest + err.decode())
        result = events(rest)[-1]
        self.assertEqual((result["event"], result["result"], result["written"]), ("result", "success", True))
        self.assertEqual(self.vhid("holds", "A", self.package, str(0x2002)), "yes")
        state = self.vhid.state("A")
        self.assertEqual(state["serial"], state["serial_of_ids"])
        self.assertEqual((state["exits"], state["version_written"], state["violations"]), (1, 123, 0))

    def test_the_update_asks_for_the_sleep_lock_and_goes_on_without_it(self):
        # The namespace has neither a system bus nor a session bus: the command
        # asks logind and the desktop portal at the confirmation, as the window
        # does, says in its debug lines that it goes on without them, and
        # writes the controller all the same.
        self.vhid("plug", "A", "mode=boot", "type=0x2002", "version=100")
        system, session = (f"unix:path={e2e.WORK}/no-{bus}-bus" for bus in ("system", "session"))
        env = dict(flash_env(), ZENTIQ_DEBUG="1", DBUS_SYSTEM_BUS_ADDRESS=system,
                   DBUS_SESSION_BUS_ADDRESS=session)
        run = subprocess.run(flash_copy() + ["update", self.package, "--yes", "--json"], env=env, cwd=e2e.WORK,
                             capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(events(run.stdout)[-1]["result"], "success")
        self.assertIn(f"sleep lock: no system bus at {system}; the update goes on without it", run.stderr)
        self.assertIn(f"desktop lock: no session bus at {session}; the update goes on without it", run.stderr)
        self.assertEqual(self.vhid("holds", "A", self.package, str(0x2002)), "yes")

    def test_ctrl_c_while_the_version_is_asked_writes_nothing(self):
        self.vhid("plug", "A", "mode=boot", "type=0x2002", "version=100")
        proc = subprocess.Popen(flash_copy() + ["update", self.package, "--json"], env=flash_env(), cwd=e2e.WORK,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=e2e.die_with_parent)
        try:
            asked = b""
            deadline = 30
            while b"[y/N] " not in asked:
                ready, _, _ = select.select([proc.stderr], [], [], deadline)
                chunk = os.read(proc.stderr.fileno(), 4096) if ready else b""
                self.assertTrue(chunk, f"no question within {deadline} s: {asked!r}")
                asked += chunk
            self.assertIn(b"New firmware 1.23 -> /dev/", asked)
            proc.send_signal(signal.SIGINT)
            out, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        self.assertEqual(proc.returncode, 6, out)
        result = events(out.decode())[-1]
        self.assertEqual((result["result"], result["written"]), ("stopped", False))
        state = self.vhid.state("A")
        self.assertEqual((state["erases"], state["boot_chunks"]), (0, 0))


class Many(unittest.TestCase):
    """Several controllers, each updated by a process of its own."""

    def setUp(self):
        # The user's access to a node comes a moment after it appears, as on a desktop.
        self.vhid, self.package = daemon(access_delay_ms=200)
        shop = os.path.join(e2e.WORK, "shop")  # the user's own folder, for the log
        os.makedirs(shop, exist_ok=True)
        os.chown(shop, e2e.USER, e2e.USER)
        self.log = os.path.join(shop, self.id().split(".")[-1] + ".log")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.vhid.stop()

    def plug(self, name, mode, n, *extra):
        # Each controller its own identity words, so that its serial words show whose they are.
        ids = ",".join(hex(0x10000 * n + k) for k in (1, 2, 3))
        return "/dev/" + self.vhid("plug", name, f"mode={mode}", f"ids={ids}", *extra).split()[1]

    def assert_updated(self, name, mode):
        self.assertEqual(self.vhid("holds", name, self.package, str(0x2002 if mode == "boot" else 0)), "yes", name)
        state = self.vhid.state(name)
        self.assertEqual(state["serial"], state["serial_of_ids"], name)
        self.assertEqual(state["violations"], 0, name)
        return state

    def log_lines(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def table(self, out):
        """The table at the end of the output, each row by its columns (versions hold spaces)."""
        lines = out.splitlines()
        head = next(i for i, line in enumerate(lines) if line.startswith("CONTROLLER"))
        self.assertEqual(lines[head].split(), ["CONTROLLER", "BEFORE", "AFTER", "RESULT", "TIME"], out)
        before, after = lines[head].index("BEFORE"), lines[head].index("AFTER")
        rows = {}
        for line in lines[head + 1:]:
            # AFTER, RESULT and TIME hold no spaces (and "(incomplete)" is wider than its column).
            rows[line[:before].strip()] = [line[before:after].strip()] + line[after:].split()
        return rows  # path: [before, after, result, time]

    def all_at_once(self, silent, pulled):
        """Eight controllers of both modes, `silent` hanging and `pulled` pulled out at half its section."""
        modes = {"A": "boot", "B": "app", "C": "boot", "D": "app", "E": "boot", "F": "app", "G": "boot",
                 "H": "app"}
        paths, versions = {}, {}
        for n, (name, mode) in enumerate(modes.items(), 1):
            extra = ["silent_at_chunk=100"] if name == silent else \
                ["unplug_at_chunk=100"] if name == pulled else []  # 100 of 200 chunks
            versions[name] = 100 + n  # each its own, so that the table's BEFORE shows whose it is
            paths[name] = self.plug(name, mode, n, f"version={versions[name]}", *extra)

        def listed():
            controllers = json.loads(flash("list", "--json").stdout)["controllers"]
            return len(controllers) == 8 and all(c["version"] for c in controllers)
        e2e.wait_for("the user's access to every node", listed, 10)

        # The hung controller's update ends on the engine's own time-outs: the run is bounded by them.
        run = flash("update", self.package, "--all", "--yes", "--log", self.log, timeout=180)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        table = self.table(run.stdout)
        log = {line["path"]: line for line in self.log_lines()}
        self.assertEqual(len(self.log_lines()), 8, "one line per controller")
        self.assertEqual(set(log), set(paths.values()))
        self.assertEqual(set(table), set(paths.values()))
        serials = {}
        for name, mode in modes.items():
            path, entry, row = paths[name], log[paths[name]], table[paths[name]]
            before = f"Fw v{versions[name] / 100:.2f}" if mode == "boot" else f"GamePad V{versions[name] / 100:.2f}"
            section = "1.23" if mode == "boot" else "1.50"
            self.assertEqual(entry["mode"], "boot" if mode == "boot" else "application", entry)
            self.assertEqual(entry["device_type"], 0x2002 if mode == "boot" else None, entry)
            self.assertEqual((entry["version_before"], entry["section_version"]), (before, section), entry)
            self.assertEqual(row[0], before, row)
            state = self.vhid.state(name)
            holds = self.vhid("holds", name, self.package, str(0x2002 if mode == "boot" else 0))
            if name in (silent, pulled):
                self.assertEqual((entry["result"], entry["exit_status"]), ("failed", 1), entry)
                self.assertEqual(row[1:3], ["(incomplete)", "failed"], row)
                self.assertNotEqual(holds, "yes", name)
                # No serial words reached it, and the log says none were written.
                self.assertEqual((state["serial"], entry["serial_words"]), (None, None), (state, entry))
                self.assertEqual(state["version_written"], None, state)
                self.assertEqual((state["plugged"], state["silent"]), (name == silent, name == silent), state)
                continue
            self.assertEqual(holds, "yes", name)
            self.assertEqual((state["serial"], state["violations"]), (state["serial_of_ids"], 0), name)
            self.assertEqual((entry["result"], entry["exit_status"]), ("success", 0), entry)
            self.assertEqual(entry["serial_words"], state["serial"], "the log names the words written")
            self.assertEqual(row[1:3], [section, "success"], row)
            if mode == "boot":  # back in application mode running the new firmware
                self.assertEqual((state["exits"], state["mode"], state["version_written"]), (1, "app", 123), state)
            serials[name] = tuple(state["serial"])
        self.assertEqual(len(set(serials.values())), 6, f"each its own serial words: {serials}")

    def test_all_at_once_one_hangs_in_boot_mode_one_pulled_out_in_application_mode(self):
        self.all_at_once(silent="G", pulled="H")

    def test_all_at_once_one_hangs_in_application_mode_one_pulled_out_in_boot_mode(self):
        self.all_at_once(silent="H", pulled="G")

    def test_wait_updates_each_controller_once_as_it_is_plugged(self):
        self.proc = subprocess.Popen(flash_copy() + ["update", self.package, "--wait", "--count", "3", "--yes",
                                                      "--json", "--log", self.log], env=flash_env(), cwd=e2e.WORK,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, preexec_fn=e2e.die_with_parent)
        lines = Lines(self.proc.stdout)
        finished = []

        def next_finished():
            while True:
                event = json.loads(lines.next())
                if event["event"] == "finished":
                    finished.append(event)
                    return event

        plan = [("A", "boot"), ("B", "app"), ("C", "boot")]
        for n, (name, mode) in enumerate(plan, 1):
            path = self.plug(name, mode, n)
            event = next_finished()
            self.assertEqual((event["node"], event["result"]), (path, "success"), event)
        out, err = self.proc.communicate(timeout=30)
        self.assertEqual(self.proc.returncode, 0, (out + err).decode())
        self.assertEqual(len(finished), 3)
        for name, mode in plan:
            state = self.assert_updated(name, mode)
            if mode == "boot":
                # Back in application mode after its update, and not updated again.
                self.assertEqual((state["erases"], state["exits"], state["mode"]), (1, 1, "app"), state)
        self.assertEqual([line["result"] for line in self.log_lines()], ["success"] * 3)


class BesideTheWindow(unittest.TestCase):
    """The updater's window (zentiq-update under Xvfb, driven as e2e_test.py drives it) and zentiq-flash on one
    node: whichever holds the controller, the other one opens its node, is refused the claim and writes
    nothing to it until the update has ended."""

    @classmethod
    def setUpClass(cls):
        e2e.X.start()

    @classmethod
    def tearDownClass(cls):
        e2e.X.stop()

    def setUp(self):
        self.vhid, self.package = daemon(access_delay_ms=-1)
        self.programs, self.proc = [], None

    def tearDown(self):
        e2e.screen_shot(self.id().split(".")[-1] + ".last")
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait(10)
        for program in self.programs:
            program.stop()
        self.vhid.stop()

    def window(self, name, session="run"):
        program = e2e.Program(self.id().split(".")[-1] + "." + name, session=session, debug=True)
        self.programs.append(program)
        program.wait_title(e2e.TEXT6)
        time.sleep(0.3)  # the first paint
        return program

    def busy_lines(self, program, node):
        return program.log().count(f"/dev/{node} is busy")

    def test_the_window_leaves_alone_the_controller_the_command_updates(self):
        # Where the window's button is: where a window with no controller differs from one with a controller.
        probe = self.window("probe")
        blank = probe.image("probe.blank")
        probe.stop()
        node = self.vhid("plug", "A", "mode=app", "version=100").split()[1]

        self.proc = subprocess.Popen(flash_copy() + ["update", self.package, "--yes", "--json"], env=flash_env(),
                                     cwd=e2e.WORK, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, preexec_fn=e2e.die_with_parent)
        lines = Lines(self.proc.stdout)
        seen = [json.loads(lines.next())]
        while seen[-1]["event"] not in ("progress", "result"):
            seen.append(json.loads(lines.next()))
        self.assertEqual(seen[-1]["event"], "progress", seen)
        # Writing has begun: the command holds here for as long as the window needs.
        hold(self.proc)
        try:
            window = self.window("during")
            # It finds the controller but may not read it: no version in its title.
            e2e.wait_for("the window's refusal", lambda: self.busy_lines(window, node) >= 1, e2e.CONSISTENT_S)
            window.wait_title(e2e.TEXT6)
            time.sleep(0.2)
            at = e2e.changed_box(blank, window.image("during.ready"))
            # Its button starts nothing: no file dialog, one more refusal.
            window.click(at)
            e2e.wait_for("the window's second refusal", lambda: self.busy_lines(window, node) >= 2,
                         e2e.CONSISTENT_S)
            self.assertEqual(window.others(), [], "the window began an update")
            self.assertEqual(window.title(), e2e.TEXT6)
        finally:
            self.proc.send_signal(signal.SIGCONT)
        rest, err = self.proc.communicate(timeout=60)
        self.assertEqual(self.proc.returncode, 0, (lines.buffer + rest + err).decode())
        self.assertEqual(events(lines.buffer.decode() + rest.decode())[-1]["result"], "success")
        self.assertEqual(self.vhid("holds", "A", self.package, "0"), "yes")
        use = json.loads(self.vhid("use", "A"))
        window_pid, command_pid = str(window.proc.pid), str(self.proc.pid)
        self.assertGreater(use["opens"].get(window_pid, 0), 0, f"the window never opened the node: {use}")
        self.assertEqual(use["writes"].get(window_pid, 0), 0, f"the window wrote during the update: {use}")
        self.assertGreater(use["writes"].get(command_pid, 0), 200, use)

        # The update has ended: the window's button now reaches the controller.
        window.click(at)
        dialog = e2e.wait_for("the window's file dialog", lambda: next(iter(window.others()), None),
                              e2e.CONSISTENT_S)
        e2e.key(dialog, "Escape")

    def test_the_command_leaves_alone_the_controller_the_window_updates(self):
        window = self.window("updating")
        blank = window.image("updating.blank")
        # The erase answered busy for ever: the window's update holds the controller from here on.
        node = self.vhid("plug", "A", "mode=boot", "version=100", "busy=always").split()[1]
        window.wait_title(e2e.versioned(100, "boot"))
        time.sleep(0.2)
        window.click(e2e.changed_box(blank, window.image("updating.ready")))
        window.choose_package(self.package)
        box, text = window.wait_box()
        self.assertIn("1.23", text)
        window.answer(box)
        e2e.wait_for("the erase answered busy again", lambda: self.vhid.state("A")["erase_commands"] >= 2, 5)

        proc = subprocess.Popen(flash_copy() + ["update", self.package, "--yes", "--json"], env=flash_env(),
                                cwd=e2e.WORK, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, preexec_fn=e2e.die_with_parent)
        try:
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        self.assertEqual(proc.returncode, 5, (out + err).decode())
        self.assertEqual(events(out.decode())[-1]["result"], "busy")
        held = flash("list", "--json")
        self.assertEqual(json.loads(held.stdout)["controllers"][0]["busy"], True, held.stdout)
        use = json.loads(self.vhid("use", "A"))
        self.assertGreater(use["opens"].get(str(proc.pid), 0), 0, f"the command never opened the node: {use}")
        self.assertEqual(use["writes"].get(str(proc.pid), 0), 0, f"the command wrote to the controller: {use}")
        self.assertGreater(use["writes"].get(str(window.proc.pid), 0), 0, use)
        state = self.vhid.state("A")
        self.assertEqual((state["boot_chunks"], state["exits"], state["serial"]), (0, 0, None), state)
        self.assertEqual(node, state["node"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--flash", required=True)
    parser.add_argument("--vhid", required=True)
    parser.add_argument("--program", help="zentiq-update, for the cases beside its window")
    parser.add_argument("--out", required=True)
    parser.add_argument("--only", help="run the cases whose name holds this")
    ARGS = parser.parse_args()
    ARGS.flash, ARGS.vhid = os.path.abspath(ARGS.flash), os.path.abspath(ARGS.vhid)
    program = os.path.abspath(ARGS.program) if ARGS.program else None
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    e2e.ARGS = argparse.Namespace(vhid=ARGS.vhid, out=ARGS.out, access_delay_ms=-1, program=program)
    cases = (Flash, Many) + ((BesideTheWindow,) if program else ())
    suite = unittest.TestSuite(test for case in cases
                               for test in unittest.defaultTestLoader.loadTestsFromTestCase(case)
                               if not ARGS.only or ARGS.only in test.id())
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
