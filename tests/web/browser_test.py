"""The page in a real browser: Debian's chromium or firefox-esr, headless,
driven by drive.js (puppeteer-core), against the native programs as the
peer.

    browser_test.py CHECK SB_PROGRAM PAS_PROGRAM SITE WORK_DIR [BROWSER]

BROWSER is chromium (the default) or firefox.

CHECK is one of:
  programs  both programs start in the page and run a key script from the
            address; the screenshot the script takes is the native
            program's, byte for byte
  keys      keys typed into the canvas through the protocol: the screen (the
            program's video memory through the DAC) and the canvas's pixels
            equal the native program's screen after the same keys, and F12
            downloads the same screenshot as the native {shot}
  mic       a tone reaches the microphone (chromium: its fake capture
            device plays it; firefox: a private PulseAudio server's
            microphone hears it); the waterfall shows it at its row
  file      a chosen file and a dropped file play (their tones at their
            rows, as natively)
  gif       G saves a GIF: the page offers it as a download, it decodes, and
            it is the native program's GIF
  state     S saves the state file into the page's storage; after a reload
            the next start reads it (its screen is the native second run's)
  longfile  an hour-long 48 kHz stereo WAV plays with the WebAssembly heap
            and the page's memory far below its 16-bit size, its tone at
            its row
  states    every state the page can be in is said on it, each in one
            line: refused address words, a failing configuration, no file,
            an empty file, a file that is not sound, video=none, args as a
            shell splits them (applied, and an unknown switch reported by
            the program), input=list, stopped, a program that cannot be
            loaded
  mic_states  the microphone: refused permission said as such (and no
            run), the question still open said as waiting, the microphone
            let go when the next run uses another input
  statefile the state file shown, edited (Stereo: 1 for freqtide-pas: the
            screen is the native stereo run's), uploaded and downloaded
  trace     trace= gives the bus trace as a download, the native trace's
            bytes
  keyboard  Tab and Shift+Tab leave the picture when no run is going,
            every control is reachable with Tab and has a name, the key
            list stands beside the picture
  offline   once loaded, the page starts and runs both programs with its
            server gone (generators and a file); it has a favicon and a
            manifest, and chromium finds it installable
  frames    live, the canvas is drawn while the waterfall moves and never
            while the picture stays the same (a frozen waterfall)
  narrow    a 375 px wide page shows the whole picture, scaled down
            smoothly, and wraps its controls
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
        self.site = site

    def restart(self):
        """The server again, on the same port (after a test stopped it)."""
        if self.p.poll() is None:
            return
        port = re.search(r":(\d+)/", self.url).group(1)
        for _ in range(50):
            self.p = subprocess.Popen([sys.executable, "-u", "-m", "http.server", port, "--bind",
                                       "127.0.0.1", "--directory", self.site],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if "port" in self.p.stdout.readline():
                return
            self.p.wait()
            time.sleep(0.1)

    def close(self):
        self.p.terminate()
        self.p.wait(10)


BROWSER = "chromium"


def drive(work, name, url, steps, fake_audio=None, env=None, **more):
    """Runs a scenario in a fresh browser (in `env`, the environment given);
    returns drive.js's result and the folder it saved into. A browser that
    cannot start fails the test."""
    out = os.path.join(work, name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if not os.path.isdir(os.path.join(HERE, "node_modules", "puppeteer-core")):
        sys.exit("puppeteer-core is not installed in %s (./freqtide.sh test runs npm ci there)" % HERE)
    scenario = os.path.join(out, "scenario.json")
    with open(scenario, "w") as f:
        json.dump(dict({"url": url, "out": out, "fake_audio": fake_audio, "steps": steps,
                        "browser": BROWSER}, **more), f)
    p = subprocess.run(["node", os.path.join(HERE, "drive.js"), scenario], cwd=HERE, env=env,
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


def check_programs(c, sb, pas, server, work, site):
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


def check_keys(c, sb, pas, server, work, site):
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


def check_mic(c, sb, pas, server, work, site):
    hz = 3000
    wav = os.path.join(work, "mic-tone.wav")
    tone_wav(wav, hz, 60)
    # The default sampling rate of 44100 Hz: the Sound Blaster samples at
    # 1000000 / 22 Hz, the FFT has 1024 points.
    want = e2e.bin_of(hz, 1024, e2e.sb_card_rate(44100))
    url = server.url + query(program="sb", input="mic", keys="{wait 4000}{shot}")
    # A click: some browsers let a page hear only after one.
    steps = [{"wait_for": "freqtide.mic"}, {"click": "#screen"}, {"wait_downloads": 1},
             {"page_shot": "page.png"}]
    if BROWSER == "chromium":
        # Chromium's fake capture device plays the file.
        result, out = drive(work, "mic", url, steps, fake_audio=wav)
    else:
        # Firefox hears a private PulseAudio server's microphone (firefox's
        # own fake device plays a fixed tone, and its audio graph runs only
        # with a sound server): the tone played into the server's output.
        from sound_server import SoundServer
        sound = SoundServer(work, "pulseaudio")
        try:
            sound.play(wav)
            result, out = drive(work, "mic", url, steps, env=sound.env, real_mic=True)
        finally:
            sound.stop()
    shot = os.path.join(out, "freqtide-0001.png")
    c.expect(os.path.exists(shot), "mic: no screenshot")
    if os.path.exists(shot):
        got = tone_bin(indexed(shot))
        c.expect(e2e.near(got, want, 1.5), "mic: the tone is at bin %.1f, not %.1f" % (got, want))
    artifacts = os.environ.get("FREQTIDE_WEB_ARTIFACTS")
    if artifacts:
        os.makedirs(artifacts, exist_ok=True)
        shutil.copy(os.path.join(out, "page.png"), os.path.join(artifacts, "page-with-tone-%s.png" % BROWSER))


def check_file(c, sb, pas, server, work, site):
    # A WAV file the page reads itself; a FLAC file the browser decodes.
    for how, hz, ext in (("choose", 2500, "wav"), ("drop", 6000, "wav"), ("choose", 4000, "flac")):
        wav = os.path.join(work, "%s-%d.%s" % (how, hz, ext))
        tone_wav(wav, hz, 3)
        keys = "{eof}{shot}{wait 100}q"
        how_ext = how
        how = "%s-%s" % (how, ext)
        result, out = drive(work, "file-" + how,
                            server.url + query(program="sb", input="file", clock="fast", keys=keys),
                            [{"sleep": 300}, {how_ext: wav}, {"wait_ended": True}, {"wait_downloads": 1}])
        c.expect(result["statuses"] == [0], "%s: the run ended with %s" % (how, result["statuses"]))
        held = "read as it plays" if ext == "wav" else "decoded by the browser"
        c.expect(held in result["log"], "%s: the page did not say the file is %s: %r" % (how, held, result["log"]))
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


def check_gif(c, sb, pas, server, work, site):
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


def check_state(c, sb, pas, server, work, site):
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


def long_wav(path, minutes, hz, tone_seconds, rate=48000):
    """A 16-bit stereo WAV of `minutes`: a tone for its first seconds, then
    silence, the silence left as a hole in the file (no disk for it)."""
    import math
    import struct
    frames = int(minutes * 60 * rate)
    data = frames * 4
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16))
        f.write(b"data" + struct.pack("<I", data))
        tone = bytearray()
        for i in range(int(tone_seconds * rate)):
            v = int(16384 * math.sin(2 * math.pi * hz * i / rate))
            tone += struct.pack("<hh", v, v)
        f.write(tone)
        f.truncate(44 + data)
    return 44 + data


def check_longfile(c, sb, pas, server, work, site):
    # An hour at 48 kHz, stereo, 16 bits: 691 MB of samples, 1.4 GB as
    # the browser's decoded floats.
    wav = os.path.join(work, "hour.wav")
    size = long_wav(wav, 60, 2500, 4)
    keys = "{wait 3000}{shot}{wait 100}q"
    mem = ("({heap: freqtide.run.module.HEAPU8.length, js: performance.memory ? "
           "performance.memory.usedJSHeapSize : 0, file: Object.values(freqtide.files)[0].kind})")
    result, out = drive(work, "longfile", server.url + query(program="sb", input="file", clock="fast", keys=keys),
                        [{"sleep": 300}, {"choose": wav}, {"wait_for": "freqtide.run && freqtide.run.module"},
                         {"eval": ["during", mem]}, {"wait_ended": True}, {"wait_downloads": 1},
                         {"eval": ["after", mem]}])
    c.expect(result["statuses"] == [0], "longfile: the run ended with %s" % result["statuses"])
    for when in ("during", "after"):
        m = result["values"][when]
        # The heap the page starts with (64 MB) and the page's own objects:
        # nothing near the file's size.
        c.expect(m["heap"] <= 96 << 20, "longfile: %s the run the heap is %d MB" % (when, m["heap"] >> 20))
        c.expect(m["js"] <= size // 8, "longfile: %s the run the page holds %d MB" % (when, m["js"] >> 20))
        c.expect(m["file"] == "wav", "longfile: the file is held as %r, not read as it plays" % m["file"])
    shot = os.path.join(out, "freqtide-0001.png")
    c.expect(os.path.exists(shot), "longfile: no screenshot")
    if os.path.exists(shot):
        got = tone_bin(indexed(shot), 10)
        want = e2e.bin_of(2500, 1024, e2e.sb_card_rate(44100))
        c.expect(e2e.near(got, want, 1.5), "longfile: the tone is at bin %.1f, not %.1f" % (got, want))
    c.expect(any("60.0 min" in line for line in result["log"].splitlines()),
             "longfile: the page did not say the file's length: %r" % result["log"])


def said(result):
    return [(s["kind"], s["text"]) for s in result["said"]]


def expect_said(c, what, result, kind, *words):
    """The page's last word was of `kind` and holds each of `words`, in one line."""
    last = said(result)[-1] if result.get("said") else ("", "")
    c.expect(last[0] == kind and all(w in last[1] for w in words) and "\n" not in last[1],
             "%s: the page said %r, not a %s line with %s" % (what, last, kind, words))


