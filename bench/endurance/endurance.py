#!/usr/bin/python3
"""A long call, compressed, against the real program, with the service
failing now and then; every utterance accounted for, and the figures of a
program that runs for hours.

Run it inside the test environment (an X display, the private PulseAudio
server with its null sink "calls", a D-Bus session):

    cmake --build --preset dev --target hintwell hintwell-standin
    scripts/test-env.sh bench/endurance/endurance.py [--utterances 600] [--seed 7]

What plays into "calls" (the other side of the call): espeak-ng phrases in
Russian and English, the recorded voices of alsa-utils (/usr/share/sounds/alsa)
joined into phrases with sox, chords that are not speech, with pauses mostly
a little longer than the end-of-utterance pause, some long ones, and quiet
stretches. A few phrases are spoken with Ctrl+Space held (the mute), one long
phrase is cut with Ctrl+Enter.

The stand-in (hintwell-standin) numbers its transcripts and fails on a seeded
plan: speech-to-text 5xx (5 %), a stream cut mid-answer (3 %), a stream that
says nothing for longer than the client waits (2 %), one 402 for credits that
run out, one revoked token; at the revoked token the program signs itself out
and stops listening, and the harness signs in again with the code and listens
again, as a user would.

Accounting: the program's log has a numbered line for every step of every
utterance (logger "utterances") and exactly one final line; the stand-in's
request log has every upload and every stream. Printed as BENCH lines: the
counts (unaccounted, sent twice, uploads that match), memory after warm-up and
at the end, and at both once "Очистить диалог" has emptied the dialog (the
drift of all but the hints the window keeps and shows), the log pane's lines,
threads and descriptors while idle before and after, kept connections at the
end, the longest GUI-thread stall (the program's own
heartbeat, HINTWELL_GUI_WATCH_MS), CPU per utterance, and the time from the
end of a phrase to its hint's first piece. One TARGET line per target; the
exit code is 1 when the accounting fails (--check) or a target is missed.
"""
import argparse
import glob
import json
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
E2E = os.path.join(ROOT, "tests", "e2e")
TOKEN = "standin-token"
CODE = "123456"
SINK = "calls"
SOUND_SERVER = os.path.join(ROOT, "scripts", "lib", "test-sound-server.sh")
GUI_BEAT_MS = 20

# Targets.
DRIFT_MAX_MB = 2.0
STALL_MAX_MS = 100.0

RUSSIAN = [
    "Расскажите о себе и о своём опыте работы",
    "Почему вы решили сменить место работы",
    "Какой проект за последний год вы считаете самым удачным",
    "Как вы оцениваете сроки задачи, если требования ещё не ясны",
    "Расскажите о случае, когда вы не согласились с руководителем",
    "Как устроен сборщик мусора в языке, на котором вы пишете",
    "Чем процесс отличается от потока",
    "Как бы вы спроектировали сокращатель ссылок",
    "Что вы делаете, когда сервис падает ночью",
    "Какие у вас ожидания по зарплате",
    "Как вы проверяете код коллег",
    "Что такое индекс в базе данных и когда он вредит",
    "Опишите самую сложную ошибку, которую вы искали",
    "Как вы учите новых людей в команде",
    "Где вы видите себя через три года",
    "Есть ли у вас вопросы к нам",
]
ENGLISH = [
    "Tell me about a time you had to learn something quickly",
    "How would you design a rate limiter for a public API",
    "What happens when you type a web address into the browser",
    "Why do you want to work with us",
    "Describe a conflict in your team and how it ended",
    "How do you decide what to test first",
    "What is the difference between a mutex and a semaphore",
    "Walk me through your last production incident",
]
CHORDS = [(196.0, 247.0, 294.0), (220.0, 277.0, 330.0), (262.0, 330.0, 392.0),
          (175.0, 220.0, 262.0)]

# Final lines of an utterance in the program's log.
FINAL = re.compile(r"^(hint \d+ shown|hint \d+ failed — .*|dropped — .*|speech-to-text failed — .*|"
                   r"no speech recognised|transcribed; no hint asked.*|no hint — .*)$")
TRAIL = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) \[INFO\] utterances: (.*)$")
STALL = re.compile(r"\[INFO\] gui: longest stall (\d+) ms")
HEAP = re.compile(r"^(\S+ \S+) \[INFO\] gui: heap (\d+) KB in use, (\d+) KB held free$")


