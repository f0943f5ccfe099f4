"""Every key command of the help screen has its visible effect in the real
programs: a screen saved with G after the key shows the panel texts the
command must draw (compared pixel for pixel with a reference drawn from the
BIOS font), and the waterfall drawn after the key is the one a run started
with that setting draws (a command changes what comes after it, and nothing
before it).

    keys_test.py SB_PROGRAM PAS_PROGRAM WORK_DIR
"""

import itertools
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import e2e_support as e

SB, PAS, WORK = e.args()
checks = e.Checks("key commands")
KEY_AT = "{wait 1000}"  # the key after one second of the program's clock
RATE = e.sb_card_rate(44100)
PAS_RATE = e.pas_card_rate(44100)
PAS_LEVELS = (50, 50, 50)  # what the card's driver holds at start


def run_shot(name, prog, keys, after=2000, **kw):
    return e.shot(prog, os.path.join(WORK, name), KEY_AT + keys + "{wait %d}" % after, **kw)


def baseline(prog, ini=None, inp="demo", after=2000):
    """The run without the key (cached: several cases share one)."""
    key = (prog, tuple(sorted((ini or {}).items())), inp, after)
    with _lock:
        if key not in _baselines:
            _baselines[key] = _pool_one.submit(
                run_shot, "base%d" % next(_dirs), prog, "", after, ini=ini, inp=inp)
        job = _baselines[key]
    return job.result()


_baselines = {}
_lock = threading.Lock()
_dirs = itertools.count()
_pool_one = ThreadPoolExecutor(max_workers=2)


def strip_rows(screen, x, stereo=False):
    if not stereo:
        return e.column(screen, x)
    return e.column(screen, x, 83, 338) + e.column(screen, x, 344, 599)


def split_check(what, a, c, b, rate, stereo=False):
    """Run a (key pressed at one second) against c (no key) and b (the
    setting from the start): the columns before the key are c's, those
    from two after it on are b's. With b None the key changes nothing."""
    end = e.draw_x(a)
    xs = list(range(25, end))
    same_c = [x for x in xs if strip_rows(a, x, stereo) == strip_rows(c, x, stereo)]
    if b is None:
        checks.expect(len(same_c) == len(xs) and e.draw_x(c) == end,
                      "%s: changed the waterfall (%d of %d columns differ)"
                      % (what, len(xs) - len(same_c), len(xs)))
        return
    first = next((x for x in xs if x not in same_c), None)
    expected = 25 + e.frames_in(1, rate)
    if first is None or not e.near(first, expected, 3):
        checks.expect(False, "%s: the first changed column is %s, not about %.0f"
                      % (what, first, expected))
        return
    later = [x for x in xs if x >= first + 2]
    differ = [x for x in later if strip_rows(a, x, stereo) != strip_rows(b, x, stereo)]
    checks.expect(later and not differ,
                  "%s: %d of %d columns after the key differ from a run started with the "
                  "setting (first %s)" % (what, len(differ), len(later), differ[:1]))
    checks.expect(strip_rows(c, later[-1], stereo) != strip_rows(b, later[-1], stereo),
                  "%s: the setting does not change the picture at all" % what)


def untouched_before(what, a, c, rate):
    """The columns drawn before the key are the ones a run without it draws.
    (After a key freqtide-sb's picture may change a little even for a key
    that is no command: its single-cycle transfers leave gaps between
    blocks while the loop finishes a frame, and the key moves the clock.)"""
    first = next((x for x in range(25, e.draw_x(a)) if e.column(a, x) != e.column(c, x)), None)
    checks.expect(first is None or first >= 25 + e.frames_in(1, rate) - 3,
                  "%s: a column before the key changed (%s)" % (what, first))