def check_states(c, sb, pas, server, work, site):
    idle = [{"sleep": 400}]
    # Refused before anything starts: one line, nothing of the word's text
    # taken as markup.
    hostile = '<img src=x onerror="window.injected=1">'
    for what, q, kind, words in (
            ("unknown program", query(program="foo"), "refused", ["program", '"foo"', "sb or pas"]),
            ("unknown word", query(program="sb", colour="red"), "refused", ["unknown word", '"colour"']),
            ("open quote in args", query(program="sb", args='-W2 "-S8000'), "refused", ["args", "quote"]),
            ("hostile program", query(program=hostile), "refused", ["program"]),
            ("bad clock", query(program="sb", input="tone:1000", clock="slow"), "failed", ["status 2", "FREQTIDE_CLOCK"]),
            ("hostile input", query(program="pas", input=hostile), "failed", ["FREQTIDE_INPUT"]),
            ("no file", query(program="sb", input="file"), "no-file", ["No file chosen"]),
            ("a file not held", query(program="sb", input="file:gone.wav"), "no-file", ['"gone.wav"'])):
        result, _ = drive(work, "states-" + what.replace(" ", "-"), server.url + q,
                          idle + [{"wait_for": "document.body.dataset.state !== 'idle' && "
                                                "document.body.dataset.state !== 'running'"},
                                  {"eval": ["injected", "!!window.injected || !!document.querySelector('#status img')"]}])
        expect_said(c, what, result, kind, *words)
        c.expect(not result["values"]["injected"], "%s: the word's text was taken as markup" % what)

    # Files that are not sound, or hold none.
    empty = os.path.join(work, "empty.wav")
    open(empty, "wb").close()
    text = os.path.join(work, "notes.wav")
    with open(text, "w") as f:
        f.write("these are not the samples you are looking for\n" * 50)
    header_only = os.path.join(work, "header.wav")
    long_wav(header_only, 0, 1000, 0)
    for what, path, kind, words in (("empty file", empty, "empty-file", ["empty.wav", "empty"]),
                                    ("a WAV of no frames", header_only, "empty-file", ["header.wav"]),
                                    ("not sound", text, "not-sound", ["notes.wav", "not a sound file"])):
        result, _ = drive(work, "states-" + what.replace(" ", "-"), server.url + query(program="sb", input="file"),
                          idle + [{"choose": path}, {"wait_for": "document.body.dataset.state === '%s'" % kind}])
        expect_said(c, what, result, kind, *words)

    # video=none: running without a picture, said so; the screenshot still
    # comes; then stopped.
    keys = "{wait 1500}{shot}{wait 100}q"
    result, out = drive(work, "states-video-none",
                        server.url + query(program="sb", input="tone:1000", clock="fast", video="none", keys=keys),
                        [{"wait_ended": True}, {"wait_downloads": 1}])
    kinds = said(result)
    c.expect(any(k == "running" and "without a picture" in t and "video=none" in t for k, t in kinds),
             "video=none: the page never said it runs without a picture: %r" % kinds)
    expect_said(c, "video=none", result, "stopped", "freqtide-sb stopped", "status 0")
    want = native_shot(sb, os.path.join(work, "video-none-native"), keys)
    got = os.path.join(out, "freqtide-0001.png")
    c.expect(os.path.exists(got) and open(got, "rb").read() == want,
             "video=none: the screenshot is not the native program's")

    # args as a shell splits them: a quoted switch applies (the screen is
    # the native run's with that switch); an unknown one is the program's
    # own one-line report, as natively.
    keys = "{wait 1500}{shot}{wait 100}q"
    result, out = drive(work, "states-args",
                        server.url + query(program="sb", input="tone:1000", clock="fast", args="'-W2' \"-F512\"", keys=keys),
                        [{"wait_ended": True}, {"wait_downloads": 1}])
    native = os.path.join(work, "args-native")
    shutil.rmtree(native, ignore_errors=True)
    e2e.run(sb, native, keys, args=("-W2", "-F512"))
    theirs = os.path.join(native, "freqtide-0001.png")
    got = os.path.join(out, "freqtide-0001.png")
    c.expect(os.path.exists(got) and os.path.exists(theirs) and open(got, "rb").read() == open(theirs, "rb").read(),
             "args: the quoted switches were not applied as natively")
    result, out = drive(work, "states-args-unknown",
                        server.url + query(program="sb", input="tone:1000", clock="fast", args="-Z", keys="z{wait 500}q"),
                        [{"wait_ended": True}])
    status, nout, _ = e2e.run(sb, os.path.join(work, "args-unknown-native"), "z{wait 500}q", args=("-Z",))
    c.expect("Ignoring unrecognized switch: -Z" in nout, "args: natively -Z is reported: %r" % nout)
    c.expect("Ignoring unrecognized switch: -Z" in result["log"], "args: the page did not show the program's "
             "report of -Z: %r" % result["log"])

    # input=list: the devices the page knows, said as natively (no
    # microphone granted: none), and the run ends with status 0.
    result, _ = drive(work, "states-list", server.url + query(program="sb", input="list", clock="fast"),
                      [{"wait_ended": True}])
    c.expect(result["statuses"] == [0] and
             "freqtide-sb: no capture device or output found: " in result["log"],
             "input=list: the page did not list its devices and end: %r %r" % (result["statuses"], result["log"]))

    # A program that cannot be loaded (its server gone, and no offline
    # copy): failed, with the reason, not "running".
    result, _ = drive(work, "states-server-gone", server.url,
                      [{"kill": server.p.pid}, {"select": ["#program", "pas"]}, {"select": ["#input", "tone:1000"]},
                       {"click": "#start"}, {"wait_for": "document.body.dataset.state === 'failed'"}],
                      http_cache=False, service_worker=False)
    expect_said(c, "server gone", result, "failed", "freqtide-pas", "cannot be loaded")
    server.restart()


