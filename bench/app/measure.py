#!/usr/bin/env python3
"""The program's own cost against a bare WebKitGTK window, side by side on one display.

Run through bench/app/run.sh (it provides the display and the D-Bus session). Prints, for the
program (velmo and its web processes) and the bare window (and its web processes): idle CPU and
wake-ups per second with the window shown and hidden, resident memory after start and at the
end, and the time from process start to the page's Init (velmo) or first load finished (bare).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BUILD = sys.argv[1]
DURATION = float(os.environ.get("DURATION", "60"))
SETTLE = float(os.environ.get("SETTLE", "10"))
RSS_AFTER = float(os.environ.get("RSS_AFTER", "600"))
HZ = os.sysconf("SC_CLK_TCK")


def descendants(root):
    """root and every process below it."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        parents.setdefault(int(text[text.rfind(")") + 2:].split()[1]), []).append(int(name))
    out, todo = [], [root]
    while todo:  # bounded by the process count
        pid = todo.pop()
        out.append(pid)
        todo.extend(parents.get(pid, []))
    return out


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def sample(root):
    """({pid: cpu seconds}, {tid: times scheduled in}, resident KiB) over the tree."""
    cpu, runs, rss = {}, {}, 0
    for pid in descendants(root):
        stat = read(f"/proc/{pid}/stat")
        if not stat:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        cpu[pid] = (int(fields[11]) + int(fields[12])) / HZ
        for line in read(f"/proc/{pid}/status").splitlines():
            if line.startswith("VmRSS:"):
                rss += int(line.split()[1])
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            tasks = []
        for tid in tasks:
            parts = read(f"/proc/{pid}/task/{tid}/schedstat").split()
            if len(parts) == 3:
                runs[tid] = int(parts[2])
    return cpu, runs, rss


def grown(before, after):
    """What grew between two samples, over the processes or threads present in both."""
    return sum(v - before[k] for k, v in after.items() if k in before)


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
    env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=f"{tmp}/.config", XDG_DATA_HOME=f"{tmp}/.local/share",
               XDG_CACHE_HOME=f"{tmp}/.cache", XDG_RUNTIME_DIR=f"{tmp}/run")
    os.makedirs(f"{tmp}/run", mode=0o700)
    procs = []
    try:
        backend = subprocess.Popen([f"{BUILD}/velmo-devbackend", f"{tmp}/backend"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env)
        procs.append(backend)
        info = json.loads(backend.stdout.readline())
        req = urllib.request.Request(info["control_base"] + "/control/config", method="POST",
                                     data=json.dumps({"require_login": False, "tunnel_mode": "psiphon"}).encode(),
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=10).read()
        env.update(VELMO_API_BASE=info["api_base"], VELMO_ROUTE_HOST=info["route_host"],
                   VELMO_CHECK_URL=info["check_url"], VELMO_PROBE_URL=info["probe_url"],
                   VELMO_EXTRA_CA=info["ca_file"])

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
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


main()
