"""Host screenshots and the end of a file, headless on the fast clock.

{shot} writes the screen as freqtide-NNNN.png: decoded by Pillow, its
indices are video memory (the GIF the program saves of the same screen
holds it too) and its palette is the DAC at 8 bits (the DAC holds the
GIF's colours at 6 bits); it is compressed as well as optipng's first
level would (within 10 %). Names count on and never overwrite. {eof} holds
the script until a file has been heard to its end: {eof}{shot}q shows the
whole file and little more, whatever its length.

    shots_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import math
import os
import subprocess

from PIL import Image

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("screenshots and {eof}")
SETTLE_MS = 250  # {eof}'s hold after the end


def dac_to_8bit(v):
    v >>= 2  # the program loads the DAC with its 8-bit colours at 6 bits
    return (v << 2) | (v >> 4)


def read_png(path):
    im = Image.open(path)
    assert im.format == "PNG", im.format
    return im


def pngs(cwd):
    return sorted(f for f in os.listdir(cwd) if f.startswith("freqtide-") and f.endswith(".png"))


# {shot} against the screen the program saves itself: frozen, and the
# moment before a freeze.
for prog in (SB, PAS):
    name = os.path.basename(prog)
    for n, keys in enumerate(("{wait 3000}{Space}{shot}" + e.save("x.gif"),
                              "{wait 2500}{shot}{Space}" + e.save("x.gif"))):
        what = "%s %s" % (name, keys)
        cwd = os.path.join(WORK, "%s-shot-%d" % (name, n))
        status, out, err, screens = e.shots(prog, cwd, keys + "{wait 100}q", ["x.gif"], inp="demo")
        got = pngs(cwd)
        if not checks.expect(status == 0 and screens[0] and got == ["freqtide-0001.png"],
                             "%s: status %d, screenshots %s: %s" % (what, status, got, err)):
            continue
        im = read_png(os.path.join(cwd, got[0]))
        checks.expect(im.size == (800, 600) and im.mode == "P", "%s: %s %s" % (what, im.size, im.mode))
        pixels, palette = screens[0]
        wrong = [i for i, (a, b) in enumerate(zip(im.tobytes(), pixels)) if a != b]
        if n == 0:
            checks.expect(not wrong, "%s: %d pixels are not video memory" % (what, len(wrong)))
        else:
            # The shot is taken when its time comes; the program reads the
            # space at its next look at the keys, after one more column:
            # that column and the cursor moved on by it are all that differ.
            columns = sorted({i % 800 for i in wrong})
            checks.expect(len(columns) <= 2 and columns[-1] - columns[0] <= 10 if columns else True,
                          "%s: %d pixels in columns %s are not video memory"
                          % (what, len(wrong), columns[:12]))
        want = [dac_to_8bit(v) for v in palette]
        checks.expect(im.getpalette()[:768] == want, "%s: the palette is not the DAC at 8 bits" % what)
        # RGB as the window shows it.
        rgb = im.convert("RGB")
        x, y = 400, 599
        i = pixels[y * 800 + x]
        checks.expect(rgb.getpixel((x, y)) == tuple(want[3 * i:3 * i + 3]), "%s: RGB" % what)
        checks.expect("freqtide-0001.png" in err, "%s: the name is not reported: %s" % (what, err))
        # Compressed about as well as optipng's first level does (it keeps
        # the pixels and the palette, and writes its own best of a trial).
        shot = os.path.join(cwd, got[0])
        subprocess.run(["optipng", "-quiet", "-force", "-o1", "-out", shot + ".o1", shot], check=True)
        size, o1 = os.path.getsize(shot), os.path.getsize(shot + ".o1")
        checks.expect(size <= o1 * 1.10, "%s: %d bytes, optipng -o1 makes %d" % (what, size, o1))

# Names: a second run in the same directory takes the next free ones, and
# a file in the way is left alone.
cwd = os.path.join(WORK, "names")
os.makedirs(cwd)
with open(os.path.join(cwd, "freqtide-0002.png"), "w") as f:
    f.write("mine")
for run_no, want in ((1, ["freqtide-0001.png", "freqtide-0003.png"]),
                     (2, ["freqtide-0004.png", "freqtide-0005.png"])):
    status, out, err = e.run(SB, cwd, "{wait 500}{shot}{wait 500}{shot}q", inp="silence")
    reported = [line.split()[-1] for line in err.splitlines() if " screenshot " in line]
    checks.expect(status == 0 and reported == want, "run %d: status %d, reported %s" % (run_no, status, reported))
with open(os.path.join(cwd, "freqtide-0002.png")) as f:
    checks.expect(f.read() == "mine", "a file in the way was overwritten")

# {eof} on files of several lengths: the screen shows every frame of the
# file and at most the hold after it.
for seconds in (1.5, 4, 9):
    path = os.path.join(WORK, "tone-%g.wav" % seconds)
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", path, "synth", str(seconds),
                    "sine", "3000", "vol", "0.1"], check=True)
    for prog, rate in ((SB, e.sb_card_rate(44100)), (PAS, e.pas_card_rate(44100))):
        what = "%s, %g s file" % (os.path.basename(prog), seconds)
        cwd = os.path.join(WORK, "eof-%s-%g" % (os.path.basename(prog), seconds))
        status, out, err = e.run(prog, cwd, "{eof}{shot}q", inp="file:" + path)
        got = pngs(cwd) if os.path.isdir(cwd) else []
        if not checks.expect(status == 0 and got == ["freqtide-0001.png"],
                             "%s: status %d, %s: %s" % (what, status, got, err)):
            continue
        im = read_png(os.path.join(cwd, got[0]))
        screen = (im.tobytes(), bytes(im.getpalette()[:768]))
        drawn = e.frames_drawn(screen)
        in_file = math.ceil(seconds * rate / 1024)  # frames that hold some of the file
        hold = math.ceil(SETTLE_MS / 1000 * rate / 1024)
        checks.expect(in_file <= drawn <= in_file + hold + 1,
                      "%s: %d frames drawn, the file has %d" % (what, drawn, in_file))
        # The tone is in the file's last whole frame, not in the frames after.
        want = e.bin_of(3000, 1024, rate)
        last = e.column(screen, 25 + in_file - 2)
        after = e.column(screen, 25 + in_file + 1)
        checks.expect(abs(e.peak_bin(last, 1) - want) <= 1 and max(last) >= 200,
                      "%s: no tone in the last frame of the file" % what)
        checks.expect(max(after) < 200, "%s: a loud frame after the end of the file" % what)

checks.report()
