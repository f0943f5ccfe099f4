"""The README's recipe that turns a whole file into one PNG per screen and
joins them into one image, run as written (the file and the program's path
put in) on a 45 s linear sweep, several screens long.

Each PNG is taken when its screen is full: its newest column holds the
frame of that moment, showing the sweep's frequency at the frame's time.
The last is taken at the file's end. The joined image is the PNGs side by
side, as Pillow reads them all.

    screens_recipe_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import subprocess

from PIL import Image, ImageChops

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("screens recipe")
SECONDS, F1, F2 = 45, 300, 6000
RATE = e.sb_card_rate(44100)
COLUMNS = 775


def recipe():
    return e.readme_recipe("screens_recipe_test.py")


song = os.path.join(WORK, "song.flac")
subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", song, "synth", str(SECONDS),
                "sine", "%d:%d" % (F1, F2), "vol", "0.3"], check=True)
script = recipe().replace("../build/freqtide-sb", SB)
env = {k: v for k, v in os.environ.items() if k not in e.CLEAN_ENV}
p = subprocess.run(["sh", "-e", "-c", script], cwd=WORK, env=env, stdin=subprocess.DEVNULL,
                   capture_output=True, text=True, timeout=600)
checks.expect(p.returncode == 0, "the recipe failed: %s %s" % (p.stdout, p.stderr))

out = os.path.join(WORK, "song")
names = sorted(f for f in os.listdir(out) if f.startswith("freqtide-")) if os.path.isdir(out) else []
full = int(SECONDS / 17.46)
checks.expect(len(names) == full + 1, "%d PNGs, not %d: %s" % (len(names), full + 1, names))


def frequency(frame):
    # sox's linear sweep, at the middle of the frame
    t = (frame + 0.5) * 1024 / RATE
    return F1 + (F2 - F1) * t / SECONDS


shots = [Image.open(os.path.join(out, n)) for n in names]
for k, im in enumerate(shots):
    screen = (im.tobytes(), None)
    at = e.draw_x(screen)  # where the next frame goes
    if k < full:
        # Taken at (k + 1) * 17.46 s: the frames that the card has delivered
        # by then, less those the start-up took.
        expected = (k + 1) * 17460 / 1000 * RATE / 1024
    else:
        expected = SECONDS * RATE / 1024
    # Frames drawn: the wraps come from the expectation, the rest from the cursor.
    drawn = min((w * COLUMNS + at - 25 for w in range(0, 5)), key=lambda d: abs(d - expected))
    slack = 20 if k == full else 5  # the last: the hold after the end
    checks.expect(abs(drawn - expected) <= slack,
                  "screen %d: %d frames drawn, about %d expected" % (k + 1, drawn, expected))
    # A frame some columns back, inside the file: the sweep where it was then.
    for back in (15, 300):
        frame = drawn - back
        x = e.back(at, back)
        want = e.bin_of(frequency(frame), 1024, RATE)
        got = e.peak_bin(e.column(screen, x), 1)
        checks.expect(abs(got - want) <= 2, "screen %d, frame %d (column %d): the sweep at bin %.1f, "
                                            "not %.1f" % (k + 1, frame, x, got, want))

joined = os.path.join(out, "song.png")
if checks.expect(os.path.exists(joined), "no joined image"):
    j = Image.open(joined).convert("RGB")
    checks.expect(j.size == (800 * len(shots), 600), "the joined image is %s" % (j.size,))
    for k, im in enumerate(shots):
        part = j.crop((800 * k, 0, 800 * (k + 1), 600))
        checks.expect(ImageChops.difference(part, im.convert("RGB")).getbbox() is None,
                      "screen %d is not in its place in the joined image" % (k + 1))

checks.report()
