"""Where keys come from, run by run: {eof} in every kind of key wait (a
prompt, a freeze, "Hit any key", a card that takes no sound), keys from a
file on standard input to its last byte, and the fast clock waiting for
standard input without spinning. Each scenario runs the real program
headless.

    key_sources_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import subprocess
import time
import wave

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("key sources")


def env(keys, inp="tone:1000", clock="fast", **extra):
    v = {k: x for k, x in os.environ.items() if k not in e.CLEAN_ENV}
    v.update(FREQTIDE_INPUT=inp, FREQTIDE_CLOCK=clock, FREQTIDE_VIDEO="none", FREQTIDE_KEYS=keys)
    v.update(extra)
    return v


def fresh(name):
    d = os.path.join(WORK, name)
    os.makedirs(d)
    return d


# A minute of sound: far more than any of these runs lets the card hear.
WAV = os.path.join(WORK, "minute.wav")
with wave.open(WAV, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(1)
    w.setframerate(8000)
    w.writeframes(bytes((128 + (40 if (i // 4) % 2 else -40)) for i in range(8000)) * 60)

# --- {eof} never holds a wait that no sound can end --------------------------

BANNER = "Thanks for watching your sound."
EOF_CASES = [
    # name, program, keys, arguments, extra environment
    ("rate prompt", SB, "R{eof}{Esc}q", (), {}),
    ("GIF prompt", SB, "G{eof}{Esc}q", (), {}),
    ("state prompt", SB, "S{eof}{Esc}q", (), {}),
    ("frozen", SB, "{Space}{eof}q", (), {}),
    ("frozen, pas", PAS, "{Space}{wait 100}{eof}q", (), {}),
    ("no card, pas", PAS, "{eof}q", (), {"FREQTIDE_PAS": "NOCARD"}),
    ("bad switch", SB, "{eof}q", ("-Z",), {}),
    # The card raises another line than the program listens to: it fills
    # one block and waits for the next, which never comes.
    ("card on another line", SB, "{eof}q", (), {"FREQTIDE_SB": "A220 I7 D1"}),
    ("rate prompt, realtime clock", SB, "R{eof}{Esc}q", (), {"clock": "realtime"}),
]
for name, prog, keys, args, extra in EOF_CASES:
    d = fresh("eof_" + name.replace(" ", "_").replace(",", ""))
    start = time.monotonic()
    try:
        r = subprocess.run([prog, *args], cwd=d, env=env(keys, inp="file:" + WAV, **extra),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        checks.expect(False, "%s: %s never ended" % (name, keys))
        continue
    took = time.monotonic() - start
    out = r.stdout.decode(errors="replace")
    checks.expect(r.returncode == 0 and BANNER in out,
                  "%s: %s: status %d, output %r" % (name, keys, r.returncode, out[-200:]))
    if name == "bad switch":
        checks.expect("Hit any key to continue..." in out, "%s: no key wait: %r" % (name, out))
    # The file is a minute long; none of these waits lets it be heard.
    checks.expect(took < 30, "%s: took %.1f s" % (name, took))

# --- keys on standard input, every byte of them ------------------------------

# More bytes than the key buffer holds and the terminal reads ahead: the
# last ones are still in hand when the file ends. The Tab ends the save's
# message; the end of the file then closes the keyboard (Escape).
for prog in (SB, PAS):
    d = fresh("stdin_keys_" + os.path.basename(prog))
    keys_file = os.path.join(d, "keys.txt")
    with open(keys_file, "wb") as f:
        f.write(b"p" * 40 + b"GOUT\r\t")
    with open(keys_file, "rb") as src:
        r = subprocess.run([prog], cwd=d, env=env("{wait 500}"), stdin=src, capture_output=True,
                           timeout=60)
    name = os.path.basename(prog)
    checks.expect(r.returncode == 0, "%s, keys from a file: status %d" % (name, r.returncode))
    saved = e.find_file(d, "OUT")
    checks.expect(saved is not None and e.read_gif(saved) is not None,
                  "%s: 40 keys and GOUT<CR> from a file saved no OUT: %s"
                  % (name, sorted(os.listdir(d))))

# --- the fast clock waits for standard input without spinning ----------------

# The R prompt open, the script done, standard input a pipe that stays
# open: nothing but a key from the pipe can end the wait. The process
# should sleep, not run the PC on.
d = fresh("fast_wait")
p = subprocess.Popen([SB], cwd=d, env=env("R"), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
time.sleep(3)
p.stdin.write(b"\x1bq")
p.stdin.close()
deadline = time.monotonic() + 60
while True:
    pid, status, usage = os.wait4(p.pid, os.WNOHANG)
    if pid or time.monotonic() > deadline:
        break
    time.sleep(0.05)
if not pid:
    p.kill()
    p.wait()
    checks.expect(False, "fast clock at a prompt: the run did not end after its keys")
else:
    p.returncode = os.waitstatus_to_exitcode(status)
    cpu = usage.ru_utime + usage.ru_stime
    checks.expect(p.returncode == 0, "fast clock at a prompt: status %d" % p.returncode)
    checks.expect(cpu < 1.0, "fast clock at a prompt: %.2f s of CPU in 3 s of waiting" % cpu)

checks.report()
