"""freqtide-sb reads BLASTER from the DOS environment as DOS gives it: the
host's strings in the host's order. The runs are started with an explicit
environment through execve (two strings of one name are possible there),
each for a second, headless, against the card at A220 I5 D1."""

import os
import subprocess
import sys

import e2e_support as e

# A child that execs the program with the raw environment it is handed
# (argv[1] the program, the rest NAME=value strings, in order).
LAUNCH = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
def strings(items):
    arr = (ctypes.c_char_p * (len(items) + 1))(*[s.encode() for s in items], None)
    return arr
prog = sys.argv[1]
libc.execve(prog.encode(), strings([prog]), strings(sys.argv[2:]))
sys.exit("execve failed: %d" % ctypes.get_errno())
"""

BANNER = ("freqtide 1.0 - real-time audio spectrum analyser (SB)\n"
          "Thanks for watching your sound. Written by the freqtide team.\n")
NO_CARD_240 = "Soundblaster not found at 0x0240\n"
DMA_5 = "Error resetting SB DMA channel.\nInvalid DMA channel number.\n"
PAD = "P" * 1015

def run(sb, cwd, strings):
    base = ["FREQTIDE_CLOCK=fast", "FREQTIDE_VIDEO=none", "FREQTIDE_INPUT=tone:1000",
            "FREQTIDE_SB=A220 I5 D1", "FREQTIDE_KEYS={wait 1000}q"]
    p = subprocess.run([sys.executable, "-c", LAUNCH, sb, *strings, *base], cwd=cwd,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

def main():
    sb, _, work = e.args()
    checks = e.Checks("environment")
    cases = [
        ("one BLASTER after other strings", ["PATH=/bin", "BLASTER=A220 I5 D1"], 0, BANNER),
        # The first of two counts; the second would name no card.
        ("two BLASTER strings, the first counts",
         ["BLASTER=A220 I5 D1", "PATH=/bin", "BLASTER=A240 I5 D1"], 0, BANNER),
        ("two BLASTER strings, the first names no card",
         ["BLASTER=A240 I5 D1", "BLASTER=A220 I5 D1"], 1, NO_CARD_240),
        # BLASTERX matches the name's seven letters: its fields are read from
        # the ninth character on (the "=" here, so its A240 is skipped) and
        # the walk ends there.
        ("BLASTERX in front of BLASTER is taken",
         ["BLASTERX=A240 I5 D5", "BLASTER=A220 I5 D1"], 1, DMA_5),
        ("BLASTERX in front of BLASTER, its base not read",
         ["BLASTERX=A240 I5 D1", "BLASTER=A240 I5 D1"], 0, BANNER),
        # Strings that crowd BLASTER out of DOS's 2 KiB go instead of it.
        ("BLASTER behind strings that fill the environment",
         ["A=" + PAD, "B=" + PAD, "BLASTER=A240 I5 D1"], 1, NO_CARD_240),
    ]
    for what, strings, status, output in cases:
        cwd = os.path.join(work, "run")
        os.makedirs(cwd, exist_ok=True)
        got_status, out, err = run(sb, cwd, strings)
        checks.expect(got_status == status, "%s: status %d, expected %d (%s)"
                      % (what, got_status, status, err.strip()))
        checks.expect(out == output, "%s: output %r" % (what, out))
    # What does not fit is left out without a word: a desktop's environment
    # is often larger than the block.
    _, _, err = run(sb, os.path.join(work, "run"), ["A=" + PAD, "B=" + PAD, "BLASTER=A220 I5 D1"])
    checks.expect("environment" not in err, "a note on what was left out: %r" % err)
    checks.report()

if __name__ == "__main__":
    main()
