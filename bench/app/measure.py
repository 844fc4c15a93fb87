#!/usr/bin/env python3
"""The program's own cost against a bare WebKitGTK window, side by side on one display.

Run through bench/app/run.sh (it provides the display and the D-Bus session). Prints, for the
program (velmo and its web processes) and the bare window (and its web processes): idle CPU and
wake-ups per second with the window shown, hidden and (velmo) off the home tab, resident memory
after start and at the end, and the time from process start to the page's Init (velmo) or first
load finished (bare). Then a second program window with the tunnel on (it connects at start)
against the same bare window, on the home tab, off it and hidden, and the connect time through the loopback shell, from Toggle to
"on", split at the helper's start and its first notice.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from velmo_bench import (CpuGroup, LoopbackApp, backend_session, click_tab, connecting_home, grown,  # noqa: E402
                         ms_to_line_in_home, read, sample, set_shown, stop_all, windows)

BUILD = sys.argv[1]
DURATION = float(os.environ.get("DURATION", "60"))
SETTLE = float(os.environ.get("SETTLE", "10"))
RSS_AFTER = float(os.environ.get("RSS_AFTER", "600"))
CONNECTS = int(os.environ.get("CONNECTS", "10"))
STARTS = int(os.environ.get("STARTS", "8"))


def idle(pids, seconds, groups):
    """{name: (CPU % of a core, wake-ups/s)} of each tree over the same seconds. CPU is the tree's
    control group's count where every tree has one (see counted_by), else its live threads'."""
    exact = all(groups[k].joined for k in pids)
    before = {k: (sample(p), groups[k].usage()) for k, p in pids.items()}
    time.sleep(seconds)
    after = {k: (sample(p), groups[k].usage()) for k, p in pids.items()}
    out = {}
    for k in pids:
        cpu = after[k][1] - before[k][1] if exact else grown(before[k][0][0], after[k][0][0])
        out[k] = (cpu / seconds * 100, grown(before[k][0][1], after[k][0][1]) / seconds)
    return out


def counted_by(groups):
    if all(g.joined for g in groups):
        return "each tree's whole run time from a control group of its own (threads that ended included)"
    return ("the run time of the threads alive at a span's end (no control group could be made here, "
            "so a thread that ends inside a span is missed)")


def first_line(stream, marker, started, box):
    for raw in iter(stream.readline, b""):
        line = raw.decode(errors="replace")
        if marker in line and "ms" not in box:
            box["ms"] = (time.monotonic() - started) * 1000
        box.setdefault("log", []).append(line)


def timed_lines(stream, box):
    """Keeps (arrival time, line) of everything the program logs."""
    for raw in iter(stream.readline, b""):
        box.append((time.monotonic(), raw.decode(errors="replace")))


def connect_split(env):
    """Toggle to "on" through the loopback shell, CONNECTS times: medians of its three parts."""
    procs, log = [], []

    def popen(argv):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        procs.append(p)
        threading.Thread(target=timed_lines, args=(p.stderr, log), daemon=True).start()
        return p

    marks = ("tunnel: helper started", "tunnel: first notice", "tunnel: on")
    parts = {"helper start": [], "first notice": [], "check": [], "total": []}
    try:
        loop = LoopbackApp(BUILD, popen)
        loop.wait_for("off")
        if loop.state() != "off":
            loop.call("Toggle")
            loop.wait_for("off")
        for _ in range(CONNECTS):
            seen = len(log)
            t0 = time.monotonic()
            loop.call("Toggle")
            if not loop.wait_for("on"):
                print("connect: did not come on")
                return
            time.sleep(0.2)  # the log line of "on" may trail the state by a moment
            at = {}
            for when, line in log[seen:]:
                for m in marks:
                    if m in line and m not in at:
                        at[m] = when
            if len(at) == len(marks):
                parts["helper start"].append(at[marks[0]] - t0)
                parts["first notice"].append(at[marks[1]] - at[marks[0]])
                parts["check"].append(at[marks[2]] - at[marks[1]])
                parts["total"].append(at[marks[2]] - t0)
            loop.call("Toggle")
            loop.wait_for("off")
    finally:
        stop_all(procs)
    if not parts["total"]:
        print("connect: the tunnel's marks were not seen")
        return
    print(f"connect through the loopback shell, Toggle to on, medians of {len(parts['total'])} (range):")
    for name, v in parts.items():
        print(f"  {name:14}{statistics.median(v) * 1000:8.0f} ms   ({min(v) * 1000:.0f}-{max(v) * 1000:.0f})")


def start_pairs(env):
    """STARTS alternating starts in fresh homes: program to Init against bare window to load."""
    diffs = []
    for i in range(STARTS):
        home = tempfile.mkdtemp(prefix="velmo-bench-start-")
        v = ms_to_line_in_home([f"{BUILD}/velmo"], env, f"{home}/v", "app: page initialised", False)
        b = ms_to_line_in_home([f"{BUILD}/velmo-bench-bare-window"], env, f"{home}/b", "load-finished", True)
        shutil.rmtree(home, ignore_errors=True)
        if v is not None and b is not None:
            diffs.append(v - b)
    if diffs:
        print(f"start to Init minus bare load, median of {len(diffs)} alternating pairs: "
              f"{statistics.median(diffs):+.0f} ms ({min(diffs):.0f} to {max(diffs):.0f}), "
              f"load average {os.getloadavg()[0]:.1f}")


def main():
    tmp, env, procs = backend_session(BUILD, "velmo-bench-app-", {"require_login": False, "tunnel_mode": "psiphon"})
    groups = {"velmo": CpuGroup("velmo"), "bare": CpuGroup("bare")}
    try:
        boxes = {"velmo": {}, "bare": {}}
        started = time.monotonic()
        app = groups["velmo"].popen([f"{BUILD}/velmo"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        procs.append(app)
        threading.Thread(target=first_line, args=(app.stderr, "app: page initialised", started, boxes["velmo"]),
                         daemon=True).start()
        time.sleep(SETTLE / 2)  # one at a time, so neither start is slowed by the other
        started = time.monotonic()
        bare = groups["bare"].popen([f"{BUILD}/velmo-bench-bare-window"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, env=env)
        procs.append(bare)
        threading.Thread(target=first_line, args=(bare.stdout, "load-finished", started, boxes["bare"]),
                         daemon=True).start()
        time.sleep(SETTLE)
        # Side by side, not stacked: a click on the program's tabs must reach the program.
        for w in windows(bare.pid):
            subprocess.run(["xdotool", "windowmove", w, "640", "0"], capture_output=True)
        pids = {"velmo": app.pid, "bare": bare.pid}
        for k, p in pids.items():
            if p and not read(f"/proc/{p}/stat"):
                sys.exit(f"{k} ended early:\n" + "".join(boxes[k].get("log", [])[-20:]))
        rss_start = {k: sample(p)[2] / 1024 for k, p in pids.items()}
        shown = idle(pids, DURATION, groups)
        # Off the home tab before hiding: showing the window again may bring a card over the tabs.
        off_tab = None
        if click_tab(app.pid, 2):
            time.sleep(2)
            off_tab = idle(pids, DURATION, groups)
            click_tab(app.pid, 0)
            time.sleep(2)
        hidden = None
        if windows(app.pid) and windows(bare.pid):
            for p in pids.values():
                set_shown(p, False)
            time.sleep(2)
            hidden = idle(pids, DURATION, groups)
            for p in pids.values():
                set_shown(p, True)
        rest = RSS_AFTER - (time.monotonic() - started)
        if rest > 0:
            time.sleep(rest)
        rss_end = {k: sample(p)[2] / 1024 for k, p in pids.items()}

        def ratio(a, b):
            return a / b if b > 0 else float("inf")

        print(f"velmo window vs bare WebKitGTK window, side by side on one display, home tab, tunnel off; "
              f"idle over {DURATION:.0f} s")
        print(f"idle CPU counted as {counted_by(groups.values())}")
        print(f"{'':28}{'velmo':>12}{'bare':>12}{'ratio':>8}")
        rows = [("idle CPU shown (% of a core)", shown["velmo"][0], shown["bare"][0]),
                ("wake-ups/s shown", shown["velmo"][1], shown["bare"][1])]
        if hidden:
            rows += [("idle CPU hidden (% of a core)", hidden["velmo"][0], hidden["bare"][0]),
                     ("wake-ups/s hidden", hidden["velmo"][1], hidden["bare"][1])]
        else:
            print("  (hidden not measured: xdotool missing)")
        if off_tab:
            rows += [("idle CPU off home (% of core)", off_tab["velmo"][0], off_tab["bare"][0]),
                     ("wake-ups/s off home tab", off_tab["velmo"][1], off_tab["bare"][1])]
        rows += [("RSS after start (MiB)", rss_start["velmo"], rss_start["bare"]),
                 (f"RSS after {RSS_AFTER:.0f} s (MiB)", rss_end["velmo"], rss_end["bare"])]
        for name, a, b in rows:
            print(f"{name:28}{a:12.2f}{b:12.2f}{ratio(a, b):8.2f}")
        v, b = boxes["velmo"].get("ms"), boxes["bare"].get("ms")
        if v is not None and b is not None:
            print(f"{'start to Init / load (ms)':28}{v:12.0f}{b:12.0f}   {v - b:+.0f} ms")
        else:
            print("start to Init / load: not seen")

        # The tunnel on: a second program window, its own home, connecting at start.
        stop_all([app])
        procs.remove(app)
        if STARTS > 0:
            start_pairs(env)
        env_on = connecting_home(os.path.join(tmp, "on"), env)
        log_on = []
        groups["velmo"].close()
        groups["velmo"] = CpuGroup("velmo-on")
        app_on = groups["velmo"].popen([f"{BUILD}/velmo"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env_on)
        procs.append(app_on)
        threading.Thread(target=timed_lines, args=(app_on.stderr, log_on), daemon=True).start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any("tunnel: on" in line for _, line in log_on):
            time.sleep(0.2)
        if any("tunnel: on" in line for _, line in log_on):
            time.sleep(SETTLE / 2)
            on = idle({"velmo": app_on.pid, "bare": bare.pid}, DURATION, groups)
            print(f"tunnel on (the helper counted with the program), idle over {DURATION:.0f} s")
            print(f"idle CPU counted as {counted_by(groups.values())}")
            def show(res, cpu_name, wake_name):
                for name, i in ((cpu_name, 0), (wake_name, 1)):
                    print(f"{name:28}{res['velmo'][i]:12.2f}{res['bare'][i]:12.2f}{ratio(res['velmo'][i], res['bare'][i]):8.2f}")

            show(on, "idle CPU shown (% of a core)", "wake-ups/s shown")
            # Still on: off the home tab, then both windows hidden.
            pids_on = {"velmo": app_on.pid, "bare": bare.pid}
            if click_tab(app_on.pid, 2):
                time.sleep(2)
                show(idle(pids_on, DURATION, groups), "idle CPU off home (% of core)", "wake-ups/s off home tab")
            if windows(app_on.pid) and windows(bare.pid):
                for p in pids_on.values():
                    set_shown(p, False)
                time.sleep(2)
                show(idle(pids_on, DURATION, groups), "idle CPU hidden (% of a core)", "wake-ups/s hidden")
                for p in pids_on.values():
                    set_shown(p, True)
        else:
            print("tunnel on: not measured, it never came on:\n" + "".join(l for _, l in log_on[-20:]))
        stop_all([app_on, bare])
        procs.remove(app_on)
        procs.remove(bare)
        connect_split(env_on)
    finally:
        stop_all(procs)
        for g in groups.values():
            g.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
