"""The page in a real browser: Debian's chromium, headless, driven by
drive.js (puppeteer-core), against the native programs as the peer.

    browser_test.py CHECK SB_PROGRAM PAS_PROGRAM SITE WORK_DIR

CHECK is one of:
  programs  both programs start in the page and run a key script from the
            address; the screenshot the script takes is the native
            program's, byte for byte
  keys      keys typed into the canvas through the protocol: the screen (the
            program's video memory through the DAC) and the canvas's pixels
            equal the native program's screen after the same keys, and F12
            downloads the same screenshot as the native {shot}
  mic       the fake capture device plays a tone; the waterfall shows it at
            its row
  file      a chosen file and a dropped file play (their tones at their
            rows, as natively)
  gif       G saves a GIF: the page offers it as a download, it decodes, and
            it is the native program's GIF
  state     S saves the state file into the page's storage; after a reload
            the next start reads it (its screen is the native second run's)
"""

import base64
import io
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_support as e2e  # noqa: E402
from PIL import Image  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 800, 600


class Server:
    """python3's static server on a free port of the loopback address."""

    def __init__(self, site):
        if not os.path.exists(os.path.join(site, "index.html")):
            sys.exit("no page at %s: the web preset is not built" % site)
        self.p = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind",
                                   "127.0.0.1", "--directory", site],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.p.stdout.readline()
        m = re.search(r"port (\d+)", line)
        if not m:
            self.p.kill()
            sys.exit("the static server did not start: %r" % line)
        self.url = "http://127.0.0.1:%s/index.html" % m.group(1)

    def close(self):
        self.p.terminate()
        self.p.wait(10)


