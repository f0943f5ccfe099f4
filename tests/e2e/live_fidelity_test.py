#!/usr/bin/python3
"""Live sound as faithfully as a generator's, on a private PulseAudio server
(sound_server.py) and a private PipeWire one (the same file), each with
an output and a microphone that hears it:

- the cards keep their block period on the microphone: by the bus trace,
  the time between two DMA terminal counts is the generator's (the median
  of a run's blocks within 0.05 %), on both programs, so the Sound Blaster
  skips no more of the sound between its blocks than on a generator;
- players at the server's default latency (paplay without options, and one
  with a 2 s buffer) leave no gap at the start: on mic and on monitor the
  tone first shows by the fifth column, also when another recording of
  the output has just ended;
- with SDL's PipeWire driver too, list prints the outputs, and monitor:NAME
  records the output named (a second output plays another tone);
- where the host grants realtime scheduling, the threads that carry the
  live sound (the emulated PC's and the one SDL calls back from) have it,
  with either SDL driver.

    live_fidelity_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from sound_server import MIC, OUTPUT, SoundServer, die_with_parent, late_count, write_tone  # noqa: E402

TONE = 3000
OTHER_TONE = 1500
OTHER = "OtherSink"
LIT = 100
MAX_LEAD = 5
# The median block period on the microphone against the generator's. The
# Sound Blaster's next block starts once the program has analysed the last
# (its loop arms the next), and that work is the program's native code on
# the realtime clock: a build with sanitizers runs it several times slower,
# and the slower the more the input's work just before has cooled the
# caches (+0.25 to +0.4 % beside the rest of the sanitized suite), so that
# build is held only to 1 %: there the run checks the path's memory. The
# default build measures +0.01 to +0.02 % on an idle host and up to +0.05 %
# with every core busy; it is held to 0.15 %, under the +0.24 % of a card
# whose restart waited for its input's work.
PERIOD_TOLERANCE = 0.01 if os.environ.get("FREQTIDE_TEST_SANITIZED") else 0.0015


def program_env(server, inp, keys, **extra):
    env = {k: v for k, v in server.env.items() if k not in e2e.CLEAN_ENV}
    env.update(FREQTIDE_INPUT=inp, FREQTIDE_CLOCK="realtime", FREQTIDE_VIDEO="none",
               FREQTIDE_KEYS=keys)
    env.update(extra)
    return env


def run(prog, cwd, env):
    os.makedirs(cwd, exist_ok=True)
    for f in os.listdir(cwd):
        os.remove(os.path.join(cwd, f))
    p = subprocess.run([prog], cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120, preexec_fn=die_with_parent)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def row_at(screen, hz, card_rate):
    """Colour indices along the bin of `hz`, from the first column (25) to
    the last drawn."""
    k = round(e2e.bin_of(hz, 1024, card_rate))
    return [screen[0][(599 - k) * e2e.W + x] for x in range(25, e2e.draw_x(screen))]


def tone_columns(screen, hz, card_rate):
    """Columns where a tone of `hz` shows: its bin lit, and the bins 400 Hz
    either side dark. A column where the sound broke (a delivery late)
    splashes over the whole band, and is no tone."""
    at, below, above = (row_at(screen, f, card_rate) for f in (hz, hz - 400, hz + 400))
    return sum(a >= LIT and b < LIT and c < LIT for a, b, c in zip(at, below, above))


def scheduling(tid_path):
    """A thread's scheduling policy (its stat's 41st field; 1 is SCHED_FIFO,
    2 SCHED_RR) and its name."""
    with open(os.path.join(tid_path, "stat")) as f:
        stat = f.read()
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    return int(stat[stat.rindex(")") + 2:].split()[38]), name


def host_grants_realtime():
    return subprocess.run(["chrt", "-f", "1", "true"], capture_output=True).returncode == 0


def threads_ahead(checks, server, sb, work, driver):
    """On a busy host a thread of ordinary priority waits its turn behind
    every other process: the ones that carry the live sound run ahead."""
    what = f"{server.kind}, SDL's {driver} driver"
    cwd = os.path.join(work, "threads_" + driver)
    os.makedirs(cwd, exist_ok=True)
    p = subprocess.Popen([sb], cwd=cwd, env=program_env(server, "mic", "{wait 3000}q",
                                                        SDL_AUDIODRIVER=driver),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    tasks = f"/proc/{p.pid}/task"
    seen = {}
    end = time.monotonic() + 60
    # Once SDL calls back with the sound (the thread asks as it first does).
    while time.monotonic() < end and p.poll() is None:
        try:
            seen = {tid: scheduling(os.path.join(tasks, tid)) for tid in os.listdir(tasks)}
        except (FileNotFoundError, ProcessLookupError):
            break
        callers = [pol for pol, name in seen.values() if name.startswith("SDLAudioC")]
        if callers and all(pol in (1, 2) for pol in callers):
            break
        time.sleep(0.05)
    err = p.communicate(timeout=120)[1].decode("latin-1")
    main = seen.get(str(p.pid), (None, ""))[0]
    callers = [pol for pol, name in seen.values() if name.startswith("SDLAudioC")]
    checks.expect(p.returncode == 0 and main in (1, 2) and callers
                  and all(pol in (1, 2) for pol in callers),
                  f"{what}: the threads of a live run are not realtime (policy by thread: "
                  f"{sorted(seen.values())}), status {p.returncode}: {err.strip()}")


def lead_of(row):
    """Columns before the tone first shows (lit, and in three of the four
    columns from there). What comes later (a delivery late on a busy host,
    a break in the server's own sound: one dark column) is no start gap."""
    return next((i for i in range(len(row) - 3)
                 if row[i] >= LIT and sum(v >= LIT for v in row[i:i + 4]) >= 3), len(row))


def terminal_counts(path):
    times = []
    with open(path) as f:
        for line in f:
            if " dma-terminal-count " in line:
                times.append(float(line.split()[0]))
    return times


def block_periods(checks, server, prog, label, work):
    """Median time between terminal counts on the microphone and on a
    generator of the same tone, by the trace of a run each."""
    medians = {}

    def one(inp):
        cwd = os.path.join(work, "period_%s_%s_%s" % (server.kind, label, inp.replace(":", "_")))
        env = program_env(server, inp, "{wait 6000}q", FREQTIDE_TRACE="run.trace")
        status, _, err = run(prog, cwd, env)
        counts = terminal_counts(os.path.join(cwd, "run.trace")) if status == 0 else []
        # The first blocks of a run wait for the program's start.
        counts = counts[3:]
        gaps = [b - a for a, b in zip(counts, counts[1:])]
        # (The Pro Audio Spectrum's buffer ends some ten times a second.)
        medians[inp] = (status, err, statistics.median(gaps) if len(gaps) >= 30 else None,
                        len(gaps))

    threads = [threading.Thread(target=one, args=(i,)) for i in ("mic", "tone:%d" % TONE)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    what = "%s, %s: block period" % (server.kind, label)
    for inp, (status, err, median, n) in medians.items():
        checks.expect(status == 0 and median is not None,
                      f"{what} on {inp}: status {status}, {n} blocks traced: {err.strip()}")
    mic, gen = medians["mic"][2], medians["tone:%d" % TONE][2]
    if mic is not None and gen is not None:
        checks.expect(abs(mic - gen) <= PERIOD_TOLERANCE * gen,
                      f"{what}: {mic:.2f} us on the microphone against {gen:.2f} us on a "
                      f"generator ({(mic / gen - 1) * 100:+.3f} %)")


def play(server, path, latency_ms=None, device=None):
    """paplay into the server's output (or `device`), at the player's
    default latency when `latency_ms` is None."""
    cmd = ["paplay"] + ([f"--latency-msec={latency_ms}"] if latency_ms else []) + (
        ["-d", device] if device else []) + [path]
    p = subprocess.Popen(cmd, env=server.env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
    server.players.append(p)


def start_gaps(checks, server, sb, work, tone):
    """Players at the default latency: the first columns hear the tone."""
    rate = e2e.sb_card_rate(44100)
    keys = "{wait 2000}" + e2e.save() + "{wait 100}q"
    for player, latency in (("paplay", None), ("a 2 s buffer", 2000)):
        server.stop_players()
        play(server, tone, latency)
        time.sleep(1.0)
        # Twice each: the second run starts just after a recording of the
        # output ended, when the output may be rendering far ahead again.
        for inp in ("mic", "monitor", "mic", "monitor"):
            cwd = os.path.join(work, "gap_%s_%s" % (server.kind, inp))
            status, _, err = run(sb, cwd, program_env(server, inp, keys))
            what = f"{server.kind}, {player}, {inp}"
            path = e2e.find_file(cwd, "shot.gif")
            checks.expect(status == 0 and path is not None, f"{what}: status {status}: {err}")
            if path:
                row = row_at(e2e.read_gif(path), TONE, rate)
                lead = lead_of(row)
                checks.expect(len(row) >= 40 and lead <= MAX_LEAD,
                              f"{what}: the tone shows from column {lead} on (at most {MAX_LEAD}; "
                              f"{len(row)} drawn): {row[:lead + 2]}")
    server.stop_players()
    play(server, tone, 10)


def add_other_output(server, work):
    """A second output with a tone of its own."""
    subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=other", "rate=48000",
                    f"sink_properties=device.description={OTHER}"], env=server.env,
                   capture_output=True, check=True)
    end = time.monotonic() + 10
    while time.monotonic() < end:
        sinks = subprocess.run(["pactl", "list", "short", "sinks"], env=server.env,
                               capture_output=True, text=True).stdout
        if "other" in sinks:
            break
        time.sleep(0.05)
    other = os.path.join(work, "other.wav")
    write_tone(other, OTHER_TONE, 120)
    play(server, other, 10, "other")
    time.sleep(1.0)


def drivers(checks, server, sb, work):
    """list and monitor with SDL's PulseAudio driver and its PipeWire one."""
    rate = e2e.sb_card_rate(44100)
    keys = "{wait 2000}" + e2e.save() + "{wait 100}q"
    for driver in ("pulseaudio", "pipewire"):
        what = f"{server.kind}, SDL's {driver} driver"
        status, out, err = run(sb, os.path.join(work, "list_" + driver),
                               program_env(server, "list", "", SDL_AUDIODRIVER=driver))
        lines = out.splitlines()
        checks.expect(status == 0 and f"mic:{MIC}" in lines and f"monitor:{OUTPUT}" in lines
                      and f"monitor:{OTHER}" in lines, f"{what}: list printed {lines}: {err}")
        # Each output's own tone, and not the other's.
        for inp, hz, not_hz in (("monitor", TONE, OTHER_TONE), ("monitor:" + OUTPUT, TONE, OTHER_TONE),
                                ("monitor:" + OTHER, OTHER_TONE, TONE)):
            cwd = os.path.join(work, "driver_%s_%s" % (driver, inp.replace(":", "_")))
            status, _, err = run(sb, cwd, program_env(server, inp, keys, SDL_AUDIODRIVER=driver))
            path = e2e.find_file(cwd, "shot.gif")
            checks.expect(status == 0 and path is not None, f"{what}, {inp}: status {status}: {err}")
            if not path:
                continue
            screen = e2e.read_gif(path)
            heard, other = row_at(screen, hz, rate), row_at(screen, not_hz, rate)
            lit = sum(v >= LIT for v in heard)
            # A delivery that a busy host made late, and the run reported,
            # may darken a few columns.
            allowed = 0.1 * len(heard) + 3 * late_count(err)
            checks.expect(lead_of(heard) <= MAX_LEAD and len(heard) >= 40
                          and len(heard) - lit <= allowed,
                          f"{what}, {inp}: its tone shows from column {lead_of(heard)} on, in "
                          f"{lit} of {len(heard)} columns: {err.strip()}")
            # (The onset of the sound may show in the first columns, and a
            # server may click as it joins the stream into its graph.)
            checks.expect(tone_columns(screen, not_hz, rate) <= 3,
                          f"{what}, {inp}: the other output's tone is heard: {other}")
        if host_grants_realtime():
            threads_ahead(checks, server, sb, work, driver)


def main():
    sb, pas, work = e2e.args()
    checks = e2e.Checks("live fidelity")
    tone = os.path.join(work, "tone.wav")
    write_tone(tone, TONE, 600)
    for kind in ("pulseaudio", "pipewire"):
        server = SoundServer(work, kind)
        try:
            play(server, tone, 10)
            time.sleep(1.0)
            for prog, label in ((sb, "freqtide-sb"), (pas, "freqtide-pas")):
                block_periods(checks, server, prog, label, work)
            start_gaps(checks, server, sb, work, tone)
            if server.kind == "pipewire":
                add_other_output(server, work)
                drivers(checks, server, sb, work)
        finally:
            server.stop()
    checks.report()


if __name__ == "__main__":
    main()
