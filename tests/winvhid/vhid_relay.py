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
import signal
import socket
import subprocess
import sys

PREFIX = "vhid> "
FUSE_DIR = "/dev/.vhid"


def die_with_parent():
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    control = os.path.join(args.out, "vhid.sock")
    if os.path.exists(control):
        os.unlink(control)

    with open(os.path.join(args.out, "vhid.log"), "w") as log:
        daemon = subprocess.Popen([os.environ["ZENTIQ_VHID"], "--control", control,
                                   "--fuse-dir", FUSE_DIR, "--uid", "0", "--gid", "0",
                                   "--access-delay-ms", "-1"],
                                  stdout=subprocess.PIPE, stderr=log, text=True,
                                  preexec_fn=die_with_parent)
        if daemon.stdout.readline().strip() != "ready":
            print("zentiq-vhid did not start (see vhid.log)", file=sys.stderr)
            return 1

        def ask(command):
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(10)
                s.connect(control)
                s.sendall((command + "\n").encode())
                return s.makefile().readline().strip()

        program = subprocess.Popen([os.environ["WINE"], *args.program], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True, bufsize=1)
        for line in program.stdout:
            line = line.rstrip("\r\n")
            if line.startswith(PREFIX):
                answer = ask(line[len(PREFIX):])
                print(f"{line}  ->  {answer}", flush=True)
                program.stdin.write(answer + "\n")
                program.stdin.flush()
            else:
                print(line, flush=True)
        status = program.wait()
        try:
            ask("quit")
        except OSError:
            pass
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
        return status


if __name__ == "__main__":
    sys.exit(main())