def drive(work, name, url, steps, fake_audio=None):
    """Runs a scenario in a fresh browser; returns drive.js's result and the
    folder it saved into. A browser that cannot start fails the test."""
    out = os.path.join(work, name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if not os.path.isdir(os.path.join(HERE, "node_modules", "puppeteer-core")):
        sys.exit("puppeteer-core is not installed in %s (./freqtide.sh test runs npm ci there)" % HERE)
    scenario = os.path.join(out, "scenario.json")
    with open(scenario, "w") as f:
        json.dump({"url": url, "out": out, "fake_audio": fake_audio, "steps": steps}, f)
    p = subprocess.run(["node", os.path.join(HERE, "drive.js"), scenario], cwd=HERE,
                       capture_output=True, text=True, timeout=400)
    if p.returncode != 0:
        sys.exit("%s: the browser run failed:\n%s%s" % (name, p.stdout, p.stderr))
    result = json.loads(p.stdout.strip().splitlines()[-1])
    if result["errors"]:
        sys.exit("%s: errors in the page: %s" % (name, result["errors"]))
    return result, out


def query(**words):
    from urllib.parse import urlencode
    return "?" + urlencode(words)


def native_shot(prog, cwd, keys, inp="tone:1000", clock="fast", keep_ini=False):
    """The native program's {shot} screenshot for a key script (bytes)."""
    if not keep_ini:
        shutil.rmtree(cwd, ignore_errors=True)
    os.makedirs(cwd, exist_ok=True)
    for f in os.listdir(cwd):
        if f.endswith(".png"):
            os.remove(os.path.join(cwd, f))
    status, out, err = e2e.run(prog, cwd, keys, inp=inp, clock=clock, keep_ini=keep_ini)
    path = os.path.join(cwd, "freqtide-0001.png")
    if status != 0 or not os.path.exists(path):
        sys.exit("native %s: status %d, no screenshot: %s %s" % (prog, status, out, err))
    with open(path, "rb") as f:
        return f.read()


def rgba_of_png(data):
    return Image.open(io.BytesIO(data)).convert("RGBA").tobytes()


def indexed(path):
    im = Image.open(path)
    assert im.size == (W, H) and im.mode == "P", (im.size, im.mode)
    return (im.tobytes(), bytes(im.getpalette()[:768]))


def differing_pixels(a, b):
    return sum(1 for i in range(0, len(a), 4) if a[i:i + 3] != b[i:i + 3])


def tone_bin(screen, frames_back=1):
    """The bin of the loudest line in a column of the waterfall, `frames_back`
    before the newest."""
    x = e2e.back(e2e.draw_x(screen), frames_back)
    return e2e.peak_bin(e2e.column(screen, x), 1)


def check_programs(c, sb, pas, server, work):
    keys = "{wait 1500}{shot}{wait 100}q"
    for prog, path in (("sb", sb), ("pas", pas)):
        result, out = drive(work, prog, server.url + query(program=prog, input="tone:1000", clock="fast", keys=keys),
                            [{"wait_ended": True}, {"wait_downloads": 1}])
        c.expect(result["statuses"] == [0], "%s: the run in the page ended with %s" % (prog, result["statuses"]))
        c.expect(result["downloads"] == ["freqtide-0001.png"], "%s: downloads %s" % (prog, result["downloads"]))
        want = native_shot(path, os.path.join(work, prog + "-native"), keys)
        got_path = os.path.join(out, "freqtide-0001.png")
        got = open(got_path, "rb").read() if os.path.exists(got_path) else b""
        c.expect(got == want, "%s: the page's screenshot is not the native program's" % prog)
        # The program's own words on standard output reach the page's log.
        c.expect("(%s)" % prog.upper() in result["log"], "%s: no banner in the page's log: %r" % (prog, result["log"]))


def check_keys(c, sb, pas, server, work):
    # Space at 2 s freezes the waterfall, so the keys typed after it give
    # the same screen whenever they come: the palette and window function
    # move on, the gain goes up, the help comes and goes.
    script = "{wait 2000} "
    typed = [{"type": "pw"}, {"press": "ArrowUp"}, {"type": "hh"}, {"press": "F2"}]
    native_keys = script + "{wait 300}pw{Up}hh{F2}{wait 300}{shot}q"
    for prog, path in (("sb", sb), ("pas", pas)):
        result, out = drive(work, "keys-" + prog,
                            server.url + query(program=prog, input="tone:1000", clock="fast", keys=script),
                            [{"wait_stable": 700}, *typed, {"wait_stable": 700}, {"screen": "typed"},
                             {"press": "F12"}, {"wait_downloads": 1}, {"type": "q"}, {"wait_ended": True}])
        png = native_shot(path, os.path.join(work, "keys-%s-native" % prog), native_keys)
        want = rgba_of_png(png)
        # F12: the host's screenshot, as a download, the native {shot}'s bytes.
        f12 = os.path.join(out, "freqtide-0001.png")
        c.expect(os.path.exists(f12) and open(f12, "rb").read() == png,
                 "%s: F12's screenshot is not the native program's" % prog)
        screen = open(os.path.join(out, "typed.screen.rgba"), "rb").read()
        canvas = open(os.path.join(out, "typed.canvas.rgba"), "rb").read()
        c.expect(screen == want, "%s: the screen after typed keys differs from the native one in %d pixels"
                 % (prog, differing_pixels(screen, want)))
        c.expect(canvas == want, "%s: the canvas after typed keys differs from the native screen in %d pixels"
                 % (prog, differing_pixels(canvas, want)))
        c.expect(result["statuses"] == [0], "%s: q typed ended the run with %s" % (prog, result["statuses"]))


def tone_wav(path, hz, seconds, rate=48000):
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", "2", "-b", "16", path, "synth", str(seconds),
                    "sine", str(hz), "vol", "0.5"], check=True)


def check_mic(c, sb, pas, server, work):
    wav = os.path.join(work, "mic-tone.wav")
    tone_wav(wav, 3000, 30)
    # The default sampling rate of 44100 Hz: the Sound Blaster samples at
    # 1000000 / 22 Hz, the FFT has 1024 points.
    want = e2e.bin_of(3000, 1024, e2e.sb_card_rate(44100))
    result, out = drive(work, "mic", server.url + query(program="sb", input="mic", keys="{wait 4000}{shot}"),
                        [{"wait_downloads": 1}, {"page_shot": "page.png"}], fake_audio=wav)
    shot = os.path.join(out, "freqtide-0001.png")
    c.expect(os.path.exists(shot), "mic: no screenshot")
    if os.path.exists(shot):
        got = tone_bin(indexed(shot))
        c.expect(e2e.near(got, want, 1.5), "mic: the tone is at bin %.1f, not %.1f" % (got, want))
    artifacts = os.environ.get("FREQTIDE_WEB_ARTIFACTS")
    if artifacts:
        os.makedirs(artifacts, exist_ok=True)
        shutil.copy(os.path.join(out, "page.png"), os.path.join(artifacts, "page-with-tone.png"))


