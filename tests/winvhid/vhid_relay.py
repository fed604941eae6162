#!/usr/bin/env python3
"""Runs a Windows test program under Wine next to zentiq-vhid and carries its
requests to the daemon: a line "vhid> COMMAND" on the program's standard
output goes to the daemon's control socket, and the daemon's one-line answer
comes back on the program's standard input. Every other line is passed on.
Meant to run under wine_vhid.sh, which provides WINE, ZENTIQ_VHID and the
namespace.

  vhid_relay.py --out DIR PROGRAM.exe [ARG...]
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_test  # noqa: E402

PREFIX = "vhid> "


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(e2e_test.WORK, exist_ok=True)
    args.vhid = os.environ["ZENTIQ_VHID"]
    e2e_test.ARGS = args  # the daemon and its log folder
    # The nodes root's at once, with no attribute change after they appear,
    # which Wine's HID bus would take for a new device.
    vhid = e2e_test.Vhid(access_delay_ms=-1, user=0)

    program = subprocess.Popen([os.environ["WINE"], *args.program], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, bufsize=1,
                               preexec_fn=e2e_test.die_with_parent)
    for line in program.stdout:
        line = line.rstrip("\r\n")
        if line.startswith(PREFIX):
            answer = vhid.ask(line[len(PREFIX):])
            print(f"{line}  ->  {answer}", flush=True)
            program.stdin.write(answer + "\n")
            program.stdin.flush()
        else:
            print(line, flush=True)
    status = program.wait()
    vhid.stop()
    return status


if __name__ == "__main__":
    sys.exit(main())
