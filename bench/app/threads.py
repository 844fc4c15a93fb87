#!/usr/bin/env python3
"""Where an idle program's run time and wake-ups go, thread by thread, against a bare window.

The program (its web and network processes, and velmo-node with the tunnel on) and a bare
WebKitGTK window side by side on one display, measured over the same seconds: off the home tab,
then both windows hidden; first with the tunnel off, then with a second program that connects at
start. Prints, per phase, each process's threads (grouped by process and thread name) with their
run time in ms and wake-ups over the span, the busiest first, and, where each tree runs in a
control group of its own, the run time of the threads that ended inside the span (the group's
count less the threads still there), which no thread's counter shows.

  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- python3 bench/app/threads.py build
  DURATION=60 SETTLE=25 TUNNEL=both (off, on or both) by default
  SHOWN=1 measures the home tab shown first (which moves the later spans by DURATION + 2 s)
  ENDED=1 also looks at the trees every 50 ms to name the threads that end inside a span (what
  each ran, as last seen: a thread that lives under 50 ms, or the end of one, can still escape)
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from velmo_bench import (CpuGroup, backend_session, click_tab, connecting_home, descendants, read,  # noqa: E402
                         set_shown, stop_all, tree_threads, windows)

BUILD = sys.argv[1]
DURATION = float(os.environ.get("DURATION", "60"))
SETTLE = float(os.environ.get("SETTLE", "25"))
TUNNEL = os.environ.get("TUNNEL", "both")
ENDED = os.environ.get("ENDED", "0") == "1"
SHOWN = os.environ.get("SHOWN", "0") == "1"


def span(pids, seconds, cgroups):
    """({name: {(process, thread): [run ns, wake-ups, threads]}}, {name: ns of ended threads or None})."""
    before = {k: (tree_threads(p), cgroups[k].usage()) for k, p in pids.items()}
    seen = {k: {} for k in pids}  # threads looked at during the span (ENDED only)
    end = time.monotonic() + seconds
    while ENDED and time.monotonic() < end:  # bounded by the span
        time.sleep(0.05)
        for k, p in pids.items():
            seen[k].update(tree_threads(p))
    time.sleep(max(0.0, end - time.monotonic()))
    after = {k: (tree_threads(p), cgroups[k].usage()) for k, p in pids.items()}
    res, ended = {}, {}
    for k in pids:
        groups = {}
        for key, (proc, name, ns, runs) in seen[k].items():
            if key in after[k][0]:
                continue
            # Ended inside the span, named as last seen.
            _, _, ns0, runs0 = before[k][0].get(key, (proc, name, 0, 0))
            g = groups.setdefault((proc, "ended: " + name), [0, 0, 0])
            g[0] += ns - ns0
            g[1] += runs - runs0
            g[2] += 1
        for key, (proc, name, ns, runs) in after[k][0].items():
            _, _, ns0, runs0 = before[k][0].get(key, (proc, name, 0, 0))
            g = groups.setdefault((proc, name), [0, 0, 0])
            g[0] += ns - ns0
            g[1] += runs - runs0
            g[2] += 1
        res[k] = groups
        whole = None if None in (before[k][1], after[k][1]) else (after[k][1] - before[k][1]) * 1e9
        # A thread's run time before the span is in neither count, so this is only what ended threads
        # ran inside it (never below zero but for the two counters' rounding).
        ended[k] = None if whole is None else max(0.0, whole - sum(g[0] for g in groups.values()))
    return res, ended


def report(title, measured):
    res, ended = measured
    print(f"\n{title}, {DURATION:.0f} s, load average {os.getloadavg()[0]:.1f}")
    for k, groups in res.items():
        total_ms = (sum(g[0] for g in groups.values()) + (ended[k] or 0)) / 1e6
        total_runs = sum(g[1] for g in groups.values())
        print(f"  {k}: {total_ms:.1f} ms ({total_ms / DURATION / 10:.3f} % of a core), "
              f"{total_runs} wake-ups ({total_runs / DURATION:.2f}/s)")
        if ended[k] is not None:
            label = "(ended, between two looks)" if ENDED else "(threads that ended in the span)"
            print(f"    {label:39}{ended[k] / 1e6:9.2f} ms")
        for (proc, name), (ns, runs, n) in sorted(groups.items(), key=lambda i: -i[1][0]):
            if runs == 0:
                continue
            per = ns / runs / 1000 if runs else 0
            print(f"    {proc[:16]:17}{name[:16] + (f' x{n}' if n > 1 else ''):22}"
                  f"{ns / 1e6:9.2f} ms{runs:7} wakes{per:9.0f} us/wake")


def phases(app_pid, bare_pid, label, cgroups):
    pids = {"velmo": app_pid, "bare": bare_pid}
    if SHOWN:
        report(f"{label}, home tab shown", span(pids, DURATION, cgroups))
        time.sleep(2)
    if click_tab(app_pid, 2):
        time.sleep(2)
        report(f"{label}, off the home tab", span(pids, DURATION, cgroups))
    for p in pids.values():
        set_shown(p, False)
    time.sleep(2)
    report(f"{label}, hidden", span(pids, DURATION, cgroups))
    for p in pids.values():
        set_shown(p, True)


def main():
    tmp, env, procs = backend_session(BUILD, "velmo-bench-threads-", {"require_login": False, "tunnel_mode": "psiphon"})
    cgroups = {"bare": CpuGroup("bare")}
    try:
        bare = cgroups["bare"].popen([f"{BUILD}/velmo-bench-bare-window"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        procs.append(bare)
        for on in ([False] if TUNNEL == "off" else [True] if TUNNEL == "on" else [False, True]):
            e = connecting_home(os.path.join(tmp, "on"), env) if on else env
            cgroups["velmo"] = CpuGroup("velmo-on" if on else "velmo")
            app = cgroups["velmo"].popen([f"{BUILD}/velmo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e)
            procs.append(app)
            time.sleep(SETTLE)
            for w in windows(bare.pid):
                subprocess.run(["xdotool", "windowmove", w, "640", "0"], capture_output=True)
            # The helper runs under its payload's file name (velmo-tunnel-...).
            if on and not any(read(f"/proc/{p}/comm").startswith("velmo-tunnel") for p in descendants(app.pid)):
                print("tunnel on: no helper under the program yet")
            phases(app.pid, bare.pid, "tunnel on" if on else "tunnel off", cgroups)
            stop_all([app])
            procs.remove(app)
            cgroups["velmo"].close()
    finally:
        stop_all(procs)
        for g in cgroups.values():
            g.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
