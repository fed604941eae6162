#!/usr/bin/env python3
"""zentiq-flash on several virtual hidraw nodes at once, timed: `zentiq-flash
update PACKAGE --all --yes` (as a shop runs it, one process per controller)
with 1, 2, 4 and 8 controllers whose replies come on the 1 ms frame grid,
beside one minimal client per node (zentiq-node-client, all at once) on the
same daemon in the same run, alternating, so that both see the same machine.

Runs inside the namespace tests/e2e/run_in_namespace.sh makes (root, FUSE);
scripts/bench starts it there (taskset around it models a smaller machine).
Every wait is bounded.

What is measured, by the daemon, at each controller: its firmware bytes after
its first chunk over the time from its first chunk to its last (its rate);
the aggregate is all controllers' bytes over the span from the first chunk of
any to the last chunk of any; "x one" is that against one controller's rate
of the same rows; the command's rate is all sections' bytes over its whole
run (start, listing, erase, the exit of boot mode included). CPU: the command
and every process it started (from wait4), and the daemon (its threads'
schedstat), each per chunk.

  flash_bench.py --flash F --vhid V --client C --out FILE.json [--runs N] [--size BYTES]
                 [--counts 1,2,4,8] [--modes boot,app]
  flash_bench.py --table FILE.json     the table of a run
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_test as e2e  # noqa: E402  (the daemon and the namespace's helpers, as the e2e tests use them)
from node_bench import process_ns  # noqa: E402  (a process's CPU from its threads' schedstat)

BOUND = {"boot": 46000.0, "app": 32000.0}  # one chunk per 1 ms frame
CHUNK = {"boot": 46, "app": 32}
FRAME_US = 1000


def as_user(program):
    return ["setpriv", f"--reuid={e2e.USER}", f"--regid={e2e.USER}", "--clear-groups", program]


def reap(proc, what):
    """Waits for a process started by this driver (blocked, not looking: the driver's wake-ups stay out of the
    figures; an alarm bounds it): its exit status and its CPU ns, its own and that of every process it waited
    for."""
    def late(*_):
        proc.kill()
        raise RuntimeError(f"{what}: still running after 120 s")
    signal.signal(signal.SIGALRM, late)
    signal.alarm(120)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        signal.alarm(0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, int((usage.ru_utime + usage.ru_stime) * 1e9)


class Bench:
    def __init__(self, args):
        self.args = args
        self.vhid = e2e.Vhid(access_delay_ms=-1)
        self.package = os.path.join(e2e.WORK, "fw.dat")
        self.vhid("package", self.package, f"0x2002:123:0x1000:{args.size}:3", f"0:123:0x8000:{args.size}:5")
        os.chmod(self.package, 0o644)
        self.flash = os.path.join(e2e.WORK, "zentiq-flash")
        shutil.copy(args.flash, self.flash)
        self.client = os.path.join(e2e.WORK, "zentiq-node-client")
        shutil.copy(args.client, self.client)
        self.serial = 0

    def plug(self, mode, n):
        """n controllers on the grid, each its own identity; their names and nodes."""
        plugged = {}
        for i in range(n):
            self.serial += 1
            name = f"c{self.serial}"
            ids = ",".join(hex(0x10000 * self.serial + k) for k in (1, 2, 3))
            plugged[name] = "/dev/" + self.vhid("plug", name, f"mode={mode}", "version=100", f"ids={ids}",
                                                f"frame_us={FRAME_US}").split()[1]
        return plugged

    def listed(self, n):
        r = subprocess.run(as_user(self.flash) + ["list", "--json"], capture_output=True, text=True, timeout=30,
                           cwd=e2e.WORK, env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        controllers = json.loads(r.stdout)["controllers"] if r.returncode == 0 else []
        return len(controllers) == n and all(c["version"] for c in controllers)

    def timings(self, mode, plugged):
        timings = {}
        for name in plugged:
            t = json.loads(self.vhid("timing", name))
            if t["chunks"] * CHUNK[mode] < self.args.size or self.vhid.state(name)["violations"]:
                raise RuntimeError(f"{name}: the section did not go through: {t}")
            timings[name] = t
        return timings

    def flash_run(self, mode, n):
        plugged = self.plug(mode, n)
        e2e.wait_for(f"{n} controllers listed with their versions", lambda: self.listed(n), 10)
        vhid_before = process_ns(self.vhid.proc.pid)
        start = time.monotonic_ns()
        proc = subprocess.Popen(as_user(self.flash) + ["update", self.package, "--all", "--yes"], cwd=e2e.WORK,
                                env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        status, cpu_ns = reap(proc, "zentiq-flash")
        wall_ns = time.monotonic_ns() - start
        vhid_ns = process_ns(self.vhid.proc.pid) - vhid_before
        if status != 0:
            raise RuntimeError(f"zentiq-flash update --all ended with {status}")
        timings = self.timings(mode, plugged)
        for name in plugged:
            held = self.vhid("holds", name, self.package, str(0x2002 if mode == "boot" else 0))
            if held != "yes":
                raise RuntimeError(f"{name}: {held}")
            self.vhid("unplug", name)
        return self.run_record(timings, cpu_ns, vhid_ns, wall_ns)

    def client_run(self, mode, n):
        plugged = self.plug(mode, n)
        vhid_before = process_ns(self.vhid.proc.pid)
        start = time.monotonic_ns()
        procs = [subprocess.Popen([self.client, mode, node, str(self.args.size)]) for node in plugged.values()]
        cpu_ns = 0
        for proc in procs:
            status, ns = reap(proc, "zentiq-node-client")
            if status != 0:
                raise RuntimeError(f"the client ended with {status}")
            cpu_ns += ns
        wall_ns = time.monotonic_ns() - start
        vhid_ns = process_ns(self.vhid.proc.pid) - vhid_before
        timings = self.timings(mode, plugged)
        for name in plugged:
            self.vhid("unplug", name)
        return self.run_record(timings, cpu_ns, vhid_ns, wall_ns)

    def run_record(self, timings, cpu_ns, vhid_ns, wall_ns):
        ts = list(timings.values())
        span = max(t["last_chunk_ns"] for t in ts) - min(t["first_chunk_ns"] for t in ts)
        return {
            "aggregate": sum(t["bytes_after_first"] for t in ts) / (span / 1e9),
            "rates": [t["bytes_after_first"] / (t["span_ns"] / 1e9) for t in ts],
            "command_rate": len(ts) * self.args.size / (wall_ns / 1e9),
            "chunks": sum(t["chunks"] for t in ts),
            "late": sum(t["late_replies"] for t in ts),
            "cpu_ns": cpu_ns, "vhid_ns": vhid_ns, "wall_ns": wall_ns,
        }

    def stop(self):
        self.vhid.stop()


def summary(mode, who, n, runs):
    aggregates = [r["aggregate"] for r in runs]
    rates = sorted(x for r in runs for x in r["rates"])
    chunks = sum(r["chunks"] for r in runs)
    for x in rates:  # one chunk per frame at most while the grid holds
        if x > BOUND[mode] * 1.005:
            raise RuntimeError(f"{mode}/{who}/{n}: {x:.0f} B/s is above the bound: the frame grid did not hold")
    return {
        "name": f"{mode}/{who}/{n}", "mode": mode, "who": who, "controllers": n, "runs": len(runs),
        "aggregate_bytes_per_s": statistics.median(aggregates),
        "aggregate_min": min(aggregates), "aggregate_max": max(aggregates),
        "aggregates": aggregates,
        "per_controller_median": statistics.median(rates),
        "per_controller_min": rates[0], "per_controller_max": rates[-1],
        "command_bytes_per_s": statistics.median(r["command_rate"] for r in runs),
        "late_per_controller": sum(r["late"] for r in runs) / (len(runs) * n),
        "cpu_us_per_chunk": sum(r["cpu_ns"] for r in runs) / chunks / 1e3,
        "vhid_cpu_us_per_chunk": sum(r["vhid_ns"] for r in runs) / chunks / 1e3,
    }


def table(data):
    ctx = data["context"]
    cpus = ctx["cpus_allowed"]
    on = f", on CPUs {','.join(map(str, cpus))}" if len(cpus) < ctx["num_cpus"] else ""
    print(f"flash on the 1 ms grid ({ctx['section_bytes'] // 1024} KiB per controller, {ctx['runs']} runs, "
          f"{ctx['date']}, load {' '.join(f'{x:.2f}' for x in ctx['load_avg'])}{on})")
    print(f"{'':22} {'aggregate':>9} {'min':>8} {'max':>8} {'x one':>6} {'of n x bound':>12}"
          f" {'per controller min..max':>24} {'command':>8} {'late/ctl':>8} {'CPU/chunk':>10} {'vhid/chunk':>10}")
    one = {(b["mode"], b["who"]): b["aggregate_bytes_per_s"] for b in data["benchmarks"] if b["controllers"] == 1}
    for b in data["benchmarks"]:
        base = one.get((b["mode"], b["who"]))
        times = f"{b['aggregate_bytes_per_s'] / base:6.2f}" if base else f"{'':>6}"
        bound = b["aggregate_bytes_per_s"] / (BOUND[b["mode"]] * b["controllers"]) * 100
        spread = f"{b['per_controller_min']:.0f}..{b['per_controller_max']:.0f}"
        print(f"{b['name']:22} {b['aggregate_bytes_per_s']:9.0f} {b['aggregate_min']:8.0f} {b['aggregate_max']:8.0f}"
              f" {times} {bound:11.1f}% {spread:>24} {b['command_bytes_per_s']:8.0f} {b['late_per_controller']:8.1f}"
              f" {b['cpu_us_per_chunk']:7.1f} us {b['vhid_cpu_us_per_chunk']:7.1f} us")
    print("(B/s; aggregate: all bytes over the span from the first chunk of any to the last of any, median run; "
          "command: all bytes over the command's whole run)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", help="print the table of this JSON file and end")
    parser.add_argument("--flash")
    parser.add_argument("--vhid")
    parser.add_argument("--client")
    parser.add_argument("--out", help="the JSON file to write")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=64 * 1024, help="each section's bytes")
    parser.add_argument("--counts", default="1,2,4,8")
    parser.add_argument("--modes", default="boot,app")
    args = parser.parse_args()
    if args.table:
        with open(args.table) as f:
            table(json.load(f))
        return 0
    if not (args.flash and args.vhid and args.client and args.out):
        parser.error("--flash, --vhid, --client and --out are needed to run")
    out_dir = os.path.join(os.path.dirname(os.path.abspath(args.out)), "flash_bench")
    os.makedirs(out_dir, exist_ok=True)
    e2e.ARGS = types.SimpleNamespace(vhid=os.path.abspath(args.vhid), out=out_dir, access_delay_ms=-1)
    args.flash, args.client = os.path.abspath(args.flash), os.path.abspath(args.client)
    os.makedirs(e2e.WORK, exist_ok=True)
    os.chmod(e2e.WORK, 0o755)
    results = []
    bench = Bench(args)
    try:
        for mode in args.modes.split(","):
            for n in (int(c) for c in args.counts.split(",")):
                rows = {"client": [], "flash": []}
                for _ in range(args.runs):  # alternating: both see the same machine
                    for who, runs in rows.items():
                        runs.append(bench.client_run(mode, n) if who == "client" else bench.flash_run(mode, n))
                for who, runs in rows.items():
                    results.append(summary(mode, who, n, runs))
                print(f"{mode} x{n}: " + ", ".join(f"{r['who']} {r['aggregate_bytes_per_s']:.0f} B/s"
                                                   for r in results[-2:]), file=sys.stderr)
    finally:
        bench.stop()
    with open("/proc/loadavg") as f:
        load = [float(x) for x in f.read().split()[:3]]
    context = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "host_name": platform.node(), "num_cpus": os.cpu_count(), "load_avg": load, "runs": args.runs,
               "section_bytes": args.size, "cpus_allowed": sorted(os.sched_getaffinity(0)), "nice": os.nice(0)}
    data = {"context": context, "benchmarks": results}
    with open(args.out, "w") as f:
        json.dump(data, f, indent=1)
    table(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
