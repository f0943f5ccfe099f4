"""SIGTERM and SIGHUP end a run whatever it is doing, as they end any Unix
program: at a prompt, at "Hit any key", while a large state file is read,
while the host waits for a sound stream that never comes, on the realtime
and the fast clock, headless, on a terminal and in a window. The process
ends on the signal itself (a shell shows status 143 or 129), the terminal is
as it was, and a save under way leaves no part of itself behind. SIGINT
stays a Ctrl-Break (ctrl_break_test, host_edges_test).

    end_signals_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import pty
import random
import signal
import subprocess
import termios
import time

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("end signals")
# The runs below wait without end when a signal does not end them; this is
# far beyond the second the end takes, even on a loaded host.
LIMIT = 10.0


def die_with_parent():
    import ctypes
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def environment(inp="tone:1000", clock="realtime", keys="", video="none", display=None):
    env = {k: v for k, v in os.environ.items() if k not in e.CLEAN_ENV}
    env.update(FREQTIDE_INPUT=inp, FREQTIDE_CLOCK=clock, FREQTIDE_VIDEO=video, FREQTIDE_KEYS=keys)
    if display:
        env["DISPLAY"] = display
    return env


def ends_on(what, p, sig, ready, terminal=None):
    """Once `ready()` holds (and a moment more), sends `sig`; the run must
    end on it within LIMIT seconds, with the terminal (master, slave, mode
    before) as it was."""
    if not e.wait_for(lambda: ready() or p.poll() is not None):
        checks.expect(False, "%s: never got ready" % what)
    time.sleep(0.3)
    running = p.poll() is None
    checks.expect(running, "%s: ended before the signal (status %s)" % (what, p.returncode))
    sent = time.monotonic()
    p.send_signal(sig)
    deadline = sent + LIMIT
    while p.poll() is None and time.monotonic() < deadline:
        if terminal:
            drain(terminal[0])
        time.sleep(0.005)
    took = time.monotonic() - sent
    if p.poll() is None:
        p.kill()
        p.wait()
        checks.expect(False, "%s: still running %.0f s after %s" % (what, LIMIT, sig.name))
        return
    print("%s: %s ended it in %.3f s" % (what, sig.name, took))
    if running:
        checks.expect(p.returncode == -sig, "%s: status %s after %s, not the signal's end" %
                      (what, p.returncode, sig.name))
    if terminal:
        master, slave, before = terminal
        checks.expect(termios.tcgetattr(slave) == before, "%s: the terminal is left raw" % what)
        os.close(master)
        os.close(slave)


def drain(master):
    try:
        while os.read(master, 65536):
            pass
    except OSError:
        pass


def fresh(name):
    d = os.path.join(WORK, name)
    os.makedirs(d)
    return d


def start(prog, cwd, env, args=(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL):
    return subprocess.Popen([prog, *args], cwd=cwd, env=env, stdin=stdin, stdout=stdout,
                            stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)


def marked(cwd):
    return lambda: e.find_file(cwd, "up.gif") is not None


# A saved screen marks that the program got past its start; the prompt key
# comes right after it. Standard input is a pipe that stays open, so the
# keyboard never closes.
MARK = "{wait 300}" + e.save("up.gif") + "{wait 100}"
prompts = [
    # (what, program, clock, keys after the mark)
    ("the R prompt", SB, "realtime", "R"),
    ("the R prompt", SB, "fast", "R4"),
    ("the G prompt", PAS, "fast", "GNAME"),
    ("the S prompt", SB, "realtime", "S"),
    ("frozen", PAS, "realtime", "{Space}"),
    ("the analysis loop", SB, "fast", ""),
]
n = 0
for what, prog, clock, keys in prompts:
    for sig in (signal.SIGTERM, signal.SIGHUP):
        n += 1
        d = fresh("prompt_%d" % n)
        p = start(prog, d, environment(clock=clock, keys=MARK + keys))
        ends_on("%s, %s, %s clock" % (os.path.basename(prog), what, clock), p, sig, marked(d))
        p.stdin.close()
        checks.expect(sorted(os.listdir(d)) == ["UP.GIF"], "%s: files left %s" %
                      (what, os.listdir(d)))

# "Hit any key to continue..." after a switch it does not know.
for clock, sig in (("realtime", signal.SIGTERM), ("fast", signal.SIGHUP)):
    d = fresh("hit_any_key_" + clock)
    out = os.path.join(d, "out.txt")
    with open(out, "wb") as f:
        p = start(SB, d, environment(clock=clock), args=("-Z",), stdout=f)
        ends_on("Hit any key, %s clock" % clock, p, sig,
                lambda: b"Hit any key" in open(out, "rb").read())
    p.stdin.close()

# A state file that takes long to read (sparse, so it costs no disk).
d = fresh("big_state_file")
with open(os.path.join(d, "FREQTIDE.INI"), "wb") as f:
    f.truncate(64 << 30)
p = start(SB, d, environment(keys="q"))
begun = time.monotonic()
ends_on("reading a 64 GB state file", p, signal.SIGTERM, lambda: time.monotonic() - begun > 1)

# A sound stream that never brings a byte: the host waits in a call of its
# own, not in a platform call.
d = fresh("silent_stream")
os.mkfifo(os.path.join(d, "in.wav"))
p = start(SB, d, environment(inp="file:in.wav", keys="q"))
begun = time.monotonic()
ends_on("waiting for a sound stream", p, signal.SIGHUP, lambda: time.monotonic() - begun > 1)

# On a terminal: it is put back as it was.
for sig in (signal.SIGTERM, signal.SIGHUP):
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    d = fresh("pty_%s" % sig.name)
    p = subprocess.Popen([SB], cwd=d, env=environment(keys=MARK + "R"), stdin=slave,
                         stdout=slave, stderr=subprocess.DEVNULL,
                         preexec_fn=lambda: (os.setpgid(0, 0), die_with_parent()))
    os.set_blocking(master, False)
    ends_on("on a terminal, the R prompt", p, sig,
            lambda: (drain(master), marked(d)())[1], terminal=(master, slave, before))

# In a window, on an X server of the test's own.
read, write = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                         "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
os.close(write)
with os.fdopen(read, "rb") as f:
    number = f.readline().strip().decode()
checks.expect(number != "", "Xvfb did not start")
if number:
    for clock, sig, prog in (("realtime", signal.SIGTERM, SB), ("fast", signal.SIGHUP, PAS)):
        d = fresh("window_" + clock)
        p = start(prog, d, environment(clock=clock, keys=MARK + "R", video="window",
                                       display=":" + number))
        ends_on("%s in a window, the R prompt, %s clock" % (os.path.basename(prog), clock), p,
                sig, marked(d))
        p.stdin.close()
xvfb.kill()
xvfb.wait()


# A save under way: the process is stopped at random moments until one
# finds a save's unfinished file open; SIGTERM then ends it, and the file
# is gone. The picture saved before stays whole.
def part_open(pid):
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)).endswith(".part"):
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def stopped(p):
    pid, status = os.waitpid(p.pid, os.WUNTRACED)
    return pid == p.pid and os.WIFSTOPPED(status)


rng = random.Random(28)
caught = 0
for attempt in range(40):
    if caught >= 3:
        break
    d = fresh("mid_save_%d" % attempt)
    keys = "{wait 200}" + e.save("first.gif") + "".join(
        "{wait 10}GSHOT%d.GIF{Enter}z" % (i % 10) for i in range(300)) + "q"
    p = start(SB, d, environment(clock="fast", inp="noise", keys=keys),
              stdin=subprocess.DEVNULL)
    e.wait_for(lambda: e.find_file(d, "first.gif") is not None or p.poll() is not None)
    hit = False
    while p.poll() is None and not hit:
        time.sleep(rng.uniform(0, 0.02))
        try:
            p.send_signal(signal.SIGSTOP)
        except ProcessLookupError:
            break
        if not stopped(p):
            break
        hit = part_open(p.pid)
        if hit:
            p.send_signal(signal.SIGTERM)
        p.send_signal(signal.SIGCONT)
    try:
        p.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        checks.expect(False, "a save under way: still running after SIGTERM")
        continue
    if not hit:
        continue
    caught += 1
    left = [f for f in os.listdir(d) if f.endswith(".part")]
    checks.expect(p.returncode == -signal.SIGTERM, "a save under way: status %s" % p.returncode)
    checks.expect(left == [], "a save under way: left %s" % left)
    first = e.find_file(d, "first.gif")
    checks.expect(first is not None and e.read_gif(first) is not None,
                  "a save under way: the earlier picture is not whole")
checks.expect(caught >= 1, "no stop found a save under way in 40 runs")
print("a save under way: caught %d time(s)" % caught)

checks.report()
