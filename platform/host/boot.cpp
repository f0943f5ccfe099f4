#include "platform/host/boot.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/host/audio_sources.h"
#include "platform/host/bridge.h"
#include "platform/host/config.h"
#include "platform/host/file_frames.h"
#include "platform/host/machine_builder.h"
#include "platform/host/screenshot.h"
#include "platform/host/terminal.h"
#include "platform/host/window.h"

namespace host {

namespace {

std::string program_name(Card card, int argc, char** argv) {
    if (argc > 0 && argv[0] && *argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        return slash ? slash + 1 : argv[0];
    }
    return card == Card::SoundBlaster ? "freqtide-sb" : "freqtide-pas";
}

// A line on standard error: "PROG: TEXT". A sound file's reader may be
// decoding on its own thread meanwhile.
void say(const std::string& prog, const std::string& text) {
    error_line(prog + ": " + text);
}

int refuse(const std::string& prog, const std::string& variable, const std::string& message) {
    error_line(refusal_line(prog, variable, message));
    SDL_Quit();
    return 2;
}

// Opens /dev/null on any of descriptors 0-2 that is closed, so that no file
// opened later (a sound file, the trace) takes its place and is read as keys
// or written as text. Returns whether standard input was open.
bool fill_standard_descriptors() {
    bool stdin_open = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 0) stdin_open = false;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return stdin_open;
}

}  // namespace

std::string trace_file_on_fault(const std::string& configured, bool trace_on) {
    if (!configured.empty()) return configured;
    return trace_on ? "freqtide-trace.txt" : "";
}

namespace {

// Whether the command line asks for help the Unix way or the DOS way: the
// program answers with its switches only, so the host says where the rest
// is.
bool asks_for_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i] ? argv[i] : "";
        for (const char* help : {"-?", "-h", "-H", "/?", "--help", "-help"})
            if (std::strcmp(a, help) == 0) return true;
    }
    return false;
}

}  // namespace