def log(text):
    print(text, file=sys.stderr, flush=True)


def bench(name, value, unit):
    print(f"BENCH {name} {value:.2f} {unit}", flush=True)


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, **kw)


def wav_seconds(path):
    return float(run(["soxi", "-D", path], text=True).stdout.strip())


def wall_of(stamp):
    """Seconds since the epoch of a log line's local time stamp."""
    day, ms = stamp.split(",")
    return time.mktime(time.strptime(day, "%Y-%m-%d %H:%M:%S")) + int(ms) / 1000.0


# ---- what the other side says -------------------------------------------------------


def make_material(work):
    """{kind: [(path, seconds)]}: espeak-ng phrases, alsa-utils voices joined
    into phrases, chords, and long phrases for the force-send."""
    d = os.path.join(work, "sound")
    os.makedirs(d)
    fmt = ["-r", "22050", "-c", "1", "-b", "16"]
    material = {"speech": [], "voices": [], "tone": [], "long": []}

    def speak(i, voice, text):
        raw = os.path.join(d, f"raw{i}.wav")
        out = os.path.join(d, f"speech{i}.wav")
        run(["espeak-ng", "-v", voice, "-s", "165", "-w", raw, text])
        run(["sox", raw, *fmt, out])
        return out

    i = 0
    for voice, texts in (("ru", RUSSIAN), ("en-us", ENGLISH)):
        for text in texts:
            path = speak(i, voice, text)
            material["speech"].append((path, wav_seconds(path)))
            i += 1
    voices = sorted(p for p in glob.glob("/usr/share/sounds/alsa/*.wav")
                    if not p.endswith("Noise.wav"))
    if voices:
        same = []
        for n, path in enumerate(voices):
            out = os.path.join(d, f"voice{n}.wav")
            run(["sox", path, *fmt, out])
            same.append(out)
        rng = random.Random(1)
        for n in range(8):
            parts = rng.sample(same, 3)
            out = os.path.join(d, f"voices{n}.wav")
            # A short breath between the words, shorter than the end of an utterance.
            gaps = []
            for part in parts:
                gaps += [part, os.path.join(d, "gap.wav")]
            if not os.path.exists(os.path.join(d, "gap.wav")):
                run(["sox", "-n", *fmt, os.path.join(d, "gap.wav"), "trim", "0", "0.25"])
            run(["sox", *gaps[:-1], out])
            material["voices"].append((out, wav_seconds(out)))
    else:
        log("no /usr/share/sounds/alsa voices (alsa-utils): espeak-ng only")
    for n, chord in enumerate(CHORDS):
        out = os.path.join(d, f"tone{n}.wav")
        synth = []
        for f in chord:
            synth += ["pl", str(f)]
        run(["sox", "-n", *fmt, out, "synth", f"{1.2 + 0.4 * n}", *synth, "fade", "0.05", "-0",
             "0.2", "vol", "0.5"])
        material["tone"].append((out, wav_seconds(out)))
    for n in range(2):
        parts = [p for p, _ in material["speech"][n * 3:n * 3 + 3]]
        out = os.path.join(d, f"long{n}.wav")
        run(["sox", *parts, out])
        material["long"].append((out, wav_seconds(out)))
    return material


def make_schedule(material, count, rng, pause_scale):
    """The call: what plays, the pause after it, and whether the mute is held
    or Ctrl+Enter is pressed."""
    items = []
    force_at = count // 3
    mute_runs = {int(count * f) for f in (0.15, 0.45, 0.8)}
    muted_left = 0
    for i in range(count):
        if i == force_at:
            kind = "long"
        else:
            r = rng.random()
            kind = ("speech" if r < 0.7 or not material["voices"] else
                    "voices" if r < 0.88 else "tone")
        path, seconds = rng.choice(material[kind])
        r = rng.random()
        pause = (rng.uniform(3.0, 6.0) if r < 0.08 else rng.uniform(12.0, 20.0) if r < 0.1
                 else rng.uniform(1.1, 1.8))
        if i in mute_runs:
            muted_left = rng.randint(1, 3)
        items.append({"path": path, "seconds": seconds, "kind": kind,
                      "pause": max(0.9, pause * pause_scale), "mute": muted_left > 0,
                      "force": i == force_at})
        muted_left = max(0, muted_left - 1)
    return items


