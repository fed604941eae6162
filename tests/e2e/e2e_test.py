#!/usr/bin/env python3
"""The unmodified zentiq-update end to end on virtual hidraw nodes.

Runs inside the namespace run_in_namespace.sh makes. zentiq-vhid serves
emulated controllers as /dev/hidrawN; the program runs under Xvfb as an
unprivileged user who gets a node's access only some milliseconds after the
node appeared, as on a desktop; the window is driven with xdotool the way a
person would use it (click the button, type the package path, Return on the
boxes). What the tests look at is what a person sees (the title, the boxes'
texts read off the screen with OCR, screenshots) and what the controller
received (asked from the daemon). Every wait is bounded; no speed is asserted.

  e2e_test.py --program P --vhid V --out DIR --group NAME
"""
import argparse
import concurrent.futures
import ctypes
import errno
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

TEXT6 = "Zentiq Update v2.00"           # base title and the boxes' caption
TEXT_SUCCESS = "Firmware upgraded!"      # text 4
TEXT_FAILURE = "Firmware update failure"  # text 7
TEXT_STOP = "The new firmware is updating,and it is turned off"  # text 2

USER = 61234            # a uid and gid of no one on this machine
ACCESS_DELAY_MS = 300   # node first root-only, the user's access this much later
CONSISTENT_S = 2.0      # how long the window may take to show a change
WORK = "/mnt/work"      # scratch tmpfs of the namespace
FUSE_DIR = "/dev/.vhid"

ARGS = None


def die_with_parent():
    """For the processes a test starts: none outlives the test, however it ends."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def run(*cmd, check=True, timeout=10, **kw):
    return subprocess.run(cmd, check=check, timeout=timeout, capture_output=True, text=True, **kw)


def wait_for(what, predicate, timeout):
    """predicate's first truthy value within timeout seconds, else a failure naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout:.1f} s")
        time.sleep(0.02)


# ---- the X session -------------------------------------------------------

class X:
    display = None
    server = None

    @classmethod
    def start(cls, first=930, last=939):
        """An Xvfb on the first free display of first..last, as $DISPLAY."""
        log = open(os.path.join(ARGS.out, "xvfb.log"), "w")
        for n in range(first, last + 1):
            if os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            cls.display = f":{n}"
            # -ac: the test user's program may connect to root's server; -noreset: a case
            # ending (its last client gone) does not reset the server under the next one.
            cls.server = subprocess.Popen(["Xvfb", cls.display, "-screen", "0", "1024x768x24", "-noreset",
                                           "-nolisten", "tcp", "-ac"], stdout=log, stderr=log,
                                          preexec_fn=die_with_parent)
            os.environ["DISPLAY"] = cls.display
            up = wait_for("Xvfb ready or gone", lambda: cls.server.poll() is not None or
                          run("xdpyinfo", check=False).returncode == 0, 10)
            if cls.server.poll() is None and up:
                return
        raise RuntimeError(f"no display of :{first}-:{last} could be had (see xvfb.log)")

    @classmethod
    def stop(cls):
        if cls.server:
            cls.server.terminate()
            cls.server.wait(10)


def xdo(*args, check=True):
    return run("xdotool", *args, check=check).stdout.strip()


def windows(name_regex):
    return xdo("search", "--onlyvisible", "--name", name_regex, check=False).split()


def title(window):
    r = run("xdotool", "getwindowname", window, check=False)
    return r.stdout.strip() if r.returncode == 0 else None


def focus(window):
    xdo("windowfocus", "--sync", window, check=False)


def key(window, *keys):
    focus(window)
    xdo("key", "--clearmodifiers", *keys)


def window_image(window, path):
    run("import", "-window", window, path)
    return path


def screen_shot(name):
    path = os.path.join(ARGS.out, name + ".png")
    run("import", "-window", "root", path)
    return path


def images_differ(a, b):
    r = run("compare", "-metric", "AE", a, b, "null:", check=False)
    return r.stderr.strip() != "0"