# --- freqtide-sb: panel fields and the waterfall after the key ------------
# keys, panel fields after it, the state file of a run that starts with
# the setting (None: the waterfall does not change), the state file of all
# runs of the case.
CASES = [
    ("w", dict(window=1), {"Window function": 1}, None),
    ("W", dict(window=6), {"Window function": 6}, None),
    ("wwwwwww", dict(), None, None),
    ("L", dict(log=1), {"Log mode": 1}, None),
    ("l", dict(log=1), {"Log mode": 1}, None),
    ("E", dict(emboss=1), {"Embossed mode": 1}, None),
    ("m", dict(emboss=1), {"Embossed mode": 1}, None),
    ("eM", dict(), None, None),
    ("6", dict(gain=6), {"DB/Octave gain": 6}, None),
    ("1", dict(gain=12), {"DB/Octave gain": 12}, None),
    ("2", dict(gain=12), {"DB/Octave gain": 12}, None),
    ("60", dict(), None, None),
    ("{Up}", dict(), {"Linear scale factor": 5}, None),
    ("{Down}", dict(), {"Linear scale factor": 3.2}, None),
    ("{Right}", dict(), None, None),  # linear mode: the log base stays
    ("{Left}", dict(log=1), {"Log mode": 1, "Log scale base": 7}, {"Log mode": 1}),
    ("{Right}", dict(log=1), {"Log mode": 1, "Log scale base": 9}, {"Log mode": 1}),
    ("{Up}", dict(log=1), {"Log mode": 1, "Log scale factor": 25}, {"Log mode": 1}),
    ("{Down}", dict(log=1), {"Log mode": 1, "Log scale factor": 16}, {"Log mode": 1}),
    ("p", dict(palette=1), None, None),
    ("P", dict(palette=6), None, None),
    # The help screen hides the panel; commands given meanwhile show when
    # it comes back (a second toggle, or G, which puts the panel back).
    ("HwH", dict(window=1), {"Window function": 1}, None),
    ("?l/", dict(log=1), {"Log mode": 1}, None),
    ("h6", dict(gain=6), {"DB/Octave gain": 6}, None),
    ("z", dict(), None, None),  # no command
    ("D", dict(), None, None),  # stereo only
]


def key_case(i, case):
    """freqtide-pas (whose capture runs on without a gap) shows the exact
    picture of a run started with the setting; freqtide-sb the same panel."""
    keys, fields, b_ini, ini = case
    for prog, tag in ((SB, "sb"), (PAS, "pas")):
        name = "%s %s%s" % (tag, keys, " (log mode)" if ini else "")
        a = run_shot("%s%d" % (tag, i), prog, keys, ini=ini, inp="demo")
        s = e.panel_settings(achieved="( 1.0)", pas=prog == PAS, levels=PAS_LEVELS, **fields)
        if ini and ini.get("Log mode"):
            s["log"] = 1
        checks.all(e.check_top(a, s, name + ": panel"))
        c = baseline(prog, ini)
        if prog == PAS:
            split_check(name, a, c, baseline(prog, b_ini) if b_ini else None, PAS_RATE)
        else:
            untouched_before(name, a, c, RATE)
        if "palette" in fields:
            p = baseline(prog, {"Palette": fields["palette"]})
            checks.expect(a[1] == p[1] and a[1] != c[1],
                          "%s: the saved colour table is not palette %d's" % (name, fields["palette"]))


# Accel: the panel field, and the frames drawn: one a block before the key,
# accel a block after it.
def accel_case(i, keys, accel):
    for prog, tag in ((SB, "sb"), (PAS, "pas")):
        a = run_shot("accel%s%d" % (tag, i), prog, keys, after=1000, inp="demo")
        s = e.panel_settings(accel=accel, pas=prog == PAS, levels=PAS_LEVELS)
        checks.all(e.check_top(a, s, "%s %s: panel" % (tag, keys)))
        if prog == PAS:
            want = e.frames_in(1, PAS_RATE) * (1 + accel)
            got = e.frames_drawn(a)
            checks.expect(e.near(got, want, 1 + accel),
                          "pas %s: %d frames drawn in 2 s, not about %.0f" % (keys, got, want))


