#!/usr/bin/env python3
"""The path users run, timed: the real zentiq-update under Xvfb on a virtual
hidraw node (zentiq-vhid), driven as a person would (the button, the package
typed into the file dialog, Return on the confirmation and on the success
box), beside a minimal client of the same protocol (zentiq-node-client) on
the same daemon in the same run, alternating, so that both see the same
machine.

Runs inside the namespace tests/e2e/run_in_namespace.sh makes (root, FUSE,
Xvfb); scripts/bench starts it there. Every wait is bounded.

Links: `frame` replies reach the node at the next 1 ms boundary (USB full
speed, bInterval 1): the bound is one chunk per frame, 46,000 B/s in boot
mode and 32,000 B/s in application mode. `instant` replies reach it at once:
what is left is the path's own time per chunk (the program's, the daemon's
and the kernel's FUSE round trips).

What is measured, by the daemon, at the controller: firmware bytes after the
first chunk over the time from the first chunk to the last (bytes/s); the
chunks that came a whole frame or more after the reply before them (late);
and, from /proc, the CPU time the program's threads (the client's process,
the X server) used from the confirmation to the success box, per chunk, and
the program's voluntary context switches per chunk (its wake-ups).

While the section goes out the driver asks only the daemon (ten times a
second) whether it is through, and looks for the success box after that:
looking with xdotool every 20 ms, as the e2e tests wait for a box, is a load
of its own beside the program (--looks yes|both measures that way too, in
rows window+looks).

  node_bench.py --program P --vhid V --client C --out FILE.json [--runs N] [--size BYTES]
                [--links frame,instant] [--modes boot,app] [--looks no|yes|both] [--wrap CMD]
"""
import argparse
import datetime
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_test as e2e  # noqa: E402  (the X session, the daemon and the program as the e2e tests drive them)

BOUND = {"boot": 46000.0, "app": 32000.0}
CHUNK = {"boot": 46, "app": 32}
LINKS = {"frame": 1000, "instant": 0}
FOREIGN_VENDOR = "0x1234"  # the client's controllers: the window leaves them alone


def thread_stats(pid):
    """{thread: [cpu ns, voluntary context switches]} of a process, by thread name (the process's first
    thread as "main"), summed over threads of one name."""
    stats = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return stats
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = "main" if tid == str(pid) else f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            switches = 0  # the voluntary ones: each a wait that ended in a wake-up
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        switches = int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
        entry = stats.setdefault(name, [0, 0])
        entry[0] += ns
        entry[1] += switches
    return stats


def diff_stats(after, before):
    return {name: [a - b for a, b in zip(v, before.get(name, [0, 0]))] for name, v in after.items()}