def check_mic_states(c, sb, pas, server, work, site):
    url = server.url + query(program="sb", input="mic")
    result, _ = drive(work, "mic-refused", url, [{"wait_for": "document.body.dataset.state === 'refused-permission'"},
                                                 {"eval": ["run", "!!freqtide.run"]}], mic="deny")
    expect_said(c, "refused permission", result, "refused-permission", "refused")
    c.expect(not result["values"]["run"], "refused permission: a run started all the same")
    result, _ = drive(work, "mic-asked", url, [{"sleep": 1500}], mic="ask")
    if BROWSER == "firefox":
        # Nobody answers firefox's question: it stays open.
        expect_said(c, "permission asked", result, "waiting-permission", "Waiting for permission")
    else:
        # Headless chromium dismisses the question it cannot show.
        c.expect(("waiting-permission", "Waiting for permission to use the microphone: answer the browser's "
                  "question.") in said(result), "permission asked: the page never said it waits: %r" % said(result))
    # The microphone goes when the next run takes a tone.
    result, _ = drive(work, "mic-switch", url,
                      [{"wait_for": "document.body.dataset.state === 'running' && freqtide.mic"},
                       {"eval": ["tracks", "(window.tracks = freqtide.mic.stream.getTracks()).length"]},
                       {"select": ["#input", "tone:1000"]}, {"click": "#start"},
                       {"wait_for": "document.body.dataset.state === 'running'"},
                       {"eval": ["after", "({mic: !!freqtide.mic, live: tracks.filter(t => t.readyState !== 'ended').length})"]}])
    c.expect(result["values"]["tracks"] >= 1, "mic switch: the microphone had no tracks")
    c.expect(result["values"]["after"] == {"mic": False, "live": 0},
             "mic switch: the microphone is still open: %s" % result["values"]["after"])


