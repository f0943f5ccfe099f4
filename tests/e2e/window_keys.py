#!/usr/bin/python3
"""The program as a user sees it: a realtime run in its SDL window on an X
display, driven by real key presses typed into the window, checked on
screenshots of the window and on the GIF files the program saves on the way.

    window_keys.py sb|pas PROGRAM FONT_SOURCE WORK_DIR ARTIFACT_DIR

Run it on an X display of its own (tests/support/with_xvfb.sh). FONT_SOURCE is the video
BIOS's glyph table (platform/font8x16.cpp): the expected texts are drawn
from it here, pixel by pixel, and compared with what the program put on the
screen. The screenshots of each step are kept in ARTIFACT_DIR.
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from PIL import Image, ImageChops, ImageStat

WIDTH, HEIGHT = 800, 600
WATERFALL_LEFT = 25
COLUMNS = WIDTH - WATERFALL_LEFT
# A 6-bit DAC value shown at 8 bits differs from the GIF's 8-bit colour
# table, from which the DAC value was derived, by at most 3 per primary.
COLOUR_TOLERANCE = 3
TOP_BAND = (0, 0, 799, 79)
PROMPT_BOX = (260, 65, 799, 80)
# What the prompt line shows: in stereo the upper strip's time marks reach
# up into the box's last row.
PROMPT_TEXT = (260, 65, 799, 79)
RATE_BOX = (100, 50, 155, 65)
AXIS_STRIP = (0, 74, 24, 599)
# No command in either program: it only ends the report of a saved file.
DISMISS_KEY = "z"
SB_CLOCK = 1000000 / 22  # 44100 Hz asked of a Sound Blaster
PAS_CLOCK = 44100  # near enough for a bin of the stereo strips

failures = []


def fail(message):
    print("FAIL: " + message, flush=True)
    failures.append(message)


def check(condition, message):
    if not condition:
        fail(message)
    return bool(condition)


# Pictures -------------------------------------------------------------------

FONT = b""


def load_font(path):
    with open(path) as f:
        source = f.read()
    body = source[source.index("{", source.index("kFont8x16")) :]
    body = re.sub(r"//[^\n]*", "", body[: body.index("};")])
    glyphs = bytes(int(v, 16) for v in re.findall(r"0x([0-9A-Fa-f]{2})", body))
    if len(glyphs) != 256 * 16:
        raise SystemExit("cannot read the glyph table from " + path)
    return glyphs


def draw_text(image, x, y, text, colour=1):
    """As the program draws text: the glyph's set bits in `colour`."""
    px = image.load()
    w, h = image.size
    for i, ch in enumerate(text.encode("ascii")):
        for row in range(16):
            bits = FONT[16 * ch + row]
            for col in range(8):
                xx, yy = x + 8 * i + col, y + row
                if bits & (0x80 >> col) and 0 <= xx < w and 0 <= yy < h:
                    px[xx, yy] = colour


def crop(image, box):
    x1, y1, x2, y2 = box
    return image.crop((x1, y1, x2 + 1, y2 + 1))


def expected_box(box, texts):
    """The box (inclusive corners) in colour 0 with texts [(x, y, s)] drawn."""
    x1, y1, x2, y2 = box
    image = Image.new("L", (x2 - x1 + 1, y2 - y1 + 1), 0)
    for x, y, s in texts:
        draw_text(image, x - x1, y - y1, s)
    return image


def box_matches(index_image, box, texts):
    return ImageChops.difference(crop(index_image, box), expected_box(box, texts)).getbbox() is None


def check_field(index_image, box, text, what):
    """A field that the program clears and draws again: the whole box."""
    check(box_matches(index_image, box, [(box[0], box[1], text)]), f'{what}: not "{text}"')


def text_cell(x, y, text):
    return (x, y, x + 8 * len(text) - 1, y + 15)


def check_text(index_image, x, y, text, what):
    """A text that has no box of its own: its character cells, exactly."""
    check(box_matches(index_image, text_cell(x, y, text), [(x, y, text)]), f'{what}: not "{text}"')


def rgb_of(index_image, palette):
    """Colour indices (an L image) through an 8-bit colour table."""
    p = Image.frombytes("P", index_image.size, index_image.tobytes())
    p.putpalette(palette)
    return p.convert("RGB")


