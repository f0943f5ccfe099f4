"""A live run without a window whose sound is made here (a tone) has nothing
outside the PC to keep pace with: its host wakes for the PC's events a few
at a time, not once for every block of sound. Keys typed on its terminal
still act at once, and every column is drawn. Each program runs headless
with the realtime clock on a terminal.

    headless_pace_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import pty
import subprocess
import time

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("headless pace")


def wakes(pid):
    """The main thread's voluntary context switches so far."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def wait_for(cond, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


for prog, rate in ((SB, e.sb_card_rate(44100)), (PAS, e.pas_card_rate(44100))):
    what = os.path.basename(prog)
    cwd = os.path.join(WORK, what)
    os.makedirs(cwd, exist_ok=True)
    master, slave = pty.openpty()
    os.set_blocking(master, False)
    env = {k: v for k, v in os.environ.items() if k not in e.CLEAN_ENV}
    env.update(FREQTIDE_INPUT="tone:1000", FREQTIDE_CLOCK="realtime", FREQTIDE_VIDEO="none",
               FREQTIDE_KEYS="{wait 1000}" + e.save())
    p = subprocess.Popen([prog], cwd=cwd, env=env, stdin=slave, stdout=slave,
                         stderr=subprocess.PIPE)
    saved = wait_for(lambda: e.find_file(cwd, "shot.gif") is not None or p.poll() is not None, 60)
    checks.expect(saved and p.poll() is None, "%s: no save while it runs" % what)
    # Blocks come 43 times a second at 1024 points: a wake for each would
    # be well over 40 a second.
    before, t0 = wakes(p.pid), time.monotonic()
    time.sleep(2)
    rate_of_wakes = (wakes(p.pid) - before) / (time.monotonic() - t0)
    print("%s: %.1f wakes a second" % (what, rate_of_wakes))
    checks.expect(rate_of_wakes < 30, "%s: %.0f wakes a second" % (what, rate_of_wakes))
    # A key on the terminal is not held for the next batch.
    os.write(master, b"q")
    typed = time.monotonic()
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    took = time.monotonic() - typed
    err = p.stderr.read().decode("latin-1")
    checks.expect(p.returncode == 0 and not err, "%s: status %s %s" % (what, p.returncode, err))
    checks.expect(took < 5, "%s: Q took %.1f s to end the run" % (what, took))
    os.close(master)
    os.close(slave)
    path = e.find_file(cwd, "shot.gif")
    if not path:
        continue
    screen = e.read_gif(path)
    k = round(e.bin_of(1000, 1024, rate))
    xs = range(30, e.draw_x(screen))
    weak = [x for x in xs if max(e.column(screen, x)[k - 1 : k + 2]) < 200]
    checks.expect(len(xs) > 20 and not weak,
                  "%s: %d columns, the tone missing in %s" % (what, len(xs), weak[:5]))

checks.report()
