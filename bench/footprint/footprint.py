#!/usr/bin/python3
"""Footprint of Hintwell beside a bare Qt window, measured from outside.

Run it inside the test environment, which gives it an X display, a PulseAudio
server with a null sink and a D-Bus session:

    cmake --build --preset dev --target hintwell hintwell-standin \\
        footprint_baseline footprint_map_watch
    scripts/test-env.sh bench/footprint/footprint.py [--build build/dev] [--reps 7]

Four programs take turns, --reps times over (round robin, so a slow moment of
the machine hits each of them alike):

    baseline     bench/footprint's bare Qt program: a window like Hintwell's
    signed_out   hintwell without a token
    signed_in    hintwell with the stand-in's token (hintwell-standin)
    listening    hintwell signed in, listening to the null sink's silence

For each run: the time from exec to the first map of the program's window (X
map events, footprint_map_watch), and RSS and PSS (/proc/<pid>/smaps_rollup)
after --settle seconds. Listening runs press "Слушать" (where one run with
accessibility on, not measured, found it: click_spot.py), then measure the CPU
time of all threads over --listen-seconds (/proc/<pid>/task/*/schedstat), as a
percentage of one core, and the memory at the end.

The medians are printed as "BENCH <name> <value> <unit>" lines, with the
ratios and differences against the baseline of the same run, and one TARGET
line per target.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
VARIANTS = ("baseline", "signed_out", "signed_in", "listening")
LISTEN_BUTTON = "Слушать"
COLLECTOR_THREAD = "loopback-collec"  # the kernel keeps 15 characters
TOKEN = "standin-token"
WHEEL_STEPS = 40  # as click_spot.py turns the wheel

# The targets: memory over the baseline (MB), start time as a multiple of it,
# CPU while listening to silence (% of one core).
RSS_OVER_BASELINE_MB = {"signed_out": 8.0, "signed_in": 8.0, "listening": 10.0}
MAP_RATIO_MAX = 1.15
LISTEN_CPU_MAX = 0.5


def log(text):
    print(text, file=sys.stderr, flush=True)


class Standin:
    """hintwell-standin on a free port, its request lines kept with their times."""

    def __init__(self, exe):
        self.proc = subprocess.Popen([exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            raise RuntimeError(f"the stand-in printed no address: {self.url!r}")
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append((time.monotonic(), line.strip()))

    def seen_since(self, since, text):
        with self.lock:
            return any(at >= since and line == text for at, line in self.lines)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Program:
    """One program started under footprint_map_watch."""

    def __init__(self, watch, argv, env, cwd, output):
        self.started = time.monotonic()
        self.watcher = subprocess.Popen([watch, "--timeout", "30", "--", *argv], env=env,
                                        cwd=cwd, stdout=subprocess.PIPE, stderr=output,
                                        text=True)
        self.pid = None
        self.map_ms = None
        for line in self.watcher.stdout:
            key, _, value = line.strip().partition(" ")
            if key == "pid":
                self.pid = int(value)
            elif key == "map_ms":
                self.map_ms = float(value)
                break
        if self.pid is None or self.map_ms is None:
            self.stop()
            raise RuntimeError(f"{argv[0]}: no window mapped (see {output.name})")

    def stop(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.watcher.wait(10)
        except subprocess.TimeoutExpired:
            if self.pid is not None:
                os.kill(self.pid, signal.SIGKILL)
            self.watcher.wait(10)


def memory_mb(pid):
    """RSS and PSS of the whole process, in MB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            parts = line.split()
            if parts and parts[0] in ("Rss:", "Pss:"):
                values[parts[0][:-1]] = int(parts[1]) / 1024.0
    return values["Rss"], values["Pss"]


def thread_times(pid):
    """{tid: (name, nanoseconds on a CPU)} of the process's threads."""
    times = {}
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/comm") as comm:
                name = comm.read().strip()
            with open(f"{task_dir}/{tid}/schedstat") as stat:
                times[tid] = (name, int(stat.read().split()[0]))
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            pass
    return times


def thread_names(pid):
    return {name for name, _ in thread_times(pid).values()}