def off_colour(a, b):
    """L image, 255 where two RGB images differ by more than the DAC's
    rounding in any primary."""
    r, g, b_ = ImageChops.difference(a, b).split()
    worst = ImageChops.lighter(ImageChops.lighter(r, g), b_)
    return worst.point(lambda v: 255 if v > COLOUR_TOLERANCE else 0)


def shows(shot, box, expected_rgb):
    return off_colour(crop(shot, box), expected_rgb).getbbox() is None


def blank_out(mask, box):
    x1, y1, x2, y2 = box
    mask.paste(0, (x1, y1, x2 + 1, y2 + 1))


def changed_columns(mask):
    """Waterfall columns where a difference image has anything set."""
    return [x for x in range(WATERFALL_LEFT, WIDTH) if mask.crop((x, 81, x + 1, HEIGHT)).getbbox()]


# The waterfall ----------------------------------------------------------------


def bin_means(index_image, columns, base, bins, pixel_height):
    """The drawn intensity (colour index) of each bin of a strip: over the
    columns, the median of the bin's mean, so that a column hit by a click
    (a gap in the sound when the host fell behind) does not count."""
    px = index_image.load()
    means = []
    for k in range(bins):
        top = base - k * pixel_height - pixel_height + 1
        rows = range(top, top + pixel_height)
        means.append(median([sum(px[x, y] for y in rows) / pixel_height for x in columns]))
    return means


def latest_columns(index_image, n):
    """The n newest spectrum columns, newest first. The cursor column
    (colours 1 and 2 all the way up the lower strip) runs ten columns ahead
    of the newest one and leaves its picture in the columns between; the
    columns wrap from 799 to 25."""
    px = index_image.load()
    cursor = {x for x in range(WATERFALL_LEFT, WIDTH) if all(px[x, y] in (1, 2) for y in range(350, 600, 5))}

    def before(x):
        return WATERFALL_LEFT + (x - 1 - WATERFALL_LEFT) % COLUMNS

    starts = [x for x in cursor if before(x) not in cursor]
    if not check(len(starts) == 1 and len(cursor) == 10, f"cursor columns at {sorted(cursor)}"):
        return []
    newest = before(starts[0])
    return [WATERFALL_LEFT + (newest - i - WATERFALL_LEFT) % COLUMNS for i in range(n)]


LOG_COLOURS = {3, 20, 32, 40, 46, 52, 56}  # 20 log2(Q) for Q = 1..7, at least 3


def log_like(index_image, x):
    """True when a column's quiet bins take only the colours of the log
    scale at its default factor: round(20 log2 Q) for a whole Q."""
    px = index_image.load()
    return all(px[x, y] in LOG_COLOURS for y in range(88, 600) if px[x, y] < 58)


