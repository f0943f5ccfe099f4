"""The key scripts of the README, run as the README gives them: every shell
example that sets FREQTIDE_KEYS, and every script quoted in the text. Each
must end the run by itself while standard input stays open (so the closed
keyboard's Escape cannot end it instead), with status 0 and the GIF files
its G commands name, and nothing else written by stray commands. Then the
pitfall the README warns of: a G within 3 s of a save is taken by the
message wait, and the name after it runs as commands."""

import os
import re
import shlex
import subprocess

import e2e_support as e

README = os.path.join(e.ROOT, "README.md")
TIMEOUT = 120

def shell_examples(text):
    """The indented code blocks that run a program with FREQTIDE_KEYS, each
    as one command line (continuation lines joined)."""
    blocks, current = [], []
    for line in text.split("\n") + [""]:
        if line.startswith("    "):
            current.append(line[4:])
            continue
        if current:
            blocks.append("\n".join(current))
            current = []
    commands = []
    for block in blocks:
        joined = block.replace("\\\n", " ")
        for command in joined.split("\n"):
            # The recipe built in the shell ("$keys") has a test of its own.
            if "FREQTIDE_KEYS='" in command and "./build/freqtide-" in command:
                commands.append(command.strip())
    return commands

def quoted_scripts(text):
    """Key scripts quoted in the text: code spans that save a screenshot."""
    return [s for s in re.findall(r"`([^`\n]+)`", text)
            if re.search(r"G[^{}]+\{Enter\}", s) and "=" not in s]

def saved_names(script):
    return [name.upper() for name in re.findall(r"[Gg]([^{}]+)\{Enter\}", script)]

def run(command, sb, pas, cwd):
    """Runs a README command line with standard input held open; returns
    (status or None on a hang, stdout)."""
    words = [w for w in shlex.split(command) if not w.startswith("<")]
    env = {k: v for k, v in os.environ.items() if k not in e.CLEAN_ENV}
    while "=" in words[0]:
        name, value = words.pop(0).split("=", 1)
        env[name] = value
    env["FREQTIDE_VIDEO"] = "none"
    env.setdefault("FREQTIDE_CLOCK", "fast")
    env.setdefault("FREQTIDE_INPUT", "demo")
    prog = {"./build/freqtide-sb": sb, "./build/freqtide-pas": pas}[words[0]]
    # Standard input: a pipe whose writing end stays open until the end, so
    # the keyboard never closes.
    keep_open, write_end = os.pipe()
    out_path = os.path.join(cwd, "..", os.path.basename(cwd) + ".out")
    with open(out_path, "wb") as out_file:
        p = subprocess.Popen([prog, *words[1:]], cwd=cwd, env=env, stdin=keep_open,
                             stdout=out_file, stderr=subprocess.DEVNULL)
        os.close(keep_open)
        try:
            p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            return None, ""
        finally:
            os.close(write_end)
    with open(out_path, "rb") as f:
        out = f.read()
    return p.returncode, out.decode("latin-1")

def check_run(checks, what, command, script, sb, pas, cwd):
    os.makedirs(cwd)
    # A sound file the example names: a few seconds of tone, made by SoX.
    for name in re.findall(r"file:([^\s|']+)", command):
        subprocess.run(["sox", "-n", "-r", "44100", os.path.join(cwd, name), "synth", "3",
                        "sine", "1000"], check=True)
    status, out = run(command, sb, pas, cwd)
    checks.expect(status is not None, "%s: did not end by its own script" % what)
    if status is None:
        return
    checks.expect(status == 0, "%s: status %d" % (what, status))
    checks.expect("Thanks for watching your sound." in out, "%s: no exit banner" % what)
    for name in saved_names(script):
        path = os.path.join(cwd, name)
        checks.expect(os.path.exists(path), "%s: %s not written" % (what, name))
        if os.path.exists(path):
            pixels, _ = e.read_gif(path)
            checks.expect(len(pixels) == e.W * e.H, "%s: %s is no 800 x 600 screen" % (what, name))
    checks.expect(not os.path.exists(os.path.join(cwd, "FREQTIDE.INI")),
                  "%s: a state file was written" % what)

def main():
    sb, pas, work = e.args()
    checks = e.Checks("README key scripts")
    with open(README) as f:
        text = f.read()
    commands = shell_examples(text)
    scripts = quoted_scripts(text)
    checks.expect(len(commands) >= 3, "README: %d shell examples found" % len(commands))
    checks.expect(any(len(saved_names(c)) >= 2 for c in commands),
                  "README: no example saves two screenshots")
    for n, command in enumerate(commands):
        script = re.search(r"FREQTIDE_KEYS='([^']*)'", command).group(1)
        check_run(checks, "example %d (%s)" % (n + 1, script), command, script, sb, pas,
                  os.path.join(work, "example%d" % n))
    for n, script in enumerate(scripts):
        command = "FREQTIDE_KEYS=%s ./build/freqtide-sb" % shlex.quote(script)
        check_run(checks, "quoted script %s" % script, command, script, sb, pas,
                  os.path.join(work, "quoted%d" % n))

    # The pitfall: the second G comes a second after the first save, so the
    # message wait drops it and SECOND.GIF runs as commands (its S saves a
    # state file).
    cwd = os.path.join(work, "pitfall")
    os.makedirs(cwd)
    status, _ = run("FREQTIDE_KEYS='{wait 3000}Gfirst.gif{Enter}{wait 1000}"
                    "Gsecond.gif{Enter}{Tab}q' ./build/freqtide-sb", sb, pas, cwd)
    checks.expect(status == 0, "pitfall: status %s" % status)
    files = sorted(os.listdir(cwd))
    checks.expect("FIRST.GIF" in files, "pitfall: FIRST.GIF not written: %s" % files)
    checks.expect("SECOND.GIF" not in files, "pitfall: SECOND.GIF written: %s" % files)
    checks.expect(any(f.startswith("FREQTIDE.INI") for f in files),
                  "pitfall: the S of the name saved no state file: %s" % files)
    checks.report()

if __name__ == "__main__":
    main()
