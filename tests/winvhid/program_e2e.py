#!/usr/bin/env python3
"""The real zentiq-update.exe end to end under Wine on virtual hidraw nodes.

Runs under wine_vhid.sh, which gives a mount namespace whose /dev/hidraw*
Wine's HID bus reads, a Wine prefix drawing on X, and WINE, ZENTIQ_VHID in
the environment. zentiq-vhid serves the emulated controllers; the program,
with the Windows HID backend (SetupAPI, overlapped reads, device
notifications), runs on an Xvfb display of this test's own and is driven
with xdotool the way a person would use it. What is checked is what a person
sees (the title, the boxes read with OCR, screenshots), the program's debug
lines (OutputDebugStringW, which Wine prints on its "seh" channel) and what
the controller received (asked from the daemon). Every wait is bounded; no
speed is asserted.

  program_e2e.py --program EXE --out DIR --group NAME [--displays FIRST-LAST] wine_vhid.sh PREFIX HOST-DIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_test import (TEXT6, TEXT_FAILURE, TEXT_SUCCESS, X, changed_box, die_with_parent, focus, images_differ,  # noqa: E402
                      key, run, screen_shot, title, versioned, wait_for, windows, xdo)
import e2e_test  # noqa: E402

WORK = e2e_test.WORK           # the namespace's scratch tmpfs, Z:\mnt\work for Wine
START_S = 60                    # a cold Wine process with its window, on a busy machine
CONSISTENT_S = 5.0              # how long the window may take to show a change under Wine
QUIET_S = 1.5                   # how long to watch for something that must not happen
BOOT_PRODUCT, APP_PRODUCT = "pid_3208", "pid_5750"   # the kinds as SetupAPI shows them
SECTION = (0x2002, 123, 0x8000, 46 * 400, 3)          # type, version, address, length, seed: 400 chunks
CAPTION_PX = 24                 # the caption Wine draws at the top of the window
BAR_PX = 40                     # the client area's top strip, with the progress bar
DEBUG_LINE = re.compile(r'warn:seh:OutputDebugStringA "(.*)"$')

ARGS = None


def outer(args, wrapper):
    """Outside the namespace: the X server first, so that every Wine process,
    the wrapper's own first ones included, starts with the display."""
    for tool in ("Xvfb", "xdpyinfo"):
        if not shutil.which(tool):
            print(f"SKIPPED: {tool} is missing: run scripts/setup", file=sys.stderr)
            return 77
    os.makedirs(args.out, exist_ok=True)
    e2e_test.ARGS = args
    X.start(*map(int, args.displays.split("-")))
    try:
        inner = [sys.executable, os.path.abspath(__file__), "--program", args.program, "--out", args.out,
                 "--group", args.group]
        return subprocess.run([*wrapper, *inner]).returncode
    finally:
        X.stop()