def median(values):
    return sorted(values)[len(values) // 2]


def bin_of(hz, bins, clock):
    return hz * 2 * bins / clock


def check_tones(index_image, columns, strip, present, absent, what):
    """Each tone present is a bright line at its bin (at the card's sample
    clock), well above the strip's median; a tone absent makes no line.
    `strip` is (base row, bins, pixel height, clock)."""
    if not check(len(columns) >= 10, f"{what}: only {len(columns)} new columns"):
        return
    base, bins, height, clock = strip
    means = bin_means(index_image, columns, base, bins, height)
    floor = median(means)
    for hz in present:
        k = bin_of(hz, bins, clock)
        near = range(max(1, int(k) - 1), min(bins, int(k) + 3))
        best = max(near, key=lambda b: means[b])
        check(means[best] > floor + 60,
              f"{what}: no {hz} Hz line at bin {k:.1f} (bin {best} {means[best]:.0f}, median {floor:.0f})")
    for hz in absent:
        # No line: the bin lies on the smooth skirt of the other tones.
        k = round(bin_of(hz, bins, clock))
        around = max(means[k - 5], means[k + 5])
        check(means[k] < around + 20,
              f"{what}: a {hz} Hz line at bin {k} ({means[k]:.0f}; 5 bins off {around:.0f})")
    return means


# The program in its window -------------------------------------------------------


def die_with_parent():
    # The run must not outlive this script, however the script ends.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Run:
    def __init__(self, program, work, env, artifacts, label):
        self.work = work
        self.artifacts = artifacts
        self.label = label
        self.shots = 0
        self.proc = subprocess.Popen(
            [program], cwd=work, env=env, stdin=subprocess.DEVNULL,
            stdout=open(os.path.join(work, "out.txt"), "w"),
            stderr=open(os.path.join(work, "err.txt"), "w"),
            preexec_fn=die_with_parent,
        )
        try:
            found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^freqtide-(sb|pas)$"],
                                   capture_output=True, text=True, timeout=30).stdout
        except subprocess.TimeoutExpired:
            found = ""
        if not found.split():
            self.stop()
            raise SystemExit("FAIL: the window did not appear: " + self.stderr())
        self.window = found.split()[0]
        # At the screen's corner, so that a larger window stays on the screen.
        subprocess.run(["xdotool", "windowmove", "--sync", self.window, "0", "0"], timeout=30)

    def stderr(self):
        with open(os.path.join(self.work, "err.txt")) as f:
            return f.read().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def xdotool(self, *args):
        # The window has the focus; the keys then come as from a keyboard.
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window, *args], check=True, timeout=30)

    def type(self, text):
        self.xdotool("type", "--delay", "40", text)

    def key(self, *names):
        self.xdotool("key", "--delay", "40", *names)

    def screenshot(self, name=None):
        path = os.path.join(self.work, "window.png")
        subprocess.run(["import", "-window", self.window, path], check=True, timeout=30)
        image = Image.open(path).convert("RGB")
        if name:
            self.shots += 1
            image.save(os.path.join(self.artifacts, f"{self.label}-{self.shots:02d}-{name}.png"))
        return image

    @staticmethod
    def wait_for(condition, seconds, step=0.05):
        end = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > end:
                return False
            time.sleep(step)
        return True

    def save_gif(self, name):
        """G, the name typed in lower case, Enter: the program saves the
        screen under the name in upper case and reports it on the prompt
        line until a key. Returns the saved picture (colour indices as an L
        image, the colour table) and the window as it showed the report."""
        self.type("G" + name.lower())
        self.key("Return")
        path = os.path.join(self.work, name.upper())

        def complete():
            try:
                with open(path, "rb") as f:
                    if not f.read().endswith(b";"):
                        return False
                Image.open(path).load()
                return True
            except (OSError, SyntaxError):
                return False

        if not self.wait_for(complete, 10):
            raise SystemExit(f"FAIL: G {name}: no {name.upper()} saved (files: {sorted(os.listdir(self.work))})")
        gif = Image.open(path)
        check(gif.size == (WIDTH, HEIGHT), f"{name}: {gif.size} pixels")
        index_image = Image.frombytes("L", gif.size, gif.tobytes())
        palette = gif.getpalette()[: 3 * 256]
        shutil.copy(path, os.path.join(self.artifacts, f"{self.label}-{name.upper()}"))

        report = rgb_of(expected_box(PROMPT_TEXT, [(260, 65, "GIF image saved in " + name.upper())]), palette)
        blank = rgb_of(expected_box(PROMPT_TEXT, []), palette)
        seen = []

        def showing(expected):
            seen[:] = [self.screenshot()]
            return shows(seen[0], PROMPT_TEXT, expected)

        check(self.wait_for(lambda: showing(report), 2.5),
              f'{name}: the window does not show "GIF image saved in {name.upper()}"')
        reported = seen[0]
        reported.save(os.path.join(self.artifacts, f"{self.label}-{self.shots + 1:02d}-{name.split('.')[0]}.png"))
        self.shots += 1
        self.type(DISMISS_KEY)
        check(self.wait_for(lambda: showing(blank), 3), f"{name}: a key does not clear the report")
        return index_image, palette, reported

    def quit(self, keys):
        self.type(keys)
        try:
            status = self.proc.wait(15)
        except subprocess.TimeoutExpired:
            fail(f"'{keys}' typed into the window does not end the run")
            return
        check(status == 0, f"exit status {status} after '{keys}': {self.stderr()}")


def compare_with_window(shot, index_image, palette, what, frozen=False, max_new=100):
    """The window shows the saved screen at 1:1, in its colours. Since the
    save the waterfall may have moved on by some columns after the newest
    one saved (none when frozen); the prompt line shows the report and the
    achieved rate may be redrawn."""
    if not check(shot.size == (WIDTH, HEIGHT), f"{what}: the window is {shot.size}, not 800 x 600"):
        return
    mask = off_colour(shot, rgb_of(index_image, palette))
    blank_out(mask, PROMPT_BOX)
    blank_out(mask, RATE_BOX)
    fixed = mask.copy()
    fixed.paste(0, (WATERFALL_LEFT, 81, WIDTH, HEIGHT))
    check(fixed.getbbox() is None, f"{what}: the window's panel or axis is not the saved one: {fixed.getbbox()}")
    cols = changed_columns(mask)
    if frozen:
        check(not cols, f"{what}: frozen, yet {len(cols)} columns of the window differ from the saved screen")
    else:
        newest = latest_columns(index_image, 1)
        if newest:
            later = {WATERFALL_LEFT + (newest[0] + i - WATERFALL_LEFT) % COLUMNS for i in range(1, max_new + 1)}
            wrong = [x for x in cols if x not in later]
            check(not wrong, f"{what}: {len(wrong)} columns of the window differ from the saved screen "
                             f"(from column {wrong[0] if wrong else 0}; the newest saved is {newest[0]})")


