#!/usr/bin/env python3
"""Where the resident memory of the program and of a bare WebKitGTK window goes, per process and
per mapping, from /proc/PID/smaps, side by side in one run. Never part of CI.

  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- python3 bench/app/memory_map.py build [OTHER_BUILD]
  SETTLE=15 ROUNDS=3 TOP=12 IDLE=0 LATER=0 by default

Each round starts the program of each build and the bare window one after another (in turns, so
none is always first), waits SETTLE seconds after the last, and reads every process of each tree.
Prints per round the sum of VmRSS over each tree (what bench/app/run.sh sums), then for the last
round, per process: Rss, Pss, private and shared, anonymous and file-backed, and the mappings
holding the most (file mappings by file, anonymous ones as [anon] or their kernel name); then,
per process of each program, the mappings whose Rss differs most from the bare window's.
With IDLE=S, each round then takes every window through the app bench's idle rounds (another
tab shown for S seconds, the home tab again, the window hidden for S seconds and shown again),
waits SETTLE seconds and reads the trees again; with LATER=S, once more S seconds after that. The
last round then also prints, per process of each tree, the mappings that grew most between the
readings.
To weigh a setting read from the environment, OTHER_BUILD may be a folder whose `velmo` is a
script that sets it and execs the real program (the process stays the same).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from velmo_bench import (click_tab, descendants, private_env, read, set_shown, start_backend,  # noqa: E402
                         stop_all, tracked_popen, windows)

BUILDS = sys.argv[1:] or ["build"]
SETTLE = float(os.environ.get("SETTLE", "15"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
TOP = int(os.environ.get("TOP", "12"))
IDLE = float(os.environ.get("IDLE", "0"))
LATER = float(os.environ.get("LATER", "0"))
FIELDS = ("Rss", "Pss", "Private_Clean", "Private_Dirty", "Shared_Clean", "Shared_Dirty", "Anonymous")


def smaps(pid):
    """{mapping name: {field: KiB}} of one process."""
    out, name = {}, None
    for line in read(f"/proc/{pid}/smaps").splitlines():
        head = line.split(None, 5)
        if len(head) >= 5 and "-" in head[0] and not head[0].endswith(":"):
            name = head[5].strip() if len(head) == 6 else "[anon]"
            if name.startswith("/memfd:"):
                name = "memfd:" + name[7:].split(" ")[0]
            out.setdefault(name, dict.fromkeys(FIELDS, 0))
        elif name and head and head[0].rstrip(":") in FIELDS:
            out[name][head[0].rstrip(":")] += int(head[1])
    return out


def tree_rss(root):
    total = 0
    for pid in descendants(root):
        for line in read(f"/proc/{pid}/status").splitlines():
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total / 1024


def kind(pid, root):
    """The program's own process and the bare window's are one kind; web processes by name."""
    return "main" if pid == root else read(f"/proc/{pid}/comm").strip()


def describe(label, root):
    kinds = {}
    for pid in descendants(root):
        maps = smaps(pid)
        if not maps:
            continue
        comm = read(f"/proc/{pid}/comm").strip()
        kinds[kind(pid, root)] = maps
        tot = {f: sum(m[f] for m in maps.values()) for f in FIELDS}
        private = tot["Private_Clean"] + tot["Private_Dirty"]
        shared = tot["Shared_Clean"] + tot["Shared_Dirty"]
        print(f"{label} {comm} ({pid}): Rss {tot['Rss'] / 1024:.1f} MiB, Pss {tot['Pss'] / 1024:.1f}, "
              f"private {private / 1024:.1f}, shared {shared / 1024:.1f}, anon {tot['Anonymous'] / 1024:.1f}, "
              f"file {(tot['Rss'] - tot['Anonymous']) / 1024:.1f}")
        for name, m in sorted(maps.items(), key=lambda kv: -kv[1]["Rss"])[:TOP]:
            priv = m["Private_Clean"] + m["Private_Dirty"]
            print(f"    {m['Rss'] / 1024:8.1f} rss {priv / 1024:8.1f} private {m['Anonymous'] / 1024:8.1f} anon  {name}")
    return kinds


def snapshot(root):
    """{process kind: {mapping name: {field: KiB}}} of one tree, without printing."""
    return {kind(pid, root): maps for pid in descendants(root) if (maps := smaps(pid))}


def differences(label, mine, bare, what="minus bare"):
    """The mappings whose resident size differs most from the bare window's, per process kind."""
    for k, maps in mine.items():
        other = bare.get(k, {})
        rows = [(maps.get(n, {}).get("Rss", 0) - other.get(n, {}).get("Rss", 0), n) for n in set(maps) | set(other)]
        total = sum(d for d, _ in rows)
        print(f"{label} {k} {what}: {total / 1024:+.1f} MiB Rss")
        for d, n in sorted(rows, key=lambda r: -abs(r[0]))[:TOP]:
            print(f"    {d / 1024:+8.1f}  {n}")


