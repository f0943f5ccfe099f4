// The native host's side of the run configuration: what SDL finds (capture
// devices, outputs, a display) and whether libsndfile decodes a file.
#include <SDL.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/config.h"
#include "platform/host/file_frames.h"
#include "platform/host/pipewire_sinks.h"

namespace host {

namespace {

// SDL's audio and video back ends may talk on standard error while they
// look for hardware; a refusal must stay one line.
class QuietStderr {
  public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(2);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, 2);
        if (null >= 0) close(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }

  private:
    int saved_ = -1;
};

}  // namespace

bool sound_file_decodes(const std::string& path, std::string* why) {
    SF_INFO info{};
    SNDFILE* f = nullptr;
    {
        // The decoders' own notes are not ours to print; the refusal is one line.
        QuietDecoder quiet;
        f = sf_open(path.c_str(), SFM_READ, &info);
    }
    if (!f) {
        // libsndfile's text for a file it cannot decode can be wrong ("not a
        // regular file"); only a missing or unreadable file keeps its own.
        *why = ::access(path.c_str(), R_OK) != 0 ? std::string(std::strerror(errno))
                                                 : "not a sound file that libsndfile decodes";
        return false;
    }
    bool ok = info.channels > 0 && info.samplerate > 0;
    sf_close(f);
    if (!ok) *why = "no audio in it";
    return ok;
}

bool sdl_driver_is_pipewire() {
    const char* driver = SDL_GetCurrentAudioDriver();
    return driver && std::strcmp(driver, "pipewire") == 0;
}

namespace {

// The capture devices SDL lists, the monitors of outputs among them (SDL
// hides those unless asked).
std::vector<std::string> sdl_capture_devices() {
    static std::optional<std::vector<std::string>> cached;
    if (cached) return *cached;
    std::vector<std::string> names;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_INCLUDE_MONITORS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        int n = SDL_GetNumAudioDevices(1);
        for (int i = 0; i < n; ++i)
            if (const char* name = SDL_GetAudioDeviceName(i, 1)) names.push_back(name);
    }
    cached = names;
    return names;
}

bool is_monitor(const std::string& name) {
    return name.rfind("Monitor of ", 0) == 0;
}

}  // namespace

std::string why_no_devices() {
    const char* driver = SDL_WasInit(SDL_INIT_AUDIO) ? SDL_GetCurrentAudioDriver() : nullptr;
    const std::string name = driver ? driver : "";
    if (name == "pulseaudio" || name == "pipewire") return "the sound server lists none";
    const std::string no_server = "no sound server (PulseAudio or PipeWire) could be reached";
    if (name.empty()) return no_server + ", and no other audio back end started";
    return no_server + ", and " + (name == "alsa" ? std::string("ALSA") : name) + " lists none";
}

HostProbe system_probe() {
    HostProbe p;
    p.capture_devices = [] {
        static std::optional<std::vector<std::string>> cached;
        if (cached) return *cached;
        QuietStderr quiet;
        std::vector<std::string> names;
        for (const std::string& d : sdl_capture_devices())
            if (!is_monitor(d)) names.push_back(d);
        if (SDL_WasInit(SDL_INIT_AUDIO)) {
            int n = SDL_GetNumAudioDevices(1);
            if (n < 0) {
                // The back end cannot list its devices: try the default one.
                SDL_AudioSpec want{}, have{};
                want.freq = 48000;
                want.format = AUDIO_F32SYS;
                want.channels = 2;
                want.samples = 1024;
                SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
                if (dev) {
                    SDL_CloseAudioDevice(dev);
                    names.push_back("");
                }
            }
        }
        cached = names;
        return names;
    };
    p.outputs = [] {
        QuietStderr quiet;
        std::vector<std::string> captures = sdl_capture_devices(), outputs;
        if (SDL_WasInit(SDL_INIT_AUDIO) && sdl_driver_is_pipewire()) {
            // PipeWire records any output (no monitor devices to look for):
            // those SDL lists that PipeWire names.
            const std::vector<PipeWireSink> sinks = pipewire_sinks();
            int n = SDL_GetNumAudioDevices(0);
            for (int i = 0; i < n; ++i) {
                const char* name = SDL_GetAudioDeviceName(i, 0);
                for (const PipeWireSink& sink : sinks)
                    if (name && sink.description == name) {
                        outputs.push_back(name);
                        break;
                    }
            }
        } else if (SDL_WasInit(SDL_INIT_AUDIO)) {
            int n = SDL_GetNumAudioDevices(0);
            for (int i = 0; i < n; ++i) {
                const char* name = SDL_GetAudioDeviceName(i, 0);
                if (name && std::find(captures.begin(), captures.end(), monitor_device(name)) !=
                                captures.end())
                    outputs.push_back(name);
            }
        }
        return outputs;
    };
    p.display_reachable = [] {
        static std::optional<bool> cached;
        if (cached) return *cached;
        const char* x = std::getenv("DISPLAY");
        const char* w = std::getenv("WAYLAND_DISPLAY");
        bool ok = false;
        if ((x && *x) || (w && *w)) {
            QuietStderr quiet;
            SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
            ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        }
        cached = ok;
        return ok;
    };
    return p;
}

}  // namespace host