def check_top_band(run, expected_index, palette, what):
    """The window's top band comes to show `expected_index` (0..79 rows),
    apart from the prompt line and the achieved rate."""
    expected = rgb_of(expected_index, palette)

    def shown():
        mask = off_colour(run.screenshot().crop((0, 0, WIDTH, 80)), expected)
        blank_out(mask, RATE_BOX)
        blank_out(mask, PROMPT_BOX)
        return mask.getbbox() is None

    check(run.wait_for(shown, 3), f"{what}: H again does not bring back the information panel")
    run.screenshot(what)


def help_screen(third_column):
    columns = [
        (0, [" 'F' Change the FFT length", " 'R' Change the sampling rate", " 'A' Change the accel factor",
             " 'W' Switch windowing function", " 'P' Switch palettes"]),
        (266, ["0,6,1,2 0/6/12 dB/octave gain", "<Arrow> Adjust amplitude scales", "<SPACE> Freeze display",
               "    'L' Toggle log/linear amp", "    'E' Toggle embossed mode"]),
        (533, third_column),
    ]
    return expected_box(TOP_BAND, [(x, 16 * i, s) for x, lines in columns for i, s in enumerate(lines)])


def check_help(run, third_column, palette):
    """The help screen replaces the whole top band, every pixel (it has no
    prompt or rate fields, so the check covers the band whole)."""
    expected = rgb_of(help_screen(third_column), palette)
    check(run.wait_for(lambda: shows(run.screenshot(), TOP_BAND, expected), 3),
          "H: the window does not show the help screen")
    run.screenshot("help")


def check_frozen(run, what):
    """The picture stands still: two screenshots a second apart agree."""
    time.sleep(0.3)
    a = run.screenshot()
    time.sleep(1.0)
    b = run.screenshot(what)
    check(ImageChops.difference(a, b).getbbox() is None,
          f"{what}: the frozen picture changed at {ImageChops.difference(a, b).getbbox()}")


def check_letterbox(run, index_image, palette):
    """A resized window shows the screen scaled with its 4:3 aspect kept,
    black bars filling the rest. Run on a frozen picture."""
    reference = rgb_of(index_image, palette)
    for (w, h), (pw, ph) in (((1000, 600), (800, 600)), ((400, 400), (400, 300))):
        subprocess.run(["xdotool", "windowsize", "--sync", run.window, str(w), str(h)], timeout=30)
        ox, oy = (w - pw) // 2, (h - ph) // 2
        expected = reference.resize((pw, ph), Image.BOX)
        verdict = []

        def right():
            shot = run.screenshot()
            if shot.size != (w, h):
                verdict[:] = [f"the window is {shot.size}"]
                return False
            for box in ((0, 0, ox, h), (ox + pw, 0, w, h), (0, 0, w, oy), (0, oy + ph, w, h)):
                if box[2] > box[0] and box[3] > box[1] and shot.crop(box).getbbox() is not None:
                    verdict[:] = [f"the bar {box} is not black"]
                    return False
            picture = shot.crop((ox, oy, ox + pw, oy + ph))
            if (pw, ph) == (WIDTH, HEIGHT):
                bad = off_colour(picture, expected)
                blank_out(bad, PROMPT_BOX)
                verdict[:] = [f"the picture differs at {bad.getbbox()}"]
                return bad.getbbox() is None
            # Scaled by a half: the smoothed picture stays near the saved one.
            error = sum(ImageStat.Stat(ImageChops.difference(picture, expected)).mean) / 3
            verdict[:] = [f"mean error {error:.1f} per primary"]
            return error < 4

        check(run.wait_for(right, 3), f"window {w} x {h}: not the {pw} x {ph} picture between black bars: "
                                      f"{verdict[0] if verdict else ''}")
        run.screenshot(f"window-{w}x{h}")


# The two programs -------------------------------------------------------------------