# Freezing: no frames while frozen; every command still works, G saves the
# frozen picture; the second space resets the statistics and clears the
# achieved-rate figure.
def freeze_cases():
    c = baseline(SB)
    per_second = e.frames_in(1, RATE)
    a = run_shot("freeze1", SB, "{Space}", inp="demo")
    checks.expect(e.near(e.frames_drawn(a), per_second, 2),
                  "frozen at 1 s: %d frames drawn by 3 s" % e.frames_drawn(a))
    checks.all(e.check_top(a, e.panel_settings(achieved=""), "frozen: panel"))
    same = all(e.column(a, x) == e.column(c, x) for x in range(25, e.draw_x(a)))
    checks.expect(same, "frozen: the columns before the freeze are not the unfrozen run's")
    a = run_shot("freeze2", SB, "{Space}pw", inp="demo")
    checks.expect(e.near(e.frames_drawn(a), per_second, 2) and a[1] == baseline(SB, {"Palette": 1})[1],
                  "frozen: p does not recolour the frozen picture")
    checks.all(e.check_top(a, e.panel_settings(achieved="", palette=1, window=1), "frozen, p w: panel"))
    # Frozen from 1 s to 2 s, unfrozen until 4 s (the figure comes back 100
    # frames after the reset, at 4.25 s).
    a = run_shot("freeze3", SB, "{Space}{wait 1000}{Space}", inp="demo")
    checks.expect(e.near(e.frames_drawn(a), 3 * per_second, 3),
                  "frozen for 1 s of 4: %d frames drawn" % e.frames_drawn(a))
    checks.all(e.check_top(a, e.panel_settings(achieved=""), "unfrozen: panel"))


# The quit keys end the run at once (no screen saved after them), with the
# normal end: status 0 and the banner.
def quit_case(prog, key):
    cwd = os.path.join(WORK, "quit%d" % next(_dirs))
    status, out, err, screens = e.shots(
        prog, cwd, "{wait 500}" + key + "{wait 500}" + e.save() + "{wait 100}q", ["shot.gif"])
    tag = "(PAS)" if prog == PAS else "(SB)"
    checks.expect(status == 0 and tag in out and screens[0] is None and not err,
                  "%s ends %s: status %d, screen saved %s, stdout %r, stderr %r"
                  % (key, os.path.basename(prog), status, screens[0] is not None, out, err))


# S writes the state file (Enter keeps the offered name); a run started from
# it shows the same settings.
def state_cases():
    cwd = os.path.join(WORK, "state")
    ini = os.path.join(cwd, "FREQTIDE.INI")
    if os.path.exists(ini):
        os.remove(ini)
    status, _, _, screens = e.shots(SB, cwd, "{wait 500}W6LEpS{Enter}{wait 500}" + e.save() + "q",
                                    ["shot.gif"], inp="demo")
    want = ("Sample rate: 44100\r\nFFT length: 1024\r\nAccel factor: 1\r\nPixel height: 1\r\n"
            "Window function: 6\r\nLog mode: 1\r\nLog scale base: 8\r\nLog scale factor: 20\r\n"
            "Linear scale factor: 4\r\nDB/Octave gain: 6\r\nEmbossed mode: 1\r\nPalette: 1\r\n")
    got = open(ini, newline="").read() if os.path.exists(ini) else None
    checks.expect(status == 0 and got == want, "S wrote %r" % got)
    after = dict(window=6, log=1, emboss=1, gain=6, palette=1, achieved="")
    checks.all(e.check_top(screens[0], e.panel_settings(**after), "after S: panel"))
    again = e.shot(SB, cwd, "{wait 500}", keep_ini=True)
    checks.all(e.check_top(again, e.panel_settings(**after), "started from the saved state: panel"))
    # Another name: the offered one erased, a new one typed.
    status, _, _, _ = e.shots(SB, cwd, "{wait 500}S" + "{Backspace}" * 12 + "my.ini{Enter}q", [],
                              keep_ini=True)
    mine = e.find_file(cwd, "MY.INI")
    checks.expect(mine and open(mine, newline="").read() == want,
                  "S with the name MY.INI wrote %s" % mine)


# --- freqtide-pas: stereo display modes and the mixer levels ---------------
STEREO = {"Stereo": 1}
SAME_BOTH = "tone:3000:0.1|tone:3000:0.1"


