"""Helpers for the end-to-end scenarios: run the real programs headless
with the fast clock, read back the screens they save as GIF files (decoded
by Pillow, not by our code), and draw reference pictures of the texts and
axes from the glyph table of the video BIOS.

Screens are (pixels, palette): 480000 colour indices, row by row from the
top, and 768 bytes of red, green, blue."""

import math
import os
import re
import shutil
import subprocess
import sys
import time

from PIL import Image

W, H = 800, 600
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SB_RATE_ASKED = 44100

_font = None

def font():
    """The 256 x 16 glyph bytes of the BIOS font, read from its table."""
    global _font
    if _font is None:
        with open(os.path.join(ROOT, "platform", "font8x16.cpp")) as f:
            text = f.read()
        body = text[text.index("{", text.index("kFont8x16")) + 1:]
        body = body[: body.index("};")]
        body = re.sub(r"//[^\n]*", "", body)
        _font = bytes(int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]{2}", body))
        assert len(_font) == 4096, len(_font)
    return _font

class Canvas:
    """A reference picture: colour indices, None where nothing is known."""

    def __init__(self, fill=None):
        self.px = [fill] * (W * H)

    def fill_rect(self, x1, y1, x2, y2, colour=0):
        for y in range(y1, y2 + 1):
            self.px[y * W + x1 : y * W + x2 + 1] = [colour] * (x2 - x1 + 1)

    def text(self, x, y, s, colour=1):
        # Glyphs are drawn over what is there: only set bits paint.
        f = font()
        for i, ch in enumerate(s.encode("cp437")):
            for row in range(16):
                bits = f[ch * 16 + row]
                for col in range(8):
                    if bits & (0x80 >> col):
                        self.px[(y + row) * W + x + 8 * i + col] = colour

    def pixel(self, x, y, colour):
        self.px[y * W + x] = colour

# --- running the programs ------------------------------------------------

CLEAN_ENV = [k for k in os.environ if k.startswith("FREQTIDE_")] + ["DISPLAY", "WAYLAND_DISPLAY"]