def panel_common(s, rate, length, what):
    check_text(s, 290, 20, f"Sampling rate: {rate} Hz", what)
    check_text(s, 290, 35, f"FFT Length: {length} points", what)
    check_text(s, 260, 50, "Frequency resolution: %g Hz" % (rate / length), what)


def sb(program, work, artifacts):
    run = Run(program, work, env_for("tone:1000"), artifacts, "sb")
    try:
        strip = (599, 512, 1, SB_CLOCK)
        time.sleep(1.5)
        s0, pal0, shot = run.save_gif("s0.gif")
        what = "start"
        panel_common(s0, 44100, 1024, what)
        check_field(s0, (20, 20, 235, 35), "Hamming window function", what)
        check_field(s0, (20, 35, 164, 50), "HSV palette", what)
        check_text(s0, 20, 50, "Accel: 1", what)
        check_field(s0, (580, 20, 771, 35), "Gain of 0 dB per octave", what)
        check_field(s0, (580, 35, 779, 50), "Linear amplitude scale", what)
        check_field(s0, (580, 50, 699, 65), "Amplitude mode", what)
        check_field(s0, (580, 0, 799, 19), "", what + ", no mixer levels")
        check_text(s0, 0, 570, " 1", what + ", axis")
        compare_with_window(shot, s0, pal0, what)
        check_tones(s0, latest_columns(s0, 30), strip, [1000], [3000], what)

        run.type("w")
        s1, pal1, shot = run.save_gif("s1.gif")
        check_field(s1, (20, 20, 235, 35), "Hanning window function", "w")
        compare_with_window(shot, s1, pal1, "w")

        run.type("p")
        s2, pal2, shot = run.save_gif("s2.gif")
        check_field(s2, (20, 35, 164, 50), "Threshold palette", "p")
        check(pal2 != pal1, "p: the saved colour table did not change")
        # The columns drawn before p show in the new colours in the window.
        compare_with_window(shot, s2, pal2, "p")
        linear = latest_columns(s2, 20)

        run.type("L")
        time.sleep(1.0)
        s3, pal3, shot = run.save_gif("s3.gif")
        check_field(s3, (580, 35, 779, 50), "Log amplitude scale", "L")
        compare_with_window(shot, s3, pal3, "L")
        log = latest_columns(s3, 20)
        check_tones(s3, log, strip, [1000], [], "L")
        check(not any(log_like(s2, x) for x in linear), "p: linear columns in the colours of the log scale")
        check(all(log_like(s3, x) for x in log), "L: the new columns are not on the log scale")

        run.key("space")
        check_frozen(run, "freeze")
        s4, pal4, shot = run.save_gif("s4.gif")
        compare_with_window(shot, s4, pal4, "frozen", frozen=True)

        run.key("space")
        run.type("f")
        time.sleep(1.0)
        run.key("space")
        s5, pal5, shot = run.save_gif("s5.gif")
        what = "f"
        panel_common(s5, 44100, 64, what)
        compare_with_window(shot, s5, pal5, what, frozen=True)
        # 64 points, 16 rows a bin: the same axis as with 1024 points and 1.
        check(ImageChops.difference(crop(s4, AXIS_STRIP), crop(s5, AXIS_STRIP)).getbbox() is None,
              "f: the axis changed")
        cols = latest_columns(s5, 100)
        px = s5.load()
        uneven = [x for x in cols if any(len({px[x, y] for y in range(599 - 16 * k - 15, 600 - 16 * k)}) != 1
                                         for k in range(32))]
        check(not uneven, f"f: {len(uneven)} new columns whose bins are not 16 even rows")
        check_tones(s5, cols, (599, 32, 16, SB_CLOCK), [1000], [], what)

        run.type("H")
        check_help(run, ["    'G' Save screen as GIF file", "    'S' Save state to INI file",
                         "'H','?' Toggle this help screen", "'Q','X' Exit from the program"], pal5)
        run.type("H")
        check_top_band(run, s5.crop((0, 0, WIDTH, 80)), pal5, "panel-again")
        check_letterbox(run, s5, pal5)
        run.quit("q")
    finally:
        run.stop()