def check_statefile(c, sb, pas, server, work, site):
    keys = "{wait 1500}{shot}{wait 100}q"
    ini = {"Stereo": 1, "FFT length": 512}
    result, out = drive(work, "statefile", server.url,
                        [{"click": "#ini-title"}, {"fill": ["#ini", "Stereo: 1\nFFT length: 512\n"]},
                         {"click": "#ini-keep"}, {"storage": "kept.json"}, {"click": "#ini-download"},
                         {"wait_downloads": 1},
                         {"goto": query(program="pas", input="tone:1000|tone:3000", clock="fast", keys=keys)},
                         {"wait_ended": True}, {"wait_downloads": 1}, {"eval": ["shown", "document.getElementById('ini').value"]}])
    native = os.path.join(work, "statefile-native")
    shutil.rmtree(native, ignore_errors=True)
    status, _, err = e2e.run(pas, native, keys, inp="tone:1000|tone:3000", ini=ini)
    want = open(os.path.join(native, "freqtide-0001.png"), "rb").read()
    got = os.path.join(out, "freqtide-0001.png")
    c.expect(os.path.exists(got) and open(got, "rb").read() == want,
             "statefile: the stereo run from the edited state file is not the native one")
    kept = json.load(open(os.path.join(out, "kept.json"))).get("freqtide-file:FREQTIDE.INI")
    c.expect(kept and base64.b64decode(kept) == b"Stereo: 1\r\nFFT length: 512\r\n",
             "statefile: the kept text is %r" % (kept and base64.b64decode(kept)))
    dl = os.path.join(out, "FREQTIDE.INI")
    c.expect(os.path.exists(dl) and open(dl, "rb").read() == b"Stereo: 1\r\nFFT length: 512\r\n",
             "statefile: the downloaded state file is not the kept one")
    c.expect("Stereo: 1" in result["values"]["shown"], "statefile: the page does not show the state file")
    # An uploaded state file is shown and kept; S's own file shows up too.
    up = os.path.join(work, "mine.ini")
    with open(up, "wb") as f:
        f.write(b"Palette: 3\r\n")
    result, out = drive(work, "statefile-upload", server.url,
                        [{"click": "#ini-title"}, {"upload": ["#ini-upload", up]},
                         {"wait_for": "document.getElementById('ini').value.includes('Palette: 3')"},
                         {"goto": query(program="sb", input="tone:1000", clock="fast", keys="{wait 300}pS{Enter}{wait 300}q")},
                         {"wait_ended": True}, {"click": "#ini-title"},
                         {"wait_for": "document.getElementById('ini').value.includes('Palette: 4')"},
                         {"eval": ["shown", "document.getElementById('ini').value"]}])
    c.expect("Sample rate:" in result["values"]["shown"], "statefile: S's file is not shown: %r" % result["values"]["shown"])


