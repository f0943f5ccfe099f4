"""Where the emulated PC meets Linux: saves that fail keep the old file (a
file size limit, a full tmpfs), two saves at once, DOS names without regard
to case and DOS devices, links that lead out of the directory, input that
never ends, breaks at a prompt, every signal that ends the process on a
terminal, Ctrl-Z and fg, a closed standard output and a closed standard
input. Each scenario runs the real program headless.

    host_edges_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import pty
import resource
import signal
import subprocess
import termios
import time
import wave

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("host edges")


def env(keys="", inp="tone:1000", clock="fast"):
    v = {k: x for k, x in os.environ.items() if k not in e.CLEAN_ENV}
    v.update(FREQTIDE_INPUT=inp, FREQTIDE_CLOCK=clock, FREQTIDE_VIDEO="none", FREQTIDE_KEYS=keys)
    return v


def fresh(name):
    d = os.path.join(WORK, name)
    os.makedirs(d)
    return d


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run(cwd, keys, args=(), limit=None, stdin=subprocess.DEVNULL, timeout=120, **kw):
    def child():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        return subprocess.run([SB, *args], cwd=cwd, env=env(keys, **kw), stdin=stdin,
                              capture_output=True, timeout=timeout, preexec_fn=child)
    except subprocess.TimeoutExpired:
        return None


def raw(fd):
    return not termios.tcgetattr(fd)[3] & (termios.ICANON | termios.ECHO)


# --- saves that fail leave the old file ------------------------------------

OLD_GIF = b"GIF87a an older picture"
OLD_INI = b"Palette: 3\r\n"
OLD_WIN = b"1\r\n2\r\n3\r\n"

# (what, keys, args, file limit, the file and what it held before)
failing_saves = [
    ("G over a good GIF", "{wait 500}GSHOT.GIF{Enter}{wait 100}q", (), 4096, "SHOT.GIF", OLD_GIF),
    ("S over a good state file", "{wait 500}S{Enter}{wait 100}q", (), 100, "FREQTIDE.INI", OLD_INI),
    ("-W over a good window file", "x{wait 100}q", ("-Wwin.txt",), 100, "win.txt", OLD_WIN),
    ("S to a new name", "{wait 500}S{Backspace}{Backspace}{Backspace}NEW{Enter}{wait 100}q", (),
     100, "FREQTIDE.NEW", None),
]
for what, keys, args, limit, name, old in failing_saves:
    d = fresh("limit_" + name.replace(".", "_"))
    if old is not None:
        put(os.path.join(d, name), old)
    r = run(d, keys, args, limit=limit)
    checks.expect(r is not None and r.returncode == 0,
                  "%s under a file size limit: status %s" % (what, r and r.returncode))
    if old is None:
        checks.expect(os.listdir(d) == [], "%s: files left: %s" % (what, os.listdir(d)))
    else:
        checks.expect(e.get(os.path.join(d, name)) == old, "%s: the old file changed" % what)
        checks.expect(os.listdir(d) == [name], "%s: files beside it: %s" % (what, os.listdir(d)))
    if args:
        checks.expect(r is not None and b"Error writing window output file: win.txt" in r.stdout,
                      "%s: no message on standard output" % what)

# A full disk: a 1 MB tmpfs filled up, where mounting is allowed.
disk = fresh("tmpfs")
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk],
                  capture_output=True).returncode == 0:
    try:
        put(os.path.join(disk, "SHOT.GIF"), OLD_GIF)
        e.fill_disk(disk)
        r = run(disk, "{wait 500}GSHOT.GIF{Enter}{wait 100}q")
        checks.expect(r is not None and r.returncode == 0, "G on a full disk: status")
        checks.expect(e.get(os.path.join(disk, "SHOT.GIF")) == OLD_GIF,
                      "G on a full disk: the old picture changed")
        checks.expect(sorted(os.listdir(disk)) == ["SHOT.GIF", "filler"],
                      "G on a full disk: files left %s" % os.listdir(disk))
    finally:
        subprocess.run(["umount", disk])
else:
    print("note: no tmpfs could be mounted; the full-disk case is left to the file size limit")

# Two instances saving the same state file at once: one of the two, whole.
d = fresh("two_at_once")
wants = []
for rate in ("11025", "22050"):
    run(d, "{wait 200}S{Enter}{wait 100}q", ("SAME.INI", "-S" + rate))
    wants.append(e.get(os.path.join(d, "SAME.INI")))
    os.remove(os.path.join(d, "SAME.INI"))
bad = 0
for i in range(20):
    procs = [subprocess.Popen([SB, "SAME.INI", "-S" + rate], cwd=d, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=env("{wait 200}S{Enter}{wait 100}q"))
             for rate in ("11025", "22050")]
    for p in procs:
        p.wait(timeout=120)
    if e.get(os.path.join(d, "SAME.INI")) not in wants or os.listdir(d) != ["SAME.INI"]:
        bad += 1
        print("two at once:", os.listdir(d), e.get(os.path.join(d, "SAME.INI")), wants)
checks.expect(bad == 0, "two saves at once: %d of 20 left a file that is neither" % bad)

# --- one file per name; devices -------------------------------------------

d = fresh("case")
put(os.path.join(d, "freqtide.ini"), b"PALETTE: 3\r\n")
run(d, "{wait 300}S{Enter}{wait 200}q", clock="fast", inp="silence")
checks.expect(os.listdir(d) == ["freqtide.ini"], "S beside freqtide.ini: %s" % os.listdir(d))
checks.expect(b"Palette: 3\r\n" in e.get(os.path.join(d, "freqtide.ini")),
              "S did not rewrite freqtide.ini")

d = fresh("devices")
r = run(d, "{wait 300}S{Enter}{wait 100}GNUL{Enter}{wait 100}Gsub\\con.gif{Enter}{wait 100}q",
        ("nul",))
checks.expect(r is not None and r.returncode == 0, "nul as the state file: status")
checks.expect(os.listdir(d) == [], "devices made host files: %s" % os.listdir(d))

# --- links that lead out ---------------------------------------------------

outside = fresh("outside")
put(os.path.join(outside, "SECRET.TXT"), b"secret")
d = fresh("links")
os.symlink(os.path.join(outside, "SECRET.TXT"), os.path.join(d, "SECRET.GIF"))
os.symlink(outside, os.path.join(d, "OUTLINK"))
os.symlink(os.path.join(outside, "NEW.GIF"), os.path.join(d, "DANGLE.GIF"))
r = run(d, "{wait 300}GSECRET.GIF{Enter}{wait 100}GOUTLINK\\X.GIF{Enter}{wait 100}"
        "GDANGLE.GIF{Enter}{wait 100}q", ("OUTLINK\\SECRET.TXT",))
checks.expect(sorted(os.listdir(outside)) == ["SECRET.TXT"] and
              e.get(os.path.join(outside, "SECRET.TXT")) == b"secret",
              "links led out: %s" % os.listdir(outside))

# --- input that never ends -------------------------------------------------

def bounded(what, stdin_of, setup=None):
    d = fresh("endless_%d" % len(os.listdir(WORK)))
    if setup:
        setup(d)
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    src = stdin_of()
    r = run(d, "{wait 3000}q", stdin=src, timeout=60)
    if hasattr(src, "close"):
        src.close()
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    checks.expect(r is not None and r.returncode == 0,
                  "%s: did not end on q (%s)" % (what, "timeout" if r is None else r.returncode))
    checks.expect(peak < 400 * 1024 or peak == before, "%s: %d KB at its peak" % (what, peak))

bounded("/dev/zero as standard input", lambda: open("/dev/zero", "rb"))
yes = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
bounded("yes into standard input", lambda: yes.stdout)
yes.kill()
yes.wait()
bounded("a state file that links to /dev/zero", lambda: subprocess.DEVNULL,
        lambda d: os.symlink("/dev/zero", os.path.join(d, "FREQTIDE.INI")))
bounded("a FIFO named FREQTIDE.INI", lambda: subprocess.DEVNULL,
        lambda d: os.mkfifo(os.path.join(d, "FREQTIDE.INI")))

# --- breaks ----------------------------------------------------------------

for prompt in ("R", "G", "S"):
    d = fresh("breaks_" + prompt)
    p = subprocess.Popen([SB], cwd=d, env=env("{wait 300}" + prompt), stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    for _ in range(3):
        p.send_signal(signal.SIGINT)
        time.sleep(0.2)
    try:
        status = p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        status = "still running"
    p.stdin.close()
    checks.expect(status == 130, "three breaks at the %s prompt: %s" % (prompt, status))

# --- signals on a terminal -------------------------------------------------

def on_pty(keys=""):
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    # A process group of its own, under this one in the same session: never
    # orphaned, so that a stop signal stops it however the test was started.
    p = subprocess.Popen([SB], cwd=fresh("pty_%d" % time.monotonic_ns()), env=env(keys),
                         stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                         preexec_fn=lambda: os.setpgid(0, 0))
    # Drain what it prints, so that it never blocks on a full terminal.
    os.set_blocking(master, False)
    return p, master, slave, before

def drain(master):
    try:
        while os.read(master, 65536):
            pass
    except OSError:
        pass

def ended_restored(p, master, slave, before, what, status):
    deadline = time.monotonic() + 30
    while p.poll() is None and time.monotonic() < deadline:
        drain(master)
        time.sleep(0.02)
    if p.poll() is None:
        p.kill()
    p.wait()
    checks.expect(p.returncode == status, "%s: status %s, not %s" % (what, p.returncode, status))
    checks.expect(termios.tcgetattr(slave) == before, "%s: the terminal is left raw" % what)
    os.close(master)
    os.close(slave)

for sig in (signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
            signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGRTMIN):
    p, master, slave, before = on_pty()
    ok = e.wait_for(lambda: (drain(master), raw(slave))[1])
    checks.expect(ok, "%s: the terminal never went raw" % sig.name if hasattr(sig, "name") else sig)
    p.send_signal(sig)
    ended_restored(p, master, slave, before, "signal %d" % sig, -sig)

# Ctrl-Z and fg: the terminal as it was while stopped, raw again after.
p, master, slave, before = on_pty()
e.wait_for(lambda: (drain(master), raw(slave))[1])
p.send_signal(signal.SIGTSTP)
stopped = [False]
def is_stopped():
    pid, st = os.waitpid(p.pid, os.WUNTRACED | os.WNOHANG)
    stopped[0] = stopped[0] or (pid == p.pid and os.WIFSTOPPED(st))
    return stopped[0]
checks.expect(e.wait_for(is_stopped, 30), "Ctrl-Z did not stop the process")
checks.expect(termios.tcgetattr(slave) == before, "stopped with the terminal raw")
p.send_signal(signal.SIGCONT)
checks.expect(e.wait_for(lambda: (drain(master), raw(slave))[1], 20), "not raw again after fg")
os.write(master, b"q")
ended_restored(p, master, slave, before, "q after fg", 0)

# Standard output a closed pipe: the output is gone, the run ends normally.
master, slave = pty.openpty()
before = termios.tcgetattr(slave)
rd, wr = os.pipe()
os.close(rd)
r = subprocess.run([SB], cwd=fresh("closed_stdout"), env=env("{wait 500}q"), stdin=slave,
                   stdout=wr, stderr=subprocess.DEVNULL, timeout=60)
os.close(wr)
checks.expect(r.returncode == 0, "closed standard output: status %s" % r.returncode)
checks.expect(termios.tcgetattr(slave) == before, "closed standard output: terminal left raw")
os.close(master)
os.close(slave)

# Standard input closed, a sound file as input: its samples are no keys.
d = fresh("closed_stdin")
wav = os.path.join(WORK, "keys.wav")
with wave.open(wav, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(1)
    w.setframerate(8000)
    w.writeframes(b"GPWN\r" * 8000)
r = subprocess.run([SB], cwd=d, env=env("", inp="file:" + wav), stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60, preexec_fn=lambda: os.close(0))
checks.expect(r.returncode == 0, "closed standard input: status %s" % r.returncode)
checks.expect(os.listdir(d) == [], "the sound file was read as keys: %s" % os.listdir(d))

# --- sound from a stream ----------------------------------------------------

import io
import math
import threading

def wav_bytes(seconds=2.0, rate=22050):
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(
            int(12000 * math.sin(2 * math.pi * 1000 * i / rate)).to_bytes(2, "little", signed=True)
            for i in range(int(seconds * rate))))
    return buf.getvalue()

SOUND = wav_bytes()
GRAB = "{wait 1500}Gs.gif{Enter}{wait 100}q"

for i in range(4):
    d = fresh("fifo_%d" % i)
    fifo = os.path.join(d, "in.wav")
    os.mkfifo(fifo)
    def feed():
        try:
            with open(fifo, "wb") as f:
                f.write(SOUND)
        except OSError:
            pass
    t = threading.Thread(target=feed, daemon=True)
    t.start()
    r = run(d, GRAB, inp="file:" + fifo, timeout=60)
    checks.expect(r is not None and r.returncode == 0 and os.path.exists(os.path.join(d, "S.GIF")),
                  "a WAV through a FIFO (%d): %s" % (i, "hung" if r is None else
                                                     (r.returncode, r.stderr[-200:])))
    t.join(5)

d = fresh("stdin_sound")
p = subprocess.Popen([SB], cwd=d, env=env(GRAB, inp="file:-"), stdin=subprocess.PIPE,
                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
try:
    _, err = p.communicate(SOUND, timeout=60)
except subprocess.TimeoutExpired:
    p.kill()
    err = b"hung"
checks.expect(p.returncode == 0 and os.listdir(d) == ["S.GIF"],
              "file:- from a pipe: %s %s %s" % (p.returncode, os.listdir(d), err[-200:]))

# A FIFO that nobody writes, a malformed MP3, a value with control
# characters: refused in one line of our own, status 2.
d = fresh("refusals")
os.mkfifo(os.path.join(d, "silent.wav"))
put(os.path.join(d, "bad.mp3"), b"ID3\x03\x00\x00\x00\x00\x00\x10" + b"\xff\xfb\x90" * 300)
for what, extra in [("a silent FIFO", dict(inp="file:" + os.path.join(d, "silent.wav"))),
                    ("a malformed MP3", dict(inp="file:" + os.path.join(d, "bad.mp3")))]:
    r = run(d, "q", timeout=60, **extra)
    lines = r.stderr.decode(errors="replace").splitlines() if r else []
    checks.expect(r is not None and r.returncode == 2 and len(lines) == 1 and
                  "regular file" not in lines[0],
                  "%s: %s" % (what, "hung" if r is None else (r.returncode, lines)))
e2 = env("q")
e2["FREQTIDE_VIDEO"] = "bad\x1b[2J\nvalue\r"
r = subprocess.run([SB], cwd=d, env=e2, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
checks.expect(r.returncode == 2 and r.stderr.count(b"\n") == 1 and b"\x1b" not in r.stderr and
              b"\r" not in r.stderr and b"\\x1B[2J\\x0Avalue\\x0D" in r.stderr,
              "a value with control characters: %r" % r.stderr)

# A path with "|" in it; "|" still joins two sources.
d = fresh("bar")
put(os.path.join(d, "a|b.wav"), SOUND)
for inp in ("file:a|b.wav", "file:a|b.wav|tone:3000"):
    r = run(d, "{wait 500}q", inp=inp, timeout=60)
    checks.expect(r is not None and r.returncode == 0, "%s: %s" % (inp, r and r.stderr[-200:]))

checks.report()