def pas(program, work, artifacts):
    with open(os.path.join(work, "FREQTIDE.INI"), "w") as f:
        f.write("Stereo: 1\r\n")
    run = Run(program, work, env_for("tone:1000|tone:3000"), artifacts, "pas")
    try:
        upper = 594 - 256
        lower_strip = (599, 256, 1, PAS_CLOCK)
        upper_strip = (upper, 256, 1, PAS_CLOCK)
        time.sleep(1.5)
        s0, pal0, shot = run.save_gif("s0.gif")
        what = "stereo"
        panel_common(s0, 44100, 512, what)
        # (The 1 kHz labels share the strip labels' boxes until D clears them.)
        check_text(s0, 0, 584, "L", what + ", lower strip")
        check_text(s0, 0, upper - 15, "R", what + ", upper strip")
        levels = []
        for x in (612, 684, 748):
            found = [v for v in range(101) if box_matches(s0, (x, 5, x + 23, 20), [(x, 5, "%3d" % v)])]
            check(len(found) == 1, f"{what}: no input level at ({x}, 5)")
            levels.append(found[0] if found else 0)
        check_text(s0, 580, 5, "Mic:%3d  Ext:%3d  CD:%3d" % tuple(levels), what)
        compare_with_window(shot, s0, pal0, what)
        cols = latest_columns(s0, 30)
        left = check_tones(s0, cols, lower_strip, [1000], [3000], what + ", left")
        right = check_tones(s0, cols, upper_strip, [3000], [1000], what + ", right")

        run.type("D")
        time.sleep(1.0)
        s1, pal1, shot = run.save_gif("s1.gif")
        what = "D"
        check_field(s1, (0, 584, 23, 599), "L+R", what + ", lower strip")
        check_field(s1, (0, upper - 15, 23, upper), "L-R", what + ", upper strip")
        compare_with_window(shot, s1, pal1, what)
        cols = latest_columns(s1, 20)
        total = check_tones(s1, cols, lower_strip, [1000, 3000], [], what + ", sum")
        difference = check_tones(s1, cols, upper_strip, [1000, 3000], [], what + ", difference")
        # Each strip gains the other side's tone.
        k1, k3 = round(bin_of(1000, 256, PAS_CLOCK)), round(bin_of(3000, 256, PAS_CLOCK))
        if left and total:
            check(total[k3] > left[k3] + 60, f"D: the lower strip did not gain the 3000 Hz line")
        if right and difference:
            check(difference[k1] > right[k1] + 60, f"D: the upper strip did not gain the 1000 Hz line")

        run.type(">[")
        s2, pal2, shot = run.save_gif("s2.gif")
        mic, ext = min(levels[0] + 5, 100), max(levels[1] - 5, 0)
        check_field(s2, (612, 5, 635, 20), "%3d" % mic, "> (mic level up)")
        check_field(s2, (684, 5, 707, 20), "%3d" % ext, "[ (ext level down)")
        compare_with_window(shot, s2, pal2, "levels")

        run.type("H")
        check_help(run, ["    'G' Save screen as GIF file", "    'S' Save state to INI file",
                         "    'D' Toggle stereo modes", "'Q','X' Exit from the program",
                         "<> [] {} Set mic,ext,cd level"], pal2)
        run.type("H")
        check_top_band(run, s2.crop((0, 0, WIDTH, 80)), pal2, "panel-again")
        run.quit("q")
    finally:
        run.stop()


def env_for(source):
    env = dict(os.environ)
    env.update(FREQTIDE_VIDEO="window", FREQTIDE_CLOCK="realtime", FREQTIDE_INPUT=source, FREQTIDE_KEYS="")
    return env


def main():
    global FONT
    if len(sys.argv) != 6 or sys.argv[1] not in ("sb", "pas"):
        raise SystemExit(__doc__)
    kind, program, font, work, artifacts = sys.argv[1:]
    FONT = load_font(font)
    for tool in ("xdotool", "import"):
        if not shutil.which(tool):
            raise SystemExit(f"FAIL: {tool} is missing")
    if not os.environ.get("DISPLAY"):
        raise SystemExit("FAIL: no X display (run under tests/support/with_xvfb.sh)")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.makedirs(artifacts, exist_ok=True)
    for old in os.listdir(artifacts):
        if old.startswith(kind + "-"):
            os.remove(os.path.join(artifacts, old))
    # A stop from outside still ends the run (the finally clauses).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    started = time.monotonic()
    (sb if kind == "sb" else pas)(os.path.abspath(program), work, artifacts)
    print(f"{kind}: {time.monotonic() - started:.1f} s, screenshots in {artifacts}")
    if failures:
        print(f"{len(failures)} checks failed")
        sys.exit(1)
    print("window key checks passed")


if __name__ == "__main__":
    main()