# ---- the processes ---------------------------------------------------------------------


class Standin:
    def __init__(self, exe, work, count, seed, slow_ms):
        self.request_log = os.path.join(work, "requests.jsonl")
        plan = (f"seed={seed},stt-error=0.05,cut=0.03,slow=0.02,slow-ms={slow_ms},"
                f"no-credits-at={max(2, count // 4)},sign-out-at={max(3, count // 2)}")
        self.err = open(os.path.join(work, "standin.log"), "w")
        self.proc = subprocess.Popen(
            [exe, "--numbered", "--keep-alive", "30", "--drip-ms", "40", "--credits", "1e9",
             "--faults", plan, "--request-log", self.request_log],
            stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            raise RuntimeError(f"the stand-in printed no address: {self.url!r}")
        self.port = int(self.url.rsplit(":", 1)[1])

    def count_lines(self, text):
        with open(self.err.name, errors="replace") as f:
            return sum(1 for line in f if line.startswith(text))

    def wait_line(self, text, limit, after=0):
        """Waits until more than `after` of its lines start with `text`."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.count_lines(text) > after:
                return True
            time.sleep(0.2)
        return False

    def requests(self):
        try:
            with open(self.request_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Program:
    def __init__(self, exe, url, work):
        env = dict(os.environ)
        env.update({"QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                    "HINTWELL_API_BASE": url, "HINTWELL_GUI_WATCH_MS": str(GUI_BEAT_MS)})
        for name in ("API_BASE", "WEB_SESSION_TOKEN", "HINTWELL_BEARER_TOKEN", "XDG_STATE_HOME"):
            env.pop(name, None)
        # A home of its own: the session the run signs in to is not left for
        # whatever runs next in the same environment.
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        env["HOME"] = home
        env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
        self.log_path = os.path.join(work, "hintwell.log")
        self.err = open(self.log_path, "w")
        self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=self.err)
        self.pid = self.proc.pid

    def lines(self):
        with open(self.log_path, errors="replace") as f:
            return f.read().splitlines()

    def wait_line(self, pattern, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if any(re.search(pattern, line) for line in self.lines()):
                return True
            time.sleep(0.2)
        return False

    def press(self, text, limit=30):
        return subprocess.run(["/usr/bin/python3", os.path.join(E2E, "app", "press_button.py"),
                               str(self.pid), text, str(limit)]).returncode == 0

    def label(self, prefix, limit=30):
        return subprocess.run(["/usr/bin/python3", os.path.join(E2E, "auth", "read_label.py"),
                               str(self.pid), prefix, str(limit)],
                              stdout=subprocess.DEVNULL).returncode == 0

    def enter(self, placeholder, text, limit=30):
        return subprocess.run(["/usr/bin/python3", os.path.join(E2E, "auth", "enter_text.py"),
                               str(self.pid), placeholder, text, str(limit)]).returncode == 0

    def heap_mb(self, limit=12.0):
        """The heap in use and held free (MB), from the first report of the
        program's watch made from now on; None where it reports none."""
        since = time.time()
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for line in reversed(self.lines()):
                m = HEAP.match(line)
                if m and wall_of(m.group(1)) >= since - 0.5:
                    return int(m.group(2)) / 1024.0, int(m.group(3)) / 1024.0
            time.sleep(0.5)
        return None

    def log_pane_lines(self):
        """The lines of the window's log pane (read through the accessibility
        bus); None when it could not be read."""
        out = subprocess.run(["/usr/bin/python3", os.path.join(E2E, "pipeline", "read_texts.py"),
                              str(self.pid), "20"], capture_output=True, text=True)
        if out.returncode != 0:
            return None
        try:
            texts = json.loads(out.stdout)
        except ValueError:
            return None
        for item in texts:
            lines = item["text"].splitlines()
            if item["role"] == "text" and any(line.startswith("STT") for line in lines):
                return len(lines)
        return None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


# ---- what the program costs -------------------------------------------------------------


def memory_mb(pid):
    """RSS, USS (private pages) and the private pages the process wrote
    (Private_Dirty: its heap and its own data, which no other process on the
    machine can turn shared or private; USS also moves when other processes
    map or drop the same library pages)."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            parts = line.split()
            if parts and parts[0] in ("Rss:", "Private_Clean:", "Private_Dirty:"):
                values[parts[0][:-1]] = int(parts[1]) / 1024.0
    return (values["Rss"], values["Private_Clean"] + values["Private_Dirty"],
            values["Private_Dirty"])


def written_by_kind(pid):
    """Private_Dirty by kind of mapping, in MB: the main heap, anonymous
    mappings (threads' arenas, large blocks, stacks), the sound server's
    shared pools, files."""
    kinds = {}
    kind = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            parts = line.split()
            if not parts:
                continue
            if not parts[0].endswith(":") or "-" in parts[0]:
                name = parts[5] if len(parts) > 5 else ""
                if name == "[heap]":
                    kind = "heap"
                elif name.startswith("[stack"):
                    kind = "stack"
                elif not name:
                    kind = "anon"
                elif "pulse" in name or name.startswith("/memfd:"):
                    kind = "pulse"
                else:
                    kind = "files"
            elif parts[0] == "Private_Dirty:" and kind:
                kinds[kind] = kinds.get(kind, 0.0) + int(parts[1]) / 1024.0
    return " ".join(f"{k} {v:.2f}" for k, v in sorted(kinds.items())) + " MB"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def service_sockets(pid, port):
    """The socket inodes of the program's TCP connections to the stand-in in
    any state: its kept connections when nothing is under way (one the
    server has closed is let go within a couple of seconds)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = set()
    with open(f"/proc/{pid}/net/tcp") as tcp:
        next(tcp)
        for line in tcp:
            parts = line.split()
            remote_port = int(parts[2].split(":")[1], 16)
            if remote_port == port and parts[9] in inodes:
                found.add(parts[9])
    return found


def idle_state(pid, port):
    """Thread names, and the descriptors other than kept connections to the
    service, by kind."""
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass
    kept = service_sockets(pid, port)
    kinds = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in kept:
            continue
        kinds.append(re.sub(r"\d+", "N", target))
    return sorted(names), sorted(kinds), len(kept)


class Sampler:
    """Memory every two seconds while the call runs."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(2.0):
            try:
                self.samples.append((time.monotonic(), *memory_mb(self.pid)))
            except (FileNotFoundError, ProcessLookupError, KeyError):
                return

    def stop(self):
        self.done.set()
        self.thread.join()


# ---- the call ---------------------------------------------------------------------------


def play(item, sink):
    """Plays one item into the sink (None: the default one); its end in
    wall-clock time."""
    argv = ["paplay", *([f"--device={sink}"] if sink else []), item["path"]]
    if item["mute"]:
        subprocess.run(["xdotool", "keydown", "ctrl+space"], check=True)
        time.sleep(0.3)
        subprocess.run(argv, check=True)
        end = time.time()
        time.sleep(0.9)  # past the end of the utterance before the mute ends
        subprocess.run(["xdotool", "keyup", "ctrl+space"], check=True)
        return end
    if item["force"]:
        player = subprocess.Popen(argv)
        time.sleep(min(4.0, item["seconds"] / 2))
        subprocess.run(["xdotool", "key", "--delay", "200", "ctrl+Return"], check=True)
        player.wait()
        return time.time()
    subprocess.run(argv, check=True)
    return time.time()


def switch_default_output():
    """A headset comes: a new sink, which becomes the default."""
    run(["pactl", "load-module", "module-null-sink", "sink_name=headset",
         "sink_properties=device.description=Headset"])
    run(["pactl", "set-default-sink", "headset"])
    log("the default output is now the headset")
    return time.time()


def restart_sound_server(work):
    """The sound server goes away for a moment and comes back as it started."""
    subprocess.run(["pulseaudio", "--kill"], check=False)
    for _ in range(50):
        if subprocess.run(["pactl", "info"], capture_output=True).returncode != 0:
            break
        time.sleep(0.1)
    time.sleep(1.5)
    run([SOUND_SERVER, os.path.join(work, "pulse-restart.log")])
    log("the sound server was restarted")
    return time.time()


def clear_dialog(program, standin):
    """"Очистить диалог", as a user presses it: the service forgets the
    dialog and the window its hints."""
    seen = standin.count_lines("POST /api/hintwell/clear 200")
    if not program.press("Очистить диалог", 30) or \
            not standin.wait_line("POST /api/hintwell/clear 200", 30, after=seen):
        raise RuntimeError("could not clear the dialog")
    time.sleep(2.0)
    return time.time()


def sign_in(program, standin):
    """Signs in with the code, as a user does; the next verify is waited for."""
    seen = standin.count_lines("POST /api/auth/verify 200")
    for _ in range(3):
        time.sleep(1.0)
        if (program.enter("Код из бота (6 цифр)", CODE) and program.press("Войти") and
                standin.wait_line("POST /api/auth/verify 200", 10, after=seen)):
            return
    raise RuntimeError("could not sign in")


def sign_in_again(program, standin):
    """The service revoked the token and the program signed itself out: sign
    in again with the code, then listen again."""
    if not program.label("Не выполнен вход", 30):
        raise RuntimeError("the program did not sign itself out")
    log("the service signed the program out: signing in again")
    sign_in(program, standin)
    time.sleep(1.0)
    if not program.press("Слушать", 30):
        raise RuntimeError("could not listen again after signing in")


def account(program_lines, requests):
    """What became of every utterance, from both logs."""
    trail = {}
    hints = {}
    for line in program_lines:
        m = TRAIL.match(line)
        if not m:
            continue
        when, text = wall_of(m.group(1)), m.group(2)
        u = re.match(r"^utterance (\d+): (.*)$", text)
        if u:
            trail.setdefault(int(u.group(1)), []).append((when, u.group(2)))
            continue
        h = re.match(r"^hint (\d+): (.*)$", text)
        if h:
            hints.setdefault(int(h.group(1)), []).append((when, h.group(2)))
    finals = {n: [t for _, t in lines if FINAL.match(t)] for n, lines in trail.items()}
    unaccounted = sorted(n for n, f in finals.items() if not f)
    doubled = sorted(n for n, f in finals.items() if len(f) > 1)
    sent = sum(1 for lines in trail.values() for _, t in lines if t == "to speech-to-text")
    uploads = [r for r in requests if r["path"] == "/api/hintwell/transcribe"]
    streams = [r for r in requests if r["path"] == "/api/hintwell/stream"]
    # One stream at a time: the program's hints and the stand-in's streams
    # pair up in order, and each asks for as many utterances as its question
    # holds numbers.
    asked = []
    for h in sorted(hints):
        for _, t in hints[h]:
            a = re.match(r"^asked for (\d+) utterance\(s\)$", t)
            if a:
                asked.append(int(a.group(1)))
    numbers = [len(re.findall(r"№\d+", r.get("question", ""))) for r in streams]
    answered = [int(n) for r in streams for n in re.findall(r"№(\d+)", r.get("question", ""))]
    outcomes = {}
    for f in finals.values():
        if len(f) == 1:
            key = re.sub(r"\d+", "N", f[0].split(" — ")[0])
            outcomes[key] = outcomes.get(key, 0) + 1
    return {
        "trail": trail, "hints": hints, "unaccounted": unaccounted, "doubled": doubled,
        "sent": sent, "uploads": len(uploads), "streams": len(streams), "asked": asked,
        "question_numbers": numbers, "asked_twice": len(answered) - len(set(answered)),
        "outcomes": outcomes,
    }


def latencies(items_end, trail, hints):
    """From the end of each phrase to the first piece of the hint its first
    utterance got (hints asked for one utterance only)."""
    first_piece = {h: next((w for w, t in lines if t == "first piece"), None)
                   for h, lines in hints.items()}
    out = []
    ends = sorted(items_end)
    for lines in trail.values():
        captured = lines[0][0]
        final = lines[-1][1]
        m = re.match(r"^hint (\d+) shown$", final)
        if not m:
            continue
        h = int(m.group(1))
        asked = next((t for _, t in hints.get(h, []) if t.startswith("asked for")), "")
        if asked != "asked for 1 utterance(s)" or first_piece.get(h) is None:
            continue
        before = [e for e in ends if e <= captured + 0.05]
        if not before:
            continue
        out.append((first_piece[h] - before[-1]) * 1000.0)
    return out


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build/dev"))
    parser.add_argument("--utterances", type=int, default=600)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--pause-scale", type=float, default=1.0,
                        help="multiplies every pause (default 1)")
    parser.add_argument("--slow-ms", type=int, default=125000,
                        help="how long a slow stream says nothing (past the client's 120 s)")
    parser.add_argument("--no-sound-changes", dest="sound_changes", action="store_false",
                        help="no default-output switch and no sound-server restart")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 only when an utterance is unaccounted or sent twice "
                             "(the figures are printed either way)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--heaptrack", metavar="FILE",
                        help="attach heaptrack to the program after the warm-up, writing FILE "
                             "(.zst added): what was allocated since and is still held when the "
                             "program ends shows as leaked, by where it was allocated")
    args = parser.parse_args()

    for tool in ("espeak-ng", "sox", "soxi", "paplay", "xdotool"):
        if not shutil.which(tool):
            log(f"{tool} is missing")
            return 2
    if not os.environ.get("DISPLAY") or not os.environ.get("PULSE_SERVER"):
        log("no display or sound server: run inside scripts/test-env.sh")
        return 2
    exe = os.path.join(args.build, "app", "hintwell")
    standin_exe = os.path.join(args.build, "tools", "standin", "hintwell-standin")
    work = tempfile.mkdtemp(prefix="hintwell-endurance-")
    rng = random.Random(args.seed)
    log(f"work: {work}")
    material = make_material(work)
    items = make_schedule(material, args.utterances, rng, args.pause_scale)
    call_seconds = sum(i["seconds"] + i["pause"] for i in items)
    log(f"{len(items)} items, about {call_seconds / 60:.0f} min of call")

    standin = Standin(standin_exe, work, args.utterances, args.seed, args.slow_ms)
    program = Program(exe, standin.url, work)
    failed = []
    completed = False
    tracker = None
    try:
        if not program.wait_line(r"Hintwell start", 30):
            raise RuntimeError("the program did not start")
        # As a user's first minute: sign in, listen for a moment, stop. What
        # that loads once (the keyring's D-Bus threads, the sound server's
        # library) counts as the program at rest.
        sign_in(program, standin)
        if not program.press("Слушать", 30) or not program.wait_line("Capture started", 30):
            raise RuntimeError("the program did not start listening")
        time.sleep(3.0)
        program.press("Стоп", 30)
        time.sleep(5.0)
        names_before, fds_before, _ = idle_state(program.pid, standin.port)
        if not program.press("Слушать", 30):
            raise RuntimeError("the program did not start listening")
        cpu_before = cpu_seconds(program.pid)
        sampler = Sampler(program.pid)
        warm = None
        warm_cleared = None
        warm_heap = warm_cleared_heap = None
        warm_log_lines = None
        cleared_at = None
        ends = []
        signed_out_seen = False
        switch_at = int(len(items) * 0.4) if args.sound_changes else -1
        restart_at = int(len(items) * 0.7) if args.sound_changes else -1
        sink = SINK
        changes = {}
        for n, item in enumerate(items):
            if n == switch_at:
                changes["switch"] = switch_default_output()
                sink = None
            if n == restart_at:
                changes["restart"] = restart_sound_server(work)
                sink = None
            ends.append(play(item, sink))
            time.sleep(item["pause"])
            if warm is None and n + 1 >= max(1, len(items) // 10):
                warm = memory_mb(program.pid)
                warm_heap = program.heap_mb()
                log(f"warm after {n + 1} items: RSS {warm[0]:.1f} MB, USS {warm[1]:.1f} MB, "
                    f"written {warm[2]:.1f} MB")
                # "Очистить диалог" here and at the end: the two figures with
                # an empty dialog tell the drift of all but the kept hints.
                warm_log_lines = program.log_pane_lines()
                cleared_at = clear_dialog(program, standin)
                warm_cleared = memory_mb(program.pid)
                warm_cleared_heap = program.heap_mb()
                log(f"warm, dialog cleared: written {warm_cleared[2]:.1f} MB "
                    f"({written_by_kind(program.pid)})")
                if args.heaptrack:
                    tracker = subprocess.Popen(["heaptrack", "-p", str(program.pid), "-o",
                                                args.heaptrack], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
            if not signed_out_seen and any(r.get("fault") == "signed_out"
                                           for r in standin.requests()):
                signed_out_seen = True
                sign_in_again(program, standin)
            if (n + 1) % 50 == 0:
                log(f"{n + 1}/{len(items)} played")
        # Let the last answers (and a slow stream) end.
        deadline = time.monotonic() + args.slow_ms / 1000.0 + 20.0
        while time.monotonic() < deadline:
            result = account(program.lines(), standin.requests())
            if not result["unaccounted"]:
                break
            time.sleep(2.0)
        end = memory_mb(program.pid)
        end_heap = program.heap_mb()
        cpu = cpu_seconds(program.pid) - cpu_before
        sampler.stop()
        end_log_lines = program.log_pane_lines()
        clear_dialog(program, standin)
        end_cleared = memory_mb(program.pid)
        log(f"end, dialog cleared: written {end_cleared[2]:.1f} MB "
            f"({written_by_kind(program.pid)})")
        end_cleared_heap = program.heap_mb()
        program.press("Стоп", 30)
        # Idle again: the stop's last utterance and its hint are over.
        idle_deadline = time.monotonic() + 30.0
        while True:
            time.sleep(1.0)
            names_after, fds_after, conns = idle_state(program.pid, standin.port)
            if (len(names_after) <= len(names_before) and len(fds_after) <= len(fds_before)) or \
                    time.monotonic() > idle_deadline:
                break
        threads_before, threads_after = len(names_before), len(names_after)
        if names_after != names_before or fds_after != fds_before:
            log(f"idle before: {names_before} {fds_before}")
            log(f"idle after:  {names_after} {fds_after}")
        lines = program.lines()
        result = account(lines, standin.requests())
        # Signed out at the end, so the keyring keeps nothing of the run.
        logouts = standin.count_lines("POST /api/auth/logout")
        program.press("Выйти", 30)
        standin.wait_line("POST /api/auth/logout", 90, after=logouts)

        stalls = [int(m.group(1)) for m in (STALL.search(l) for l in lines) if m]
        # The longest ones with what the thread did meanwhile: on the CPU
        # (our own work) or waiting and preempted (a blocking call, a busy
        # machine).
        for line in sorted((l for l in lines if STALL.search(l)),
                           key=lambda l: -int(STALL.search(l).group(1)))[:3]:
            log("stall: " + line.split("gui: ", 1)[-1])
        lat = latencies(ends, result["trail"], result["hints"])
        utterances = len(result["trail"])
        log("outcomes: " + ", ".join(f"{k}: {v}" for k, v in sorted(result["outcomes"].items())))

        captured_at = [lines[0][0] for lines in result["trail"].values()]
        after = {}
        for name, at in sorted(changes.items(), key=lambda kv: kv[1]):
            later = [t for t in changes.values() if t > at]
            until = min(later) if later else float("inf")
            after[name] = sum(1 for t in captured_at if at < t < until)
            bench(f"endurance_utterances_after_{name}", after[name], "utterances")
        bench("endurance_items_played", len(items), "items")
        bench("endurance_utterances", utterances, "utterances")
        bench("endurance_unaccounted", len(result["unaccounted"]), "utterances")
        bench("endurance_final_twice", len(result["doubled"]), "utterances")
        bench("endurance_uploads_minus_sent", result["uploads"] - result["sent"], "uploads")
        bench("endurance_streams_minus_asked", result["streams"] - len(result["asked"]), "streams")
        bench("endurance_transcripts_asked_twice", result["asked_twice"], "transcripts")
        if warm:
            bench("endurance_rss_warm_mb", warm[0], "MB")
            bench("endurance_uss_warm_mb", warm[1], "MB")
            bench("endurance_private_dirty_warm_mb", warm[2], "MB")
        if sampler.samples:
            bench("endurance_rss_peak_mb", max(x[1] for x in sampler.samples), "MB")
        bench("endurance_rss_end_mb", end[0], "MB")
        bench("endurance_uss_end_mb", end[1], "MB")
        bench("endurance_private_dirty_end_mb", end[2], "MB")
        drift = end[2] - warm[2] if warm else float("nan")
        bench("endurance_private_dirty_drift_mb", drift, "MB")
        # The dialog cleared at the warm-up and at the end: the drift of all
        # but the hints the window keeps (and shows) until "Очистить диалог".
        if warm_cleared:
            kept = sum(1 for lines in result["hints"].values()
                       if any(t == "first piece" and w > cleared_at for w, t in lines))
            bench("endurance_hints_kept_end", kept, "hints")
            bench("endurance_private_dirty_end_cleared_mb", end_cleared[2], "MB")
            bench("endurance_private_dirty_history_mb", end[2] - end_cleared[2], "MB")
            bench("endurance_private_dirty_drift_cleared_mb", end_cleared[2] - warm_cleared[2],
                  "MB")
        # The heap as the program's watch reports it: in use apart from what
        # the allocator holds free (private memory counts both).
        if warm_heap and end_heap:
            bench("endurance_heap_in_use_warm_mb", warm_heap[0], "MB")
            bench("endurance_heap_in_use_end_mb", end_heap[0], "MB")
            bench("endurance_heap_in_use_drift_mb", end_heap[0] - warm_heap[0], "MB")
            bench("endurance_heap_free_held_warm_mb", warm_heap[1], "MB")
            bench("endurance_heap_free_held_end_mb", end_heap[1], "MB")
        if warm_cleared_heap and end_heap and end_cleared_heap:
            bench("endurance_heap_history_mb", end_heap[0] - end_cleared_heap[0], "MB")
            bench("endurance_heap_in_use_drift_cleared_mb",
                  end_cleared_heap[0] - warm_cleared_heap[0], "MB")
        if warm_log_lines is not None and end_log_lines is not None:
            bench("endurance_log_pane_lines_warm", warm_log_lines, "lines")
            bench("endurance_log_pane_lines_end", end_log_lines, "lines")
        if warm:
            bench("endurance_rss_drift_mb", end[0] - warm[0], "MB")
            bench("endurance_uss_drift_mb", end[1] - warm[1], "MB")
        bench("endurance_threads_idle_before", threads_before, "threads")
        bench("endurance_threads_idle_after", threads_after, "threads")
        bench("endurance_fds_idle_before", len(fds_before), "fds")
        bench("endurance_fds_idle_after", len(fds_after), "fds")
        bench("endurance_kept_connections_end", conns, "connections")
        bench("endurance_gui_stall_max_ms", max(stalls) if stalls else float("nan"), "ms")
        bench("endurance_cpu_ms_per_utterance", 1000.0 * cpu / max(1, utterances), "ms")
        bench("endurance_phrase_end_to_first_piece_p50_ms", percentile(lat, 50), "ms")
        bench("endurance_phrase_end_to_first_piece_p95_ms", percentile(lat, 95), "ms")

        accounted = (not result["unaccounted"] and not result["doubled"] and
                     result["uploads"] == result["sent"] and
                     result["streams"] == len(result["asked"]) and
                     result["asked"] == result["question_numbers"] and
                     result["asked_twice"] == 0)
        targets = [
            ("every utterance accounted for, none sent twice", accounted),
            (f"private memory drift after warm-up <= {DRIFT_MAX_MB} MB", drift <= DRIFT_MAX_MB),
            ("threads back to their idle count", threads_after <= threads_before),
            ("descriptors back to their idle count (kept connections aside)",
             len(fds_after) <= len(fds_before)),
            ("at most 4 kept connections", conns <= 4),
            ("capture went on after the output switch and the server restart",
             all(v > 0 for v in after.values())),
            (f"no GUI stall over {STALL_MAX_MS:.0f} ms",
             bool(stalls) and max(stalls) <= STALL_MAX_MS),
        ]
        for name, ok in targets:
            print(f"TARGET {'met' if ok else 'MISSED'}: {name}", flush=True)
            if not ok:
                failed.append(name)
        completed = True
        if not accounted:
            log(f"unaccounted: {result['unaccounted'][:20]} doubled: {result['doubled'][:20]} "
                f"uploads {result['uploads']} sent {result['sent']} streams {result['streams']} "
                f"asked {len(result['asked'])}")
    finally:
        program.stop()
        standin.stop()
        if tracker:
            try:
                tracker.wait(120)
            except subprocess.TimeoutExpired:
                tracker.kill()
        if args.keep or failed or not completed:
            log(f"kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if args.check:
        return 1 if "every utterance accounted for, none sent twice" in failed else 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
