#!/usr/bin/python3
"""Random whole-program runs with {eof} in their key scripts: each run must
end by itself. A run is drawn from a seed: the program, the card's settings
(FREQTIDE_SB, FREQTIDE_PAS, cards that are not there or sit elsewhere), a
switch or two (some of them bad), a file input of random length, mono or a
stereo pair, and a script of random commands, prompts, pauses, freezes and
one or more {eof} anywhere among them. Runs go on the fast clock, headless,
with standard input from /dev/null; a run that has not ended after LIMIT
seconds of the host's time counts as hung and is named with its seed.

    tools/eof_stress.py [--runs N] [--seed S] [--jobs J] [--limit SECONDS] BUILD_DIR

Exit status 0 when no run hung and no sanitizer spoke (a run may fail: a bad
card setting ends the program with its own message), 1 otherwise.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import wave


def write_wav(path, seconds, rate, rng):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(rate)
        period = rng.randint(4, 40)
        w.writeframes(bytes(128 + (50 if (i // period) % 2 else -50)
                            for i in range(int(seconds * rate))))


COMMANDS = list("aAfFwWpPlLeEmM0612hH?/dD<>[],.") + [
    "{{", "}}", "{Up}", "{Down}", "{Left}", "{Right}"]


def draw_keys(rng):
    keys = []
    eofs = 0
    for _ in range(rng.randint(1, 12)):
        roll = rng.random()
        if roll < 0.2:
            keys.append("{eof}")
            eofs += 1
        elif roll < 0.3:
            keys.append("{wait %d}" % rng.choice([0, 10, 100, 500, 2000, 6000]))
        elif roll < 0.4:
            keys.append("{Space}")
        elif roll < 0.5:
            # A prompt, left open, answered or cancelled.
            cmd = rng.choice("RGS")
            body = rng.choice(["", "5000", "88200", "3", "x.gif", "NOSUCH\\X", "A" * 12])
            keys.append(cmd + rng.choice(["", "{eof}", body]) +
                        rng.choice(["", "{Enter}", "{Esc}", "{Enter}{Tab}"]))
        elif roll < 0.55:
            keys.append(rng.choice(["{Esc}", "{Tab}", "{Enter}", "{Backspace}"]))
        else:
            keys.append(rng.choice(COMMANDS))
    if not eofs:
        keys.insert(rng.randint(0, len(keys)), "{eof}")
    if rng.random() < 0.7:
        keys.append(rng.choice(["q", "{Esc}", "x", "{Ctrl-C}"]))
    return "".join(keys)


def draw_run(seed, wavs):
    rng = random.Random(seed)
    prog = rng.choice(["freqtide-sb", "freqtide-pas"])
    env = {"FREQTIDE_CLOCK": "fast", "FREQTIDE_VIDEO": "none", "FREQTIDE_KEYS": draw_keys(rng)}
    left = rng.choice(wavs)
    env["FREQTIDE_INPUT"] = ("file:%s" % left if rng.random() < 0.7 else
                             rng.choice(["file:%s|tone:1000" % left, "noise|file:%s" % left,
                                         "file:%s|file:%s" % (left, rng.choice(wavs))]))
    if prog == "freqtide-sb" and rng.random() < 0.4:
        env["FREQTIDE_SB"] = "A%s I%d D%d" % (rng.choice(["220", "240", "260"]),
                                               rng.choice([2, 3, 5, 7, 10]), rng.choice([0, 1, 3]))
    if prog == "freqtide-pas" and rng.random() < 0.4:
        env["FREQTIDE_PAS"] = rng.choice(["NOCARD", "NODRIVER", "V0", "D5 I10", "D3 I7",
                                          "A384", "T0", "FAKE", "D1 I5"])
    args = []
    if rng.random() < 0.3:
        args.append(rng.choice(["-S5000", "-S88200", "-S22050", "-F64", "-F512", "-W3,0.5",
                                "-W6", "-Z", "-Q1", "-?", "BAD.INI"]))
    return prog, env, args


def one_run(build, seed, wavs, limit, work):
    prog, env, args = draw_run(seed, wavs)
    d = os.path.join(work, "run%d" % seed)
    os.makedirs(d)
    full = {k: v for k, v in os.environ.items()
            if not k.startswith("FREQTIDE_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    full.update(env)
    try:
        r = subprocess.run([os.path.join(build, prog), *args], cwd=d, env=full,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=limit)
        status = r.returncode
        # A sanitizer build's report (its exit status may be a program's).
        if b"Sanitizer" in r.stderr or b"runtime error:" in r.stderr:
            status = "sanitizer"
    except subprocess.TimeoutExpired:
        status = None
    shutil.rmtree(d, ignore_errors=True)
    return seed, prog, env, args, status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--limit", type=float, default=60.0)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)

    work = tempfile.mkdtemp(prefix="freqtide-eof-stress-")
    try:
        rng = random.Random(a.seed)
        wavs = []
        for i, (seconds, rate) in enumerate([(0.3, 8000), (2.0, 22050), (7.5, 11025),
                                             (25.0, 8000), (70.0, 8000)]):
            path = os.path.join(work, "in%d.wav" % i)
            write_wav(path, seconds, rate, rng)
            wavs.append(path)
        hung = []
        statuses = {}
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            futures = [pool.submit(one_run, a.build, a.seed * 1000003 + i, wavs, a.limit, work)
                       for i in range(a.runs)]
            for f in concurrent.futures.as_completed(futures):
                seed, prog, env, args, status = f.result()
                statuses[status] = statuses.get(status, 0) + 1
                if status is None or status == "sanitizer":
                    hung.append((seed, prog, env, args))
                    print("%s: seed %d: %s %s %s" % (
                        "HUNG" if status is None else "SANITIZER", seed, " ".join(
                        "%s=%r" % kv for kv in sorted(env.items())), prog, " ".join(args)),
                        flush=True)
        print("%d runs, %d hung; exit statuses: %s" % (
            a.runs, statuses.get(None, 0), ", ".join(
                "%s: %d" % ("hung" if k is None else k, v)
                for k, v in sorted(statuses.items(), key=lambda kv: str(kv[0])))))
        return 1 if hung else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
