#!/usr/bin/env python3
"""The program's own cost against a bare WebKitGTK window, side by side on one display.

Run through bench/app/run.sh (it provides the display and the D-Bus session). Prints, for the
program (velmo and its web processes) and the bare window (and its web processes): idle CPU and
wake-ups per second with the window shown and hidden, resident memory after start and at the
end, and the time from process start to the page's Init (velmo) or first load finished (bare).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from velmo_bench import grown, private_env, read, sample, start_backend, stop_all  # noqa: E402

BUILD = sys.argv[1]
DURATION = float(os.environ.get("DURATION", "60"))
SETTLE = float(os.environ.get("SETTLE", "10"))
RSS_AFTER = float(os.environ.get("RSS_AFTER", "600"))


def idle(pids, seconds):
    before = {k: sample(p) for k, p in pids.items()}
    time.sleep(seconds)
    after = {k: sample(p) for k, p in pids.items()}
    return {k: (grown(before[k][0], after[k][0]) / seconds * 100, grown(before[k][1], after[k][1]) / seconds)
            for k in pids}


def first_line(stream, marker, started, box):
    for raw in iter(stream.readline, b""):
        line = raw.decode(errors="replace")
        if marker in line and "ms" not in box:
            box["ms"] = (time.monotonic() - started) * 1000
        box.setdefault("log", []).append(line)


def windows(pid):
    if not shutil.which("xdotool"):
        return []
    out = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name", ".*"],
                         capture_output=True, text=True).stdout
    return out.split()


def set_shown(pid, shown):
    for w in windows(pid):
        subprocess.run(["xdotool", "windowmap" if shown else "windowunmap", w], capture_output=True)


def main():
    tmp = tempfile.mkdtemp(prefix="velmo-bench-app-")
    env = private_env(tmp)
    procs = []

    def popen(argv):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        procs.append(p)
        return p

    try:
        start_backend(BUILD, tmp, env, popen, {"require_login": False, "tunnel_mode": "psiphon"})

        boxes = {"velmo": {}, "bare": {}}
        started = time.monotonic()
        app = subprocess.Popen([f"{BUILD}/velmo"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        procs.append(app)
        threading.Thread(target=first_line, args=(app.stderr, "app: page initialised", started, boxes["velmo"]),
                         daemon=True).start()
        time.sleep(SETTLE / 2)  # one at a time, so neither start is slowed by the other
        started = time.monotonic()
        bare = subprocess.Popen([f"{BUILD}/velmo-bench-bare-window"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        procs.append(bare)
        threading.Thread(target=first_line, args=(bare.stdout, "load-finished", started, boxes["bare"]),
                         daemon=True).start()
        time.sleep(SETTLE)
        pids = {"velmo": app.pid, "bare": bare.pid}
        for k, p in pids.items():
            if p and not read(f"/proc/{p}/stat"):
                sys.exit(f"{k} ended early:\n" + "".join(boxes[k].get("log", [])[-20:]))
        rss_start = {k: sample(p)[2] / 1024 for k, p in pids.items()}
        shown = idle(pids, DURATION)
        hidden = None
        if windows(app.pid) and windows(bare.pid):
            for p in pids.values():
                set_shown(p, False)
            time.sleep(2)
            hidden = idle(pids, DURATION)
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
        print(f"{'':28}{'velmo':>12}{'bare':>12}{'ratio':>8}")
        rows = [("idle CPU shown (% of a core)", shown["velmo"][0], shown["bare"][0]),
                ("wake-ups/s shown", shown["velmo"][1], shown["bare"][1])]
        if hidden:
            rows += [("idle CPU hidden (% of a core)", hidden["velmo"][0], hidden["bare"][0]),
                     ("wake-ups/s hidden", hidden["velmo"][1], hidden["bare"][1])]
        else:
            print("  (hidden not measured: xdotool missing)")
        rows += [("RSS after start (MiB)", rss_start["velmo"], rss_start["bare"]),
                 (f"RSS after {RSS_AFTER:.0f} s (MiB)", rss_end["velmo"], rss_end["bare"])]
        for name, a, b in rows:
            print(f"{name:28}{a:12.2f}{b:12.2f}{ratio(a, b):8.2f}")
        v, b = boxes["velmo"].get("ms"), boxes["bare"].get("ms")
        if v is not None and b is not None:
            print(f"{'start to Init / load (ms)':28}{v:12.0f}{b:12.0f}   +{v - b:.0f} ms")
        else:
            print("start to Init / load: not seen")
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


main()
