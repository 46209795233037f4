#!/usr/bin/python3
"""Footprint of Hintwell beside a bare Qt window, measured from outside.

Run it inside the test environment, which gives it an X display, a PulseAudio
server with a null sink, a D-Bus session and a keyring:

    cmake --build --preset dev --target hintwell hintwell-standin \\
        footprint_baseline footprint_map_watch footprint_save_session
    scripts/test-env.sh bench/footprint/footprint.py [--build build/dev] [--reps 7]

The programs:

    baseline     bench/footprint's bare Qt program: a window like Hintwell's
    signed_out   hintwell without a token
    signed_in    hintwell with the stand-in's token (hintwell-standin over HTTPS,
                 trusted through HINTWELL_CA_BUNDLE: the system's CA bundle
                 plus the test CA, as a company's users have it)
    restored     hintwell with that token saved in the keyring by an earlier
                 sign-in (footprint_save_session), the usual start once signed in
    listening    hintwell signed in, listening to the null sink's silence

Start time: --start-rounds rounds (300) in which each program but listening
starts and is stopped as soon as its window maps, in turn (each round in an
order of its own, so that neither a slow moment of the machine nor what the
previous program left behind favours one of them), after one warm-up round
that is not counted. Exec to the first map of the program's window is taken
from X map events (footprint_map_watch). The median, the 10th percentile and
the minimum of each are printed with their ratios to the baseline's; the
target is on the median's ratio, the typical start. Seven rounds, as the
memory rounds are, left that median at the mercy of the machine's load: the
baseline's own rounds ranged from 31 to 95 ms. With 300 the median's ratio
moves by a few hundredths between runs; the minimum moves more, with a
single lucky round. A repeatable companion: the instructions the main thread
runs from exec to the first map, under callgrind (--no-instructions leaves it
out; other threads and time spent waiting are not in it). Where the machine's
cores are busy, the program's own start-up threads (the font configuration,
the saved session) wait for one, and its start takes longer than that count
suggests.

The target applies to signed_out, signed_in and restored. A restored start
makes its window from session.json alone and reads its token from the
keyring (libsecret loaded, a D-Bus exchange and an encrypted session with the
Secret Service, some 17 to 28 ms here) once the first frame is out, so its
map waits for none of it.

Memory: --reps rounds (7) of every program, round robin, each read --settle
seconds after its map: USS (private memory: Private_Clean + Private_Dirty, the
pages no other process shares), PSS and RSS (/proc/<pid>/smaps_rollup). USS is
what the program costs a desktop; RSS also counts library pages the desktop
shares anyway.

A library page counts as private when no other process maps it at that
moment, so on a machine without a desktop USS would swing with whatever else
runs. Two stand-ins of the desktop therefore run throughout (--no-desktop
leaves them out): a bare Qt program on the offscreen platform (the desktop's
other Qt programs) and a process that made one HTTPS request to the stand-in
through libcurl-gnutls (NetworkManager, fwupd, the software centre). Listening runs press "Слушать" (where one run with
accessibility on, not measured, found it: click_spot.py), then measure the CPU
time of all threads over --listen-seconds (/proc/<pid>/task/*/schedstat), as a
percentage of one core, and the memory at the end.

The figures are printed as "BENCH <name> <value> <unit>" lines (memory and CPU
as medians), with the ratios and differences against the baseline of the same
run, and one TARGET line per target.
"""
import argparse
import os
import random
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
VARIANTS = ("baseline", "signed_out", "signed_in", "restored", "listening")
# The programs of the start rounds: listening starts as signed_in does.
START_VARIANTS = ("baseline", "signed_out", "signed_in", "restored")
LISTEN_BUTTON = "Слушать"
COLLECTOR_THREAD = "loopback-collec"  # the kernel keeps 15 characters
TOKEN = "standin-token"
WHEEL_STEPS = 40  # as click_spot.py turns the wheel

# The targets: private memory over the baseline (MB), start time as a
# multiple of it, CPU while listening to silence (% of one core).
USS_OVER_BASELINE_MB = {"signed_out": 8.0, "signed_in": 8.0, "restored": 8.0,
                        "listening": 10.0}
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
MAP_RATIO_MAX = 1.15
MAP_TARGET_VARIANTS = ("signed_out", "signed_in", "restored")
LISTEN_CPU_MAX = 0.5


def log(text):
    print(text, file=sys.stderr, flush=True)


