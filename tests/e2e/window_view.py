#!/usr/bin/python3
"""The window as it opens and scales, on an X display of 1700 x 1300:

- titled after the program, with "(frozen)" while the picture is frozen;
- opened at 1600 x 1200, the largest whole multiple of 800 x 600 that fits;
- FREQTIDE_SCALE=integer (the default): at 1600 x 1200 each screen pixel is
  a 2 x 2 square, at 1000 x 700 the screen sits unscaled between black
  bars, both exactly the {shot} PNG (so every glyph is even); at 800 x 600,
  after the waterfall has run on and been frozen again, exactly the screen;
  FREQTIDE_SCALE=smooth fills the 4:3 box of the window;
- F12 writes the next PNG, the same picture.

    window_view.py sb|pas PROGRAM WORK_DIR

Run it on an X display of its own: tests/support/with_xvfb.sh 1700x1300x24.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

from PIL import Image, ImageChops, ImageStat

failures = []


def check(ok, message):
    if not ok:
        print("FAIL: " + message, flush=True)
        failures.append(message)
    return bool(ok)


def wait_for(condition, seconds=10, step=0.1):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(step)
    return True


def die_with_parent():
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Run:
    def __init__(self, program, name, work, scale):
        self.name, self.work = name, work
        os.makedirs(work)
        env = {k: v for k, v in os.environ.items() if not k.startswith("FREQTIDE_")}
        env.update(FREQTIDE_INPUT="demo", FREQTIDE_CLOCK="fast", FREQTIDE_VIDEO="window",
                   FREQTIDE_SCALE=scale, FREQTIDE_KEYS="{wait 3000}{Space}{shot}")
        self.proc = subprocess.Popen([program], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(work, "out.txt"), "w"),
                                     stderr=open(os.path.join(work, "err.txt"), "w"),
                                     preexec_fn=die_with_parent)
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                "^%s" % name], capture_output=True, text=True, timeout=30).stdout
        if not found.split():
            self.proc.kill()
            raise SystemExit("FAIL: no window titled %s: %s" % (name, self.stderr()))
        self.window = found.split()[0]
        subprocess.run(["xdotool", "windowmove", "--sync", self.window, "0", "0"], timeout=30)

    def stderr(self):
        with open(os.path.join(self.work, "err.txt")) as f:
            return f.read()

    def title(self):
        return subprocess.run(["xdotool", "getwindowname", self.window], capture_output=True,
                              text=True, timeout=30).stdout.strip()

    def window_image(self):
        path = os.path.join(self.work, "window.png")
        subprocess.run(["import", "-window", self.window, path], check=True, timeout=30)
        return Image.open(path).convert("RGB")

    def key(self, *names):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], timeout=30)
        subprocess.run(["xdotool", "key", "--delay", "40", *names], check=True, timeout=30)

    def resize(self, w, h):
        subprocess.run(["xdotool", "windowsize", "--sync", self.window, str(w), str(h)], timeout=30)

    def png(self, n):
        return os.path.join(self.work, "freqtide-%04d.png" % n)

    def end(self):
        self.key("q")
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = "still running after q"
        return status


def letterboxed(picture, size, offset):
    canvas = Image.new("RGB", size, (0, 0, 0))
    canvas.paste(picture, offset)
    return canvas


def same(a, b):
    return a.size == b.size and ImageChops.difference(a, b).getbbox() is None


def main():
    prog, program, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    name = "freqtide-" + prog

    run = Run(program, name, os.path.join(work, "integer"), "integer")
    frozen = name + " (frozen)"
    check(wait_for(lambda: run.title() == frozen), "title %r, not %r" % (run.title(), frozen))
    check(wait_for(lambda: os.path.exists(run.png(1))), "no {shot} PNG")
    shot = Image.open(run.png(1)).convert("RGB")

    double = shot.resize((1600, 1200), Image.NEAREST)
    check(wait_for(lambda: same(run.window_image(), double)),
          "the 1600 x 1200 window is not the screen at twice its size: %s" % (run.window_image().size,))
    run.window_image().save(os.path.join(work, "window-1600x1200.png"))

    run.key("F12")
    check(wait_for(lambda: os.path.exists(run.png(2))), "F12 wrote no PNG")
    if os.path.exists(run.png(2)):
        time.sleep(0.2)
        check(same(Image.open(run.png(2)).convert("RGB"), shot), "F12's PNG is another picture")

    run.resize(1000, 700)
    boxed = letterboxed(shot, (1000, 700), (100, 50))
    check(wait_for(lambda: same(run.window_image(), boxed)),
          "the 1000 x 700 window is not the screen unscaled between black bars")
    run.window_image().save(os.path.join(work, "window-1000x700.png"))

    # One to one, running: each refresh copies only the box that changed
    # into the window; frozen again, the window is the screen exactly.
    run.resize(800, 600)
    check(wait_for(lambda: same(run.window_image(), shot)), "the 800 x 600 window is not the screen")
    run.key("space")
    check(wait_for(lambda: run.title() == name), "unfrozen, the title is %r" % run.title())
    time.sleep(1.5)
    run.key("space")
    check(wait_for(lambda: run.title() == frozen), "frozen again, the title is %r" % run.title())
    run.key("F12")
    check(wait_for(lambda: os.path.exists(run.png(3))), "F12 wrote no third PNG")
    if os.path.exists(run.png(3)):
        time.sleep(0.2)
        moved = Image.open(run.png(3)).convert("RGB")
        check(not same(moved, shot), "the waterfall did not move while unfrozen")
        check(wait_for(lambda: same(run.window_image(), moved)),
              "after a run of changes the 800 x 600 window is not the screen")
        run.window_image().save(os.path.join(work, "window-800x600.png"))

    run.key("space")
    check(wait_for(lambda: run.title() == name), "unfrozen, the title is %r" % run.title())
    status = run.end()
    err = run.stderr()
    check(status == 0, "status %s: %s" % (status, err))
    for n in (1, 2, 3):
        check("screenshot freqtide-%04d.png" % n in err, "freqtide-%04d.png not reported: %s" % (n, err))
    check("press H there for the keys, Q to quit" in err and name in err,
          "no line naming the window and its keys: %s" % err)

    # Smooth: the picture fills the 4:3 box of the window, 933 x 700.
    run = Run(program, name, os.path.join(work, "smooth"), "smooth")
    check(wait_for(lambda: run.title() == frozen and os.path.exists(run.png(1))), "smooth: not frozen")
    shot = Image.open(run.png(1)).convert("RGB")
    run.resize(1000, 700)
    expected = letterboxed(shot.resize((933, 700), Image.BILINEAR), (1000, 700), (33, 0))

    def near():
        got = run.window_image()
        if got.size != (1000, 700):
            return False
        return sum(ImageStat.Stat(ImageChops.difference(got, expected)).mean) / 3 < 4

    check(wait_for(near), "smooth: the picture does not fill the window's 4:3 box")
    run.window_image().save(os.path.join(work, "window-smooth-1000x700.png"))
    check(run.end() == 0, "smooth: the run did not end on q")

    if failures:
        print("%d failures" % len(failures))
        sys.exit(1)
    print("window view: all checks passed")


main()