def check_trace(c, sb, pas, server, work, site):
    keys = "{wait 300}q"
    result, out = drive(work, "trace", server.url + query(program="sb", input="tone:1000", clock="fast",
                                                          trace="bus.txt", keys=keys),
                        [{"wait_ended": True}, {"wait_downloads": 1}, {"storage": "storage.json"}])
    native = os.path.join(work, "trace-native")
    shutil.rmtree(native, ignore_errors=True)
    status, _, err = e2e.run(sb, native, keys, env={"FREQTIDE_TRACE": "bus.txt"})
    theirs = os.path.join(native, "bus.txt")
    mine = os.path.join(out, "bus.txt")
    c.expect(status == 0 and os.path.exists(theirs), "trace: no native trace: %s" % err)
    c.expect(result["downloads"] == ["bus.txt"], "trace: downloads %s" % result["downloads"])
    c.expect(os.path.exists(mine) and os.path.exists(theirs) and open(mine, "rb").read() == open(theirs, "rb").read(),
             "trace: the downloaded trace is not the native one")
    stored = json.load(open(os.path.join(out, "storage.json")))
    c.expect(not any("bus" in k for k in stored), "trace: the trace went into the page's storage: %s" % list(stored))


FOCUSABLE = ("Array.from(document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]'))"
             ".filter(e => e.offsetParent !== null && e.tabIndex >= 0)")
