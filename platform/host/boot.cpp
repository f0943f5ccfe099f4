#include "platform/host/boot.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/host/audio_sources.h"
#include "platform/host/bridge.h"
#include "platform/host/config.h"
#include "platform/host/machine_builder.h"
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

int refuse(const std::string& prog, const std::string& variable, const std::string& message) {
    std::fprintf(stderr, "%s: %s: %s\n", prog.c_str(), variable.c_str(), message.c_str());
    SDL_Quit();
    return 2;
}

}  // namespace

std::string trace_file_on_fault(const std::string& configured, bool trace_on) {
    if (!configured.empty()) return configured;
    return trace_on ? "freqtide-trace.txt" : "";
}

int boot(Card card, ProgramEntry program, int argc, char** argv, char** /*envp*/) {
    const std::string prog = program_name(card, argc, argv);

    ConfigResult result =
        read_run_config([](const char* name) { return std::getenv(name); }, system_probe());
    if (!result.config) return refuse(prog, result.error.variable, result.error.message);
    const RunConfig& config = *result.config;
    if (config.list_devices) {
        for (const std::string& line : device_list(system_probe())) std::printf("%s\n", line.c_str());
        SDL_Quit();
        return 0;
    }

    std::string error;
    auto input = make_audio_input(config.input, config.clock, &error);
    if (!input) return refuse(prog, "FREQTIDE_INPUT", error + "; " + kInputAccepts);

    std::unique_ptr<Window> window;
    if (config.video != VideoMode::None) {
        window = Window::open(config.video == VideoMode::Fullscreen, &error);
        if (!window) return refuse(prog, "FREQTIDE_VIDEO", error + "; " + kVideoAccepts);
    }
    if (!config.note.empty()) std::fprintf(stderr, "%s: %s\n", prog.c_str(), config.note.c_str());

    install_break_signals();
    int status = 0;
    {
        Terminal terminal(0);
        std::unique_ptr<MachineSetup> setup;
        // Writes the trace (an empty one when the machine never came up) to
        // `path`; says where it went after a fault.
        auto write_trace = [&](const std::string& path, bool after_fault) {
            if (path.empty()) return;
            const pc::Trace empty(1);
            const pc::Trace& trace = setup ? setup->machine->trace() : empty;
            std::string why;
            if (!trace.write_file(path, &why))
                std::fprintf(stderr, "%s: cannot write the bus trace to %s: %s\n", prog.c_str(),
                             path.c_str(), why.c_str());
            else if (after_fault)
                std::fprintf(stderr, "%s: the bus trace is in %s\n", prog.c_str(), path.c_str());
        };
        auto machine_fault = [&](const pc::MachineFault& f) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: machine fault: %s\n", prog.c_str(), f.what.c_str());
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
            setup->dos->set_stdout_sink([](const char* p, size_t n) {
                std::fwrite(p, 1, n, stdout);
                std::fflush(stdout);
            });
            Bridge bridge(*setup->keyboard, *setup->video, window.get(), &terminal);
            setup->machine->attach_host(&bridge);

            std::vector<std::string> args;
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
                std::fprintf(stderr, "%s: internal error: %s\n", prog.c_str(), e.what());
                status = 70;
            }
            std::fflush(stdout);
            if (!faulted) write_trace(config.trace_file, false);
            setup->machine->attach_host(nullptr);
        }
        // The machine and its input go before the window, the terminal and
        // SDL: the microphone is an SDL device.
    }
    // After the run: the screen was in graphics mode while the input
    // spoke.
    for (const std::string& note : take_run_notes())
        std::fprintf(stderr, "%s: %s\n", prog.c_str(), note.c_str());
    window.reset();
    SDL_Quit();
    return status;
}

}  // namespace host
