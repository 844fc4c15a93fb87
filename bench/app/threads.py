#!/usr/bin/env python3
"""Where an idle program's run time and wake-ups go, thread by thread, against a bare window.

The program (its web and network processes, and velmo-node with the tunnel on) and a bare
WebKitGTK window side by side on one display, measured over the same seconds: off the home tab,
then both windows hidden; first with the tunnel off, then with a second program that connects at
start. Prints, per phase, each process's threads (grouped by process and thread name) with their
run time in ms and wake-ups over the span, the busiest first.

  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- python3 bench/app/threads.py build
  DURATION=60 SETTLE=25 TUNNEL=both (off, on or both) by default
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from velmo_bench import (backend_session, click_tab, connecting_home, descendants, read, schedstat,  # noqa: E402
                         set_shown, stop_all, tasks, windows)

BUILD = sys.argv[1]
DURATION = float(os.environ.get("DURATION", "60"))
SETTLE = float(os.environ.get("SETTLE", "25"))
TUNNEL = os.environ.get("TUNNEL", "both")


def threads(root):
    """{(pid, tid): (process name, thread name, run ns, times scheduled in)} over the tree."""
    out = {}
    for pid in descendants(root):
        proc = read(f"/proc/{pid}/comm").strip()
        for tid in tasks(pid):
            stat = schedstat(pid, tid)
            if stat:
                name = read(f"/proc/{pid}/task/{tid}/comm").strip() or "?"
                out[(pid, tid)] = (proc, name) + stat
    return out


def span(pids, seconds):
    before = {k: threads(p) for k, p in pids.items()}
    time.sleep(seconds)
    after = {k: threads(p) for k, p in pids.items()}
    res = {}
    for k in pids:
        groups = {}
        for key, (proc, name, ns, runs) in after[k].items():
            _, _, ns0, runs0 = before[k].get(key, (proc, name, 0, 0))
            g = groups.setdefault((proc, name), [0, 0, 0])
            g[0] += ns - ns0
            g[1] += runs - runs0
            g[2] += 1
        res[k] = groups
    return res


def report(title, res):
    print(f"\n{title}, {DURATION:.0f} s, load average {os.getloadavg()[0]:.1f}")
    for k, groups in res.items():
        total_ms = sum(g[0] for g in groups.values()) / 1e6
        total_runs = sum(g[1] for g in groups.values())
        print(f"  {k}: {total_ms:.1f} ms ({total_ms / DURATION / 10:.3f} % of a core), "
              f"{total_runs} wake-ups ({total_runs / DURATION:.2f}/s)")
        for (proc, name), (ns, runs, n) in sorted(groups.items(), key=lambda i: -i[1][0]):
            if runs == 0:
                continue
            per = ns / runs / 1000 if runs else 0
            print(f"    {proc[:16]:17}{name[:16] + (f' x{n}' if n > 1 else ''):22}"
                  f"{ns / 1e6:9.2f} ms{runs:7} wakes{per:9.0f} us/wake")


def phases(app_pid, bare_pid, label):
    pids = {"velmo": app_pid, "bare": bare_pid}
    if click_tab(app_pid, 2):
        time.sleep(2)
        report(f"{label}, off the home tab", span(pids, DURATION))
    for p in pids.values():
        set_shown(p, False)
    time.sleep(2)
    report(f"{label}, hidden", span(pids, DURATION))
    for p in pids.values():
        set_shown(p, True)


def main():
    tmp, env, procs = backend_session(BUILD, "velmo-bench-threads-", {"require_login": False, "tunnel_mode": "psiphon"})
    try:
        bare = subprocess.Popen([f"{BUILD}/velmo-bench-bare-window"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=env)
        procs.append(bare)
        for on in ([False] if TUNNEL == "off" else [True] if TUNNEL == "on" else [False, True]):
            e = connecting_home(os.path.join(tmp, "on"), env) if on else env
            app = subprocess.Popen([f"{BUILD}/velmo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e)
            procs.append(app)
            time.sleep(SETTLE)
            for w in windows(bare.pid):
                subprocess.run(["xdotool", "windowmove", w, "640", "0"], capture_output=True)
            # The helper runs under its payload's file name (velmo-tunnel-...).
            if on and not any(read(f"/proc/{p}/comm").startswith("velmo-tunnel") for p in descendants(app.pid)):
                print("tunnel on: no helper under the program yet")
            phases(app.pid, bare.pid, "tunnel on" if on else "tunnel off")
            stop_all([app])
            procs.remove(app)
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
