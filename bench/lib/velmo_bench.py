"""What the program's benchmarks share: a private home for the program, the dev backend it talks
to, and the cost of a process tree read from /proc."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request


def private_env(tmp):
    """The environment with HOME, the XDG folders and the desktop settings inside tmp."""
    os.makedirs(f"{tmp}/run", mode=0o700, exist_ok=True)
    return dict(os.environ, GSETTINGS_BACKEND="keyfile", HOME=tmp, XDG_CONFIG_HOME=f"{tmp}/.config", XDG_DATA_HOME=f"{tmp}/.local/share",
                XDG_CACHE_HOME=f"{tmp}/.cache", XDG_RUNTIME_DIR=f"{tmp}/run")


def stop_all(procs):
    """Ends the processes this benchmark started, the last started first."""
    for p in reversed(procs):
        p.terminate()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


def ms_to_line(argv, env, marker, on_stdout, limit=30):
    """Starts argv and ends it once a line of its stdout (or stderr) holds marker: the ms from its
    start to that line, or None when none came within limit seconds."""
    started = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE if on_stdout else subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL if on_stdout else subprocess.PIPE)
    box = {}

    def read(stream):
        for raw in iter(stream.readline, b""):
            if marker in raw.decode(errors="replace") and "ms" not in box:
                box["ms"] = (time.monotonic() - started) * 1000

    threading.Thread(target=read, args=(p.stdout if on_stdout else p.stderr,), daemon=True).start()
    deadline = time.monotonic() + limit
    while "ms" not in box and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.02)
    stop_all([p])
    return box.get("ms")


def tracked_popen(procs, env):
    """A popen for start_backend and LoopbackApp: stdout piped, stderr dropped, and every process
    kept in procs for stop_all."""
    def popen(argv):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        procs.append(p)
        return p
    return popen


def ms_to_line_in_home(argv, env, home, marker, on_stdout):
    """ms_to_line for a fresh start in its own home, pointed at the same backend as env."""
    e = private_env(home)
    e.update({k: v for k, v in env.items() if k.startswith("VELMO_")})
    return ms_to_line(argv, e, marker, on_stdout)


def start_backend(build, tmp, env, popen, config):
    """Starts velmo-devbackend with the remote configuration `config`; points env at it."""
    backend = popen([f"{build}/velmo-devbackend", f"{tmp}/backend"])
    info = json.loads(backend.stdout.readline())
    req = urllib.request.Request(info["control_base"] + "/control/config", method="POST",
                                 data=json.dumps(config).encode(), headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()
    env.update(VELMO_API_BASE=info["api_base"], VELMO_ROUTE_HOST=info["route_host"],
               VELMO_CHECK_URL=info["check_url"], VELMO_PROBE_URL=info["probe_url"],
               VELMO_EXTRA_CA=info["ca_file"])
    return backend


def backend_session(build, prefix, config):
    """A fresh folder, a private environment in it pointed at a dev backend started with the
    remote configuration `config`, and the list of started processes for stop_all."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    env = private_env(tmp)
    procs = []
    start_backend(build, tmp, env, tracked_popen(procs, env), config)
    return tmp, env, procs


def write_settings(home, settings):
    """The program's settings file in home, holding settings, before the program starts."""
    os.makedirs(f"{home}/.local/share/Velmo", exist_ok=True)
    with open(f"{home}/.local/share/Velmo/settings.json", "w") as f:
        json.dump(settings, f)


def connecting_home(home, env):
    """The environment of a fresh home pointed at env's backend, whose program connects at start."""
    e = private_env(home)
    e.update({k: v for k, v in env.items() if k.startswith("VELMO_")})
    write_settings(home, {"auto_connect": True})
    return e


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


def tasks(pid):
    """The thread ids of one process; none once it has gone."""
    try:
        return os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []


def tree_threads(root, main_name=None):
    """{(pid, tid): (process name, thread name, run ns, times scheduled in)} over the tree; each
    process's main thread named main_name when it is given."""
    out = {}
    for pid in descendants(root):
        proc = read(f"/proc/{pid}/comm").strip()
        for tid in tasks(pid):
            stat = schedstat(pid, tid)
            if stat:
                main = main_name is not None and str(pid) == tid
                name = main_name if main else read(f"/proc/{pid}/task/{tid}/comm").strip() or "?"
                out[(pid, tid)] = (proc, name) + stat
    return out


def schedstat(pid, tid):
    """(run time in ns, times scheduled in) of one thread, or None once it has gone."""
    parts = read(f"/proc/{pid}/task/{tid}/schedstat").split()
    return (int(parts[0]), int(parts[2])) if len(parts) == 3 else None


def sample(root):
    """({tid: cpu seconds}, {tid: times scheduled in}, resident KiB) over the tree.

    CPU time is each thread's run time from schedstat, in nanoseconds: the clock-tick counts of
    /proc/PID/stat are too coarse for an idle window (a bare one spends 3 to 7 ticks a minute).
    """
    cpu, runs, rss = {}, {}, 0
    for pid in descendants(root):
        for line in read(f"/proc/{pid}/status").splitlines():
            if line.startswith("VmRSS:"):
                rss += int(line.split()[1])
        for tid in tasks(pid):
            stat = schedstat(pid, tid)
            if stat:
                cpu[tid] = stat[0] / 1e9
                runs[tid] = stat[1]
    return cpu, runs, rss


def grown(before, after):
    """What grew between two samples; a process or thread that appeared in between counts whole."""
    return sum(v - before.get(k, 0) for k, v in after.items())


