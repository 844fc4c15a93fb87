#!/usr/bin/env python3
"""What one step of the home ring costs, taken apart, against a bare window, in one run.

Bare windows (velmo-bench-bare-window, the same web view settings as the program) side by side
on one private display, each showing step_page.html with another thing changed 7.5 times a
second; all are measured over the same seconds, ROUNDS times. Prints each one's CPU (its tree's
run time: from a control group of its own where one can be made, else its live threads'
schedstat) as the median with its range and as a ratio to the blank page.

  xvfb-run -a -s "-screen 0 2600x1000x24" dbus-run-session -- python3 bench/app/step_cost.py build
  DURATION=15 ROUNDS=3 by default; MODES="blank none dot solid ring rotate" by default
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from velmo_bench import CpuGroup, grown, private_env, sample, stop_all, windows  # noqa: E402

BUILD = sys.argv[1]
DURATION = float(os.environ.get("DURATION", "15"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
MODES = os.environ.get("MODES", "blank none dot solid ring rotate").split()
PAGE = "file://" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "step_page.html")


def main():
    tmp = tempfile.mkdtemp(prefix="velmo-bench-step-")
    procs, groups = [], [CpuGroup(m) for m in MODES]
    try:
        for i, mode in enumerate(MODES):
            env = private_env(os.path.join(tmp, str(i)))
            procs.append(groups[i].popen([f"{BUILD}/velmo-bench-bare-window", f"{PAGE}#{mode}"], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        exact = all(g.joined for g in groups)
        time.sleep(10)
        # Side by side, so that each one's steps reach the screen.
        for i, p in enumerate(procs):
            for w in windows(p.pid):
                subprocess.run(["xdotool", "windowmove", w, str(i * 420), "0"], capture_output=True)
        time.sleep(3)
        cpu = {m: [] for m in MODES}
        for _ in range(ROUNDS):
            before = [g.usage() if exact else sample(p.pid)[0] for g, p in zip(groups, procs)]
            time.sleep(DURATION)
            after = [g.usage() if exact else sample(p.pid)[0] for g, p in zip(groups, procs)]
            for m, b, a in zip(MODES, before, after):
                cpu[m].append((a - b if exact else grown(b, a)) / DURATION * 100)
        base = statistics.median(cpu[MODES[0]])
        print(f"one step of the ring, 7.5 a second, bare windows side by side; {ROUNDS} x {DURATION:.0f} s")
        print(f"{'':10}{'CPU % of a core (range)':>28}{'ratio to ' + MODES[0]:>16}")
        for m in MODES:
            v = cpu[m]
            med = statistics.median(v)
            print(f"{m:10}{med:12.2f}   ({min(v):.2f} to {max(v):.2f}){med / base if base > 0 else float('inf'):12.1f}")
        print(f"load average {os.getloadavg()[0]:.1f}; CPU counted "
              + ("from each tree's control group" if exact else "from the live threads' schedstat"))
    finally:
        stop_all(procs)
        for g in groups:
            g.close()


if __name__ == "__main__":
    main()
