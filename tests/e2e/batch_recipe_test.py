"""The README's recipe that renders one screen PNG per file for a folder of
recordings, several runs at once (xargs -P), run as written with the
program on PATH: WAV, FLAC and Ogg files, names with spaces and quotes,
each at its own tone; a file that is no sound file.

Every readable file gets screens/NAME.png showing its own tone at its
row (not a neighbour's: the runs do not share a folder); the broken file
gets none, is named on standard error, and the recipe's status is not 0;
no run folder is left behind.

    batch_recipe_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import subprocess

from PIL import Image

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("batch recipe")
RATE = e.sb_card_rate(44100)


def recipe():
    return e.readme_recipe("batch_recipe_test.py")


recordings = os.path.join(WORK, "recordings")
os.makedirs(recordings)
files = {}  # name without extension -> tone
for k, (name, ext) in enumerate([("dawn chorus", "wav"), ("creek", "flac"), ("wind's edge", "ogg"),
                                 ("night-1", "wav"), ("night-2", "flac"), ("owl", "wav"),
                                 ("frogs", "flac"), ("rain", "wav"), ("thunder", "ogg")]):
    hz = 500 + 450 * k
    seconds = 2 + (k % 3)
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16" if ext != "ogg" else "16",
                    os.path.join(recordings, "%s.%s" % (name, ext)), "synth", str(seconds), "sine",
                    str(hz), "vol", "0.4"], check=True)
    files[name] = hz
with open(os.path.join(recordings, "broken.wav"), "wb") as f:
    f.write(b"RIFF\x10\x00\x00\x00WAVEjunk" + bytes(64))
with open(os.path.join(recordings, "notes.txt"), "w") as f:
    f.write("not a recording\n")

env = {k: v for k, v in os.environ.items() if k not in e.CLEAN_ENV}
env["PATH"] = os.path.dirname(SB) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
p = subprocess.run(["sh", "-c", recipe()], cwd=WORK, env=env, stdin=subprocess.DEVNULL,
                   capture_output=True, text=True, timeout=600)
checks.expect(p.returncode != 0, "the recipe reported success with a broken file: %s" % p.stderr)
checks.expect("broken.wav" in p.stderr, "the broken file is not named: %r" % p.stderr)

screens = os.path.join(recordings, "screens")
got = sorted(os.listdir(screens)) if os.path.isdir(screens) else []
want = sorted(n + ".png" for n in files)
checks.expect(got == want, "screens %s, not %s" % (got, want))
for name, hz in files.items():
    path = os.path.join(screens, name + ".png")
    if not checks.expect(os.path.exists(path), "%s: no screen" % name):
        continue
    im = Image.open(path)
    screen = (im.tobytes(), None)
    at = e.draw_x(screen)
    got_bin = e.peak_bin(e.column(screen, e.back(at, 20)), 1)
    want_bin = e.bin_of(hz, 1024, RATE)
    checks.expect(abs(got_bin - want_bin) <= 2,
                  "%s: the tone at bin %.1f, not %.1f (%d Hz)" % (name, got_bin, want_bin, hz))

checks.report()
