// The run configuration: the FREQTIDE_* environment variables, checked
// before anything starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/pas_card.h"
#include "platform/sound_blaster.h"

namespace host {

// One sound source of FREQTIDE_INPUT.
struct SourceSpec {
    enum class Kind { Mic, Monitor, File, Tone, Sweep, Noise, Silence, Demo };
    Kind kind = Kind::Silence;
    // mic: the capture device, monitor: the output ("" = the default one);
    // file: the path
    std::string name;
    double hz1 = 0;  // tone: the frequency; sweep: the start
    double hz2 = 0;  // sweep: the end
    double seconds = 0;
    double level = 0.5;  // fraction of full scale
    bool operator==(const SourceSpec&) const = default;
};

// What the card's input jack hears: one source on both sides, or a source
// for the left and one for the right.
struct InputSpec {
    SourceSpec left;
    std::optional<SourceSpec> right;
    bool operator==(const InputSpec&) const = default;
};

enum class VideoMode { Window, Fullscreen, None };
// How the 800 x 600 picture fills the window: by whole multiples with
// nearest-neighbour pixels (the 8 x 16 letters stay even) and black bars,
// or stretched smoothly to the largest 4:3 box.
enum class ScaleMode { Integer, Smooth };

struct RunConfig {
    InputSpec input;
    VideoMode video = VideoMode::None;
    // FREQTIDE_VIDEO was not set and no display could be reached.
    bool headless_for_want_of_display = false;
    ScaleMode scale = ScaleMode::Integer;
    pc::ClockMode clock = pc::ClockMode::Realtime;
    std::vector<pc::ScriptKey> keys;
    pc::SoundBlasterConfig sb;
    pc::PasConfig pas;
    // FREQTIDE_TRACE: the file the bus trace goes to when the run ends (or
    // the machine faults); empty: the trace is off.
    std::string trace_file;
    // FREQTIDE_INPUT=list: print the devices (device_list) and end.
    bool list_devices = false;
    // A line for standard error about a default that was chosen (no
    // capture device: the demo signal plays), or empty.
    std::string note;
};

// A refused value: the variable and a one-line description of the fault
// and of what the variable takes.
struct ConfigError {
    std::string variable;
    std::string message;
};

// What the host offers, asked only when a value needs it.
struct HostProbe {
    // Names of the capture devices (not the monitors of outputs).
    std::function<std::vector<std::string>()> capture_devices;
    // Whether a window can be opened.
    std::function<bool()> display_reachable;
    // Names of the outputs whose sound can be recorded (their monitors);
    // none when not set.
    std::function<std::vector<std::string>()> outputs = {};
};

// Every capture device and every output's monitor, each as the
// FREQTIDE_INPUT value that selects it (mic:NAME, monitor:NAME).
std::vector<std::string> device_list(const HostProbe& probe);

// The capture device that records an output: how PulseAudio (and
// PipeWire's server for it) names an output's monitor.
std::string monitor_device(const std::string& output);

// Whether SDL's audio runs on its PipeWire driver (no monitors there: an
// output is recorded by the properties of the stream, host/pipewire_sinks.h).
bool sdl_driver_is_pipewire();

// Looks a variable up; null when it is not set.
using Environment = std::function<const char*(const char*)>;

struct ConfigResult {
    std::optional<RunConfig> config;
    ConfigError error;  // when `config` is empty
};

// Every variable is checked in full before the defaults that need the
// host (capture device, display) are asked for.
ConfigResult read_run_config(const Environment& env, const HostProbe& probe);

// Single-variable parsers (empty optional and `error` set on a bad value).
std::optional<InputSpec> parse_input(const std::string& text, std::string* error);
std::optional<pc::SoundBlasterConfig> parse_sb(const std::string& text, std::string* error);
std::optional<pc::PasConfig> parse_pas(const std::string& text, std::string* error);
// Whether the trace can be written to `path` as the writer of whole files
// writes it: a regular file or a new name (through a link, where it
// leads) in a directory where the file beside it can be made and written;
// or written straight into, a FIFO, a terminal or /dev/null.
bool trace_file_writable(const std::string& path, std::string* error);

// A refused value in double quotes, as every refusal shows one: at most 200
// characters of it (then "…"), every byte outside printable ASCII as \xHH.
std::string quoted(const std::string& value);
// The one line of a refusal: "PROG: VARIABLE: MESSAGE", control bytes of
// the message (a library's or the host's words in it) escaped.
std::string refusal_line(const std::string& prog, const std::string& variable,
                         const std::string& message);

// What each variable takes, for messages and the help of a refusal.
extern const char* const kInputAccepts;
extern const char* const kVideoAccepts;
extern const char* const kScaleAccepts;
extern const char* const kClockAccepts;
extern const char* const kKeysAccepts;
extern const char* const kSbAccepts;
extern const char* const kPasAccepts;
extern const char* const kTraceAccepts;

// Whether the file at `path` holds sound the host's decoder reads (why not
// in `why`). Each host has its own: natively libsndfile opens it; the page
// takes it, since the browser decodes the file when the run starts.
bool sound_file_decodes(const std::string& path, std::string* why);

// The probe of the real host: SDL audio capture devices, and a display
// (DISPLAY or WAYLAND_DISPLAY set and SDL video starts). Initialises the
// SDL subsystems it asks; what SDL's back ends print while probing is kept
// off standard error.
HostProbe system_probe();

// Why the real host's probe found no capture device and no output: which
// audio back end answered, if any (no sound server reached, or one that
// lists none).
std::string why_no_devices();

}  // namespace host