int boot(Card card, ProgramEntry program, int argc, char** argv, char** /*envp*/) {
    const bool stdin_open = fill_standard_descriptors();
    install_break_signals();
    const std::string prog = program_name(card, argc, argv);

    ConfigResult result =
        read_run_config([](const char* name) { return std::getenv(name); }, system_probe());
    if (!result.config) return refuse(prog, result.error.variable, result.error.message);
    const RunConfig& config = *result.config;
    if (config.list_devices) {
        const std::vector<std::string> lines = device_list(system_probe());
        for (const std::string& line : lines) std::printf("%s\n", line.c_str());
        if (lines.empty()) say(prog, "no capture device or output found: " + why_no_devices());
        SDL_Quit();
        return 0;
    }

    std::string error;
    // The Sound Blaster samples 8 bits, the Pro Audio Spectrum 16.
    auto input =
        make_audio_input(config.input, config.clock, &error, card == Card::SoundBlaster ? 8 : 16);
    if (!input) return refuse(prog, "FREQTIDE_INPUT", error + "; " + kInputAccepts);

    std::unique_ptr<Window> window;
    if (config.video != VideoMode::None) {
        window = Window::open(config.video == VideoMode::Fullscreen, config.scale, prog, &error);
        if (!window) return refuse(prog, "FREQTIDE_VIDEO", error + "; " + kVideoAccepts);
    }
    if (!config.note.empty()) say(prog, config.note);
    // Say where the picture is and how to leave, before the program talks.
    if (window)
        say(prog,
            "the picture is in the window \"" + prog + "\"; press H there for the keys, Q to quit");
    else if (config.headless_for_want_of_display)
        say(prog,
            "no display, so no window: running headless; Q (or Ctrl-C) quits; "
            "for a window run it where DISPLAY or WAYLAND_DISPLAY is set");

    if (asks_for_help(argc, argv))
        std::fprintf(stderr,
                     "%s: -? lists the program's switches; its keys, the FREQTIDE_* variables, "
                     "the files and the exit statuses are in its manual page: man %s\n",
                     prog.c_str(), prog.c_str());

    int status = 0;
    Screenshots screenshots;
    // A screenshot or the trace that could not be written: the run did not
    // do all it was asked to.
    bool host_file_lost = false;
    {
        // Keys come only from what was standard input at the start, and not
        // when standard input is the sound (file:-).
        auto reads_stdin = [](const SourceSpec* src) {
            return src && src->kind == SourceSpec::Kind::File && src->name == "-";
        };
        const bool stdin_is_sound =
            reads_stdin(&config.input.left) ||
            reads_stdin(config.input.right ? &*config.input.right : nullptr);
        Terminal terminal(stdin_open && !stdin_is_sound ? 0 : -1);
        std::unique_ptr<MachineSetup> setup;
        // Writes the trace (an empty one when the machine never came up) to
        // `path`; says where it went after a fault.
        auto write_trace = [&](const std::string& path, bool after_fault) {
            if (path.empty()) return;
            const pc::Trace empty(1);
            const pc::Trace& trace = setup ? setup->machine->trace() : empty;
            std::string why;
            if (!trace.write_file(path, &why)) {
                host_file_lost = true;
                say(prog, "cannot write the bus trace to " + path + ": " + why);
            } else if (after_fault) {
                say(prog, "the bus trace is in " + path);
            }
        };
        auto machine_fault = [&](const pc::MachineFault& f) {
            std::fflush(stdout);
            say(prog, "machine fault: " + f.what);
            const bool trace_on = setup && setup->machine->trace().on();
            write_trace(trace_file_on_fault(config.trace_file, trace_on), true);
            return 70;
        };
        try {
            setup = build_machine(machine_spec(config, card), std::move(input));
        } catch (const pc::MachineFault& f) {
            status = machine_fault(f);
        }
        if (setup) {
            // Output that cannot go out (a closed pipe) is gone; the run goes on.
            setup->dos->set_stdout_sink([gone = false](const char* p, size_t n) mutable {
                if (gone) return;
                if (std::fwrite(p, 1, n, stdout) != n || std::fflush(stdout) != 0) {
                    gone = true;
                    std::clearerr(stdout);
                }
            });
            pc::Machine& machine = *setup->machine;
            const pc::VideoBios& video = *setup->video;
            auto take_screenshot = [&] {
                std::string why;
                if (screenshots.write(screen_png(machine, video), &why).empty()) {
                    host_file_lost = true;
                    say(prog, "cannot write a screenshot: " + why);
                }
            };
            pc::AudioInput* input_now = setup->input.get();
            setup->keyboard->set_script_hooks(setup->script_hooks(take_screenshot));
            if (window) {
                window->on_screenshot_key(take_screenshot);
                Window* w = window.get();
                setup->dos->set_title_sink([w](const std::string& title) { w->set_title(title); });
            }
            Bridge bridge(*setup->keyboard, *setup->video, window.get(), &terminal);
            bridge.set_sound_made_here(!input_now || !input_now->keeps_own_pace());
            setup->machine->attach_host(&bridge);

            std::vector<std::string> args;
            args.reserve(size_t(argc));
            for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
            if (args.empty()) args.push_back(prog);
            bool faulted = false;
            try {
                status = run_program(*setup, program, args);
            } catch (const pc::MachineFault& f) {
                status = machine_fault(f);
                faulted = true;
            } catch (const std::exception& e) {
                std::fflush(stdout);
                say(prog, std::string("internal error: ") + e.what());
                status = 70;
            }
            std::fflush(stdout);
            if (!faulted) write_trace(config.trace_file, false);
            setup->machine->attach_host(nullptr);
            if (window) window->on_screenshot_key(nullptr);
            setup->dos->set_title_sink(nullptr);
        }
        // The machine and its input go before the window, the terminal and
        // SDL: the microphone is an SDL device.
    }
    // After the run: the screen was in graphics mode while the input
    // spoke.
    for (const std::string& note : take_run_notes()) say(prog, note);
    // The decoder's own notes were kept off standard error; what they
    // meant, once.
    if (decoder_spoke())
        say(prog,
            "the sound file is damaged in places: its decoder skipped what it could not read");
    window.reset();
    SDL_Quit();
    for (const std::string& name : screenshots.written()) say(prog, "screenshot " + name);
    return status == 0 && host_file_lost ? kHostFileLost : status;
}

}  // namespace host
