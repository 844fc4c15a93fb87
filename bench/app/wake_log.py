#!/usr/bin/env python3
"""What one event sets off in an idle window: each thread's wake-ups after it, as they happen.

Starts the program (against a dev backend, on the tab START_TAB) or a bare window (on URL), lets
it settle, gives it one EVENT and then looks at every thread of its tree every 10 ms for SECONDS.
Prints each look that found a thread woken (seconds after the event, process, thread, `main` for
a process's main thread, wake-ups and run time since the look before), then each thread's totals
from the first second on, when the event's own work is done.

  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- python3 bench/app/wake_log.py build
  WINDOW=program (or bare) START_TAB=2 URL=about:blank EVENT=focus SETTLE=15 SECONDS=12 by default
  EVENT: focus (the window takes the keyboard focus, the pointer stays), move (the pointer moves
  onto the tab bar; with no window manager the focus follows it), click (a click on tab TAB of
  the tab bar, 1 by default) or none
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from velmo_bench import (backend_session, click_tab, private_env, stop_all, tab_point, tree_threads,  # noqa: E402
                         write_settings)

BUILD = sys.argv[1]
WINDOW = os.environ.get("WINDOW", "program")
START_TAB = int(os.environ.get("START_TAB", "2"))
URL = os.environ.get("URL", "about:blank")
EVENT = os.environ.get("EVENT", "focus")
TAB = int(os.environ.get("TAB", "1"))
SETTLE = float(os.environ.get("SETTLE", "15"))
SECONDS = float(os.environ.get("SECONDS", "12"))


def give_event(pid):
    """EVENT to pid's window; False when it has none."""
    point = tab_point(pid, TAB)
    if point is None:
        return False
    w, x, y = point
    if EVENT == "click":
        return click_tab(pid, TAB)
    commands = {"focus": ["windowfocus", w], "move": ["mousemove", "--window", w, str(x), str(y)]}
    if EVENT in commands:
        subprocess.run(["xdotool"] + commands[EVENT], capture_output=True)
    return True


def main():
    if WINDOW not in ("program", "bare") or EVENT not in ("focus", "move", "click", "none"):
        sys.exit(f"WINDOW is program or bare and EVENT focus, move, click or none, not {WINDOW!r} and {EVENT!r}")
    procs, tmp = [], None
    if WINDOW == "program":
        tmp, env, procs = backend_session(BUILD, "velmo-bench-wakes-", {"require_login": False, "tunnel_mode": "psiphon"})
        write_settings(tmp, {"tab": START_TAB})
        cmd = [f"{BUILD}/velmo"]
    else:
        tmp = tempfile.mkdtemp(prefix="velmo-bench-wakes-")
        env = private_env(tmp)
        cmd = [f"{BUILD}/velmo-bench-bare-window", URL]
    try:
        window = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(window)
        time.sleep(SETTLE)
        if not give_event(window.pid):
            print("no window to give the event to")
            return
        start = time.monotonic()
        before, totals = tree_threads(window.pid, "main"), {}
        while time.monotonic() - start < SECONDS:  # bounded by SECONDS
            time.sleep(0.01)
            now, at = tree_threads(window.pid, "main"), time.monotonic() - start
            for key, (proc, name, ns, runs) in now.items():
                _, _, ns0, runs0 = before.get(key, (proc, name, 0, 0))
                if runs == runs0:
                    continue
                print(f"{at:6.2f} s  {proc[:16]:17}{name[:16]:17}+{runs - runs0:<3}{(ns - ns0) / 1e6:6.2f} ms")
                if at >= 1.0:
                    t = totals.setdefault((proc, name), [0, 0])
                    t[0] += runs - runs0
                    t[1] += ns - ns0
            before = now
        wakes, ns = sum(t[0] for t in totals.values()), sum(t[1] for t in totals.values())
        print(f"from 1 s on: {wakes} wake-ups, {ns / 1e6:.1f} ms")
        for (proc, name), (runs, ns) in sorted(totals.items(), key=lambda i: -i[1][1]):
            print(f"  {proc[:16]:17}{name[:16]:17}{runs:5} wake-ups {ns / 1e6:8.2f} ms")
    finally:
        stop_all(procs)
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