def run(prog, cwd, keys="", inp="tone:1000", clock="fast", ini=None, args=(), env=None,
        timeout=300, keep_ini=False):
    """Runs a program headless; returns (status, stdout, stderr). `ini`
    becomes FREQTIDE.INI (key: value lines); without it a state file left
    in the directory is removed, unless keep_ini."""
    os.makedirs(cwd, exist_ok=True)
    if ini is not None:
        with open(os.path.join(cwd, "FREQTIDE.INI"), "w") as f:
            f.write("".join("%s: %s\r\n" % kv for kv in ini.items()))
    elif not keep_ini and os.path.exists(os.path.join(cwd, "FREQTIDE.INI")):
        os.remove(os.path.join(cwd, "FREQTIDE.INI"))
    e = {k: v for k, v in os.environ.items() if k not in CLEAN_ENV}
    e.update(FREQTIDE_INPUT=inp, FREQTIDE_CLOCK=clock, FREQTIDE_VIDEO="none", FREQTIDE_KEYS=keys)
    if env:
        e.update(env)
    p = subprocess.run([prog, *args], cwd=cwd, env=e, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

def read_gif(path):
    im = Image.open(path)
    assert im.size == (W, H) and im.mode == "P", (im.size, im.mode)
    palette = bytes(im.getpalette()[:768])
    return im.tobytes(), palette

def find_file(cwd, name):
    for f in os.listdir(cwd):
        if f.upper() == name.upper():
            return os.path.join(cwd, f)
    return None

def shots(prog, cwd, keys, names, **kw):
    """Runs a key script that saves GIFs by these names; returns the run's
    status and stderr and the decoded screens (None for a missing file)."""
    if os.path.isdir(cwd):
        for f in os.listdir(cwd):
            if f.upper().endswith(".GIF"):
                os.remove(os.path.join(cwd, f))
    status, out, err = run(prog, cwd, keys, **kw)
    screens = []
    for n in names:
        path = find_file(cwd, n)
        screens.append(read_gif(path) if path else None)
    return status, out, err, screens

def save(name="shot.gif"):
    """Key script piece: save the screen, dismiss the report with a key
    that is no command."""
    return "G%s{Enter}z" % name

def shot(prog, cwd, keys, **kw):
    """Keys, then one saved screen and q. Raises when the run fails."""
    status, out, err, screens = shots(prog, cwd, keys + save() + "{wait 100}q", ["shot.gif"], **kw)
    if status != 0 or screens[0] is None:
        raise AssertionError("%s: status %d, no screen: %s %s" % (keys, status, out, err))
    return screens[0]

# --- what the screen should show -----------------------------------------

WINDOWS = ["Hamming", "Hanning", "Blackman", "Gaussian", "Welch", "Parzen", "Rectangular"]
PALETTES = ["HSV", "Threshold", "Cool", "Hot", "White", "Bone", "Copper"]

def panel_settings(pas=False, **over):
    s = dict(rate=44100, length=1024, window=0, gain=0, palette=0, accel=1, log=0, emboss=0,
             pas=pas, levels=None, achieved=None)
    s.update(over)
    return s

def draw_panel(c, s):
    """The information panel over a cleared top band; `achieved` is the
    text of the achieved-rate figure or "" for none."""
    c.fill_rect(0, 0, 799, 79)
    c.text(290, 20, "Sampling rate: %d Hz" % s["rate"])
    c.text(290, 35, "FFT Length: %d points" % s["length"])
    c.text(260, 50, "Frequency resolution: %g Hz" % (s["rate"] / s["length"]))
    c.text(20, 20, "%s window function" % WINDOWS[s["window"]])
    c.text(580, 20, "Gain of %d dB per octave" % s["gain"])
    c.text(20, 35, "%s palette" % PALETTES[s["palette"]])
    c.text(20, 50, "Accel:%2d" % s["accel"])
    if s["achieved"]:
        c.text(100, 50, s["achieved"])
    c.text(580, 50, "Embossed mode" if s["emboss"] else "Amplitude mode")
    if s["pas"] and s["levels"] is not None:
        c.text(580, 5, "Mic:%3d  Ext:%3d  CD:%3d" % tuple(s["levels"]))
    c.text(580, 35, "Log amplitude scale" if s["log"] else "Linear amplitude scale")

def draw_axis(c, rate, length, pixel_height, stereo=False, difference=False):
    c.fill_rect(0, 74, 24, 599)
    for n in range(1, rate // 2000 + 1):
        offset = pixel_height * length * n * 1000 // rate
        c.text(0, 593 - offset, "%2d" % n)
        for x in range(19, 24):
            c.pixel(x, 600 - offset, 1)
    if stereo:
        u = upper_base(length, pixel_height)
        c.text(0, 584, "L+R" if difference else "L")
        c.text(0, u - 15, "L-R" if difference else "R")
        for n in range(1, rate // 2000 + 1):
            offset = pixel_height * length * n * 1000 // rate
            c.text(0, u - 5 - offset, "%2d" % n)
            for x in range(19, 24):
                c.pixel(x, u + 1 - offset, 1)

def strip_labels(c, length, pixel_height, difference):
    """What the D command draws: both strip-label boxes cleared, then the
    labels of the mode."""
    u = upper_base(length, pixel_height)
    c.fill_rect(0, 584, 23, 599)
    c.fill_rect(0, u - 15, 23, u)
    c.text(0, 584, "L+R" if difference else "L")
    c.text(0, u - 15, "L-R" if difference else "R")


def upper_base(length, pixel_height):
    return 594 - length // 2 * pixel_height

def reference_top(s, pixel_height=None, stereo=False, difference=False, axis_last=False):
    """Top band and axis strip as the G command saves them: the panel and
    the axis in the order they were last drawn, the prompt line cleared."""
    c = Canvas()
    ph = pixel_height or 1024 // s["length"] // (2 if stereo else 1)
    if axis_last:
        draw_panel(c, s)
        draw_axis(c, s["rate"], s["length"], ph, stereo, difference)
    else:
        draw_axis(c, s["rate"], s["length"], ph, stereo, difference)
        draw_panel(c, s)
    c.fill_rect(260, 65, 799, 80)
    if s["achieved"] is None:  # not checked
        for y in range(50, 66):
            c.px[y * W + 100 : y * W + 156] = [None] * 56
    return c

def top_regions():
    """Where the panel and the axis live: the band and the axis strip."""
    for y in range(0, 80):
        yield y, 0, W
    for y in range(80, 600):
        yield y, 0, 25

def compare(screen, ref, regions, what):
    """Differences between a screen and a reference in these row pieces;
    returns a list of messages (empty when equal)."""
    pixels = screen[0]
    bad = []
    for y, x1, x2 in regions:
        for x in range(x1, x2):
            want = ref.px[y * W + x]
            if want is not None and pixels[y * W + x] != want:
                bad.append((x, y, pixels[y * W + x], want))
    if not bad:
        return []
    x, y, got, want = bad[0]
    return ["%s: %d pixels differ, first at (%d, %d): %d, not %d" % (what, len(bad), x, y, got, want)]

def check_top(screen, s, what, **kw):
    return compare(screen, reference_top(s, **kw), top_regions(), what)

def read_number(screen, x, y, fmt, values):
    """The value whose text (drawn with fmt at (x, y)) is what the screen
    shows in that cell run, or None."""
    pixels = screen[0]
    for v in values:
        t = fmt % v
        c = Canvas()
        c.fill_rect(x, y, x + 8 * len(t) - 1, y + 15)
        c.text(x, y, t)
        if all(pixels[yy * W + xx] == c.px[yy * W + xx]
               for yy in range(y, y + 16) for xx in range(x, x + 8 * len(t))):
            return v
    return None

# --- the waterfall -------------------------------------------------------

def column(screen, x, top=88, bottom=599):
    """Colour indices of column x from row bottom up to row top."""
    pixels = screen[0]
    return [pixels[y * W + x] for y in range(bottom, top - 1, -1)]

def draw_x(screen, top=88, bottom=599):
    """Where the next spectrum column goes: the first of the ten cursor
    columns (dark grey with white dots) drawn ahead of the spectrum. Needs
    ten frames or more since the start."""
    cols = [x for x in range(25, W)
            if set(column(screen, x, top, bottom)) <= {1, 2} and 2 in column(screen, x, top, bottom)]
    starts = [x for x in cols if back(x, 1) not in cols]
    assert len(cols) == 10 and len(starts) == 1, "cursor columns at %s" % cols
    return starts[0]


def frames_drawn(screen, **kw):
    """Frames since the start, for a run that has not wrapped."""
    return draw_x(screen, **kw) - 25


def back(x, n):
    """The column n places before x on the wrapping waterfall."""
    x -= n
    return x if x >= 25 else x + 775

def sb_card_rate(rate):
    return 1000000 / (1000000 // rate)

def pas_card_rate(rate, stereo=False):
    effective = rate * 2 if stereo else rate
    clock, divide_by = 1193180, effective
    if divide_by > 0xFFFF:
        clock //= 2
        divide_by //= 2
    return 1193180 / (clock // divide_by) / (2 if stereo else 1)

def peak_bin(col, pixel_height):
    """Where a tone sits in a column: the middle of the longest run of
    bins with the column's highest colour (a loud tone saturates a few
    neighbouring bins alike)."""
    bins = col[::pixel_height]
    top = max(bins)
    best, start = (0, 0), None
    for k, v in enumerate(bins + [None]):
        if v == top and start is None:
            start = k
        elif v != top and start is not None:
            best = max(best, (k - start, -start))
            start = None
    return -best[1] + (best[0] - 1) / 2


class Checks:
    """Collects failures; report() prints them and exits."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.count = 0

    def expect(self, ok, message):
        """Records the check; returns whether it held (so that a caller
        can skip what depends on it)."""
        self.count += 1
        if not ok:
            self.failures.append(message)
            print("FAIL:", message, flush=True)
        return bool(ok)

    def all(self, messages):
        self.count += 1
        for m in messages:
            self.failures.append(m)
            print("FAIL:", m, flush=True)

    def report(self):
        if self.failures:
            print("%s: %d of %d checks failed" % (self.name, len(self.failures), self.count))
            sys.exit(1)
        print("%s: all %d checks passed" % (self.name, self.count))
        sys.exit(0)

def args():
    if len(sys.argv) != 4:
        sys.exit("usage: %s SB_PROGRAM PAS_PROGRAM WORK_DIR" % sys.argv[0])
    sb, pas, work = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    return os.path.abspath(sb), os.path.abspath(pas), os.path.abspath(work)

def bin_of(hz, length, card_rate):
    return hz * length / card_rate

def near(a, b, tol):
    return abs(a - b) <= tol

def frames_in(seconds, card_rate, length=1024):
    return seconds * card_rate / length

_ = math  # the scenarios use math through this module


def readme_recipe(test_file):
    """The indented block of the README that follows the line naming
    `test_file` ("tested by tests/e2e/NAME"): a recipe as the user reads it."""
    with open(os.path.join(ROOT, "README.md")) as f:
        lines = f.read().split("\n")
    at = next(i for i, l in enumerate(lines) if f"tested by tests/e2e/{test_file}" in l)
    block = []
    for line in lines[at + 1:]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block:
            break
    return "\n".join(block)


def wait_for(cond, seconds=120):
    """Polls `cond` until it holds (True) or `seconds` have gone (False)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return False


def fill_disk(directory):
    """Fills the file system of `directory` to the last block."""
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"\0" * 4096):
            pass
    except OSError:
        pass
    os.close(fd)


def get(path):
    """The file's bytes; None when there is none."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None