def changed_box(a, b):
    """Centre of the region where two images of one window differ."""
    r = run("convert", a, b, "-compose", "difference", "-composite", "-threshold", "10%", "-format", "%@", "info:")
    w, h, x, y = map(int, re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+)", r.stdout.strip()).groups())
    return x + w // 2, y + h // 2


# ---- the daemon and the program ----------------------------------------

class Vhid:
    """zentiq-vhid, its nodes the user's `access_delay_ms` after they appear."""

    def __init__(self, access_delay_ms=None, user=USER):
        access_delay_ms = ARGS.access_delay_ms if access_delay_ms is None else access_delay_ms
        self.socket = os.path.join(WORK, "vhid.sock")
        os.makedirs(FUSE_DIR, exist_ok=True)
        self.log = open(os.path.join(ARGS.out, "vhid.log"), "a")
        self.proc = subprocess.Popen([ARGS.vhid, "--control", self.socket, "--fuse-dir", FUSE_DIR,
                                      "--uid", str(user), "--gid", str(user),
                                      "--access-delay-ms", str(access_delay_ms)],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True,
                                     preexec_fn=die_with_parent)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError("zentiq-vhid did not start (see vhid.log)")

    def ask(self, line):
        """The daemon's one-line answer to a command line, errors included."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.socket)
            s.sendall((line + "\n").encode())
            return s.makefile().readline().strip()

    def __call__(self, *words):
        answer = self.ask(" ".join(words))
        if answer.startswith("error"):
            raise RuntimeError(f"vhid {' '.join(words)}: {answer}")
        return answer

    def state(self, name):
        return json.loads(self("state", name))

    def stop(self):
        try:
            self("quit")
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def program_env(session, debug=False):
    """The test user's environment in a session of its own (its runtime directory): one window each."""
    home = os.path.join(WORK, "home")
    runtime = os.path.join(WORK, session)
    for d, mode in ((home, 0o755), (runtime, 0o700)):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, mode)
        os.chown(d, USER, USER)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": runtime, "DISPLAY": X.display,
           "QT_QPA_PLATFORM": "xcb", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
    if debug:  # the debug lines on stderr
        env.update(ZENTIQ_DEBUG="1", QT_FORCE_STDERR_LOGGING="1")
    return env


def program_copy():
    """A copy of the program the test user can reach whatever the build folder's modes."""
    program = os.path.join(WORK, "zentiq-update")
    if not os.path.exists(program):
        shutil.copy(ARGS.program, program)
    return ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", program]