def driver_ns():
    """CPU time of this driver and of the commands it ran and waited for (xdotool, ...)."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return int((own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime) * 1e9)


def process_ns(pid):
    return sum(v[0] for v in thread_stats(pid).values())


class Bench:
    def __init__(self, args):
        self.args = args
        self.vhid = e2e.Vhid(access_delay_ms=-1)
        # One package for both modes: an application-mode controller is offered
        # the section of the device type the window last read in boot mode.
        self.package = os.path.join(e2e.WORK, "fw.dat")
        self.vhid("package", self.package, f"0x2002:123:0x1000:{args.size}:3", f"0:123:0x8000:{args.size}:5")
        os.chmod(e2e.WORK, 0o755)
        self.program = e2e.Program("bench")
        self.program.wait_title(e2e.TEXT6)
        time.sleep(0.3)  # the first paint
        self.blank = self.program.image("bench.start")
        self.button = None
        self.serial = 0

    def name(self, what):
        self.serial += 1
        return f"{what}{self.serial}"

    def unplug(self, name):
        self.vhid("unplug", name)
        self.program.wait_title(e2e.TEXT6)

    def box(self, timeout):
        box = e2e.wait_for("a message box", lambda: next(
            (w for w in self.program.others() if e2e.title(w) == e2e.TEXT6), None), timeout)
        return box

    def window_run(self, mode, link, looks=False):
        p = self.program
        name = self.name("w")
        self.vhid("plug", name, f"mode={mode}", "version=100", f"frame_us={LINKS[link]}")
        p.wait_title(e2e.versioned(100, mode), 5)
        if self.button is None:
            time.sleep(0.3)
            self.button = e2e.changed_box(self.blank, p.image("bench.ready"))
        p.click(self.button)
        p.choose_package(self.package)
        confirmation = self.box(5)
        start = (thread_stats(p.proc.pid), process_ns(e2e.X.server.pid), process_ns(self.vhid.proc.pid))
        e2e.key(confirmation, "Return")
        driver_start = driver_ns()  # the driver while it waits, its key press aside
        if not looks:
            # The daemon says when the section is through; asking it ten
            # times a second costs nothing the transfer would feel. Looking
            # for the box with xdotool meanwhile would: each look (every
            # 20 ms, as the e2e tests wait) starts a process and walks the X
            # server's windows, a burst of CPU beside the program's own.
            deadline = time.monotonic() + 60
            while json.loads(self.vhid("timing", name))["chunks"] * CHUNK[mode] < self.args.size:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{name}: the section did not go through within 60 s")
                time.sleep(0.1)
        done = self.box(60)
        end = (thread_stats(p.proc.pid), process_ns(e2e.X.server.pid), process_ns(self.vhid.proc.pid),
               driver_ns())
        timing = json.loads(self.vhid("timing", name))
        p.answer(done)
        if mode == "boot":  # back in application mode, on a node of its own
            p.wait_title(e2e.versioned(123, "app"), 5)
        state = self.vhid.state(name)
        if state["violations"] or timing["chunks"] * CHUNK[mode] < self.args.size:
            raise RuntimeError(f"{name}: the section did not go through: {state} {timing}")
        self.unplug(name)
        threads = diff_stats(end[0], start[0])
        timing["cpu_ns"] = sum(v[0] for v in threads.values())
        timing["switches"] = sum(v[1] for v in threads.values())
        timing["threads"] = threads
        timing["x_cpu_ns"] = end[1] - start[1]
        timing["driver_cpu_ns"] = end[3] - driver_start
        timing["vhid_cpu_ns"] = end[2] - start[2]
        return timing

    def client_run(self, mode, link):
        name = self.name("c")
        node = self.vhid("plug", name, f"mode={mode}", f"vendor={FOREIGN_VENDOR}",
                         f"frame_us={LINKS[link]}").split()[1]
        vhid_before = process_ns(self.vhid.proc.pid)
        proc = subprocess.Popen([self.args.client, mode, f"/dev/{node}", str(self.args.size)])
        _, status, usage = os.wait4(proc.pid, 0)
        if status != 0:
            raise RuntimeError(f"{name}: the client failed ({status})")
        timing = json.loads(self.vhid("timing", name))
        timing["cpu_ns"] = int((usage.ru_utime + usage.ru_stime) * 1e9)
        timing["switches"] = usage.ru_nvcsw
        timing["vhid_cpu_ns"] = process_ns(self.vhid.proc.pid) - vhid_before
        self.vhid("unplug", name)
        return timing

    def pin(self, cpus):
        """Every thread of the driver, the X server, the daemon and the program on `cpus`; what they start
        later inherits it."""
        for pid in (os.getpid(), e2e.X.server.pid, self.vhid.proc.pid, self.program.proc.pid):
            for tid in os.listdir(f"/proc/{pid}/task"):
                try:
                    os.sched_setaffinity(int(tid), cpus)
                except (ProcessLookupError, FileNotFoundError):
                    pass

    def stop(self):
        self.program.stop()
        self.vhid.stop()


def summary(name, mode, link, runs):
    rates = [r["bytes_after_first"] / (r["span_ns"] / 1e9) for r in runs]
    # One chunk per frame at most while the grid holds (the first and the
    # last chunk's own delays aside): a figure above that is a broken rig.
    if link == "frame" and max(rates) > BOUND[mode] * 1.005:
        raise RuntimeError(f"{mode}/{link}/{name}: {max(rates):.0f} B/s is above the bound: the frame grid did not hold")
    chunks = [r["chunks"] for r in runs]
    per_chunk = lambda key: sum(r.get(key, 0) for r in runs) / sum(chunks) / 1e3  # noqa: E731
    threads = {}
    for r in runs:
        for t, values in r.get("threads", {}).items():
            entry = threads.setdefault(t, [0, 0])
            for i, v in enumerate(values):
                entry[i] += v
    rate = sorted(rates)[len(rates) // 2]
    # How many late chunks came with or up to two chunks after one that moved
    # the bar a percent (a paint on its way): the share the window's paints
    # would explain, beside the share such chunks have of all (by chance).
    step = [0, 0]
    for r in runs:
        total = r["chunks"]
        for k in r.get("late_at", []):
            step[1] += 1
            if any((k - d) * 100 // total != (k - d - 1) * 100 // total for d in (0, 1, 2)):
                step[0] += 1
    return {
        "name": f"{mode}/{link}/{name}",
        "mode": mode, "link": link, "who": name,
        "runs": len(runs),
        "bytes_per_s": rate,  # the median run
        "bytes_per_s_min": min(rates), "bytes_per_s_max": max(rates),
        "of_bound": rate / BOUND[mode] if link == "frame" else None,
        "late_chunks": sum(r["late_replies"] for r in runs) / len(runs),
        "late_after_step": step[0] / step[1] if step[1] else None,
        "late_after_step_by_chance": min(1.0, 3 * 100 / (sum(chunks) / len(chunks))),
        "reply_p50_us": sorted(r["reply_p50_ns"] for r in runs)[len(runs) // 2] / 1e3,
        "reply_p99_us": sorted(r["reply_p99_ns"] for r in runs)[len(runs) // 2] / 1e3,
        "reply_max_us": max(r["reply_max_ns"] for r in runs) / 1e3,
        "cpu_us_per_chunk": per_chunk("cpu_ns"),
        "switches_per_chunk": sum(r["switches"] for r in runs) / sum(chunks),
        "x_cpu_us_per_chunk": per_chunk("x_cpu_ns") if name.startswith("window") else None,
        "driver_cpu_us_per_chunk": per_chunk("driver_cpu_ns") if name.startswith("window") else None,
        "vhid_cpu_us_per_chunk": per_chunk("vhid_cpu_ns"),
        # By thread: CPU us and wake-ups per chunk.
        "threads_per_chunk": {t: [v[0] / sum(chunks) / 1e3, v[1] / sum(chunks)] for t, v in threads.items()},
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--vhid", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--out", required=True, help="the JSON file to write")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=64 * 1024, help="the section's bytes")
    parser.add_argument("--links", default="frame,instant")
    parser.add_argument("--modes", default="boot,app")
    parser.add_argument("--looks", choices=("no", "yes", "both"), default="no",
                        help="yes: wait for the success box as the e2e tests wait for a box, looking with xdotool "
                             "every 20 ms while the section goes out (the driver's own load, rows window+looks); "
                             "both: each run also once that way")
    parser.add_argument("--instant-cpus", default="",
                        help="CPUs for the instant rows (default: the first one allowed; all: no pinning). On one "
                             "CPU every hand-off is a switch on that CPU and a run costs what its parties' work per "
                             "chunk adds up to; across CPUs a run is as fast as the idle states it wakes allow")
    parser.add_argument("--wrap", default="",
                        help="a command the program runs under, as the test user, in its home "
                             "(strace -f -c -o wrap.strace, say); its files wrap.* are kept beside --out; "
                             "the program's windows are then found by title alone")
    args = parser.parse_args()
    out_dir = os.path.join(os.path.dirname(os.path.abspath(args.out)), "node_bench")
    os.makedirs(out_dir, exist_ok=True)
    e2e.ARGS = types.SimpleNamespace(program=os.path.abspath(args.program), vhid=os.path.abspath(args.vhid),
                                     out=out_dir, access_delay_ms=-1)
    os.makedirs(e2e.WORK, exist_ok=True)
    os.chmod(e2e.WORK, 0o755)
    if args.wrap:
        plain = e2e.program_copy
        e2e.program_copy = lambda: plain()[:-1] + args.wrap.split() + plain()[-1:]
        e2e.Program.by_process = False
        e2e.CONSISTENT_S = e2e.Program.consistent_s = 20  # a traced program is slow to show its windows
    e2e.X.start()
    results = []
    try:
        bench = Bench(args)
        try:
            allowed = sorted(os.sched_getaffinity(0))
            for link in args.links.split(","):
                if link == "instant" and args.instant_cpus != "all":
                    bench.pin({int(c) for c in args.instant_cpus.split(",")} if args.instant_cpus else {allowed[0]})
                else:
                    bench.pin(set(allowed))
                for mode in args.modes.split(","):
                    rows = {"client": []}
                    if args.looks != "yes":
                        rows["window"] = []
                    if args.looks != "no":
                        rows["window+looks"] = []
                    for _ in range(args.runs):  # alternating: all see the same machine
                        for who, runs in rows.items():
                            runs.append(bench.client_run(mode, link) if who == "client" else
                                        bench.window_run(mode, link, looks=who == "window+looks"))
                    for who, runs in rows.items():
                        results.append(summary(who, mode, link, runs))
                    print(f"{mode}/{link}: " + ", ".join(f"{r['who']} {r['bytes_per_s']:.0f} B/s"
                                                         for r in results[-len(rows):]), file=sys.stderr)
        except BaseException:
            e2e.screen_shot("failed")
            raise
        finally:
            bench.stop()
    finally:
        e2e.X.stop()
        home = os.path.join(e2e.WORK, "home")
        for kept in (f for f in os.listdir(home) if f.startswith("wrap.")) if os.path.isdir(home) else ():
            shutil.copy(os.path.join(home, kept), out_dir)
    with open("/proc/loadavg") as f:
        load = [float(x) for x in f.read().split()[:3]]
    context = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "host_name": platform.node(), "num_cpus": os.cpu_count(), "load_avg": load,
               "runs": args.runs, "section_bytes": args.size,
               "cpus_allowed": allowed, "instant_cpus": args.instant_cpus or str(allowed[0]),
               "nice": os.nice(0)}
    with open(args.out, "w") as f:
        json.dump({"context": context, "benchmarks": results}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
