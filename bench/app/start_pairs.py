#!/usr/bin/env python3
"""Start to Init against a bare window's load, for several builds taken in turns pair by pair.

Each round starts, for every build in turn (the order reversed every other round), the program
in a fresh home until the page's Init is answered, then the bare window until its page has
loaded; a load swing on the shared machine then falls on all builds alike, which whole
alternating runs of bench/app/run.sh do not promise. A build given as "bare:URL" is the bare
window loading URL instead of the program (what a real document costs it over about:blank).
Prints each build's median difference with quartiles and range, then each later build against the
first one round by round, start against start without the bare windows' own spread (a change the
machine's noise hides in the medians shows there as how many rounds it was lower in). Never part of CI.

  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \\
    python3 bench/app/start_pairs.py BUILD [BUILD|bare:URL ...]      PAIRS=16 by default
"""
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from velmo_bench import ms_to_line_in_home, private_env, start_backend, stop_all, tracked_popen  # noqa: E402

BUILDS = [b if b.startswith("bare:") else os.path.abspath(b) for b in sys.argv[1:]]
PAIRS = int(os.environ.get("PAIRS", "16"))
FIRST = next((b for b in BUILDS if not b.startswith("bare:")), None)
if FIRST is None:
    sys.exit("usage: start_pairs.py BUILD [BUILD|bare:URL ...]")
BARE = f"{FIRST}/velmo-bench-bare-window"
PROGRAM_MARK, BARE_MARK = "app: page initialised", "load-finished"


def measured(env, build, home):
    """ms from start to the build's marker line, or None within 30 s."""
    if build.startswith("bare:"):
        return ms_to_line_in_home([BARE, build[5:]], env, home, BARE_MARK, True)
    return ms_to_line_in_home([f"{build}/velmo"], env, home, PROGRAM_MARK, False)


def quartiles(d):
    """The first and third quartiles of a sorted list (its only value twice when it has one)."""
    q = statistics.quantiles(d, n=4) if len(d) > 1 else [d[0], d[0], d[0]]
    return q[0], q[2]


def main():
    tmp = tempfile.mkdtemp(prefix="velmo-bench-pairs-")
    env = private_env(tmp)
    procs = []
    popen = tracked_popen(procs, env)
    diffs = {b: [] for b in BUILDS}
    rounds = []  # each round's start per build, for the comparison against the first
    loads = []
    try:
        start_backend(FIRST, tmp, env, popen, {"require_login": False, "tunnel_mode": "psiphon"})
        # One unmeasured start of each: the session's accessibility bus and the file cache.
        for b in BUILDS:
            measured(env, b, tempfile.mkdtemp(dir=tmp))
        for i in range(PAIRS):
            seen = {}
            for b in (BUILDS if i % 2 == 0 else BUILDS[::-1]):
                home = tempfile.mkdtemp(dir=tmp)
                v = measured(env, b, f"{home}/v")
                bare = ms_to_line_in_home([BARE], env, f"{home}/b", BARE_MARK, True)
                shutil.rmtree(home, ignore_errors=True)
                if v is not None and bare is not None:
                    diffs[b].append(v - bare)
                    seen[b] = v
            rounds.append(seen)
            loads.append(os.getloadavg()[0])
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)
    for b, d in diffs.items():
        if not d:
            print(f"{b}: no pair seen")
            continue
        d.sort()
        q1, q3 = quartiles(d)
        print(f"{b}: start to Init minus bare load, median of {len(d)} pairs in turns: "
              f"{statistics.median(d):+.0f} ms (quartiles {q1:.0f} / {q3:.0f}, {d[0]:.0f} to {d[-1]:.0f})")
    for b in BUILDS:
        if b == BUILDS[0]:
            continue
        d = sorted(r[b] - r[BUILDS[0]] for r in rounds if b in r and BUILDS[0] in r)
        if not d:
            continue
        q1, q3 = quartiles(d)
        lower = sum(1 for x in d if x < 0)
        print(f"{b} minus {BUILDS[0]}, round by round (start to its mark): median {statistics.median(d):+.0f} ms "
              f"(quartiles {q1:+.0f} / {q3:+.0f}), lower in {lower} of {len(d)} rounds")
    print(f"load average {min(loads):.1f} to {max(loads):.1f}")


if __name__ == "__main__":
    main()