class Program:
    """zentiq-update as the test user, its main window found by its title (and its process)."""

    consistent_s = CONSISTENT_S  # how long the window may take to show a change

    def __init__(self, name, session="run", debug=False):
        self.log_path = os.path.join(ARGS.out, name + ".program.log")
        self.out = open(self.log_path, "w")
        self.proc = subprocess.Popen(program_copy(), env=program_env(session, debug), cwd=WORK, stdout=self.out,
                                     stderr=self.out, preexec_fn=die_with_parent)
        self.main = wait_for("the main window", self._find_main, 15)

    mains = set()  # the main windows of the programs running now, each one's own
    by_process = True  # its windows name its process (_NET_WM_PID), as Qt's do

    def _find_main(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"zentiq-update ended with {self.proc.returncode} before its window showed")
        found = self._mine(windows("^" + re.escape(TEXT6)))
        if not found:
            return None
        Program.mains.add(found[0])
        return found[0]

    def _mine(self, found):
        """Of the windows found, this program's: none of another program's main window, and only those that
        name this program's process."""
        found = [w for w in found if w == getattr(self, "main", None) or w not in Program.mains]
        if not self.by_process:
            return found
        mine = set(xdo("search", "--pid", str(self.proc.pid), check=False).split())
        return [w for w in found if w in mine]

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def title(self):
        return title(self.main)

    def wait_title(self, expected, timeout=None):
        timeout = timeout or self.consistent_s
        wait_for(f'title "{expected}" (it is "{self.title()}")', lambda: self.title() == expected, timeout)

    def others(self):
        """Visible windows of this program other than the main window."""
        return [w for w in self._mine(windows(".")) if w != self.main]

    def wait_box(self, timeout=None):
        """A message box (caption text 6) and its text."""
        timeout = timeout or self.consistent_s
        box = wait_for("a message box", lambda: next((w for w in self.others() if title(w) == TEXT6), None),
                       timeout)
        self.box_seen = time.monotonic()
        return box, self.box_text(box)

    def box_text(self, box):
        """The box's text as a person reads it off the screen (OCR of its image), spaces collapsed."""
        time.sleep(0.2)  # the first paint
        shot = window_image(box, os.path.join(WORK, "box.png"))
        run("convert", shot, "-resize", "300%", "-colorspace", "Gray", shot)
        text = run("tesseract", shot, "-", check=False).stdout
        return " ".join(text.split())

    def answer(self, box, keys="Return"):
        key(box, keys)
        wait_for("the box to close", lambda: box not in windows("."), self.consistent_s)

    def choose_package(self, path):
        dialog = wait_for("the file dialog", lambda: next((w for w in self.others() if title(w) != TEXT6), None),
                          CONSISTENT_S)
        focus(dialog)
        xdo("type", "--delay", "5", path)
        key(dialog, "Return")
        wait_for("the file dialog to close", lambda: dialog not in windows("."), CONSISTENT_S)

    def click(self, xy):
        xdo("mousemove", "--window", self.main, str(xy[0]), str(xy[1]))
        xdo("click", "1")

    def image(self, name):
        return window_image(self.main, os.path.join(ARGS.out, name + ".window.png"))

    def wait_closed(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return self.proc.returncode
            time.sleep(0.02)
        raise AssertionError(f"zentiq-update still running {timeout} s after the close was confirmed")

    def stop(self):
        Program.mains.discard(getattr(self, "main", None))
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def versioned(version, mode):
    """The title with a controller's version: a boot-mode one shows its firmware's, an application one its own."""
    return f"{TEXT6}(Fw v{version / 100:.2f})" if mode == "boot" else f"{TEXT6}(GamePad V{version / 100:.2f})"


# ---- the cases ----------------------------------------------------------

BOOT_SECTION = (0x2002, 123, 0x8000, 46 * 200, 3)   # type, version, address, length, seed: 200 chunks
BOOT_B_SECTION = (0x2005, 150, 0x10000, 46 * 120, 9)
# An application-mode controller never read in boot mode is offered the section of device type 0.
APP_SECTION = (0x0000, 123, 0, 32 * 200, 5)         # 200 application-mode chunks


class Session(unittest.TestCase):
    """One daemon and one program per case, on the group's X server."""

    @property
    def case(self):
        return self.id().split(".")[-1]

    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        os.chmod(WORK, 0o755)
        self.vhid = Vhid()
        self.package = os.path.join(WORK, "fw.dat")
        self.vhid("package", self.package, *(":".join(str(f) for f in s)
                                            for s in (BOOT_SECTION, BOOT_B_SECTION)))
        self.app_package = os.path.join(WORK, "app.dat")
        self.vhid("package", self.app_package, ":".join(str(f) for f in APP_SECTION))
        self.program = Program(self.case)
        self.program.wait_title(TEXT6)
        time.sleep(0.3)  # the first paint
        self.blank = self.program.image(self.case + ".start")

    def tearDown(self):
        screen_shot(self.case + ".last")  # however the case ended
        self.program.stop()
        self.vhid.stop()

    def plug_and_wait(self, name, version, **options):
        node = self.vhid("plug", name, f"version={version}", *(f"{k}={v}" for k, v in options.items()))
        # Root-only first, the user's access after the delay: then the title follows.
        access = max(ARGS.access_delay_ms, 0) / 1000
        self.program.wait_title(versioned(version, options["mode"]), CONSISTENT_S + access)
        return node.split()[1]

    def button(self):
        """Where the update button is: where the window changed when it became enabled."""
        time.sleep(0.2)
        ready = self.program.image(self.case + ".ready")
        return changed_box(self.blank, ready)

    def start_update(self, package):
        self.program.click(self.button())
        self.program.choose_package(package)
        box, text = self.program.wait_box()
        self.assertIn("1.23", text, "the confirmation shows the section's version")
        self.program.answer(box)

    def expect_success(self, shot):
        box, text = self.program.wait_box(timeout=30)
        screen_shot(shot)
        self.assertIn(TEXT_SUCCESS, text)
        self.program.answer(box)


class Plug(Session):
    def test_boot_controller_plugged_with_late_access(self):
        node = self.plug_and_wait("A", 100, mode="boot")
        self.assertEqual(node, "hidraw0")
        screen_shot("plug.boot_controller_found")
        # Enabled and focused: Return on the window presses it, the file dialog opens.
        key(self.program.main, "Return")
        dialog = wait_for("the file dialog after Return",
                          lambda: next((w for w in self.program.others() if title(w) != TEXT6), None), CONSISTENT_S)
        key(dialog, "Escape")
        self.assertEqual(self.vhid.state("A")["erases"], 0)


class BootUpdate(Session):
    def test_whole_boot_update(self):
        self.plug_and_wait("A", 100, mode="boot")
        self.start_update(self.package)
        self.expect_success("boot_update.success_box")
        self.assertEqual(self.vhid("holds", "A", self.package, str(0x2002)), "yes")
        state = self.vhid.state("A")
        self.assertEqual(state["serial"], state["serial_of_ids"])
        self.assertEqual((state["exits"], state["mode"], state["version_written"]), (1, "app", 123))
        self.assertEqual(state["violations"], 0, "every frame as the controller expects it")
        # Back in application mode on a new node (root-only again, then the user's).
        self.program.wait_title(versioned(123, "app"), CONSISTENT_S + max(ARGS.access_delay_ms, 0) / 1000)
        screen_shot("boot_update.back_in_application_mode")


class AppUpdate(Session):
    def test_whole_application_update(self):
        self.plug_and_wait("A", 100, mode="app")
        self.start_update(self.app_package)
        self.expect_success("app_update.success_box")
        self.assertEqual(self.vhid("holds", "A", self.app_package, "0"), "yes")
        state = self.vhid.state("A")
        self.assertEqual((state["serial"], state["violations"]), (state["serial_of_ids"], 0))
        screen_shot("app_update.done")


class TwoControllers(Session):
    def test_second_controller_gets_its_own_section_and_serial(self):
        self.plug_and_wait("A", 100, mode="boot", type="0x2002", ids="0x11111111,0x22222222,0x33333333")
        self.vhid("unplug", "A")
        self.program.wait_title(TEXT6)
        self.plug_and_wait("B", 200, mode="boot", type="0x2005", ids="0x4444444A,0x5555555B,0x6666666C")
        self.program.click(self.button())
        self.program.choose_package(self.package)
        box, text = self.program.wait_box()
        self.assertIn("1.50", text, "B's section is offered, not A's")
        self.program.answer(box)
        self.expect_success("two_controllers.success_box")
        self.assertEqual(self.vhid("holds", "B", self.package, str(0x2005)), "yes")
        a, b = self.vhid.state("A"), self.vhid.state("B")
        self.assertEqual((b["serial"], b["violations"]), (b["serial_of_ids"], 0))
        self.assertNotEqual(b["serial"], a["serial_of_ids"])
        self.assertEqual((a["erases"], a["serial"]), (0, None), "A was never written")


class Unplug(Session):
    """Pulled out part-way: the failure box, the bar back at 0, the title back to text 6."""

    def unplug_during(self, mode, percent):
        package, chunks = (self.package, BOOT_SECTION[3] // 46) if mode == "boot" else \
            (self.app_package, APP_SECTION[3] // 32)
        name = f"{mode}{percent}"
        self.plug_and_wait(name, 100, mode=mode, unplug_at_chunk=max(1, chunks * percent // 100))
        self.program.click(self.button())
        self.program.choose_package(package)
        box, text = self.program.wait_box()
        self.program.answer(box)
        wait_for("the controller pulled out", lambda: not self.vhid.state(name)["plugged"], 30)
        pulled = self.vhid.state(name)["unplugged_at"]  # the daemon's clock is this one
        box, text = self.program.wait_box()
        to_box = self.program.box_seen - pulled
        screen_shot(f"unplug.{mode}_{percent}.failure_box")
        self.assertIn(TEXT_FAILURE, text)
        self.assertLessEqual(to_box, CONSISTENT_S, "the failure box within 2 s of the pull")
        self.program.answer(box)
        answered = time.monotonic()
        # Then the window as it was with no controller: title text 6, bar at 0, button disabled.
        self.program.wait_title(TEXT6)
        wait_for("the window back to its start", lambda: not images_differ(
            self.blank, self.program.image(f"unplug.{mode}_{percent}.end")), CONSISTENT_S)
        with open(os.path.join(ARGS.out, "times.txt"), "a") as times:
            times.write(f"unplug {mode} {percent}%: failure box {to_box * 1000:.0f} ms after the pull; "
                        f"title and bar back {(time.monotonic() - answered) * 1000:.0f} ms after its OK\n")


# One case per mode and point of the transfer, each with a fresh program.
for _mode in ("boot", "app"):
    for _percent in (10, 50, 90):
        setattr(Unplug, f"test_{_mode}_mode_at_{_percent}_percent",
                lambda self, m=_mode, p=_percent: self.unplug_during(m, p))


class CloseBusy(Session):
    def test_close_while_erase_is_busy(self):
        self.plug_and_wait("A", 100, mode="boot", busy="always")
        self.start_update(self.package)
        wait_for("the erase answered busy again", lambda: self.vhid.state("A")["erase_commands"] >= 2, 5)
        key(self.program.main, "Escape")  # the dialog's close, as the close box
        box, text = self.program.wait_box()
        self.assertIn(TEXT_STOP, text)
        screen_shot("close_busy.question")
        key(box, "Return")
        confirmed = time.monotonic()
        self.program.wait_closed(CONSISTENT_S)
        with open(os.path.join(ARGS.out, "times.txt"), "a") as times:
            times.write(f"close during busy erase: program ended {(time.monotonic() - confirmed) * 1000:.0f} ms "
                        f"after OK\n")
        state = self.vhid.state("A")
        self.assertEqual((state["boot_chunks"], state["exits"]), (0, 0))


class OneUpdate(Session):
    """The controller belongs to one update: a second start in the session only brings the window forward, and
    a second program (another session's window) that opens the controller during the update is refused the
    claim and writes nothing to it; once the update has ended, it may."""

    def test_a_second_program_leaves_the_controller_in_update_alone(self):
        node = self.plug_and_wait("A", 100, mode="app")
        at = self.button()

        # Started again in the same session: no second window, the first one comes forward.
        again = subprocess.run(program_copy(), env=program_env("run"), cwd=WORK, capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("already runs in this session", again.stderr)
        self.assertEqual(windows("^" + re.escape(TEXT6)), [self.program.main])

        # The update holds the controller from the press on: here while its confirmation waits.
        self.program.click(at)
        self.program.choose_package(self.app_package)
        box, text = self.program.wait_box()
        self.assertIn("1.23", text)

        other = Program(self.case + ".other", session="run2", debug=True)
        try:
            # It finds the controller but may not read it: no version in its title.
            wait_for("the other program's refusal", lambda: other.log().count(f"/dev/{node} is busy") >= 1,
                     CONSISTENT_S + 2)
            other.wait_title(TEXT6)
            # Its button starts nothing: no file dialog, one more refusal.
            xdo("windowraise", other.main)
            other.click(at)
            wait_for("the other program's second refusal", lambda: other.log().count(f"/dev/{node} is busy") >= 2,
                     CONSISTENT_S)
            self.assertEqual(other.others(), [], "the other program began an update")

            self.program.answer(box)
            self.expect_success("one_update.success_box")
            self.assertEqual(self.vhid("holds", "A", self.app_package, "0"), "yes")
            use = json.loads(self.vhid("use", "A"))
            opened, wrote = use["opens"], use["writes"]
            self.assertGreater(opened.get(str(other.proc.pid), 0), 0, "the other program never opened the node")
            self.assertEqual(wrote.get(str(other.proc.pid), 0), 0, f"the other program wrote to the controller: {use}")
            self.assertGreater(wrote.get(str(self.program.proc.pid), 0), 200, use)

            # The update has ended: the other program's button now reaches the controller.
            other.click(at)
            dialog = wait_for("the other program's file dialog", lambda: next(iter(other.others()), None),
                              CONSISTENT_S)
            key(dialog, "Escape")
            screen_shot("one_update.other_after")
        finally:
            other.stop()


class Node(unittest.TestCase):
    """The virtual node itself, as hidraw behaves: no program, no X."""

    SLOW_ACCESS_MS = 1500  # long enough to look at the node before the user's access comes

    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        self.vhid = Vhid(self.SLOW_ACCESS_MS)

    def tearDown(self):
        self.vhid.stop()

    def as_user(self, code):
        """Runs Python code as the test user; its stdout."""
        return run("setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "/usr/bin/python3", "-c",
                   code, check=False).stdout.strip()

    def test_appears_like_the_kernels_node_and_access_comes_later(self):
        watch = Inotify("/dev")
        self.assertEqual(self.vhid("plug", "A", "mode=boot"), "ok hidraw0")
        # Right away: root-only, as the kernel makes it before udev's rule runs.
        self.assertIn("PermissionError", self.as_user(OPEN_NODE))
        events = wait_for("the attribute change", lambda: [e for e in watch.events() if e == ("hidraw0", "attrib")],
                          2 + self.SLOW_ACCESS_MS / 1000)
        self.assertTrue(events)
        self.assertEqual(self.as_user(OPEN_NODE), "opened")
        cls = "/sys/class/hidraw/hidraw0"
        self.assertRegex(os.readlink(cls), r"^\.\./\.\./devices/virtual/misc/uhid/0003:[0-9A-F]{4}:3208\.[0-9A-F]{4}/hidraw/hidraw0$")
        self.assertEqual(os.path.basename(os.readlink(cls + "/subsystem")), "hidraw")
        self.assertEqual(os.path.basename(os.readlink(cls + "/device/subsystem")), "hid")
        self.assertRegex(open(cls + "/device/uevent").read(), r"(?m)^HID_ID=0003:0000[0-9A-F]{4}:00003208$")

    def test_reports_unplug_and_name_reuse(self):
        self.vhid("plug", "A", "mode=boot")
        fd = os.open("/dev/hidraw0", os.O_RDWR | os.O_NONBLOCK)
        other = os.open("/dev/hidraw0", os.O_RDONLY)  # blocking
        with self.assertRaises(BlockingIOError):
            os.read(fd, 64)
        bus, _, product = struct.unpack("Ihh", fcntl.ioctl(fd, HIDIOCGRAWINFO, bytes(8)))
        self.assertEqual((bus, product), (3, 0x3208))
        descriptor_size = struct.unpack("i", fcntl.ioctl(fd, HIDIOCGRDESCSIZE, bytes(4)))[0]
        with open("/sys/class/hidraw/hidraw0/device/report_descriptor", "rb") as sysfs:
            self.assertEqual(descriptor_size, len(sysfs.read()))
        with self.assertRaises(OSError) as short:
            os.write(fd, bytes(64))
        self.assertEqual(short.exception.errno, errno.EINVAL)
        info = bytes([0, 0x05, 0xC0, 0, 0, 0, 44, 0, 0, 0, 44, 0, 0, 0, 0, 0, 0, 0]) + bytes(47)
        with concurrent.futures.ThreadPoolExecutor() as pool:
            blocked = pool.submit(os.read, other, 4096)  # waits for the next report
            self.assertEqual(os.write(fd, info), 65)
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            self.assertTrue(poller.poll(2000))
            report = os.read(fd, 64)
            self.assertEqual((len(report), report[0], report[1], report[4]), (64, 0x00, 0x05, 0xC0))
            self.assertEqual(blocked.result(2)[:2], b"\x00\x05", "every open file gets its own copy")
            self.vhid("plug", "B", "mode=app")
            self.assertTrue(os.path.exists("/dev/hidraw1"))
            blocked = pool.submit(os.read, other, 4096)
            time.sleep(0.1)
            self.vhid("unplug", "A")
            with self.assertRaises(OSError) as woken:
                blocked.result(2)
            self.assertEqual(woken.exception.errno, errno.EIO, "a waiting read ends with the unplug")
        self.assertEqual(poller.poll(2000)[0][1] & (select.POLLHUP | select.POLLERR), select.POLLHUP | select.POLLERR)
        for call, code in ((lambda: os.read(fd, 64), errno.EIO), (lambda: os.write(fd, info), errno.ENODEV)):
            with self.assertRaises(OSError) as gone:
                call()
            self.assertEqual(gone.exception.errno, code)
        os.close(fd)
        os.close(other)
        self.assertFalse(os.path.lexists("/dev/hidraw0") or os.path.lexists("/sys/class/hidraw/hidraw0"))
        self.assertEqual(self.vhid("plug", "C", "mode=boot"), "ok hidraw0", "the lowest free number again")


HIDIOCGRDESCSIZE = 0x80044801
HIDIOCGRAWINFO = 0x80084803

OPEN_NODE = """
import os
try:
    os.close(os.open("/dev/hidraw0", os.O_RDWR | os.O_NONBLOCK)); print("opened")
except OSError as e:
    print(type(e).__name__)
"""


class Inotify:
    """The events on one directory, read through the C library."""
    MASKS = {0x4: "attrib", 0x100: "create", 0x200: "delete"}

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        self.libc.inotify_add_watch(self.fd, path.encode(), sum(self.MASKS))
        self.seen = []

    def events(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return self.seen
        offset = 0
        while offset < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, offset)
            name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
            self.seen += [(name, kind) for bit, kind in self.MASKS.items() if mask & bit]
        return self.seen


GROUPS = {"node": Node, "plug": Plug, "boot_update": BootUpdate, "app_update": AppUpdate, "two_controllers": TwoControllers,
          "unplug": Unplug, "close_busy": CloseBusy, "one_update": OneUpdate}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--vhid", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--group", required=True, choices=sorted(GROUPS))
    parser.add_argument("--access-delay-ms", type=int, default=ACCESS_DELAY_MS,
                        help="-1: the user has access from the moment a node appears")
    ARGS = parser.parse_args()
    ARGS.program, ARGS.vhid = os.path.abspath(ARGS.program), os.path.abspath(ARGS.vhid)
    ARGS.out = os.path.join(ARGS.out, ARGS.group)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    if ARGS.group != "node":
        X.start()
    try:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[ARGS.group])
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    finally:
        X.stop()
    times = os.path.join(ARGS.out, "times.txt")
    if os.path.exists(times):
        print(open(times).read(), end="")
    print(f"screenshots and logs: {ARGS.out}")
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
