"""A private PulseAudio server for the tests: its own runtime directory,
an output (a null sink) and a microphone (a remap source of the output's
monitor), so that what is played into the output is what the microphone
hears. Started and stopped by the test; a server that cannot be started
is a failure, not a skip."""

import ctypes
import math
import os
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
    def __init__(self, work):
        for tool in ("pulseaudio", "pactl", "paplay"):
            if not shutil.which(tool):
                raise SystemExit(f"FAIL: {tool} is missing (apt-get install pulseaudio pulseaudio-utils)")
        self.dir = os.path.join(work, "pulse")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir, mode=0o700)
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        client = os.path.join(self.dir, "client.conf")
        with open(client, "w") as f:
            f.write("autospawn = no\n")
        self.env = dict(os.environ, PULSE_RUNTIME_PATH=runtime, XDG_RUNTIME_DIR=runtime,
                        HOME=self.dir, PULSE_CLIENTCONFIG=client)
        self.env.pop("PULSE_SERVER", None)
        script = os.path.join(self.dir, "server.pa")
        with open(script, "w") as f:
            f.write(f"load-module module-null-sink sink_name=out rate=48000 "
                    f"sink_properties=device.description={OUTPUT}\n"
                    f"load-module module-remap-source source_name=mic master=out.monitor "
                    f"source_properties=device.description={MIC}\n"
                    "set-default-sink out\nset-default-source mic\n"
                    "load-module module-native-protocol-unix\n")
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        self.proc = subprocess.Popen(
            # Realtime scheduling where the host grants it, as a desktop's
            # server has: the tests run with every core busy.
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--realtime=yes", "--high-priority=yes",
             "--log-target=stderr", "-F", script],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.players = []
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                break
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0:
                return
            time.sleep(0.05)
        self.stop()
        with open(os.path.join(self.dir, "server.log")) as f:
            raise SystemExit("FAIL: the sound server did not start: " + f.read()[-600:])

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
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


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