class CpuGroup:
    """A control group that a started process and everything it starts join: their whole run time,
    exact, threads and processes that ended included. Counting thread by thread misses a thread
    that ends between two samples (the page engine's collector threads do), so the idle figures
    take the group's count where the machine lets us make one, and say so.

    popen(argv, ...) starts a process that joins before it execs. `joined` is False, and usage()
    None, where no group could be made or the process did not join."""

    # cgroup v1's cpuacct counts in ns; v2's cpu.stat (which exists without the cpu controller) in us.
    _ROOTS = (("/sys/fs/cgroup/cpuacct", "cpuacct.usage", 1e-9),
              ("/sys/fs/cgroup/unified", "cpu.stat", 1e-6),
              ("/sys/fs/cgroup", "cpu.stat", 1e-6))

    def __init__(self, name):
        self.path, self.file, self.scale, self.joined = None, None, 0.0, False
        for root, file, scale in self._ROOTS:
            if not os.path.exists(os.path.join(root, "cgroup.procs")):  # not a cgroup tree (a tmpfs above them)
                continue
            path = os.path.join(root, f"velmo-bench-{os.getpid()}-{name}")
            try:
                os.mkdir(path)
            except OSError:
                continue
            if os.path.exists(os.path.join(path, file)):
                self.path, self.file, self.scale = path, file, scale
                return
            os.rmdir(path)

    def popen(self, argv, **kwargs):
        """subprocess.Popen(argv, **kwargs) with the process in this group (as it is without one);
        returns once it has joined, or could not."""
        if not self.path:
            return subprocess.Popen(argv, **kwargs)
        procs = os.path.join(self.path, "cgroup.procs")
        # The shell's pid is the program's once it execs, so Popen's pid stays the program's.
        p = subprocess.Popen(["/bin/sh", "-c", 'echo $$ > "$0" 2>/dev/null; exec "$@"', procs] + list(argv), **kwargs)
        deadline = time.monotonic() + 5  # the shell joins as it starts, a moment after Popen
        while not self.joined and time.monotonic() < deadline:
            self.joined = str(p.pid) in read(procs).split()
            if not self.joined:
                time.sleep(0.02)
        return p

    def usage(self):
        """Run time in seconds of everything in the group since it was made, or None."""
        if not self.joined:
            return None
        text = read(os.path.join(self.path, self.file))
        if self.file == "cpu.stat":
            for line in text.splitlines():
                if line.startswith("usage_usec "):
                    return int(line.split()[1]) * self.scale
            return None
        return int(text) * self.scale if text.strip() else None

    def close(self):
        """Removes the group once the processes in it have ended (any left are ours, and ended)."""
        if not self.path:
            return
        for _ in range(50):  # bounded: 5 s
            pids = read(os.path.join(self.path, "cgroup.procs")).split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except OSError:
                    pass
            try:
                os.rmdir(self.path)
                self.path = None
                return
            except OSError:
                time.sleep(0.1)


def windows(pid):
    """The X windows of process pid (none without xdotool)."""
    if not shutil.which("xdotool"):
        return []
    out = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name", ".*"],
                         capture_output=True, text=True).stdout
    return out.split()


def tab_point(pid, tab):
    """(window, x, y) of tab 0-2 of the bottom bar (three equal columns, 18 px in from each side,
    43 px up) in pid's window at least 200 px across, or None."""
    for w in windows(pid):
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", w], capture_output=True, text=True).stdout
        g = dict(line.split("=", 1) for line in geo.split())
        width, height = int(g.get("WIDTH", 0)), int(g.get("HEIGHT", 0))
        if width >= 200 and height >= 200:
            return w, 18 + (width - 36) * (2 * tab + 1) // 6, height - 43
    return None


def click_tab(pid, tab):
    """Clicks tab 0-2 of the bottom bar."""
    point = tab_point(pid, tab)
    if point is None:
        return False
    w, x, y = point
    subprocess.run(["xdotool", "mousemove", "--window", w, str(x), str(y), "click", "1"], capture_output=True)
    return True


def set_shown(pid, shown):
    for w in windows(pid):
        subprocess.run(["xdotool", "windowmap" if shown else "windowunmap", w], capture_output=True)


def thread_names(pid):
    """{thread name: how many} of one process."""
    names = {}
    for tid in tasks(pid):
        name = read(f"/proc/{pid}/task/{tid}/comm").strip() or "?"
        names[name] = names.get(name, 0) + 1
    return names


def footprint(pid):
    """(descriptors, threads, resident MiB) of one process."""
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0, 0, 0.0
    rss = 0
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return fds, threads, rss / 1024


class LoopbackApp:
    """The program started with its loopback shell (`velmo --serve`); calls its bound methods."""

    def __init__(self, build, popen):
        self.proc = popen([f"{build}/velmo", "--serve"])
        line = self.proc.stdout.readline().decode()
        url = urllib.parse.urlparse(line.split("serving ", 1)[1].strip())
        self.netloc = url.netloc
        self.token = urllib.parse.parse_qs(url.query)["token"][0]

    def call(self, method, *args):
        req = urllib.request.Request(f"http://{self.netloc}/bridge/call", method="POST",
                                     data=json.dumps({"method": method, "args": list(args)}).encode(),
                                     headers={"X-Velmo-Token": self.token, "Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(req, timeout=30).read())

    def state(self):
        return (self.call("Init").get("result") or {}).get("vpn", {}).get("state")

    def wait_for(self, want, limit=30.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.state() == want:
                return True
            time.sleep(0.05)
        return False