def raise_windows(pid):
    for w in windows(pid):
        subprocess.run(["xdotool", "windowraise", w], capture_output=True)


def idle_rounds(programs, pids):
    """The app bench's idle rounds for every window at once: the programs on another tab (the bare
    window has none), then the home tab again, then every window hidden and shown."""
    for p in programs:
        raise_windows(p)
        click_tab(p, 2)
    time.sleep(IDLE)
    for p in programs:
        raise_windows(p)
        click_tab(p, 0)
    time.sleep(2)
    for p in pids:
        set_shown(p, False)
    time.sleep(IDLE)
    for p in pids:
        set_shown(p, True)


def main():
    tmp = tempfile.mkdtemp(prefix="velmo-bench-mem-")
    env = private_env(tmp)
    procs = []

    def popen(argv, e=env):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e)
        procs.append(p)
        return p

    try:
        start_backend(BUILDS[0], tmp, env, tracked_popen(procs, env),
                      {"require_login": False, "tunnel_mode": "psiphon"})
        names = [f"velmo {b}" for b in BUILDS] + ["bare"]
        argvs = [[f"{b}/velmo"] for b in BUILDS] + [[f"{BUILDS[0]}/velmo-bench-bare-window"]]
        phases = ["start"] + (["idle rounds"] if IDLE > 0 else []) + (["later"] if LATER > 0 else [])
        figures = {(n, ph): [] for n in names for ph in phases}
        for r in range(ROUNDS):
            order = list(range(len(names)))
            order = order[r % len(order):] + order[:r % len(order)]
            running = {}
            for i in order:
                e = private_env(f"{tmp}/r{r}-{i}")
                e.update({k: v for k, v in env.items() if k.startswith("VELMO_")})
                running[names[i]] = popen(argvs[i], e)
                time.sleep(3)  # one start at a time
            time.sleep(SETTLE)
            snaps = {}
            for ph in phases:
                if ph == "idle rounds":
                    idle_rounds([running[n].pid for n in names[:-1]], [running[n].pid for n in names])
                    time.sleep(SETTLE)
                elif ph == "later":
                    time.sleep(LATER)
                line = []
                for n in names:
                    figures[(n, ph)].append(tree_rss(running[n].pid))
                    line.append(f"{n} {figures[(n, ph)][-1]:.1f}")
                print(f"round {r + 1}, {ph}: RSS MiB " + ", ".join(line), flush=True)
                if r == ROUNDS - 1:
                    snaps[ph] = {n: snapshot(running[n].pid) for n in names}
            if r == ROUNDS - 1:
                kinds = {n: describe(n, running[n].pid) for n in names}
                for n in names[:-1]:
                    differences(n, kinds[n], kinds["bare"])
                for ph in phases[1:]:
                    for n in names:
                        differences(n, snaps[ph][n], snaps["start"][n], f"grown from start to {ph}")
            stop_all(list(running.values()))
            for p in running.values():
                procs.remove(p)
        for ph in phases:
            bare = statistics.median(figures[("bare", ph)])
            for n in names:
                v = figures[(n, ph)]
                print(f"{n:40} median {statistics.median(v):7.1f} MiB ({min(v):.1f} to {max(v):.1f}), "
                      f"{statistics.median(v) / bare:.3f}x bare" + ("" if ph == "start" else f", after {ph}"))
        print(f"load average {os.getloadavg()[0]:.1f}")
    finally:
        stop_all(procs)


if __name__ == "__main__":
    main()
