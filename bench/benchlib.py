"""Process and statistics helpers shared by bench/run's sections.

Every process the benchmarks measure is started here, by posix_spawn, and
ended by its id; the figures are summarised as a median and a range."""

import ctypes
import glob
import os
import re
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build-bench")
HELPERS = os.path.join(BUILD, "bench")
# The binary measured; bench/run's --kestul replaces it before any section runs.
KESTUL = os.path.join(BUILD, "kestul")
MIB = 1 << 20
GIB = 1 << 30

libc = ctypes.CDLL(None, use_errno=True)
IN_DELETE = 0x200
IN_CLOEXEC = 0o2000000
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def sh(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def helper(name):
    """A program compiled from bench/*.c."""
    return os.path.join(HELPERS, name)


# ---------------------------------------------------------------- processes

def spawn(argv, stdin=None, stdout=None, stderr=None):
    """posix_spawnp with the given descriptors (None: /dev/null for standard
    input and output, standard error inherited).  Returns the pid."""
    null = os.open(os.devnull, os.O_RDWR)
    actions = [
        (os.POSIX_SPAWN_DUP2, null if stdin is None else stdin, 0),
        (os.POSIX_SPAWN_DUP2, null if stdout is None else stdout, 1),
    ]
    if stderr is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stderr, 2))
    try:
        return os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    finally:
        os.close(null)


def wait4(pid):
    _, status, ru = os.wait4(pid, 0)
    return status, ru


