#!/usr/bin/env python3
"""Soak: many connect/disconnect cycles of the program through its loopback shell, then the
helper holding thousands of concurrent connections. Prints descriptors, threads and resident
memory at start and end, orphan helpers, and whether the system proxy setting came back.
Run through bench/soak/run.sh (private display-less D-Bus session)."""
import json
import os
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from velmo_bench import (LoopbackApp, footprint, private_env, read, start_backend, stop_all,  # noqa: E402
                         thread_names, tracked_popen)

BUILD = sys.argv[1]
CYCLES = int(os.environ.get("CYCLES", "500"))
CONNS = int(os.environ.get("CONNS", "2000"))
HOLD = float(os.environ.get("HOLD", "180"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))


def row(name, start, end):
    print(f"  {name:22} fds {start[0]:5} -> {end[0]:5}   threads {start[1]:3} -> {end[1]:3}   "
          f"RSS {start[2]:7.1f} -> {end[2]:7.1f} MiB")


def helpers_with(marker):
    """Helper processes (started with -config) whose command line mentions marker: (pid, parent)."""
    found = []
    for name in os.listdir("/proc"):
        args = read(f"/proc/{name}/cmdline").split("\0") if name.isdigit() else []
        if "-config" in args and any(marker in a for a in args):
            stat = read(f"/proc/{name}/stat")
            found.append((int(name), int(stat[stat.rfind(")") + 2:].split()[1]) if stat else 0))
    return found


def proxy_mode(env):
    r = subprocess.run(["gsettings", "get", "org.gnome.system.proxy", "mode"], capture_output=True, text=True, env=env)
    return r.stdout.strip() or r.stderr.strip()


def program_cycles(tmp, env, procs):
    popen = tracked_popen(procs, env)
    start_backend(BUILD, tmp, env, popen, {"require_login": False, "tunnel_mode": "psiphon"})
    before_mode = proxy_mode(env)
    loop = LoopbackApp(BUILD, popen)
    app, call, wait_for = loop.proc, loop.call, loop.wait_for
    wait_for("off")
    start = footprint(app.pid)
    start_names = thread_names(app.pid)
    connects, failures, while_on = [], 0, None
    for _ in range(CYCLES):
        t0 = time.monotonic()
        call("Toggle")
        if wait_for("on"):
            connects.append(time.monotonic() - t0)
        else:
            failures += 1
        if while_on is None:  # proves the checks below look at the right processes and setting
            while_on = (len(helpers_with(tmp)), proxy_mode(env))
        call("Toggle")
        if not wait_for("off"):
            failures += 1
    time.sleep(2)
    end = footprint(app.pid)
    end_names = thread_names(app.pid)
    live = [p for p, parent in helpers_with(tmp)]
    app.terminate()
    app.wait(timeout=20)
    time.sleep(1)
    orphans = helpers_with(tmp)
    after_mode = proxy_mode(env)
    print(f"program: {CYCLES} connect/disconnect cycles through the loopback shell, {failures} failed")
    row("velmo", start, end)
    changed = sorted((n, start_names.get(n, 0), end_names.get(n, 0)) for n in set(start_names) | set(end_names)
                     if start_names.get(n, 0) != end_names.get(n, 0))
    if changed:
        print("  threads by name, start -> end: " + ", ".join(f"{n} {a} -> {b}" for n, a, b in changed))
    if connects:
        print(f"  Toggle to on: median {statistics.median(connects) * 1000:.0f} ms, "
              f"max {max(connects) * 1000:.0f} ms")
    if while_on:
        print(f"  while on (first cycle): {while_on[0]} helper running, system proxy mode {while_on[1]}")
    print(f"  helpers running after the last disconnect: {len(live)}; left behind after quitting: {len(orphans)}")
    print(f"  system proxy mode before {before_mode}, after {after_mode}: "
          f"{'restored' if before_mode == after_mode else 'NOT restored'}")


def socks_open(port, sink):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise OSError("socks greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", sink))
    recv_exact(s, 10)
    s.sendall(b"P")
    recv_exact(s, 4)
    return s


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            raise OSError("closed early")
        got += chunk
    return got


def helper_load(tmp, procs):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sink = subprocess.Popen([f"{BUILD}/velmo-bench-loadgen", "sink", f"{tmp}/sink.port"])
    procs.append(sink)
    for _ in range(200):
        if os.path.exists(f"{tmp}/sink.port") and read(f"{tmp}/sink.port").strip():
            break
        time.sleep(0.05)
    sink_port = int(read(f"{tmp}/sink.port"))
    with open(f"{tmp}/node.json", "w") as f:
        json.dump({"LocalHttpProxyPort": 0, "LocalSocksProxyPort": 0}, f)
    env = dict(os.environ, VELMO_CHECK_URL=f"http://127.0.0.1:{sink_port}/generate_204")
    log = open(f"{tmp}/node.log", "w+")
    node = subprocess.Popen([f"{BUILD}/velmo-node", "-config", f"{tmp}/node.json"], stderr=log, env=env)
    procs.append(node)
    socks = 0
    for _ in range(200):
        log.seek(0)
        for line in log:
            notice = json.loads(line)
            if notice.get("noticeType") == "ListeningSocksProxyPort":
                socks = notice["data"]["port"]
        if socks:
            break
        time.sleep(0.05)
    time.sleep(0.5)
    start = footprint(node.pid)
    print(f"helper: {ROUNDS} rounds of {CONNS} concurrent SOCKS5 connections held {HOLD:.0f} s each")
    for r in range(ROUNDS):
        held, failed = [], 0
        for _ in range(CONNS):
            try:
                held.append(socks_open(socks, sink_port))
            except OSError:
                failed += 1
        peak = footprint(node.pid)
        time.sleep(HOLD)
        for s in held:
            s.close()
        time.sleep(2)
        print(f"  round {r + 1}: {len(held)} open, {failed} failed; at peak fds {peak[0]}, threads {peak[1]}, "
              f"RSS {peak[2]:.1f} MiB")
    row("velmo-node", start, footprint(node.pid))


def main():
    tmp = tempfile.mkdtemp(prefix="velmo-soak-")
    procs = []
    try:
        if CYCLES > 0:
            program_cycles(tmp, private_env(tmp), procs)
        if CONNS > 0:
            helper_load(tmp, procs)
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