def wait_for(condition, limit, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def median(values):
    return statistics.median(values) if values else float("nan")


class Bench:
    def __init__(self, args):
        self.args = args
        build = os.path.abspath(args.build)
        self.exe = {
            "baseline": os.path.join(build, "bench/footprint/footprint_baseline"),
            "hintwell": os.path.join(build, "app/hintwell"),
            "standin": os.path.join(build, "tools/standin/hintwell-standin"),
            "watch": os.path.join(build, "bench/footprint/footprint_map_watch"),
        }
        for path in self.exe.values():
            if not os.access(path, os.X_OK):
                raise SystemExit(f"footprint: {path} is missing; build it first (see --help)")
        self.work = tempfile.mkdtemp(prefix="hintwell-footprint.")
        self.standin = None
        self.scroll = None
        self.click = None
        self.samples = {v: {"map_ms": [], "rss_mb": [], "pss_mb": []} for v in VARIANTS}
        self.cpu = []
        self.thread_cpu = {}

    def env(self, variant, run_dir):
        env = dict(os.environ)
        for name in ("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "HINTWELL_BEARER_TOKEN",
                     "WEB_SESSION_TOKEN", "API_BASE", "QT_ACCESSIBILITY"):
            env.pop(name, None)
        # A fresh state directory each time: no run sees what another saved.
        env["HOME"] = run_dir
        env["XDG_CONFIG_HOME"] = os.path.join(run_dir, ".config")
        env["QT_QPA_PLATFORM"] = "xcb"
        env["HINTWELL_API_BASE"] = self.standin.url
        if variant in ("signed_in", "listening"):
            env["HINTWELL_BEARER_TOKEN"] = TOKEN
        return env

    def argv(self, variant):
        return [self.exe["baseline" if variant == "baseline" else "hintwell"]]

    def calibrate(self):
        """Where to click "Слушать", from one signed-in run with accessibility
        on, in a D-Bus session of its own so that the measured runs never meet
        the accessibility bus."""
        run_dir = tempfile.mkdtemp(dir=self.work)
        env = self.env("listening", run_dir)
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        script = (
            '"$1" >"$2/calibrate.log" 2>&1 & app=$!; sleep "$3"; '
            '/usr/bin/python3 "$4" "$app" "$5" 30; rc=$?; kill "$app"; wait "$app"; exit "$rc"')
        out = subprocess.run(
            ["dbus-run-session", "--", "sh", "-c", script, "sh", self.exe["hintwell"], run_dir,
             str(self.args.settle), os.path.join(HERE, "click_spot.py"), LISTEN_BUTTON],
            env=env, cwd=run_dir, capture_output=True, text=True, timeout=120)
        # The accessibility registry, started on demand, talks on standard output too.
        spots = dict(re.findall(r"^(scroll|click) (none|\d+ \d+)$", out.stdout, re.M))
        if out.returncode != 0 or "click" not in spots:
            raise RuntimeError(f"cannot find {LISTEN_BUTTON!r}: {out.stderr.strip()}")
        self.scroll = None if spots.get("scroll", "none") == "none" else spots["scroll"].split()
        self.click = spots["click"].split()
        log(f"calibrate: scroll at {self.scroll}, click {LISTEN_BUTTON!r} at {self.click}")

    def run_once(self, rep, variant):
        run_dir = tempfile.mkdtemp(dir=self.work)
        output = open(os.path.join(run_dir, "output.log"), "w")
        program = Program(self.exe["watch"], self.argv(variant), self.env(variant, run_dir),
                          run_dir, output)
        try:
            time.sleep(self.args.settle)
            if variant in ("signed_in", "listening") and not self.standin.seen_since(
                    program.started, "GET /api/auth/me 200"):
                raise RuntimeError(f"{variant}: the session was not restored ({output.name})")
            cpu = None
            threads = {}
            if variant == "listening":
                cpu, threads = self.listen(program, output)
            rss, pss = memory_mb(program.pid)
        finally:
            program.stop()
            output.close()
        s = self.samples[variant]
        s["map_ms"].append(program.map_ms)
        s["rss_mb"].append(rss)
        s["pss_mb"].append(pss)
        line = (f"run {rep + 1} {variant:<10} map {program.map_ms:7.1f} ms  "
                f"rss {rss:6.1f} MB  pss {pss:6.1f} MB")
        if cpu is not None:
            self.cpu.append(cpu)
            for name, pct in threads.items():
                self.thread_cpu.setdefault(name, []).append(pct)
            top = ", ".join(f"{n} {p:.2f}" for n, p in
                            sorted(threads.items(), key=lambda item: -item[1])[:4])
            line += f"  cpu {cpu:.2f} %  ({top})"
        print(line, flush=True)

    def listen(self, program, output):
        if self.scroll:
            subprocess.run(["xdotool", "mousemove", *self.scroll, "click", "--repeat",
                            str(WHEEL_STEPS), "--delay", "20", "5"], check=True)
            time.sleep(0.5)
        subprocess.run(["xdotool", "mousemove", *self.click, "click", "1"], check=True)
        # Away from the window, so no hover effect repaints while measuring.
        subprocess.run(["xdotool", "mousemove", "1279", "799"], check=True)
        if not wait_for(lambda: COLLECTOR_THREAD in thread_names(program.pid), 10):
            raise RuntimeError(f"listening did not start ({output.name})")
        time.sleep(self.args.listen_warmup)
        before = thread_times(program.pid)
        started = time.monotonic_ns()
        time.sleep(self.args.listen_seconds)
        after = thread_times(program.pid)
        elapsed = time.monotonic_ns() - started
        per_thread = {}
        total = 0
        for tid, (name, ns) in after.items():
            spent = ns - before.get(tid, (name, 0))[1]
            total += spent
            per_thread[name] = per_thread.get(name, 0.0) + 100.0 * spent / elapsed
        return 100.0 * total / elapsed, per_thread

    def report(self):
        base = self.samples["baseline"]
        base_map = median(base["map_ms"])
        base_rss = median(base["rss_mb"])
        base_pss = median(base["pss_mb"])
        results = []

        def bench(name, value, unit):
            print(f"BENCH footprint_{name} {value:.2f} {unit}", flush=True)

        for variant in VARIANTS:
            s = self.samples[variant]
            if not s["map_ms"]:
                continue
            m, rss, pss = median(s["map_ms"]), median(s["rss_mb"]), median(s["pss_mb"])
            bench(f"{variant}_map_ms", m, "ms")
            bench(f"{variant}_rss_mb", rss, "MB")
            bench(f"{variant}_pss_mb", pss, "MB")
            if variant == "baseline" or not base["map_ms"]:
                continue
            bench(f"{variant}_map_ratio", m / base_map, "x")
            bench(f"{variant}_rss_over_baseline_mb", rss - base_rss, "MB")
            bench(f"{variant}_pss_over_baseline_mb", pss - base_pss, "MB")
            results.append((f"{variant}_rss", rss - base_rss, RSS_OVER_BASELINE_MB[variant], "MB"))
            if variant != "listening":
                results.append((f"{variant}_map", m / base_map, MAP_RATIO_MAX, "x"))
        if self.cpu:
            bench("listening_cpu_pct", median(self.cpu), "%")
            results.append(("listening_cpu", median(self.cpu), LISTEN_CPU_MAX, "%"))
            busiest = sorted(self.thread_cpu.items(), key=lambda item: -median(item[1]))
            print("listening, median % of one core by thread: " +
                  ", ".join(f"{name} {median(values):.3f}" for name, values in busiest),
                  flush=True)
        for name, value, limit, unit in results:
            verdict = "met" if value <= limit else "MISSED"
            print(f"TARGET {name} {verdict} {value:.2f} {unit} (at most {limit:g})", flush=True)

    def run(self):
        variants = self.args.variants
        self.standin = Standin(self.exe["standin"])
        try:
            if "listening" in variants:
                self.calibrate()
            for rep in range(self.args.reps):
                for variant in VARIANTS:
                    if variant in variants:
                        self.run_once(rep, variant)
            self.report()
        finally:
            self.standin.stop()
            if not self.args.keep:
                shutil.rmtree(self.work, ignore_errors=True)
            else:
                log(f"footprint: outputs kept in {self.work}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build/dev"),
                        help="the build directory (default: build/dev)")
    parser.add_argument("--reps", type=int, default=7, help="rounds of all programs (7)")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds after the first map before memory is read (3)")
    parser.add_argument("--listen-seconds", type=float, default=30.0,
                        help="seconds of silence the CPU time is taken over (30)")
    parser.add_argument("--listen-warmup", type=float, default=2.0,
                        help="seconds between the capture's start and the CPU window (2)")
    parser.add_argument("--variants", default=",".join(VARIANTS),
                        help="which programs to run, comma-separated (all)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the runs' outputs (their folders are printed)")
    args = parser.parse_args()
    args.variants = [v for v in args.variants.split(",") if v]
    unknown = set(args.variants) - set(VARIANTS)
    if unknown:
        parser.error(f"unknown variants: {', '.join(sorted(unknown))}")
    for name in ("DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"):
        if not os.environ.get(name):
            raise SystemExit(f"footprint: {name} is not set; run it inside scripts/test-env.sh")
    Bench(args).run()


if __name__ == "__main__":
    main()
