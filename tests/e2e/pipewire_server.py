"""A private PipeWire server for the tests, as sound_server.py's PulseAudio
one: a D-Bus session bus, PipeWire, WirePlumber and pipewire-pulse of its
own, in a runtime directory of its own, with an output (a null sink) and a
microphone that hears it (a remap source of the output's monitor), named
as the PulseAudio server names them. Clients reach it through the
PulseAudio protocol (pipewire-pulse) or through PipeWire's own (SDL's
"pipewire" driver). Started and stopped by the test; a server that cannot
be started is a failure, not a skip."""

import os
import shutil
import subprocess
import time

from sound_server import MIC, OUTPUT, die_with_parent

TOOLS = ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl", "paplay")


class PipeWireServer:
    kind = "pipewire"

    def __init__(self, work):
        for tool in TOOLS:
            if not shutil.which(tool):
                raise SystemExit(f"FAIL: {tool} is missing (apt-get install pipewire "
                                 "pipewire-pulse wireplumber dbus-daemon pulseaudio-utils)")
        self.dir = os.path.join(work, "pipewire")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir, mode=0o700)
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        for d in ("config", "state", "data"):
            os.makedirs(os.path.join(self.dir, d))
        client = os.path.join(self.dir, "client.conf")
        with open(client, "w") as f:
            f.write("autospawn = no\n")
        bus = os.path.join(self.dir, "bus")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, PIPEWIRE_RUNTIME_DIR=runtime,
                        PULSE_RUNTIME_PATH=os.path.join(runtime, "pulse"), HOME=self.dir,
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        XDG_STATE_HOME=os.path.join(self.dir, "state"),
                        XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        PULSE_CLIENTCONFIG=client,
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus)
        for k in ("PULSE_SERVER", "PIPEWIRE_REMOTE", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        self.procs = []
        self.players = []
        try:
            self._start(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                         "--address=unix:path=" + bus], lambda: os.path.exists(bus))
            self._start(["pipewire"], lambda: os.path.exists(os.path.join(runtime, "pipewire-0")))
            self._start(["wireplumber"], lambda: True)
            self._start(["pipewire-pulse"], self._pulse_answers)
            self._pactl("load-module", "module-null-sink", "sink_name=out", "rate=48000",
                        f"sink_properties=device.description={OUTPUT}")
            self._pactl("load-module", "module-remap-source", "source_name=mic",
                        "master=out.monitor", f"source_properties=device.description={MIC}")
            self._pactl("set-default-sink", "out")
            self._pactl("set-default-source", "mic")
            # WirePlumber takes the new nodes in a moment.
            self._wait(lambda: "mic" in self._pactl("get-default-source")
                       and self._node_named(OUTPUT), "the output and the microphone")
        except SystemExit:
            self.stop()
            raise

    def _start(self, cmd, ready):
        p = subprocess.Popen(cmd, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                             preexec_fn=die_with_parent)
        self.procs.append(p)
        self._wait(ready, cmd[0], p)

    def _wait(self, ready, what, proc=None):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if proc is not None and proc.poll() is not None:
                break
            if ready():
                return
            time.sleep(0.05)
        self.log.flush()
        with open(os.path.join(self.dir, "server.log")) as f:
            raise SystemExit(f"FAIL: the PipeWire server: {what} did not start: " + f.read()[-600:])

    def _pactl(self, *args):
        p = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True)
        return p.stdout if p.returncode == 0 else ""

    def _pulse_answers(self):
        return subprocess.run(["pactl", "info"], env=self.env,
                              capture_output=True).returncode == 0

    def _node_named(self, description):
        return f"Description: {description}" in self._pactl("list", "sinks")

    def play(self, path, latency_ms=10):
        """Plays a sound file into the output (a short buffer, so that the
        output passes the sound on at once)."""
        p = subprocess.Popen(["paplay", f"--latency-msec={latency_ms}", path], env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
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
        # The newest first: pipewire-pulse and WirePlumber before PipeWire,
        # the bus last.
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        if not self.log.closed:
            self.log.close()