# One request through libcurl-gnutls (its answer goes to standard output,
# its result code to standard error), then the process stays.
CURL_SHARER = r"""
import ctypes, sys, time
curl = ctypes.CDLL("libcurl-gnutls.so.4")
curl.curl_easy_init.restype = ctypes.c_void_p
handle = ctypes.c_void_p(curl.curl_easy_init())
for option, value in ((10002, sys.argv[1]), (10065, sys.argv[2])):  # CURLOPT_URL, _CAINFO
    curl.curl_easy_setopt(handle, ctypes.c_int(option), ctypes.c_char_p(value.encode()))
print(curl.curl_easy_perform(handle), file=sys.stderr, flush=True)
time.sleep(86400)
"""


class Desktop:
    """The processes that share libraries with the measured program on a desktop."""

    def __init__(self, baseline, standin_url, ca_bundle, env):
        qt_env = dict(env)
        qt_env["QT_QPA_PLATFORM"] = "offscreen"
        self.procs = [subprocess.Popen([baseline], env=qt_env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)]
        curl = subprocess.Popen(
            ["python3", "-c", CURL_SHARER, standin_url + "/api/hintwell/models", ca_bundle],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.procs.append(curl)
        code = curl.stderr.readline().strip()
        if code != "0":
            self.stop()
            raise RuntimeError(f"the desktop's libcurl-gnutls request failed: curl code {code!r}")

    def stop(self):
        for proc in self.procs:
            proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()


def make_test_ca(work):
    """A test CA and a certificate for 127.0.0.1 signed by it; the CA bundle
    to trust (the system's plus the test CA) and the certificate and key."""
    d = os.path.join(work, "tls")
    os.makedirs(d)
    with open(os.path.join(d, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for argv in (
            ["req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Hintwell-Footprint-CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
            ["req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"],
            ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"]):
        subprocess.run(["openssl", *argv], cwd=d, check=True, capture_output=True)
    bundle = os.path.join(d, "bundle.pem")
    with open(bundle, "w") as out:
        with open(SYSTEM_CA_BUNDLE) as system:
            out.write(system.read())
        with open(os.path.join(d, "ca.pem")) as ca:
            out.write(ca.read())
    return bundle, os.path.join(d, "server.pem"), os.path.join(d, "server.key")


class Standin:
    """hintwell-standin over HTTPS on a free port, its request lines kept with
    their times."""

    def __init__(self, exe, cert, key):
        self.proc = subprocess.Popen([exe, "--cert", cert, "--key", key],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("https://127.0.0.1:"):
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
    """USS, PSS and RSS of the whole process, in MB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            parts = line.split()
            if parts and parts[0] in ("Rss:", "Pss:", "Private_Clean:", "Private_Dirty:"):
                values[parts[0][:-1]] = int(parts[1]) / 1024.0
    return values["Private_Clean"] + values["Private_Dirty"], values["Pss"], values["Rss"]


def tls_libraries(pid):
    """The libcurl and TLS libraries the process has mapped."""
    names = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            name = os.path.basename(path)
            if re.match(r"lib(curl|gnutls|ssl|crypto|mbed|nettle|hogweed)", name):
                names.add(name)
    return sorted(names)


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


def percentile(values, fraction):
    """Linear between the nearest ranks, as numpy's default."""
    ordered = sorted(values)
    at = (len(ordered) - 1) * fraction
    low = int(at)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


class Bench:
    def __init__(self, args):
        self.args = args
        build = os.path.abspath(args.build)
        self.exe = {
            "baseline": os.path.join(build, "bench/footprint/footprint_baseline"),
            "hintwell": os.path.join(build, "app/hintwell"),
            "standin": os.path.join(build, "tools/standin/hintwell-standin"),
            "watch": os.path.join(build, "bench/footprint/footprint_map_watch"),
            "save_session": os.path.join(build, "bench/footprint/footprint_save_session"),
        }
        for path in self.exe.values():
            if not os.access(path, os.X_OK):
                raise SystemExit(f"footprint: {path} is missing; build it first (see --help)")
        self.work = tempfile.mkdtemp(prefix="hintwell-footprint.")
        self.standin = None
        self.scroll = None
        self.click = None
        self.samples = {v: {"map_ms": [], "uss_mb": [], "pss_mb": [], "rss_mb": []}
                        for v in VARIANTS}
        self.start_ms = {v: [] for v in START_VARIANTS}
        self.instructions = {}
        self.ca_bundle = None
        self.libraries = None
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
        env["HINTWELL_CA_BUNDLE"] = self.ca_bundle
        if variant in ("signed_in", "listening"):
            env["HINTWELL_BEARER_TOKEN"] = TOKEN
        return env

    def start_program(self, variant, run_dir, output):
        """The program under footprint_map_watch, a restored one's sign-in saved first."""
        env = self.env(variant, run_dir)
        if variant == "restored":
            self.session_tool(env, "save", self.standin.url, TOKEN)
        return Program(self.exe["watch"], self.argv(variant), env, run_dir, output)

    def session_tool(self, env, *args):
        out = subprocess.run([self.exe["save_session"], *args], env=env, capture_output=True,
                             text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"footprint_save_session {args[0]}: {out.stderr.strip()}")

    def forget_session(self, variant, run_dir):
        """The keyring item of a restored run goes with it."""
        if variant == "restored":
            self.session_tool(self.env(variant, run_dir), "clear")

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

    def wait_for_session(self, program, timeout=15.0):
        """Whether the program's session check reached the stand-in; a loaded
        machine may take longer than the settling time."""
        deadline = time.monotonic() + timeout
        while not self.standin.seen_since(program.started, "GET /api/auth/me 200"):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True

    def run_once(self, rep, variant):
        run_dir = tempfile.mkdtemp(dir=self.work)
        output = open(os.path.join(run_dir, "output.log"), "w")
        program = self.start_program(variant, run_dir, output)
        try:
            time.sleep(self.args.settle)
            if (variant in ("signed_in", "restored", "listening") and
                    not self.wait_for_session(program)):
                raise RuntimeError(f"{variant}: the session was not restored ({output.name})")
            cpu = None
            threads = {}
            if variant == "listening":
                cpu, threads = self.listen(program, output)
            uss, pss, rss = memory_mb(program.pid)
            if variant == "signed_in" and self.libraries is None:
                self.libraries = tls_libraries(program.pid)
        finally:
            program.stop()
            output.close()
            self.forget_session(variant, run_dir)
        s = self.samples[variant]
        s["map_ms"].append(program.map_ms)
        s["uss_mb"].append(uss)
        s["pss_mb"].append(pss)
        s["rss_mb"].append(rss)
        line = (f"run {rep + 1} {variant:<10} map {program.map_ms:7.1f} ms  "
                f"uss {uss:6.1f} MB  pss {pss:6.1f} MB  rss {rss:6.1f} MB")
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

    def start_rounds(self):
        """Each program starts and is stopped once its window maps, in turn;
        the first round only warms the caches."""
        variants = [v for v in START_VARIANTS if v in self.args.variants]
        order = random.Random(25)
        for round_no in range(self.args.start_rounds + 1):
            times = []
            order.shuffle(variants)
            for variant in variants:
                run_dir = tempfile.mkdtemp(dir=self.work)
                with open(os.path.join(run_dir, "output.log"), "w") as output:
                    program = self.start_program(variant, run_dir, output)
                    program.stop()
                self.forget_session(variant, run_dir)
                times.append(f"{variant} {program.map_ms:6.1f}")
                if round_no > 0:
                    self.start_ms[variant].append(program.map_ms)
            label = f"start {round_no}" if round_no > 0 else "start warm-up"
            print(f"{label:<14} map ms: " + "  ".join(times), flush=True)

    def count_instructions(self, variant):
        """The instructions the main thread runs from exec to its first
        xcb_map_window, under callgrind, after one plain start in the same
        home (the font caches)."""
        run_dir = tempfile.mkdtemp(dir=self.work)
        with open(os.path.join(run_dir, "warm.log"), "w") as output:
            self.start_program(variant, run_dir, output).stop()
        env = self.env(variant, run_dir)
        out = os.path.join(run_dir, "callgrind.out")
        first_dump = out + ".1-01"
        with open(os.path.join(run_dir, "callgrind.log"), "w") as output:
            proc = subprocess.Popen(
                ["valgrind", "--tool=callgrind", "--dump-before=xcb_map_window",
                 "--separate-threads=yes", "--dump-instr=no", "--callgrind-out-file=" + out,
                 *self.argv(variant)], env=env, cwd=run_dir, stdout=subprocess.DEVNULL,
                stderr=output)
            try:
                def written():
                    try:
                        with open(first_dump) as dump:
                            return "\ntotals:" in dump.read()
                    except FileNotFoundError:
                        return False
                if not wait_for(written, 240, 0.5):
                    raise RuntimeError(f"{variant}: no window mapped under callgrind "
                                       f"({output.name})")
            finally:
                proc.terminate()
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        self.forget_session(variant, run_dir)
        with open(first_dump) as dump:
            total = int(re.search(r"^summary: (\d+)$", dump.read(), re.M).group(1))
        self.instructions[variant] = total
        log(f"instructions: {variant} {total / 1e6:.2f} M to the first map")

    def report(self):
        results = []

        def bench(name, value, unit):
            print(f"BENCH footprint_{name} {value:.2f} {unit}", flush=True)

        base_start = self.start_ms.get("baseline", [])
        base_instr = self.instructions.get("baseline")
        for variant in START_VARIANTS:
            times = self.start_ms.get(variant, [])
            if not times:
                continue
            bench(f"{variant}_map_ms", median(times), "ms")
            bench(f"{variant}_map_p10_ms", percentile(times, 0.1), "ms")
            bench(f"{variant}_map_min_ms", min(times), "ms")
            instr = self.instructions.get(variant)
            if instr is not None:
                bench(f"{variant}_map_minstr", instr / 1e6, "Minstr")
            if variant == "baseline" or not base_start:
                continue
            ratio = median(times) / median(base_start)
            p10_ratio = percentile(times, 0.1) / percentile(base_start, 0.1)
            bench(f"{variant}_map_ratio", ratio, "x")
            bench(f"{variant}_map_p10_ratio", p10_ratio, "x")
            bench(f"{variant}_map_min_ratio", min(times) / min(base_start), "x")
            if instr is not None and base_instr:
                bench(f"{variant}_map_instr_ratio", instr / base_instr, "x")
            if variant in MAP_TARGET_VARIANTS:
                results.append((f"{variant}_map", ratio, MAP_RATIO_MAX, "x"))

        base = self.samples["baseline"]
        base_uss = median(base["uss_mb"])
        base_pss = median(base["pss_mb"])
        base_rss = median(base["rss_mb"])
        for variant in VARIANTS:
            s = self.samples[variant]
            if not s["uss_mb"]:
                continue
            uss, pss, rss = median(s["uss_mb"]), median(s["pss_mb"]), median(s["rss_mb"])
            bench(f"{variant}_uss_mb", uss, "MB")
            bench(f"{variant}_pss_mb", pss, "MB")
            bench(f"{variant}_rss_mb", rss, "MB")
            if variant == "baseline" or not base["uss_mb"]:
                continue
            bench(f"{variant}_uss_over_baseline_mb", uss - base_uss, "MB")
            bench(f"{variant}_pss_over_baseline_mb", pss - base_pss, "MB")
            bench(f"{variant}_rss_over_baseline_mb", rss - base_rss, "MB")
            results.append((f"{variant}_uss", uss - base_uss, USS_OVER_BASELINE_MB[variant], "MB"))
        if self.cpu:
            bench("listening_cpu_pct", median(self.cpu), "%")
            results.append(("listening_cpu", median(self.cpu), LISTEN_CPU_MAX, "%"))
            busiest = sorted(self.thread_cpu.items(), key=lambda item: -median(item[1]))
            print("listening, median % of one core by thread: " +
                  ", ".join(f"{name} {median(values):.3f}" for name, values in busiest),
                  flush=True)
        if self.libraries is not None:
            print("signed in, TLS libraries mapped: " + (", ".join(self.libraries) or "none"),
                  flush=True)
        for name, value, limit, unit in results:
            verdict = "met" if value <= limit else "MISSED"
            print(f"TARGET {name} {verdict} {value:.2f} {unit} (at most {limit:g})", flush=True)

    def run(self):
        variants = self.args.variants
        self.ca_bundle, cert, key = make_test_ca(self.work)
        self.standin = Standin(self.exe["standin"], cert, key)
        desktop = None
        try:
            if self.args.desktop:
                desktop = Desktop(self.exe["baseline"], self.standin.url, self.ca_bundle,
                                  self.env("baseline", tempfile.mkdtemp(dir=self.work)))
            if "listening" in variants:
                self.calibrate()
            for rep in range(self.args.reps):
                for variant in VARIANTS:
                    if variant in variants:
                        self.run_once(rep, variant)
            self.start_rounds()
            if self.args.instructions:
                if shutil.which("valgrind"):
                    for variant in START_VARIANTS:
                        if variant in variants:
                            self.count_instructions(variant)
                else:
                    log("footprint: no valgrind, so no instruction counts")
            self.report()
        finally:
            if desktop:
                desktop.stop()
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
    parser.add_argument("--reps", type=int, default=7,
                        help="memory rounds of all programs (7)")
    parser.add_argument("--start-rounds", type=int, default=300,
                        help="start-time rounds, after one warm-up round (300)")
    parser.add_argument("--no-instructions", dest="instructions", action="store_false",
                        help="without the instruction counts under callgrind")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds after the first map before memory is read (3)")
    parser.add_argument("--listen-seconds", type=float, default=30.0,
                        help="seconds of silence the CPU time is taken over (30)")
    parser.add_argument("--listen-warmup", type=float, default=2.0,
                        help="seconds between the capture's start and the CPU window (2)")
    parser.add_argument("--variants", default=",".join(VARIANTS),
                        help="which programs to run, comma-separated (all)")
    parser.add_argument("--no-desktop", dest="desktop", action="store_false",
                        help="without the processes that share libraries as a desktop's do")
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