def children():
    me = os.getpid()
    try:
        with open(f"/proc/{me}/task/{me}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def descendants(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                for c in f.read().split():
                    out.append(int(c))
                    out.extend(descendants(int(c)))
    except (FileNotFoundError, ProcessLookupError):
        pass
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def reap_children():
    """Collects every child of this process that has ended."""
    for pid in children():
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


def wait_gone(pids, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        reap_children()
        if not any(alive(p) for p in pids):
            return True
        time.sleep(0.01)
    return False


def signal_alive(pids, sig):
    for pid in pids:
        if alive(pid):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass


def end_processes(first, others):
    """Ends the process first with SIGTERM, then those of others (its
    descendants, listed beforehand) that outlive it, by their ids; SIGKILL
    for any that still remain.  Collects whatever became our child."""
    others = [p for p in others if p != first]
    signal_alive([first], signal.SIGTERM)
    if not wait_gone([first], 3.0):
        signal_alive([first], signal.SIGKILL)
        wait_gone([first], 3.0)
    signal_alive(others, signal.SIGTERM)
    if not wait_gone(others, 3.0):
        signal_alive(others, signal.SIGKILL)
        wait_gone(others, 3.0)
    reap_children()


def proc_cpu(pid):
    """(CPU ticks, CPU nanoseconds, context switches) of a live process or a
    zombie not yet collected."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    with open(f"/proc/{pid}/schedstat") as f:
        ns = int(f.read().split()[0])
    switches = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                switches += int(line.split()[1])
    return ticks, ns, switches


def proc_memory(pid):
    mem = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                mem[key] = int(value.split()[0])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                mem["Pss"] = int(line.split()[1])
    return mem


class Inotify:
    def __init__(self, directory):
        self.fd = libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, directory.encode(), IN_DELETE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def wait_deleted(self, name, timeout):
        """Time (perf_counter) at which name was deleted, or None."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return None
            now = time.perf_counter()
            data = os.read(self.fd, 65536)
            off = 0
            while off < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, off)
                fname = data[off + 16:off + 16 + length].rstrip(b"\0").decode()
                off += 16 + length
                if mask & IN_DELETE and fname == name:
                    return now

    def close(self):
        os.close(self.fd)


def read_pidfile(path, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return int(text)
        except FileNotFoundError:
            pass
        time.sleep(0.001)
    raise RuntimeError(f"no pid in {path}")


class KestulRun:
    """kestul started with -P pidfile: timed from its start to the removal
    of its pidfile by the supervisor; the supervisor's CPU use is read
    from its zombie."""

    def __init__(self, work, args, prefix=(), stderr=None):
        self.pidfile = os.path.join(work, "kestul.pid")
        self.watch = Inotify(work)
        self.t0 = time.perf_counter()
        invoker = spawn([*prefix, KESTUL, *args[:-1], "-P", self.pidfile, "--", *args[-1]],
                        stderr=stderr)
        status, _ = wait4(invoker)
        if status != 0:
            raise RuntimeError(f"kestul {args} exited with {status:#x}")
        self.supervisor = read_pidfile(self.pidfile)

    def finish(self, timeout=600):
        t1 = self.watch.wait_deleted(os.path.basename(self.pidfile), timeout)
        self.watch.close()
        if t1 is None:
            raise RuntimeError("the supervisor did not remove its pidfile in time")
        os.waitid(os.P_PID, self.supervisor, os.WEXITED | os.WNOWAIT)
        ticks, ns, _ = proc_cpu(self.supervisor)
        status = os.waitpid(self.supervisor, 0)[1]
        reap_children()
        return t1 - self.t0, ns / 1e9, ticks, status


# ---------------------------------------------------------------- statistics and checks

def summary(values):
    return statistics.median(values), min(values), max(values)


def fmt(values, digits=0, unit=""):
    med, lo, hi = summary(values)
    f = f"{{:.{digits}f}}"
    return f"{f.format(med)}{unit} ({f.format(lo)}..{f.format(hi)})"


def same_bytes(paths, reference):
    """None when the files of paths, one after the other, hold exactly the
    bytes of reference; otherwise where they differ."""
    size = sum(os.path.getsize(p) for p in paths)
    want = os.path.getsize(reference)
    offset = 0
    with open(reference, "rb") as ref:
        for path in paths:
            with open(path, "rb") as f:
                while True:
                    got = f.read(4 * MIB)
                    if not got:
                        break
                    exp = ref.read(len(got))
                    if got != exp:
                        i = next((i for i in range(len(exp)) if got[i] != exp[i]), len(exp))
                        return f"differs from byte {offset + i} on ({size} bytes, {want} expected)"
                    offset += len(got)
    if size != want:
        return f"{size} bytes, {want} expected"
    return None


STAMP = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d ", re.M)


def strip_stamps(path, out_path):
    """Writes path to out_path without the stamp that kestul -d puts at the
    start of every line.  None when every line had one; otherwise where the
    first line without one is."""
    problem = None
    with open(path, "rb") as f, open(out_path, "wb") as out:
        tail = b""
        offset = 0
        while True:
            block = f.read(4 * MIB)
            data = tail + block
            if not block:
                end = len(data)
            else:
                end = data.rfind(b"\n") + 1
            whole, tail = data[:end], data[end:]
            stripped, stamps = STAMP.subn(b"", whole)
            lines = whole.count(b"\n") + (1 if not block and whole and not whole.endswith(b"\n") else 0)
            if stamps != lines and problem is None:
                problem = f"{lines - stamps} of {lines} lines unstamped after byte {offset}"
            out.write(stripped)
            offset += len(whole)
            if not block:
                break
    return problem


def log_dir_files(directory):
    rotated = sorted(glob.glob(os.path.join(directory, "@*")))
    return rotated + [os.path.join(directory, "current")]


# ---------------------------------------------------------------- supervisors

def service_dir(work, name, run_program=None, script=None):
    d = os.path.join(work, "sv", name)
    if os.path.exists(d):
        shutil.rmtree(d)
    os.makedirs(d)
    run = os.path.join(d, "run")
    if run_program:
        shutil.copy(run_program, run)
    else:
        with open(run, "w") as f:
            f.write(script)
    os.chmod(run, 0o755)
    return d


class Supervised:
    """One supervisor of each kind, started by us, with its child."""

    def __init__(self, work, tool, command, run_program=None):
        self.work = work
        self.tool = tool
        if tool == "kestul":
            self.k = KestulRun(work, ["-f", *command])
            self.pid = self.k.supervisor
        else:
            script = "#!/bin/sh\nexec " + " ".join(command[-1]) + "\n"
            d = service_dir(work, tool, run_program, script)
            argv = {"runsv": ["runsv", d], "s6-supervise": ["s6-supervise", d],
                    "supervise": ["supervise", d]}[tool]
            self.pid = spawn(argv)
            self.dir = d

    def stop(self):
        others = descendants(self.pid)
        end_processes(self.pid, others)
        if self.tool == "kestul":
            self.k.watch.close()

