"""What the programs say on standard error when a value is refused, when a
trace could not be written, when a sound file is damaged, and when asked to
list devices on a host with no sound server: one line of their own each,
short and safe to show on a terminal.

    messages_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import random
import subprocess

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("messages")
ELLIPSIS = "\u2026".encode()


def environment(**values):
    env = {k: v for k, v in os.environ.items() if k not in e.CLEAN_ENV}
    env.update(FREQTIDE_INPUT="silence", FREQTIDE_CLOCK="fast", FREQTIDE_VIDEO="none",
               FREQTIDE_KEYS="{wait 200}q")
    env.update(values)
    return env


def run(prog, env, cwd=WORK, timeout=60):
    try:
        return subprocess.run([prog], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess([prog], "hung", b"", b"")


def shown_safely(line):
    """Printable ASCII but for the ellipsis of a cut value."""
    return all(0x20 <= b <= 0x7E for b in line.rstrip(b"\n").replace(ELLIPSIS, b""))


# --- refused values: a short, escaped part of the value ------------------

huge = "Q" * 100000
refusals = [
    ("FREQTIDE_INPUT", "bogus" + huge),
    ("FREQTIDE_INPUT", "file:" + huge),
    ("FREQTIDE_VIDEO", huge),
    ("FREQTIDE_CLOCK", huge),
    ("FREQTIDE_KEYS", "{" + huge + "}"),
    ("FREQTIDE_SB", "Z" + huge),
    ("FREQTIDE_PAS", "Z" + huge),
    ("FREQTIDE_TRACE", "/nonexistent/" + huge),
]
for variable, value in refusals:
    for prog in (SB, PAS):
        for v in (value, "\xe9\xff" + value[:50]):
            env = environment(**{variable: v})
            # Bytes 0x80-0xFF as they are, not as UTF-8.
            env = {k: x.encode("latin-1") for k, x in env.items()}
            r = run(prog, env)
            what = "%s %s (%d bytes)" % (os.path.basename(prog), variable, len(v))
            lines = r.stderr.splitlines()
            checks.expect(r.returncode == 2, "%s: status %s" % (what, r.returncode))
            checks.expect(len(lines) == 1 and r.stderr.endswith(b"\n"),
                          "%s: %d lines" % (what, len(lines)))
            checks.expect(len(r.stderr) < 1500, "%s: a line of %d bytes" % (what, len(r.stderr)))
            checks.expect(shown_safely(r.stderr), "%s: raw bytes in %r" % (what, r.stderr[:300]))
            if len(v) > 200:
                checks.expect(b"QQQQ" + ELLIPSIS in r.stderr, "%s: no cut shown: %r" %
                              (what, r.stderr[:300]))
            else:
                # A key script names the first byte that is no key.
                shown = b"\\xE9" if variable == "FREQTIDE_KEYS" else b"\\xE9\\xFF"
                checks.expect(shown in r.stderr, "%s: %r" % (what, r.stderr))

# --- a trace that could not be written is refused at the start ------------

d = os.path.join(WORK, "trace")
os.makedirs(d)
traces = [
    ("/dev/full", "/dev/full"),
    ("a name too long to be written beside", os.path.join(d, "t" * 250)),
    ("a directory", d),
]
disk = os.path.join(WORK, "full")
os.makedirs(disk)
mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk],
                         capture_output=True).returncode == 0
if mounted:
    e.fill_disk(disk)
    traces.append(("a full file system", os.path.join(disk, "run.trace")))
else:
    print("note: no tmpfs could be mounted; no full file system for the trace")
try:
    for what, path in traces:
        r = run(SB, environment(FREQTIDE_TRACE=path), cwd=d)
        lines = r.stderr.decode("latin-1").splitlines()
        checks.expect(r.returncode == 2 and len(lines) == 1 and "FREQTIDE_TRACE" in lines[0],
                      "trace to %s: status %s, %s" % (what, r.returncode, lines))
    checks.expect(os.listdir(d) == [], "files left: %s" % os.listdir(d))
    if mounted:
        checks.expect(os.listdir(disk) == ["filler"], "files left: %s" % os.listdir(disk))
finally:
    if mounted:
        subprocess.run(["umount", disk])
# Where it can be written it is, at the end.
r = run(SB, environment(FREQTIDE_TRACE="good.trace"), cwd=d)
checks.expect(r.returncode == 0 and os.path.getsize(os.path.join(d, "good.trace")) > 0,
              "a good trace: status %s %r" % (r.returncode, r.stderr))


# --- a damaged MP3: the decoder's notes stay off standard error -----------

def mp3(frames, damaged):
    """MPEG-1 layer III, 128 kbit/s, 44.1 kHz, mono: frames of silence (all
    side information zero), with junk between some and some cut short."""
    frame = b"\xff\xfb\x90\xc4" + b"\x00" * 413
    rng = random.Random(7)
    data = b""
    for i in range(frames):
        data += frame
        if damaged and i % 10 == 5:
            data += bytes(rng.randrange(256) for _ in range(50))
        if damaged and i % 17 == 3:
            data += frame[:200]
    return data


for name, damaged in (("clean.mp3", False), ("damaged.mp3", True)):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(mp3(400, damaged))
    # 400 frames are 10.4 s of sound: the whole file is heard.
    r = run(SB, environment(FREQTIDE_INPUT="file:" + path, FREQTIDE_KEYS="{wait 12000}q"))
    lines = r.stderr.decode("latin-1").splitlines()
    checks.expect(r.returncode == 0, "%s: status %s" % (name, r.returncode))
    if damaged:
        checks.expect(len(lines) == 1 and "damaged" in lines[0],
                      "%s: %d lines on standard error: %s" % (name, len(lines), lines[:5]))
    else:
        checks.expect(lines == [], "%s: %s" % (name, lines[:5]))

# --- list with no sound server ---------------------------------------------

nowhere = os.path.join(WORK, "no_server")
os.makedirs(nowhere, mode=0o700)
env = environment(FREQTIDE_INPUT="list", XDG_RUNTIME_DIR=nowhere, PULSE_RUNTIME_PATH=nowhere,
                  PULSE_SERVER="unix:" + os.path.join(nowhere, "native"), HOME=nowhere)
for prog in (SB, PAS):
    r = run(prog, env)
    out = r.stdout.decode("latin-1").splitlines()
    err = r.stderr.decode("latin-1").splitlines()
    what = "%s: list with no sound server" % os.path.basename(prog)
    checks.expect(r.returncode == 0, "%s: status %s" % (what, r.returncode))
    if out:
        # A host whose ALSA lists devices without a server: those are the list.
        print("note: %s printed %s" % (what, out))
        checks.expect(err == [], "%s: %s" % (what, err))
    else:
        checks.expect(len(err) == 1 and "no capture device" in err[0] and
                      "no sound server" in err[0], "%s: %s" % (what, err))

checks.report()