NAME_OF = ("(e => (e.labels && e.labels.length ? Array.from(e.labels).map(l => l.textContent).join(' ') : '') || "
           "e.getAttribute('aria-label') || e.textContent || '')")


def check_keyboard(c, sb, pas, server, work, site):
    # Tab from the picture, and Shift+Tab, with no run going.
    steps = [{"focus": "#screen"}, {"key": "Tab"}, {"eval": ["after_tab", "document.activeElement.id"]},
             {"focus": "#screen"}, {"key": "Shift+Tab"}, {"eval": ["after_shift_tab", "document.activeElement.id"]},
             {"eval": ["controls", FOCUSABLE + ".map(e => [e.id || e.tagName, " + NAME_OF + "(e).trim()])"]},
             {"eval": ["beside", "(() => { const a = document.getElementById('screen').getBoundingClientRect(), "
                                 "b = document.getElementById('help').getBoundingClientRect(); "
                                 "return b.left >= a.right && b.top < a.bottom && "
                                 "document.getElementById('help').textContent.includes('FFT length'); })()"]},
             # The state file's editor opened, then a walk from the first control.
             {"click": "#ini-title"}, {"focus": "#program"},
             {"eval": ["t_start", "document.activeElement.id"]}]
    for i in range(24):
        steps += [{"key": "Tab"}, {"eval": ["t%d" % i, "document.activeElement.id || document.activeElement.tagName"]}]
    # During a run Tab is the program's key (its message waits for a key).
    steps += [{"goto": query(program="sb", input="tone:1000", clock="fast", keys="{wait 300} ")},
              {"wait_stable": 500}, {"focus": "#screen"}, {"key": "Tab"},
              {"eval": ["during_run", "document.activeElement.id"]}, {"type": "q"}, {"wait_ended": True},
              {"focus": "#screen"}, {"key": "Tab"}, {"eval": ["after_run", "document.activeElement.id"]}]
    result, _ = drive(work, "keyboard", server.url, steps, viewport=[1280, 900])
    v = result["values"]
    c.expect(v["after_tab"] not in ("screen", ""), "keyboard: Tab stayed on the picture (%r)" % v["after_tab"])
    c.expect(v["after_shift_tab"] not in ("screen", ""), "keyboard: Shift+Tab stayed on the picture (%r)"
             % v["after_shift_tab"])
    c.expect(v["after_run"] not in ("screen", ""), "keyboard: after the run Tab stayed on the picture")
    c.expect(v["during_run"] == "screen", "keyboard: during a run Tab left the picture (%r)" % v["during_run"])
    nameless = [i for i, n in v["controls"] if not n]
    c.expect(not nameless, "keyboard: controls without a name: %s" % nameless)
    reached = {v["t%d" % i] for i in range(24)} | {v["t_start"]}
    missed = [i for i, _ in v["controls"] if i not in reached]
    c.expect(not missed, "keyboard: Tab never reaches %s" % missed)
    c.expect(v["beside"], "keyboard: the key list is not beside the picture")
    c.expect(result["statuses"] == [0], "keyboard: the run ended with %s" % result["statuses"])


