"""Ctrl-Break ends a live run the normal way. Each program runs with the
realtime clock and a terminal as standard input (which it puts in raw mode
while it runs); SIGINT, the host's Ctrl-Break, makes it stop capture,
restore the video state, give the terminal back as it was and print the
banner, with status 0. A run reading keys from a pipe ends the same way.

    ctrl_break_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import pty
import signal
import subprocess
import termios
import time

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("Ctrl-Break")


def environment():
    env = {k: v for k, v in os.environ.items() if k not in e.CLEAN_ENV}
    # The saved screen tells that the analysis loop runs; the keys then
    # come from standard input, which never sends one.
    env.update(FREQTIDE_INPUT="tone:1000", FREQTIDE_CLOCK="realtime", FREQTIDE_VIDEO="none",
               FREQTIDE_KEYS="{wait 300}" + e.save("up.gif"))
    return env


def raw(attrs):
    return not attrs[3] & (termios.ICANON | termios.ECHO)


def break_run(prog, terminal):
    what = "%s%s" % (os.path.basename(prog), " on a terminal" if terminal else "")
    if e.find_file(WORK, "up.gif"):
        os.remove(e.find_file(WORK, "up.gif"))
    master = slave = None
    if terminal:
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
    p = subprocess.Popen([prog], cwd=WORK, env=environment(),
                         # A pipe that stays open keeps the keyboard open.
                         stdin=slave if terminal else subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Let it reach the analysis loop (and run on a little).
    deadline = time.monotonic() + 120
    while not e.find_file(WORK, "up.gif") and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    running = p.poll() is None
    if terminal:
        checks.expect(raw(termios.tcgetattr(slave)), "%s: the terminal is not raw while it runs" % what)
    p.send_signal(signal.SIGINT)
    try:
        # Waits with the pipe still open: only the break can end the run.
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        checks.expect(False, "%s: still running 30 s after SIGINT" % what)
        return
    out, err = p.communicate()
    tag = b"(PAS)" if prog == PAS else b"(SB)"
    checks.expect(running and p.returncode == 0 and tag in out and not err,
                  "%s: status %s, stdout %r, stderr %r" % (what, p.returncode, out, err))
    if terminal:
        checks.expect(termios.tcgetattr(slave) == before, "%s: the terminal is not restored" % what)
        os.close(master)
        os.close(slave)


for prog in (SB, PAS):
    for terminal in (True, False):
        break_run(prog, terminal)
checks.report()
