#!/usr/bin/python3
"""Both programs on the realtime clock capturing a real sound server: a
private PulseAudio instance, then a private PipeWire one (sound_server.py),
each with an output and a microphone that hears it, a 3 kHz tone played
into the output with paplay. FREQTIDE_INPUT=mic, mic:NAME, monitor and
monitor:NAME, headless and in the window (on an X server of the test's
own), list and an unknown name; the tone shows from the first columns,
after an R command too, and goes on without a lost block. The server
stalls (SIGSTOP) for 0.2 to 3 s, is killed and started again; the program
itself is stopped: no crash, silence no longer than the stall, and the
tone again after it.

What is checked holds on any host: a delivery that came late because the
host was busy may darken a column or two (and splash one across the
band), and then the run says so in its one line; a late delivery that the
run does not report, a block lost, a crash or a wrong row fails. How often
sound comes late on a loaded host is measured by bench/run, not here.

    sound_server_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import array
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from sound_server import MIC, OUTPUT, SoundServer, die_with_parent, late_count, write_tone  # noqa: E402

TONE = 3000
# A column is lit at the tone when its bin is this bright (linear scale at
# its default factor: a tone at half scale saturates).
LIT = 100
# At most 100 ms of sound lost at the start and after a restart.
MAX_LOST = 0.1


def program_env(server, inp, keys, video="none", display=None):
    env = {k: v for k, v in server.env.items() if k not in e2e.CLEAN_ENV}
    env.update(FREQTIDE_INPUT=inp, FREQTIDE_CLOCK="realtime", FREQTIDE_VIDEO=video,
               FREQTIDE_KEYS=keys)
    if display:
        env["DISPLAY"] = display
    return env


def run(prog, cwd, env, timeout=60):
    os.makedirs(cwd, exist_ok=True)
    for f in os.listdir(cwd):
        if f.upper().endswith(".GIF"):
            os.remove(os.path.join(cwd, f))
    p = subprocess.run([prog], cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout, preexec_fn=die_with_parent)
    with open(os.path.join(cwd, "err.txt"), "wb") as f:
        f.write(p.stderr)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def tone_row(screen, card_rate, length=1024):
    """Colour indices along the tone's bin, column by column from the
    first (25) to the last drawn (the one before the cursor)."""
    k = round(e2e.bin_of(TONE, length, card_rate))
    last = e2e.draw_x(screen) - 1
    return [screen[0][(599 - k) * e2e.W + x] for x in range(25, last + 1)]


# What a run may say on standard error, each at most once.
NOTES = ("came late", "paused", "went away", "was stopped", "the picture is in the window")


def check_notes(checks, err, what, expected=()):
    """Every line on standard error is one of the run's notes, each once;
    those in `expected` are there."""
    lines = [line for line in err.splitlines() if line.strip()]
    for line in lines:
        checks.expect(any(n in line for n in NOTES), f"{what}: said {line!r}")
    for n in NOTES:
        said = [line for line in lines if n in line]
        checks.expect(len(said) <= 1, f"{what}: {len(said)} lines say {n!r}: {said}")
        if n in expected:
            checks.expect(len(said) == 1, f"{what}: no line says {n!r}: {lines}")
    # The late line names the input as the user chose it.
    for line in lines:
        if "came late" in line or "paused" in line:
            checks.expect(re.search(r'"(mic|monitor)(:[^"]*)?"', line) is not None,
                          f"{what}: the line does not name the input as chosen: {line!r}")


# One late delivery darkens at most this many columns, and lights at most
# this many across the band.
DARK_PER_LATE = 3
SPLASH_PER_LATE = 2


def check_tone(checks, screen, card_rate, what, block_seconds, late=0, gap=0.0):
    """The tone lights its bin from the first columns on (no more than
    MAX_LOST of sound lost), and in every column after (no block lost),
    but for `gap` seconds of silence (a stall) and the columns a late
    delivery the run reported may darken; it shows in the last columns."""
    checks.expect(screen is not None, f"{what}: no screen saved")
    if screen is None:
        return
    try:
        row = tone_row(screen, card_rate)
    except AssertionError as err:
        return checks.expect(False, f"{what}: {err}")
    # The onset of the sound may splash over a column or two; from the
    # first columns on the tone must show in every column.
    # A column needs most of its frame in the tone to light: one column
    # more than the sound lost.
    allowed = int(MAX_LOST / block_seconds) + 1
    checks.expect(len(row) >= 40, f"{what}: only {len(row)} columns drawn")
    dark = [i for i, v in enumerate(row) if v < LIT and i >= allowed]
    # A stall darkens the columns of its silence, and one on either side.
    may = (math.ceil((gap + MAX_LOST) / block_seconds) + 2 if gap else 0) + DARK_PER_LATE * late
    checks.expect(len(dark) <= may,
                  f"{what}: {len(dark)} columns without the tone after column {allowed} "
                  f"(at most {may}: {late} late, {gap * 1000:.0f} ms of stall): {dark[:12]}")
    # (A late delivery near the end, said in its line, darkens its columns
    # there too.)
    end_dark = sum(v < LIT for v in row[-10:])
    checks.expect(end_dark <= DARK_PER_LATE * late,
                  f"{what}: the tone is not there at the end ({end_dark} of the last 10 columns "
                  f"dark, {late} late): {row[-10:]}")


def bins_of(screen, x, length=1024):
    """The colour indices of column x, bin 0 upwards."""
    return [screen[0][(599 - k) * e2e.W + x] for k in range(length // 2)]


def garbage_columns(screen, card_rate, length=1024):
    """Columns lit across the band (a click: sound lost between two
    blocks), away from the tone and its window's skirt."""
    k = round(e2e.bin_of(TONE, length, card_rate))
    bad = []
    # The onset of the sound may splash over the first columns. A steady
    # tone at half scale lights some 50 to 80 bins with its skirt and the
    # products of its quantisation; a click lights most of the band.
    for x in range(28, e2e.draw_x(screen)):
        column = bins_of(screen, x, length)
        lit = sum(1 for b, v in enumerate(column) if abs(b - k) > 8 and v >= LIT // 2)
        if lit > length // 4:
            bad.append(x)
    return bad


def check_no_garbage(checks, screen, card_rate, what, late=0, stalls=0):
    """No column lit across the band (a block lost), but for the splash of
    a late delivery the run reported, or of the edges of a stall (or of a
    break a recorder beside the run heard in the sound itself)."""
    if screen is None:
        return
    bad = garbage_columns(screen, card_rate)
    may = SPLASH_PER_LATE * (late + stalls)
    checks.expect(len(bad) <= may,
                  f"{what}: columns lit across the band (a block lost): {bad[:10]} (at most {may}: "
                  f"{late} late, {stalls} stall edges or breaks in the sound)")


def check_products_stand_still(checks, screen, card_rate, what, late=0):
    """The faint products of the 8-bit quantisation of the tone keep their
    rows: in the columns drawn from the start on, the brightest bins other
    than the tone's are the same bins. A ratio that wandered would move
    them up and down. A late delivery the run reported (or a break in the
    server's own sound) may take its columns, as it may darken them."""
    if screen is None:
        return
    k = round(e2e.bin_of(TONE, 1024, card_rate))
    columns = list(range(35, e2e.draw_x(screen)))
    tops = []
    for x in columns:
        column = bins_of(screen, x)
        others = sorted(((v, b) for b, v in enumerate(column) if abs(b - k) > 8 and b > 4),
                        reverse=True)
        tops.append(frozenset(b for v, b in others[:3] if v > 0))
    counts = {}
    for t in tops:
        for b in t:
            counts[b] = counts.get(b, 0) + 1
    steady = sorted(counts, key=counts.get, reverse=True)[:3]
    steady_columns = sum(1 for t in tops if t and t & set(steady))
    share = steady_columns / max(1, len(tops))
    others = len(tops) - steady_columns
    checks.expect(len(steady) > 0 and others <= 0.1 * len(tops) + DARK_PER_LATE * late,
                  f"{what}: the brightest products wander: bins {steady} in {share:.0%} of the columns "
                  f"({late} late)")


def host_stall(checks, prog, work, server, rate, label, inp, seconds):
    """The process is stopped (SIGSTOP, then SIGCONT) in the middle of a
    run: the emulated PC catches up with the program taking its turn
    between the interrupts, and the sound of the stop waits in the queue;
    no block is lost (no column of garbage, the tone in every column). The
    server keeps some 130 ms of a stopped client's recording and drops the
    rest: the card hears that as silence, and then the tone again. A
    generator loses nothing."""
    cwd = os.path.join(work, f"stall_{seconds}_" + label.replace(" ", "_"))
    os.makedirs(cwd, exist_ok=True)
    env = program_env(server, inp, "{wait 4000}" + e2e.save() + "{wait 100}q")
    p = subprocess.Popen([prog], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    time.sleep(2.0)
    # On a busy host this process may itself wake late: the stop lasts at
    # most from before the one signal to after the other.
    stop_from = time.monotonic()
    p.send_signal(signal.SIGSTOP)
    time.sleep(seconds)
    p.send_signal(signal.SIGCONT)
    stopped = time.monotonic() - stop_from
    out, err = p.communicate(timeout=60)
    what = f"stall of {seconds * 1000:.0f} ms, {label}"
    err = err.decode("latin-1")
    checks.expect(p.returncode == 0, f"{what}: status {p.returncode}: {err}")
    check_notes(checks, err, what)
    late = late_count(err)
    path = e2e.find_file(cwd, "shot.gif")
    screen = e2e.read_gif(path) if path else None
    # What the server did not keep of the stop is silence.
    gap = 0.0 if inp.startswith("tone:") else max(0.0, stopped - server.keeps_of_a_stopped_client)
    check_tone(checks, screen, rate, what, 1024 / rate, late, gap)
    check_no_garbage(checks, screen, rate, what, late, 1 if gap else 0)


def start_xvfb(work):
    """An X server of this test's own; it picks a free display itself."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "xvfb.log"), "w"),
                            preexec_fn=die_with_parent)
    os.close(write)
    number = b""
    with os.fdopen(read, "rb") as f:
        while not number.endswith(b"\n"):
            c = f.read(1)
            if not c:
                break
            number += c
    if not number.strip():
        proc.kill()
        raise SystemExit("FAIL: Xvfb did not start")
    return proc, ":" + number.decode().strip()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def device_goes_away(checks, sb, work, server, sb_rate):
    """The microphone's module is unloaded mid-run and loaded again: the run
    goes on (silence meanwhile, little CPU), says so in one line at its
    end, and hears the device again."""
    cwd = os.path.join(work, "gone")
    os.makedirs(cwd, exist_ok=True)
    env = program_env(server, "mic:" + MIC, "{wait 5000}" + e2e.save() + "{wait 100}q")
    p = subprocess.Popen([sb], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    time.sleep(1.5)
    modules = subprocess.run(["pactl", "list", "short", "modules"], env=server.env,
                             capture_output=True, text=True).stdout
    index = [line.split()[0] for line in modules.splitlines() if "module-remap-source" in line]
    checks.expect(len(index) == 1, f"device gone: the microphone's module is not there: {modules}")
    if index:
        subprocess.run(["pactl", "unload-module", index[0]], env=server.env)
    time.sleep(0.3)
    before, t0 = cpu_seconds(p.pid), time.monotonic()
    time.sleep(1.2)
    gone_cpu = (cpu_seconds(p.pid) - before) / (time.monotonic() - t0)
    subprocess.run(["pactl", "load-module", "module-remap-source", "source_name=mic",
                    "master=out.monitor", f"source_properties=device.description={MIC}"],
                   env=server.env, capture_output=True)
    out, err = p.communicate(timeout=60)
    err = err.decode("latin-1")
    checks.expect(p.returncode == 0, f"device gone: status {p.returncode}: {err}")
    lines = [line for line in err.splitlines() if line.strip()]
    # Sound that came late on a busy host is said on a line of its own.
    check_notes(checks, err, "device gone", expected=("went away",))
    gone = [line for line in lines if "went away" in line]
    checks.expect(len(gone) == 1 and "came back" in gone[0], f"device gone: {lines}")
    # No busy loop while the device is away.
    checks.expect(gone_cpu < 0.2, f"device gone: {100 * gone_cpu:.0f} % of a CPU while it was away")
    path = e2e.find_file(cwd, "shot.gif")
    checks.expect(path is not None, "device gone: no screen saved")
    if path:
        row = tone_row(e2e.read_gif(path), sb_rate)
        dark = sum(v < LIT for v in row)
        checks.expect(dark >= 20, f"device gone: only {dark} columns without the tone")
        checks.expect(all(v >= LIT for v in row[-20:]), f"device gone: the tone did not come back")


def record(server, path):
    """parec records the microphone beside the program, with fragments as
    short as the program's: what the server delivered, the independent
    measure of a stall's silence."""
    return subprocess.Popen(["parec", "--latency-msec=3", "--raw", "--format=s16le",
                             "--channels=1", "--rate=48000", "-d", "mic", path], env=server.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=die_with_parent)


def silences(path):
    """The longest stretch of a recording (seconds) in which no column's
    worth (1024 samples) holds the tone throughout."""
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read()[: (os.path.getsize(path) // 2) * 2])
    sub = 128
    toned = [max(abs(x) for x in samples[i:i + sub]) > 8000
             for i in range(0, len(samples) - sub + 1, sub)]
    run = longest = 0
    for i in range(len(toned)):
        run = run + 1 if not all(toned[i:i + 8]) else 0
        longest = max(longest, run)
    return longest * sub / 48000


def breaks_in_the_sound(path):
    """The times the tone broke in a recording (a jump of its waveform: a
    sine's next sample is 2 cos(w) times the last less the one before),
    more than 20 ms apart. A host busy enough may break the sound on its
    way to every recorder (the player or the server late); the program
    cannot be asked to hear it whole."""
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read()[: (os.path.getsize(path) // 2) * 2])
    c = 2 * math.cos(2 * math.pi * TONE / 48000)
    breaks, last = 0, -48000
    for n in range(2, len(samples)):
        if abs(samples[n] - (c * samples[n - 1] - samples[n - 2])) > 800:
            breaks += n - last > 960
            last = n
    return breaks


# After a stall the server hands what it made meanwhile to each stream in
# rushes of its own; the card may hear this much of it (old silence)
# before the rest is dropped.
RUSH_SLACK = 0.5


def server_stalls(checks, sb, pas, work, server, sb_rate, pas_rate, stalls):
    """The sound server stops (SIGSTOP) for a while in the middle of a run
    of both programs, then goes on: both keep running, hear silence for
    no longer than the server delivered it (and 100 ms), then the tone
    again, and say that the server paused (not that the host was busy).
    What the server delivered is measured beside them by parec: after a
    stall of seconds PulseAudio plays silence for a while itself, and then
    hands over what it owes in rushes."""
    for seconds in stalls:
        long = seconds > 1
        keys = "{wait %d}" % (2000 + 1000 * seconds + (6000 if long else 2500)) + e2e.save() + \
            "{wait 100}q"
        recording = os.path.join(work, f"server_stall_{seconds}.raw")
        peer = record(server, recording)
        procs = []
        for label, prog in (("sb", sb), ("pas", pas)):
            cwd = os.path.join(work, f"server_stall_{seconds}_{label}")
            os.makedirs(cwd, exist_ok=True)
            procs.append((label, cwd, subprocess.Popen(
                [prog], cwd=cwd, env=program_env(server, "mic", keys), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=die_with_parent)))
        time.sleep(2.0)
        server.stall(seconds)
        results = []
        for label, cwd, p in procs:
            try:
                _, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
            results.append((label, cwd, p.returncode, err.decode("latin-1")))
        peer.terminate()
        peer.wait()
        heard = silences(recording)
        for label, cwd, status, err in results:
            what = f"{server.kind} stalled {seconds * 1000:.0f} ms, {label} mic"
            checks.expect(status == 0, f"{what}: status {status}: {err}")
            check_notes(checks, err, what, expected=("paused",) if seconds >= 1 else ())
            late = late_count(err)
            path = e2e.find_file(cwd, "shot.gif")
            screen = e2e.read_gif(path) if path else None
            rate = sb_rate if label == "sb" else pas_rate
            if long:
                # The server's recovery (seconds of its own silence and
                # rushes, longer on a busy host) is no measure of the
                # program's: that the run survives it and says so is.
                checks.expect(screen is not None, f"{what}: no screen saved")
                continue
            check_tone(checks, screen, rate, f"{what} (parec heard {heard * 1000:.0f} ms of silence)",
                       1024 / rate, late, max(seconds, heard) + RUSH_SLACK)
            check_no_garbage(checks, screen, rate, what, late, 1)


def server_restarts(checks, sb, work, server, sb_rate, tone):
    """The sound server is killed and started again: the run goes on,
    hears silence meanwhile, says in one line that the device went away
    and came back, and hears the tone again."""
    what = f"{server.kind} killed and started again"
    cwd = os.path.join(work, "server_restart")
    os.makedirs(cwd, exist_ok=True)
    p = subprocess.Popen([sb], cwd=cwd, env=program_env(server, "mic", "{wait 7000}" + e2e.save() +
                                                        "{wait 100}q"),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=die_with_parent)
    time.sleep(2.0)
    server.kill()
    time.sleep(0.5)
    server.start()
    server.play(tone)
    try:
        _, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    err = err.decode("latin-1")
    checks.expect(p.returncode == 0, f"{what}: status {p.returncode}: {err}")
    check_notes(checks, err, what, expected=("went away",))
    checks.expect("came back" in err, f"{what}: {err}")
    path = e2e.find_file(cwd, "shot.gif")
    checks.expect(path is not None, f"{what}: no screen saved")
    if path:
        row = tone_row(e2e.read_gif(path), sb_rate)
        checks.expect(all(v >= LIT for v in row[-10:]), f"{what}: the tone did not come back")


def one_server(checks, sb, pas, work, kind, display, full):
    """The scenarios on one server; `full`: all of them (else those that
    tell one server from another)."""
    work = os.path.join(work, kind)
    os.makedirs(work)
    server = SoundServer(work, kind)
    try:
        tone = os.path.join(work, "tone.wav")
        write_tone(tone, TONE, 60)
        server.play(tone)
        # The output runs with the short buffer of its player from now on.
        time.sleep(1.0)

        status, out, err = run(sb, os.path.join(work, "list"), program_env(server, "list", ""))
        checks.expect(status == 0, f"{kind} list: status {status}: {err}")
        checks.expect(out.splitlines() == [f"mic:{MIC}", f"monitor:{OUTPUT}"],
                      f"{kind} list: printed {out.splitlines()}")
        for value in ("mic:Nobody", "monitor:Nowhere"):
            status, out, err = run(sb, os.path.join(work, "unknown"), program_env(server, value, ""))
            checks.expect(status == 2 and f"mic:{MIC}" in err and f"monitor:{OUTPUT}" in err,
                          f"{kind} {value}: status {status}, not refused with the list: {err}")

        sb_rate, pas_rate = e2e.sb_card_rate(44100), e2e.pas_card_rate(44100)
        keys = "{wait 2500}" + e2e.save() + "{wait 100}q"
        # R: a new rate restarts capture; the tone shows again at once.
        restart = "{wait 1000}R22050{Enter}{wait 2000}" + e2e.save() + "{wait 100}q"
        runs = [
            ("sb R", sb, "mic", restart, "none", None),
            ("sb mic", sb, "mic", keys, "none", sb_rate),
            ("sb monitor", sb, "monitor", keys, "none", sb_rate),
            ("pas mic", pas, "mic", keys, "none", pas_rate),
        ]
        if full:
            runs += [
                ("sb mic:" + MIC, sb, "mic:" + MIC, keys, "none", sb_rate),
                ("sb monitor:" + OUTPUT, sb, "monitor:" + OUTPUT, keys, "none", sb_rate),
                ("pas monitor", pas, "monitor", keys, "none", pas_rate),
                ("sb mic, window", sb, "mic", keys, "window", sb_rate),
                ("pas mic, window", pas, "mic", keys, "window", pas_rate),
            ]
        results = {}

        def one(label, prog, inp, script, video):
            cwd = os.path.join(work, label.replace(" ", "_").replace(":", "_").replace(",", ""))
            status, out, err = run(prog, cwd, program_env(server, inp, script, video, display))
            path = e2e.find_file(cwd, "shot.gif")
            results[label] = (status, err, e2e.read_gif(path) if path else None)

        # Three at a time: the suite runs beside this test, and a host with
        # every core busy is the test of another case. parec records the
        # microphone beside them: where the sound itself broke on its way
        # (heard there too), a column may be lit across the band.
        broken = {}
        for first in range(0, len(runs), 3):
            peer_path = os.path.join(work, "peer_%d.raw" % first)
            peer = record(server, peer_path)
            threads = [threading.Thread(target=one, args=r[:5]) for r in runs[first:first + 3]]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            peer.terminate()
            peer.wait()
            for r in runs[first:first + 3]:
                broken[r[0]] = breaks_in_the_sound(peer_path)

        for label, prog, inp, script, video, rate in runs:
            status, err, screen = results[label]
            what = f"{kind} {label}"
            checks.expect(status == 0, f"{what}: status {status}: {err}")
            # A late delivery is said in its one line, and darkens no more
            # than its columns.
            check_notes(checks, err, what)
            if rate:
                check_tone(checks, screen, rate, what, 1024 / rate, late_count(err))
                check_no_garbage(checks, screen, rate, what, late_count(err), broken[label])
        for label in ("sb mic", "sb monitor"):
            check_products_stand_still(checks, results[label][2], sb_rate, f"{kind} {label}",
                                       late_count(results[label][1]) + broken[label])
        # After R the tone sits at its bin for the new rate; from the
        # first column drawn at the new rate on it shows at once. A column
        # at the old rate shows the tone at its old bin alone: a break in
        # the sound (a splash across the band, in every recorder at once on
        # a busy host) lights the old bin in a column at the new rate too,
        # and is no column at the old rate.
        status, err, screen = results["sb R"]
        checks.expect(screen is not None, f"{kind} sb R: no screen saved")
        if screen is not None:
            old = tone_row(screen, sb_rate)
            new = tone_row(screen, e2e.sb_card_rate(22050))
            switch = max((i for i, v in enumerate(old) if v >= LIT and new[i] < LIT), default=-1) + 1
            after = new[switch:]
            lead = 1 + max((i for i, v in enumerate(after) if v < LIT), default=-1)
            allowed = int(MAX_LOST / (1024 / e2e.sb_card_rate(22050))) + 1
            allowed += DARK_PER_LATE * late_count(err)
            checks.expect(switch > 10 and len(after) > 5,
                          f"{kind} sb R: {switch} columns before the new rate, {len(after)} after")
            checks.expect(lead <= allowed, f"{kind} sb R: the tone shows without a break only from "
                                           f"the {lead}th column after the restart on (at most "
                                           f"{allowed})")
        stops = [("pas", pas, pas_rate, "mic", 0.1), ("sb", sb, sb_rate, "mic", 2.0)]
        if full:
            stops += [("pas", pas, pas_rate, f"tone:{TONE}", 0.5), ("sb", sb, sb_rate, "mic", 0.1),
                      ("sb", sb, sb_rate, f"tone:{TONE}", 0.5)]
        for label, prog, rate, inp, seconds in stops:
            name = label + (" tone" if inp.startswith("tone") else " mic")
            host_stall(checks, prog, work, server, rate, f"{kind} {name}", inp, seconds)
        server_stalls(checks, sb, pas, work, server, sb_rate, pas_rate,
                      (0.2, 1.0, 3.0) if full else (1.0,))
        if full:
            device_goes_away(checks, sb, work, server, sb_rate)
        server_restarts(checks, sb, work, server, sb_rate, tone)
    finally:
        server.stop()


def main():
    sb, pas, work = e2e.args()
    checks = e2e.Checks("sound server")
    xvfb = None
    try:
        xvfb, display = start_xvfb(work)
        one_server(checks, sb, pas, work, "pulseaudio", display, True)
        one_server(checks, sb, pas, work, "pipewire", display, False)
    finally:
        if xvfb:
            xvfb.kill()
            xvfb.wait()
    checks.report()


if __name__ == "__main__":
    main()