def check_offline(c, sb, pas, server, work, site):
    wav = os.path.join(work, "offline-tone.wav")
    tone_wav(wav, 2500, 3)
    ready = ("navigator.serviceWorker.ready.then(() => caches.open('freqtide-page'))"
             ".then(c => c.keys()).then(k => k.length >= 10)")
    steps = [{"wait_for": ready}, {"reload": True}, {"kill": server.p.pid},
             {"eval": ["gone", "fetch('index.html?x=' + Math.random(), {cache: 'no-store'}).then(() => 'served', () => 'gone')"]}]
    if BROWSER == "chromium":
        steps.insert(1, {"installability": True})
    keys = "{wait 1500}{shot}{wait 100}q"
    steps += [{"goto": query(program="pas", input="tone:1000", clock="fast", keys=keys)}, {"wait_ended": True},
              {"wait_downloads": 1},
              {"goto": query(program="sb", input="file", clock="fast", keys="{eof}{wait 100}q")},
              {"sleep": 300}, {"choose": wav}, {"wait_ended": True},
              {"eval": ["icon", "document.querySelector('link[rel=icon]').href"]},
              {"eval": ["manifest", "fetch(document.querySelector('link[rel=manifest]').href).then(r => r.json())"]}]
    if BROWSER == "chromium":
        # The microphone too (firefox's needs a sound server).
        steps += [{"goto": query(program="sb", input="mic")}, {"click": "#screen"},
                  {"wait_for": "document.body.dataset.state === 'running' && freqtide.mic && "
                               "freqtide.run.module && freqtide.frames > 3"}]
    steps += [{"eval": ["gone_after", "fetch('index.html?y=' + Math.random(), {cache: 'no-store'}).then(r => r.status)"]}]
    result, out = drive(work, "offline", server.url, steps)
    server.restart()
    v = result["values"]
    c.expect(v["gone"] == "served" and v["gone_after"] == 200,
             "offline: with the server gone the page's own files are not served (%s)" % v["gone"])
    c.expect(result["statuses"] == [0, 0], "offline: the runs without a server ended with %s" % result["statuses"])
    want = native_shot(pas, os.path.join(work, "offline-native"), keys)
    got = os.path.join(out, "freqtide-0001.png")
    c.expect(os.path.exists(got) and open(got, "rb").read() == want,
             "offline: freqtide-pas's screenshot without a server is not the native one")
    if BROWSER == "chromium":
        c.expect(v["installability"] == [], "offline: chromium would not install the page: %s" % v["installability"])
    c.expect(v["icon"].endswith(".png"), "offline: no favicon (%s)" % v["icon"])
    icons = v["manifest"].get("icons", [])
    c.expect(v["manifest"].get("name") == "freqtide" and any(i["sizes"] == "512x512" for i in icons),
             "offline: the manifest lacks a name or icons: %s" % v["manifest"])


