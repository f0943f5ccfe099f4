"""Golden screens: with a fixed input (a tone on one side, silence on the
other), the fast clock and a key script that goes through several display
modes, the screen saved after a fixed number of frames equals the stored
one byte for byte: all 480000 colour indices and the 768 bytes of the
colour table. Any change of the picture, one pixel or one colour, fails.

The stored screens are tests/e2e/golden/NAME.gz (zlib: indices row by row
from the top, then red, green, blue of the 256 colours). After a deliberate
change of the picture, write them again with
    tests/e2e/golden/regenerate.sh BUILD_DIR
and look at the NAME.png files it leaves in the work directory first.

    golden_test.py [--update] SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import sys
import zlib

from PIL import Image

import e2e_support as e

update = "--update" in sys.argv
if update:
    sys.argv.remove("--update")
SB, PAS, WORK = e.args()
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
checks = e.Checks("golden screens")

# name, program, input, state file, keys before the save (program clock)
CASES = [
    ("sb_modes", SB, "tone:2000:0.2|silence", None,
     "{wait 800}L{wait 400}6{wait 400}E{wait 400}w{wait 400}pp{wait 400}{Up}{wait 300}"),
    ("pas_stereo", PAS, "tone:3000:0.1|silence", {"Stereo": 1},
     "{wait 700}D{wait 500}L{wait 500}W{wait 400}P{wait 300}"),
]

for name, prog, inp, ini, keys in CASES:
    screen = e.shot(prog, os.path.join(WORK, name), keys, inp=inp, ini=ini)
    data = screen[0] + screen[1]
    picture = Image.frombytes("P", (e.W, e.H), screen[0])
    picture.putpalette(screen[1])
    picture.convert("RGB").save(os.path.join(WORK, name + ".png"))
    path = os.path.join(GOLDEN, name + ".gz")
    if update:
        os.makedirs(GOLDEN, exist_ok=True)
        with open(path, "wb") as f:
            f.write(zlib.compress(data, 9))
        print("wrote", path)
        continue
    with open(path, "rb") as f:
        want = zlib.decompress(f.read())
    if data == want:
        checks.expect(True, "")
        continue
    pixels = [i for i in range(e.W * e.H) if data[i] != want[i]]
    colours = [i for i in range(768) if data[e.W * e.H + i] != want[e.W * e.H + i]]
    first = "first at (%d, %d)" % (pixels[0] % e.W, pixels[0] // e.W) if pixels else ""
    checks.expect(False, "%s: %d pixels %s and %d colour bytes differ from %s (the screen is "
                  "in %s.png)" % (name, len(pixels), first, len(colours), path,
                                  os.path.join(WORK, name)))

if not update:
    checks.report()
