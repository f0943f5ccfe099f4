"""Files the run leaves on the host: a screenshot and the bus trace are whole
or not there (a full disk, made here by a file size limit, leaves no cut
file and keeps an old trace, says so and ends with status 74), files take
the umask, a state file linked by an absolute path beneath the directory
is read and saved through, and the part files of a writer killed with
SIGKILL go at the next save in their directory while nothing else does.
Each scenario runs the real program headless on the fast clock.

    host_files_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import fcntl
import os
import resource
import signal
import stat
import subprocess
import sys

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("host files")


def fresh(name):
    d = os.path.join(WORK, name)
    os.makedirs(d)
    return d


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run(prog, cwd, keys, args=(), limit=None, mask=None, trace=None, inp="demo"):
    env = {k: v for k, v in os.environ.items() if k not in e.CLEAN_ENV}
    env.update(FREQTIDE_INPUT=inp, FREQTIDE_CLOCK="fast", FREQTIDE_VIDEO="none",
               FREQTIDE_KEYS=keys)
    if trace:
        env["FREQTIDE_TRACE"] = trace

    def child():
        if mask is not None:
            os.umask(mask)
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        return subprocess.run([prog, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, preexec_fn=child)
    except subprocess.TimeoutExpired:
        return None


def said(r, text):
    lines = r.stderr.decode(errors="replace").splitlines() if r else []
    return sum(text in line for line in lines) == 1


# --- a full disk: nothing cut, an old trace kept, the failure told -------------

for name, prog in (("sb", SB), ("pas", PAS)):
    d = fresh("shot_full_" + name)
    # Below any 800 x 600 PNG: its palette alone is 780 bytes.
    r = run(prog, d, "{wait 1000}{shot}{wait 100}q", limit=512)
    checks.expect(r is not None and r.returncode == 74,
                  "%s: {shot} on a full disk: status %s" % (name, r and r.returncode))
    checks.expect(said(r, "cannot write a screenshot"), "%s: {shot} on a full disk: %s"
                  % (name, r and r.stderr[-300:]))
    checks.expect(os.listdir(d) == [], "%s: {shot} on a full disk left %s" % (name, os.listdir(d)))

    d = fresh("trace_full_" + name)
    old = b"# an older trace\n1.000 port-write port=0020 value=20\n"
    put(os.path.join(d, "run.trace"), old)
    r = run(prog, d, "{wait 1000}q", limit=16384, trace="run.trace")
    checks.expect(r is not None and r.returncode == 74,
                  "%s: the trace on a full disk: status %s" % (name, r and r.returncode))
    checks.expect(said(r, "cannot write the bus trace to run.trace"),
                  "%s: the trace on a full disk: %s" % (name, r and r.stderr[-300:]))
    checks.expect(e.get(os.path.join(d, "run.trace")) == old,
                  "%s: the trace on a full disk: the old trace changed" % name)
    checks.expect(os.listdir(d) == ["run.trace"],
                  "%s: the trace on a full disk left %s" % (name, os.listdir(d)))
    # With room, the same run replaces it whole and ends with 0.
    r = run(prog, d, "{wait 1000}q", trace="run.trace")
    new = e.get(os.path.join(d, "run.trace")) or b""
    checks.expect(r is not None and r.returncode == 0 and new.startswith(b"# freqtide bus trace")
                  and new.endswith(b"\n") and len(new) > 16384 and os.listdir(d) == ["run.trace"],
                  "%s: the trace with room: status %s, %d bytes, %s"
                  % (name, r and r.returncode, len(new), os.listdir(d)))

# A trace into a device is written straight into it.
d = fresh("trace_stdout")
r = run(SB, d, "{wait 500}q", trace="/dev/stdout")
checks.expect(r is not None and r.returncode == 0 and b"# freqtide bus trace" in r.stdout and
              os.listdir(d) == [], "the trace to /dev/stdout: %s" % (r and r.returncode))

# --- files take the umask ------------------------------------------------------

d = fresh("umask")
r = run(SB, d, "{wait 500}GSHOT.GIF{Enter}{Tab}{wait 100}S{Enter}{wait 100}{shot}q",
        args=("-Wwin.txt",), mask=0o027)
modes = {f: stat.S_IMODE(os.stat(os.path.join(d, f)).st_mode) for f in sorted(os.listdir(d))}
checks.expect(r is not None and r.returncode == 0 and
              sorted(modes) == ["FREQTIDE.INI", "SHOT.GIF", "freqtide-0001.png", "win.txt"] and
              set(modes.values()) == {0o640},
              "under umask 027: %s" % {f: oct(m) for f, m in modes.items()})

# --- a state file linked by an absolute path beneath the directory ------------

d = fresh("absolute_link")
put(os.path.join(d, "REAL.INI"), b"PALETTE: 3\r\n")
os.symlink(os.path.join(d, "REAL.INI"), os.path.join(d, "FREQTIDE.INI"))
r = run(SB, d, "{wait 300}S{Enter}{wait 200}q")
real = e.get(os.path.join(d, "REAL.INI")) or b""
checks.expect(r is not None and r.returncode == 0 and b"Palette: 3\r\n" in real,
              "an absolute link to the state file was not read and saved through: %r" % real[:80])
checks.expect(os.path.islink(os.path.join(d, "FREQTIDE.INI")) and
              sorted(os.listdir(d)) == ["FREQTIDE.INI", "REAL.INI"],
              "the absolute link: %s" % os.listdir(d))

# --- part files that a killed writer left ---------------------------------------

HOLD = ("import fcntl, os, sys, time\n"
        "fd = os.open(sys.argv[1] + '/.FREQTIDE.INI.%d-1.part' % os.getpid(),"
        " os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)\n"
        "os.write(fd, b'half a state file')\n"
        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "print(os.getpid(), flush=True)\n"
        "time.sleep(300)\n")


def writer(d):
    """A process in the middle of a save: its part file, locked; and its id."""
    p = subprocess.Popen([sys.executable, "-c", HOLD, d], stdout=subprocess.PIPE)
    return p, int(p.stdout.readline())


d = fresh("stale_parts")
killed, killed_pid = writer(d)
killed.send_signal(signal.SIGKILL)
killed.wait()
alive, alive_pid = writer(d)
stale = ".FREQTIDE.INI.%d-1.part" % killed_pid
kept = [".FREQTIDE.INI.%d-1.part" % alive_pid,  # its writer is still at it
        ".FREQTIDE.INI.%d-1.part~" % killed_pid, "FREQTIDE.INI.%d-1.part" % killed_pid,
        ".FREQTIDE.INI.0%d-1.part" % killed_pid, "notes.txt"]
for n in kept[1:]:
    put(os.path.join(d, n), b"keep")
# One whose writer lives where its id means nothing here (another PID
# namespace, another host): it holds the lock.
other = ".SHOT.GIF.%d-2.part" % killed_pid
put(os.path.join(d, other), b"elsewhere")
held = os.open(os.path.join(d, other), os.O_RDWR)
fcntl.flock(held, fcntl.LOCK_EX)
kept.append(other)
checks.expect(os.path.exists(os.path.join(d, stale)), "the killed writer left nothing")
# A run that saves there takes the stale one only.
r = run(SB, d, "{wait 300}S{Enter}{wait 200}q")
left = sorted(os.listdir(d))
checks.expect(r is not None and r.returncode == 0 and
              left == sorted(kept + ["FREQTIDE.INI"]),
              "after a save: %s, not %s" % (left, sorted(kept + ["FREQTIDE.INI"])))
os.close(held)
alive.kill()
alive.wait()

checks.report()
