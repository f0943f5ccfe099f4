"""Sound files and the demo through the real programs. A file made by sox
(2 s of silence, then 2 s of a 3 kHz tone, then the end of the file) shows
the tone at the row of bin 3000 * 1024 / card rate, and in the columns of
the frames whose samples lie in the tone: with the fast clock frame k holds
samples k * 1024 ... of the card's clock and is drawn at column 25 + k.

    inputs_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import subprocess

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("sound inputs")
TONE = 3000

for name in ("tone.wav", "tone.flac"):
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", os.path.join(WORK, name),
                    "synth", "2", "sine", str(TONE), "vol", "0.1", "pad", "2", "0"], check=True)


def tone_at(col, want):
    """The column's loudest bins are the tone's, and loud."""
    return max(col) >= 200 and abs(e.peak_bin(col, 1) - want) <= 1


for prog, rate in ((SB, e.sb_card_rate(44100)), (PAS, e.pas_card_rate(44100))):
    for name in ("tone.wav", "tone.flac"):
        what = "%s %s" % (os.path.basename(prog), name)
        path = os.path.join(WORK, name)
        screen = e.shot(prog, os.path.join(WORK, what.replace(" ", "-")), "{wait 5000}",
                        inp="file:" + path)
        want = e.bin_of(TONE, 1024, rate)
        # Frame k holds card samples k * 1024 .. k * 1024 + 1023.
        start, end = 2 * rate, 4 * rate  # the tone, in card samples
        frames = range(e.frames_drawn(screen))
        silent = [k for k in frames if k * 1024 + 1024 <= start or k * 1024 >= end]
        tone = [k for k in frames if k * 1024 >= start and k * 1024 + 1024 <= end]
        loud = [k for k in silent if max(e.column(screen, 25 + k)) > 20]
        checks.expect(not loud, "%s: frames %s... before or after the tone are not silent"
                      % (what, loud[:5]))
        off = [k for k in tone if not tone_at(e.column(screen, 25 + k), want)]
        checks.expect(tone and not off, "%s: frames %s... do not show the tone at bin %.1f"
                      % (what, off[:5], want))
        checks.expect(e.frames_drawn(screen) * 1024 > end + 5 * 1024,
                      "%s: the run did not reach the end of the file" % what)

# A stereo file feeds both sides of freqtide-pas: each strip shows its tone.
stereo = os.path.join(WORK, "stereo.wav")
subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo, "synth", "3",
                "sine", "2000", "sine", "5000", "vol", "0.1"], check=True)
screen = e.shot(PAS, os.path.join(WORK, "stereo"), "{wait 2000}", ini={"Stereo": 1},
                inp="file:" + stereo)
rate = e.pas_card_rate(44100, True)
x = e.back(e.draw_x(screen, top=344), 3)
lower, upper = e.column(screen, x, 344, 599), e.column(screen, x, 83, 338)
checks.expect(tone_at(lower, e.bin_of(2000, 512, rate)) and tone_at(upper, e.bin_of(5000, 512, rate)),
              "pas stereo file: left 2 kHz below, right 5 kHz above: peaks at %.1f and %.1f"
              % (e.peak_bin(lower, 1), e.peak_bin(upper, 1)))

# The demo: its steady lines at 1 kHz (both sides) and 5 kHz (left) are in
# every column, and the picture changes from column to column (sweep,
# dashes, voice).
for prog, rate in ((SB, e.sb_card_rate(44100)), (PAS, e.pas_card_rate(44100))):
    what = "%s demo" % os.path.basename(prog)
    status, out, err, screens = e.shots(prog, os.path.join(WORK, what.replace(" ", "-")),
                                        "{wait 4000}" + e.save() + "{wait 100}q", ["shot.gif"],
                                        inp="demo")
    checks.expect(status == 0 and not err and screens[0], "%s: status %d %s" % (what, status, err))
    if not screens[0]:
        continue
    s = screens[0]
    xs = range(30, e.draw_x(s))
    for hz in (1000, 5000):
        k = round(e.bin_of(hz, 1024, rate))
        weak = [x for x in xs if max(e.column(s, x)[k - 1 : k + 2]) < 200]
        checks.expect(not weak, "%s: the %d Hz line is missing in columns %s" % (what, hz, weak[:5]))
    distinct = len({tuple(e.column(s, x)) for x in xs})
    checks.expect(distinct == len(xs), "%s: only %d distinct columns of %d" % (what, distinct, len(xs)))

checks.report()