def check_file(c, sb, pas, server, work):
    for how, hz in (("choose", 2500), ("drop", 6000)):
        wav = os.path.join(work, "%s-%d.wav" % (how, hz))
        tone_wav(wav, hz, 3)
        keys = "{eof}{shot}{wait 100}q"
        result, out = drive(work, "file-" + how,
                            server.url + query(program="sb", input="file", clock="fast", keys=keys),
                            [{"sleep": 300}, {how: wav}, {"wait_ended": True}, {"wait_downloads": 1}])
        c.expect(result["statuses"] == [0], "%s: the run ended with %s" % (how, result["statuses"]))
        shot = os.path.join(out, "freqtide-0001.png")
        native = os.path.join(work, "file-%s-native" % how)
        native_png = native_shot(sb, native, keys, inp="file:" + wav)
        with open(os.path.join(native, "ref.png"), "wb") as f:
            f.write(native_png)
        if os.path.exists(shot):
            # Before the silence after the end of the file.
            got = tone_bin(indexed(shot), 30)
            ref = tone_bin(indexed(os.path.join(native, "ref.png")), 30)
            want = e2e.bin_of(hz, 1024, e2e.sb_card_rate(44100))
            c.expect(e2e.near(got, want, 1.5) and e2e.near(got, ref, 1.0),
                     "%s: the file's tone at bin %.1f; natively %.1f, by its frequency %.1f" % (how, got, ref, want))
        else:
            c.expect(False, "%s: no screenshot" % how)


def check_gif(c, sb, pas, server, work):
    # The report after the save waits for a key (z is no command).
    keys = "{wait 1500}Gwave.gif{Enter}z{wait 300}q"
    result, out = drive(work, "gif", server.url + query(program="sb", input="tone:1000", clock="fast", keys=keys),
                        [{"wait_ended": True}, {"wait_downloads": 1}])
    c.expect(result["downloads"] == ["WAVE.GIF"] or result["downloads"] == ["wave.gif"],
             "gif: downloads %s" % result["downloads"])
    native = os.path.join(work, "gif-native")
    shutil.rmtree(native, ignore_errors=True)
    status, _, err = e2e.run(sb, native, keys)
    theirs = e2e.find_file(native, "wave.gif")
    mine = e2e.find_file(out, "wave.gif")
    c.expect(status == 0 and theirs, "gif: the native run saved no GIF: %s" % err)
    c.expect(mine is not None, "gif: no GIF downloaded")
    if mine and theirs:
        screen = e2e.read_gif(mine)  # decodes (Pillow), 800 x 600, indexed
        c.expect(screen == e2e.read_gif(theirs), "gif: the downloaded GIF shows another picture")
        c.expect(open(mine, "rb").read() == open(theirs, "rb").read(), "gif: the GIF's bytes differ from the native")


def check_state(c, sb, pas, server, work):
    # S asks for the file's name (FREQTIDE.INI already there).
    first = "{wait 500}pppwS{Enter}{wait 300}q"
    second = "{wait 1500}{shot}{wait 100}q"
    url = server.url + query(program="sb", input="tone:1000", clock="fast", keys=first)
    result, out = drive(work, "state", url,
                        [{"wait_ended": True}, {"storage": "storage.json"},
                         {"goto": query(program="sb", input="tone:1000", clock="fast", keys=second)},
                         {"wait_ended": True}, {"wait_downloads": 1}])
    c.expect(result["statuses"] == [0, 0], "state: runs ended with %s" % result["statuses"])
    stored = json.load(open(os.path.join(out, "storage.json")))
    native = os.path.join(work, "state-native")
    shutil.rmtree(native, ignore_errors=True)
    e2e.run(sb, native, first, keep_ini=True)
    ini = e2e.find_file(native, "FREQTIDE.INI")
    c.expect(ini is not None, "state: the native run saved no state file")
    kept = stored.get("freqtide-file:FREQTIDE.INI")
    c.expect(kept is not None, "state: the page kept no state file (%s)" % list(stored))
    if kept and ini:
        c.expect(base64.b64decode(kept) == open(ini, "rb").read(), "state: the kept state file is not the native one")
    want = native_shot(sb, native, second, keep_ini=True)
    got = os.path.join(out, "freqtide-0001.png")
    c.expect(os.path.exists(got) and open(got, "rb").read() == want,
             "state: after the reload the screen is not the native second run's")


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    check, sb, pas, site, work = sys.argv[1:]
    sb, pas, site, work = (os.path.abspath(p) for p in (sb, pas, site, work))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    c = e2e.Checks("web_browser_" + check)
    server = Server(site)
    started = time.time()
    try:
        globals()["check_" + check](c, sb, pas, server, work)
    finally:
        server.close()
    print("%s took %.1f s" % (check, time.time() - started))
    c.report()


if __name__ == "__main__":
    main()
