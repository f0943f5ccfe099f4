"""A private sound server for the tests, PulseAudio or PipeWire: its own
runtime directory (and for PipeWire its own D-Bus session bus), an output
(a null sink) and a microphone (a remap source of the output's monitor),
so that what is played into the output is what the microphone hears.
Started and stopped by the test; a server that cannot be started is a
failure, not a skip."""

import ctypes
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import time
import wave

OUTPUT = "TestSink"  # the output's name, as SDL lists it
MIC = "TestMic"  # the microphone's name


def die_with_parent():
    # Nothing the test starts outlives it, however it ends.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class SoundServer:
    """`kind`: "pulseaudio", or "pipewire" (PipeWire with WirePlumber and
    its PulseAudio service, pipewire-pulse, on a D-Bus session bus of its
    own). Either way the programs reach it as PulseAudio through SDL."""

    def __init__(self, work, kind="pulseaudio"):
        self.kind = kind
        # Of a stopped client's recording the server keeps this much (s)
        # and drops the older; PipeWire may keep less than a tenth.
        self.keeps_of_a_stopped_client = 0.13 if kind == "pulseaudio" else 0.0
        tools = ("pulseaudio", "pactl", "paplay") if kind == "pulseaudio" else (
            "pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon", "pactl", "paplay")
        for tool in tools:
            if not shutil.which(tool):
                raise SystemExit(f"FAIL: {tool} is missing (apt-get install pulseaudio "
                                 "pulseaudio-utils pipewire pipewire-pulse wireplumber dbus)")
        self.dir = os.path.join(work, kind)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir, mode=0o700)
        self.runtime = os.path.join(self.dir, "runtime")
        # The PulseAudio service's directory is there before it starts (the
        # clients that ask whether it is up would race it to make it).
        os.makedirs(os.path.join(self.runtime, "pulse"), mode=0o700)
        client = os.path.join(self.dir, "client.conf")
        with open(client, "w") as f:
            f.write("autospawn = no\n")
        self.env = dict(os.environ, PULSE_RUNTIME_PATH=os.path.join(self.runtime, "pulse"),
                        XDG_RUNTIME_DIR=self.runtime, HOME=self.dir, PULSE_CLIENTCONFIG=client)
        for k in ("PULSE_SERVER", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME",
                  "PIPEWIRE_RUNTIME_DIR"):
            self.env.pop(k, None)
        if kind == "pipewire":
            self.env.update(PIPEWIRE_RUNTIME_DIR=self.runtime,
                            DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.runtime, "bus"))
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        self.procs = []  # the server's processes, in the order they start
        self.players = []
        self.start()

    def _spawn(self, argv):
        p = subprocess.Popen(argv, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                             preexec_fn=die_with_parent)
        self.procs.append(p)
        return p

    def start(self):
        self.procs = []
        if self.kind == "pulseaudio":
            script = os.path.join(self.dir, "server.pa")
            with open(script, "w") as f:
                f.write("load-module module-native-protocol-unix\n")
            # Realtime scheduling where the host grants it, as a desktop's
            # server has: the tests run with every core busy.
            self._spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--realtime=yes", "--high-priority=yes",
                         "--log-target=stderr", "-F", script])
        else:
            bus = os.path.join(self.runtime, "bus")
            if os.path.exists(bus):
                os.remove(bus)
            self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                         "--address=unix:path=" + bus])
            self._wait(lambda: os.path.exists(bus), "its D-Bus session bus")
            self._spawn(["pipewire"])
            self._wait(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), "pipewire")
            self._spawn(["wireplumber"])
            self._spawn(["pipewire-pulse"])
        self._wait(lambda: subprocess.run(["pactl", "info"], env=self.env,
                                          capture_output=True).returncode == 0, "its PulseAudio service")
        # An output (a null sink) and a microphone that hears it.
        for cmd in (["load-module", "module-null-sink", "sink_name=out", "rate=48000",
                     f"sink_properties=device.description={OUTPUT}"],
                    ["load-module", "module-remap-source", "source_name=mic", "master=out.monitor",
                     f"source_properties=device.description={MIC}"],
                    ["set-default-sink", "out"], ["set-default-source", "mic"]):
            self.pactl(*cmd)
        if self.kind == "pipewire":
            # WirePlumber takes a moment to make the new nodes the defaults.
            self._wait(lambda: "\tmic\t" in self.pactl("list", "short", "sources")
                       and self.pactl("get-default-source").strip() == "mic", "the microphone")

    def _wait(self, ready, what):
        # (A server that starts at all starts in a second or two; on a host
        # with every core busy twice over, PipeWire, WirePlumber and their
        # PulseAudio service took more than 15 s.)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if any(p.poll() is not None for p in self.procs):
                break
            if ready():
                return
            time.sleep(0.05)
        self.stop()
        with open(os.path.join(self.dir, "server.log")) as f:
            raise SystemExit(f"FAIL: the sound server ({self.kind}) did not start ({what}): "
                             + f.read()[-600:])

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True).stdout

    def server_pids(self):
        """The processes that move sound (stopped for a stall)."""
        names = ("pulseaudio",) if self.kind == "pulseaudio" else ("pipewire", "pipewire-pulse")
        return [p.pid for p in self.procs if p.args[0] in names and p.poll() is None]

    def stall(self, seconds):
        """The server stops (SIGSTOP) for a while, then goes on."""
        pids = self.server_pids()
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        time.sleep(seconds)
        for pid in pids:
            os.kill(pid, signal.SIGCONT)

    def kill(self):
        """The server dies at once (SIGKILL), players and all."""
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        self.stop_players()

    def play(self, path, latency_ms=10):
        """Plays a sound file into the output (a short buffer, so that the
        output passes the sound on at once)."""
        p = subprocess.Popen(["paplay", f"--latency-msec={latency_ms}", path], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=die_with_parent)
        self.players.append(p)
        return p

    def stop_players(self):
        for p in self.players:
            if p.poll() is None:
                p.terminate()
                p.wait()
        self.players = []

    def stop(self):
        self.stop_players()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []


def write_tone(path, hz, seconds, level=0.5, rate=48000, gaps=None):
    """A 16-bit stereo WAV of a sine at `hz`. `gaps`: (on, off) seconds, a
    tone keyed on and off."""
    frames = bytearray()
    for i in range(int(seconds * rate)):
        t = i / rate
        on = gaps is None or (t % (gaps[0] + gaps[1])) < gaps[0]
        v = int(32767 * level * math.sin(2 * math.pi * hz * t)) if on else 0
        frames += struct.pack("<hh", v, v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def late_count(err):
    """The late deliveries a run reported in its line (0 without one)."""
    m = re.search(r"came late (\d+) time", err)
    return int(m.group(1)) if m else 0