class Program(e2e_test.Program):
    """zentiq-update.exe under Wine, its main window found by its title, its debug lines kept."""

    consistent_s = CONSISTENT_S

    def __init__(self, name):  # pylint: disable=super-init-not-called
        self.log_path = os.path.join(ARGS.out, name + ".program.log")
        self.out = open(self.log_path, "w")
        env = dict(os.environ, WINEDEBUG="-all,warn+seh", LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
        self.proc = subprocess.Popen([os.environ["WINE"], ARGS.program], env=env, cwd=WORK, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.out, preexec_fn=die_with_parent)
        self.main = wait_for("the main window", self._find_main, START_S)

    def debug_lines(self):
        """The program's debug lines so far, as it wrote them (Wine's escapes undone)."""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            found = (DEBUG_LINE.search(line.rstrip("\n")) for line in log)
            return [m.group(1).encode().decode("unicode_escape").rstrip("\n") for m in found if m]

    def wait_debug(self, what, predicate, since=0):
        """The first debug line after the first `since` that predicate accepts."""
        return wait_for(f"a debug line {what} (lines: {self.debug_lines()[since:]})",
                        lambda: next((l for l in self.debug_lines()[since:] if predicate(l)), None), CONSISTENT_S)

    def wait_file_dialog(self):
        files = self.wait_other("the file dialog", lambda t: t != TEXT6)
        time.sleep(1)  # its first paint, before which it takes no keys
        return files

    def wait_other(self, what, predicate, timeout=CONSISTENT_S):
        return wait_for(what, lambda: next((w for w in self.others() if predicate(title(w))), None), timeout)

    def no_other_within(self, seconds):
        time.sleep(seconds)
        return self.others()


class Session(e2e_test.Session):
    """One daemon and one program per case, on the group's X server."""

    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        # The nodes root's from the moment they appear (Wine's processes run
        # as root here) and no attribute change after that, which Wine's HID
        # bus would take for a new device.
        self.vhid = e2e_test.Vhid(access_delay_ms=-1, user=0)
        self.program = Program(self.case)
        self.program.wait_title(TEXT6)
        time.sleep(1)  # the first paint
        self.blank = self.program.image(self.case + ".start")

    def plug(self, name, mode, version=100, **options):
        since = len(self.program.debug_lines())
        self.vhid("plug", name, f"mode={mode}", f"version={version}", *(f"{k}={v}" for k, v in options.items()))
        self.program.wait_title(versioned(version, mode))
        return since

    def button(self):
        """Where the update button is: where the client area changed when it became enabled (Wine
        draws the caption, with the title, into the window too)."""
        time.sleep(0.5)
        ready = self.program.image(self.case + ".ready")
        below = [os.path.join(ARGS.out, f"client.{n}.png") for n in (0, 1)]
        for image, client in zip((self.blank, ready), below):
            run("convert", image, "-crop", f"+0+{CAPTION_PX}", "+repage", client)
        x, y = changed_box(*below)
        return x, y + CAPTION_PX

    def bar_differs(self, a, b):
        """Whether the progress bar (the top strip of the client area) differs in two images of the window."""
        strips = [os.path.join(ARGS.out, f"bar.{n}.png") for n in (0, 1)]
        for image, strip in zip((a, b), strips):
            run("convert", image, "-crop", f"x{BAR_PX}+0+{CAPTION_PX}", "+repage", strip)
        return images_differ(*strips)

    def press(self, xy):
        focus(self.program.main)
        xdo("mousemove", "--window", self.program.main, str(xy[0]), str(xy[1]))
        time.sleep(0.2)  # Wine takes the pointer's arrival before the click
        xdo("click", "1")

    def assert_disabled(self, xy, ready, shot):
        """Drawn otherwise than enabled, and neither a click on the button nor Return opens anything."""
        wait_for("the button drawn disabled", lambda: images_differ(ready, self.program.image(shot)), CONSISTENT_S)
        self.press(xy)
        key(self.program.main, "Return")
        self.assertEqual(self.program.no_other_within(QUIET_S), [], "a disabled button opened a window")

    def choose_and_confirm(self, package, xy, shots):
        """Presses the button at xy, picks the package in the file dialog and confirms the
        section's version; returns an image of the window from before the update began."""
        self.press(xy)
        files = self.program.wait_file_dialog()
        screen_shot(f"{shots}.file_dialog")
        focus(files)
        xdo("type", "--delay", "20", "Z:" + package.replace("/", "\\"))
        key(files, "Return")
        wait_for("the file dialog to close", lambda: files not in windows("."), CONSISTENT_S)

        box, text = self.program.wait_box()
        screen_shot(f"{shots}.confirmation")
        self.assertIn("1.23", text, "the confirmation shows the section's version")
        before = self.program.image(f"{shots}.before")
        self.program.answer(box)
        return before


class Found(Session):
    """Each kind found by what the interface is, shown by the title and the debug lines."""

    def test_boot_then_application_controller(self):
        key(self.program.main, "Return")
        self.assertEqual(self.program.no_other_within(QUIET_S), [], "Return with no controller opened a window")

        since = self.plug("A", "boot")
        self.program.wait_debug("naming the boot-mode interface",
                                lambda l: l.startswith("m_DevicePath:") and BOOT_PRODUCT in l, since)
        screen_shot("found.boot")
        xy = self.button()
        ready = self.program.image("found.ready")
        self.vhid("unplug", "A")
        self.program.wait_title(TEXT6)

        since = self.plug("B", "app", version=231)
        self.program.wait_debug("naming the application-mode interface",
                                lambda l: l.startswith("m_DevicePath:") and APP_PRODUCT in l, since)
        self.program.wait_debug("with the version the controller answered", lambda l: l == "cur_devVersion 0xe7", since)
        screen_shot("found.application")
        self.assertEqual(self.vhid.state("A")["erases"], 0)
        self.vhid("unplug", "B")
        self.program.wait_title(TEXT6)
        self.assert_disabled(xy, ready, "found.none_again")

    def escape_closes_the_window(self, unplugged):
        if unplugged:
            self.plug("A", "boot")     # the button gets the focus ...
            self.vhid("unplug", "A")   # ... and is disabled while it has it
            self.program.wait_title(TEXT6)
        key(self.program.main, "Escape")
        self.assertEqual(self.program.wait_closed(CONSISTENT_S), 0)


# With no controller, from the start and after one was pulled out.
for _name, _unplugged in (("from_the_start", False), ("after_an_unplug", True)):
    setattr(Found, f"test_escape_closes_the_window_with_no_controller_{_name}",
            lambda self, u=_unplugged: self.escape_closes_the_window(u))


class Replug(Session):
    """Unplug and re-plug followed: the button, the title and the debug line go and come back."""

    def test_unplug_and_replug(self):
        self.plug("A", "boot")
        xy = self.button()
        ready = self.program.image("replug.ready")
        since = len(self.program.debug_lines())
        self.vhid("unplug", "A")
        self.program.wait_title(TEXT6)
        self.program.wait_debug("for the removal (text 6)", lambda l: l == TEXT6, since)
        screen_shot("replug.unplugged")
        self.assert_disabled(xy, ready, "replug.unplugged")

        self.plug("A2", "boot")
        wait_for("the button enabled again", lambda: not images_differ(ready, self.program.image("replug.again")),
                 CONSISTENT_S)
        screen_shot("replug.plugged_again")
        self.press(xy)
        self.program.answer(self.program.wait_file_dialog(), "Escape")
        self.assertEqual(self.vhid.state("A2")["erases"], 0)


class BootUpdate(Session):
    def test_whole_boot_update_through_the_window(self):
        package = os.path.join(WORK, "fw.dat")
        self.vhid("package", package, ":".join(str(f) for f in SECTION))
        # Half a second from leaving boot mode to the application's return,
        # as a controller restarts (its node goes, and comes back later).
        self.plug("A", "boot", restart_ms=500)
        before = self.choose_and_confirm(package, self.button(), "boot_update")
        wait_for("the bar moving", lambda: self.bar_differs(before, self.program.image("boot_update.progress")), 30)
        screen_shot("boot_update.progress")
        during = len(self.program.debug_lines())

        box, text = self.program.wait_box(timeout=60)
        screen_shot("boot_update.success")
        self.assertIn(TEXT_SUCCESS, text)
        self.program.answer(box)
        self.assertEqual(self.vhid("holds", "A", package, str(SECTION[0])), "yes")
        state = self.vhid.state("A")
        self.assertEqual(state["serial"], state["serial_of_ids"])
        self.assertEqual((state["exits"], state["mode"], state["version_written"]), (1, "app", SECTION[1]))
        self.assertEqual(state["violations"], 0, "every frame as the controller expects it")
        # The controller restarts into the firmware just written: the window
        # finds it in application mode and shows the version it now reports.
        # (With no pause between the old node going and the new one coming,
        # Wine's HID bus, seeing both in one pass, makes the new device and
        # loses it again; a real controller's restart takes far longer.)
        self.program.wait_title(versioned(SECTION[1], "app"))
        self.program.wait_debug("naming the application-mode interface",
                                lambda l: l.startswith("m_DevicePath:") and APP_PRODUCT in l, during)
        self.program.wait_debug("with the version just written",
                                lambda l: l == f"cur_devVersion {SECTION[1]:#x}", during)
        screen_shot("boot_update.back_in_application_mode")


class ReplugAfterFailure(Session):
    """Pulled out half-way through an update and plugged in again, still in boot mode, while
    the failure box is open: once the box is answered the window finds it, and a second update
    writes the whole section. (On Windows the re-plugged controller comes back only once every
    handle on the one pulled out is closed; Wine drops it at once, so this shows the window's
    part.)"""

    def test_replug_while_the_failure_box_is_open(self):
        package = os.path.join(WORK, "fw.dat")
        self.vhid("package", package, ":".join(str(f) for f in SECTION))
        chunks = SECTION[3] // 46
        self.plug("A", "boot", unplug_at_chunk=chunks // 2)
        xy = self.button()
        self.choose_and_confirm(package, xy, "replug_after_failure.first")

        box, text = self.program.wait_box(timeout=60)
        screen_shot("replug_after_failure.failure_box")
        self.assertIn(TEXT_FAILURE, text)
        state = self.vhid.state("A")
        self.assertFalse(state["plugged"])
        self.assertEqual(state["mode"], "boot", "pulled out before it left boot mode")
        self.assertTrue(self.vhid("holds", "A", package, str(SECTION[0])).startswith("no"))

        since = len(self.program.debug_lines())
        self.assertTrue(self.vhid("plug", "A").startswith("ok hidraw"))
        # Wine's HID bus has the new node once it has opened it; the box is still up.
        wait_for("Wine's HID bus to open the node plugged in again",
                 lambda: json.loads(self.vhid("use", "A"))["opens"], CONSISTENT_S)
        screen_shot("replug_after_failure.plugged_during_the_box")
        self.assertIn(box, self.program.others(), "the failure box went away by itself")
        self.program.answer(box)

        self.program.wait_debug("naming the boot-mode interface plugged in again",
                                lambda l: l.startswith("m_DevicePath:") and BOOT_PRODUCT in l, since)
        wait_for("a title with the controller's version", lambda: self.program.title() != TEXT6, CONSISTENT_S)
        screen_shot("replug_after_failure.found_again")

        before = self.choose_and_confirm(package, xy, "replug_after_failure.second")
        wait_for("the bar moving", lambda: self.bar_differs(before, self.program.image("replug_after_failure.progress")),
                 30)
        box, text = self.program.wait_box(timeout=60)
        screen_shot("replug_after_failure.success")
        self.assertIn(TEXT_SUCCESS, text)
        self.program.answer(box)
        self.assertEqual(self.vhid("holds", "A", package, str(SECTION[0])), "yes")
        state = self.vhid.state("A")
        self.assertEqual((state["exits"], state["version_written"]), (1, SECTION[1]))
        self.assertEqual(state["violations"], 0, "every frame as the controller expects it")


GROUPS = {"found": Found, "replug": Replug, "boot_update": BootUpdate,
          "replug_after_failure": ReplugAfterFailure}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--group", required=True, choices=sorted(GROUPS))
    parser.add_argument("--displays", default="950-959", help="the displays to try for the X server: FIRST-LAST")
    parser.add_argument("wrapper", nargs="*", help="wine_vhid.sh PREFIX HOST-DIR, to be run with this test")
    ARGS = parser.parse_args()
    ARGS.program = os.path.abspath(ARGS.program)
    if "ZENTIQ_VHID" not in os.environ:
        return outer(ARGS, ARGS.wrapper)
    ARGS.out = os.path.join(ARGS.out, ARGS.group)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    ARGS.vhid = os.environ["ZENTIQ_VHID"]
    e2e_test.ARGS = ARGS  # the shared helpers' output folder and daemon
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[ARGS.group])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    print(f"screenshots and logs: {ARGS.out}")
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