def check_frames(c, sb, pas, server, work, site):
    # Live, at the real clock: the canvas is drawn while the waterfall
    # moves, and not at all once Space has frozen it (the PC's events go on).
    count = "({frames: freqtide.frames || 0, wakes: freqtide.wakes || 0})"
    for prog in ("sb", "pas"):
        result, _ = drive(work, "frames-" + prog, server.url + query(program=prog, input="tone:1000"),
                          [{"wait_for": "freqtide.run && freqtide.run.module && freqtide.frames > 5"},
                           {"eval": ["moving0", count]}, {"sleep": 1000}, {"eval": ["moving1", count]},
                           {"type": " "}, {"wait_stable": 700}, {"eval": ["frozen0", count]},
                           {"sleep": 2000}, {"eval": ["frozen1", count]}, {"type": "q"}, {"wait_ended": True}])
        v = result["values"]
        c.expect(v["moving1"]["frames"] > v["moving0"]["frames"],
                 "%s: the moving waterfall drew no frame in a second: %s" % (prog, v))
        c.expect(v["frozen1"]["frames"] == v["frozen0"]["frames"],
                 "%s: the frozen picture was drawn again: %s" % (prog, v))
        c.expect(v["frozen1"]["wakes"] > v["frozen0"]["wakes"],
                 "%s: the page did not wake for the PC's events while frozen: %s" % (prog, v))
        c.expect(result["statuses"] == [0], "%s: q ended the run with %s" % (prog, result["statuses"]))


def check_narrow(c, sb, pas, server, work, site):
    geometry = ("(() => { const r = document.getElementById('screen').getBoundingClientRect(); "
                "const page = document.documentElement.clientWidth; "
                "const out = " + FOCUSABLE + ".filter(e => e.getBoundingClientRect().right > page + 0.5).map(e => e.id || e.tagName); "
                "return {left: r.left, right: r.right, width: r.width, height: r.height, page, "
                "scroll: document.scrollingElement.scrollWidth, out, "
                "smooth: getComputedStyle(document.getElementById('screen')).imageRendering}; })()")
    result, _ = drive(work, "narrow", server.url + query(program="sb", input="tone:1000"),
                      [{"wait_for": "freqtide.run && freqtide.run.module"}, {"sleep": 500}, {"eval": ["g", geometry]}, {"page_shot": "narrow.png"}],
                      viewport=[375, 667])
    g = result["values"]["g"]
    c.expect(g["left"] >= 0 and g["right"] <= g["page"] and 200 < g["width"] < 375,
             "narrow: the picture is not all on the page: %s" % g)
    c.expect(abs(g["height"] * 4 - g["width"] * 3) < 2, "narrow: the picture's aspect is lost: %s" % g)
    c.expect(g["smooth"] == "auto", "narrow: the picture is not scaled smoothly (%s)" % g["smooth"])
    c.expect(g["scroll"] <= g["page"] and not g["out"], "narrow: controls stick out of the page: %s" % g)


def main():
    global BROWSER
    if len(sys.argv) not in (6, 7):
        sys.exit(__doc__)
    check, sb, pas, site, work = sys.argv[1:6]
    if len(sys.argv) == 7:
        BROWSER = sys.argv[6]
    sb, pas, site, work = (os.path.abspath(p) for p in (sb, pas, site, work))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    c = e2e.Checks("web_%s_%s" % (BROWSER, check))
    server = Server(site)
    started = time.time()
    try:
        globals()["check_" + check](c, sb, pas, server, work, site)
    finally:
        server.close()
    print("%s took %.1f s" % (check, time.time() - started))
    c.report()


if __name__ == "__main__":
    main()