def pas_cases():
    # D: L+R in the lower strip, L-R in the upper; equal sides leave the
    # upper strip empty (colour 3) from the key on.
    a = run_shot("pasD", PAS, "D", ini=STEREO, inp=SAME_BOTH)
    levels = tuple(e.read_number(a, x, 5, "%3d", range(101)) for x in (612, 684, 748))
    ref = e.reference_top(e.panel_settings(pas=True, length=512, levels=levels, achieved="( 1.0)"),
                          stereo=True)
    e.strip_labels(ref, 512, 1, True)
    checks.all(e.compare(a, ref, e.top_regions(), "pas stereo D: labels"))
    end = e.draw_x(a, top=344)
    first = 25 + round(e.frames_in(1, e.pas_card_rate(44100, True), 512))
    upper_before = [e.column(a, x, 83, 338) for x in range(26, first - 2)]
    upper_after = [e.column(a, x, 83, 338) for x in range(first + 2, end)]
    tone = round(e.bin_of(3000, 512, e.pas_card_rate(44100, True)))
    checks.expect(all(abs(e.peak_bin(col, 1) - tone) <= 1 for col in upper_before),
                  "pas stereo: the right side's tone is not in the upper strip before D")
    checks.expect(upper_after and all(set(col) == {3} for col in upper_after),
                  "pas stereo D: L-R of equal sides is not empty")
    b = run_shot("pasDD", PAS, "dd", ini=STEREO, inp=SAME_BOTH)
    ref = e.reference_top(e.panel_settings(pas=True, length=512, levels=levels, achieved="( 1.0)"),
                          stereo=True)
    e.strip_labels(ref, 512, 1, False)
    checks.all(e.compare(b, ref, e.top_regions(), "pas stereo D twice: labels"))
    # The mixer keys are no commands in freqtide-sb.
    a = run_shot("sbmixer", SB, "<>[]{{}}.,", inp="demo")
    checks.all(e.check_top(a, e.panel_settings(achieved="( 1.0)"), "sb mixer keys: panel"))

    # Mixer levels: each key moves its level by 5 within 0..100 and the
    # panel shows it; all at 0 silence the card.
    base = baseline(PAS)
    start = tuple(e.read_number(base, x, 5, "%3d", range(101)) for x in (612, 684, 748))
    checks.expect(None not in start, "pas: the mixer levels are not readable in the panel")
    for i, (keys, change) in enumerate([
        (">>", (10, 0, 0)), ("<", (-5, 0, 0)), (".,.", (5, 0, 0)), ("]", (0, 5, 0)),
        ("[[", (0, -10, 0)), ("}}", (0, 0, 5)), ("{{{{", (0, 0, -10)),
        (">" * 12, (100, 0, 0)), ("[" * 12, (0, -100, 0)),
    ]):
        want = tuple(max(0, min(100, s + d)) for s, d in zip(start, change))
        a = run_shot("mixer%d" % i, PAS, keys, inp="demo")
        checks.all(e.check_top(a, e.panel_settings(pas=True, levels=want, achieved="( 1.0)"),
                               "pas %s: panel" % keys))
    silent = "<" * 21 + "[" * 21 + "{{" * 21
    a = run_shot("mixer-off", PAS, silent, inp="demo")
    checks.all(e.check_top(a, e.panel_settings(pas=True, levels=(0, 0, 0), achieved="( 1.0)"),
                           "pas all levels 0: panel"))
    first = 25 + round(e.frames_in(1, e.pas_card_rate(44100)))
    cols = [e.column(a, x) for x in range(first + 3, e.draw_x(a))]
    checks.expect(cols and all(set(col) == {3} for col in cols),
                  "pas all levels 0: the card still hears the demo")
    checks.expect(set(e.column(a, first - 3)) != {3}, "pas: the demo is not heard before")


def main():
    jobs = []
    with ThreadPoolExecutor(max_workers=4) as pool:
        for i, case in enumerate(CASES):
            jobs.append(pool.submit(key_case, i, case))
        for i, (keys, accel) in enumerate([("a", 2), ("A", 8), ("AA", 7), ("aa", 3)]):
            jobs.append(pool.submit(accel_case, i, keys, accel))
        for prog in (SB, PAS):
            for key in ("q", "Q", "x", "X", "{Esc}", "{Ctrl-C}"):
                jobs.append(pool.submit(quit_case, prog, key))
        jobs.append(pool.submit(freeze_cases))
        jobs.append(pool.submit(state_cases))
        jobs.append(pool.submit(pas_cases))
        for j in jobs:
            j.result()
    _pool_one.shutdown()
    checks.report()



if __name__ == "__main__":
    main()
