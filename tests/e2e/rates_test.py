"""Sampling rate and FFT length in the real programs: R to every edge rate
and f/F round trips in mono and stereo. After each change the saved screen
shows the panel and the frequency axis for the new values (pixel for pixel
against a rendering from the BIOS font), and the columns drawn since show a
tone at the bin of the card's own sample clock, each bin pixel_height rows
high.

    rates_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
from concurrent.futures import ThreadPoolExecutor

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("rates and lengths")
TONE = 3000
STEREO = {"Stereo": 1}


def card_rate(prog, rate, stereo):
    return e.pas_card_rate(rate, stereo) if prog == PAS else e.sb_card_rate(rate)


def recent_columns(screen, n, top):
    """The n columns drawn last, newest first."""
    x = e.draw_x(screen, top=top)
    return [e.back(x, k) for k in range(1, n + 1)]


def check_tone(what, screen, prog, rate, length, ph, stereo, n=6):
    """The tone in the lower strip's newest columns: its bin, and bins
    pixel_height rows high."""
    strip_top = 599 - length // 2 * ph + 1
    want = e.bin_of(TONE, length, card_rate(prog, rate, stereo))
    for x in recent_columns(screen, n, strip_top):
        col = e.column(screen, x, strip_top)
        got = e.peak_bin(col, ph)
        blocks = all(len(set(col[k : k + ph])) == 1 for k in range(0, len(col), ph))
        if not (abs(got - want) <= 1 and blocks):
            checks.expect(False, "%s: column %d has its tone at bin %.1f, not %.1f%s"
                          % (what, x, got, want, "" if blocks else ", bins not %d rows" % ph))
            return
    checks.expect(True, "")


# --- R: typed rate, the rate in force -------------------------------------
RATES = [
    (SB, "4999", 5000, False),
    (SB, "5000", 5000, False),
    (SB, "3", 5000, False),
    (SB, "88200", 88200, False),
    (SB, "99999", 88200, False),
    (SB, "100000", 10000, False),  # the entry takes five characters
    (SB, "22050", 22050, False),
    (PAS, "4999", 5000, False),
    (PAS, "88200", 88200, False),
    (PAS, "99999", 88200, False),
    (PAS, "50000", 44100, True),
    (PAS, "44100", 44100, True),
    (PAS, "5000", 5000, True),
]


def rate_case(i, prog, typed, rate, stereo):
    name = "%s R%s%s" % (os.path.basename(prog), typed, " stereo" if stereo else "")
    length = 512 if stereo else 1024
    inp = "tone:%d:0.1" % TONE
    a = e.shot(prog, os.path.join(WORK, "rate%d" % i), "{wait 1000}R%s{Enter}{wait 1000}" % typed,
               ini=STEREO if stereo else None, inp=inp)
    s = e.panel_settings(pas=prog == PAS, levels=(50, 50, 50), rate=rate, length=length,
                         achieved="")
    checks.all(e.check_top(a, s, name + ": panel and axis", stereo=stereo, axis_last=True))
    if TONE * 2 < rate:
        check_tone(name, a, prog, rate, length, 1, stereo)


# R with nothing typed, or Escape: the rate stays, the panel is drawn again
# and the statistics start over.
def rate_kept_case(i, keys):
    a = e.shot(SB, os.path.join(WORK, "kept%d" % i), "{wait 3000}R%s{wait 500}" % keys)
    s = e.panel_settings(achieved="")
    checks.all(e.check_top(a, s, "R%s: panel" % keys, axis_last=True))


# --- f and F: every length in turn, back to the start ---------------------
def round_trip(prog, key, stereo):
    first = 512 if stereo else 1024
    top = 1024 // (2 if stereo else 1)
    lengths, ph = [], []
    n = first
    for _ in range(5 if not stereo else 4):
        if key == "f":
            n = n * 2 if n * 2 <= top else 64
        else:
            n = n // 2 if n // 2 >= 64 else top
        lengths.append(n)
        ph.append(top // n)
    assert lengths[-1] == first
    names = ["step%d.gif" % k for k in range(len(lengths))]
    keys = "{wait 1000}" + "".join("%s{wait 500}%s" % (key, e.save(nm)) for nm in names) + "q"
    tag = "%s %s%s" % (os.path.basename(prog), key, " stereo" if stereo else "")
    cwd = os.path.join(WORK, "trip-%s-%s-%d" % (os.path.basename(prog), key, stereo))
    status, _, err, screens = e.shots(prog, cwd, keys, names, ini=STEREO if stereo else None,
                                      inp="tone:%d:0.1" % TONE)
    checks.expect(status == 0 and None not in screens, "%s: status %d, %s" % (tag, status, err))
    for length, h, screen in zip(lengths, ph, screens):
        if screen is None:
            continue
        what = "%s to %d points" % (tag, length)
        # The figure comes back 100 frames after the reset. (freqtide-pas
        # fills at most the two armed blocks per 1 KB division of its DMA
        # buffer, so with blocks smaller than a division it falls behind
        # and skips sound: its frame count is not checked there.)
        frames = e.frames_in(0.5, card_rate(prog, 44100, stereo), length)
        achieved = "( 1.0)" if frames > 110 else "" if frames < 90 else None
        if prog == PAS and length * (2 if stereo else 1) * 2 < 1024:
            achieved = None
        s = e.panel_settings(pas=prog == PAS, levels=(50, 50, 50), length=length,
                             achieved=achieved)
        checks.all(e.check_top(screen, s, what + ": panel and axis", pixel_height=h,
                               stereo=stereo, axis_last=True))
        check_tone(what, screen, prog, 44100, length, h, stereo)


def main():
    with ThreadPoolExecutor(max_workers=4) as pool:
        jobs = [pool.submit(rate_case, i, *case) for i, case in enumerate(RATES)]
        jobs += [pool.submit(rate_kept_case, i, k) for i, k in enumerate(["{Enter}", "12{Esc}"])]
        for prog, stereo in ((SB, False), (PAS, False), (PAS, True)):
            for key in "fF":
                jobs.append(pool.submit(round_trip, prog, key, stereo))
        for j in jobs:
            j.result()
    checks.report()


if __name__ == "__main__":
    main()
