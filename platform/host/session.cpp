#include "platform/host/session.h"

#include <exception>

#include "platform/host/audio_sources.h"
#include "platform/host/machine_builder.h"
#include "platform/host/screenshot.h"
#include "platform/host/whole_file.h"

namespace host {

int run_session(HostPort& port, const Environment& env, Card card, ProgramEntry program,
                const std::string& prog, std::vector<std::string> args) {
    auto say = [&](const std::string& text) { port.message(prog + ": " + text); };
    auto refuse = [&](const std::string& variable, const std::string& message) {
        port.message(refusal_line(prog, variable, message));
        port.close();
        return 2;
    };

    ConfigResult result = read_run_config(env, port.probe());
    if (!result.config) return refuse(result.error.variable, result.error.message);
    const RunConfig& config = *result.config;
    if (config.list_devices) {
        const std::vector<std::string> lines = port.devices();
        for (const std::string& line : lines) {
            const std::string out = line + "\n";
            port.output(out.data(), out.size());
        }
        if (lines.empty()) say("no capture device or output found: " + port.why_no_devices());
        port.close();
        return 0;
    }

    std::string error;
    // The Sound Blaster samples 8 bits, the Pro Audio Spectrum 16.
    auto input =
        make_audio_input(config.input, config.clock, &error, card == Card::SoundBlaster ? 8 : 16);
    if (!input) return refuse("FREQTIDE_INPUT", error + "; " + kInputAccepts);
    std::string where;
    if (!port.open_picture(config, prog, &error, &where))
        return refuse("FREQTIDE_VIDEO", error + "; " + kVideoAccepts);
    if (!config.note.empty()) say(config.note);
    // Say where the picture is and how to leave, before the program talks.
    if (!where.empty()) say(where);
    if (const std::string help = port.help_note(prog); !help.empty()) port.message(help);

    int status = 0;
    Screenshots screenshots;
    // A screenshot or the trace that could not be written: the run did not
    // do all it was asked to.
    bool host_file_lost = false;
    {
        std::unique_ptr<MachineSetup> setup;
        // Writes the trace to FREQTIDE_TRACE's file at the end of a run.
        auto write_trace = [&](const std::string& path) {
            if (path.empty()) return;
            std::string why;
            if (!write_trace_file(setup->machine->trace(), path, &why)) {
                host_file_lost = true;
                say("cannot write the bus trace to " + path + ": " + why);
            }
            port.trace_written(path);
        };
        auto machine_fault = [&](const pc::MachineFault& f) {
            port.flush_output();
            say("machine fault: " + f.what);
            const FaultTrace trace = write_fault_trace(setup.get(), config.trace_file);
            if (!trace.error.empty()) {
                host_file_lost = true;
                say("cannot write the bus trace to " + trace.path + ": " + trace.error);
            } else if (!trace.path.empty()) {
                say("the bus trace is in " + trace.path);
            }
            if (!trace.path.empty()) port.trace_written(trace.path);
            return 70;
        };
        try {
            setup = build_machine(machine_spec(config, card), std::move(input));
        } catch (const pc::MachineFault& f) {
            status = machine_fault(f);
        }
        if (setup) {
            // Output that cannot go out (a closed pipe) is gone; the run goes on.
            setup->dos->set_stdout_sink([&port, gone = false](const char* p, size_t n) mutable {
                if (!gone && !port.output(p, n)) gone = true;
            });
            pc::Machine& machine = *setup->machine;
            const pc::VideoBios& video = *setup->video;
            auto take_screenshot = [&] {
                std::string why;
                if (screenshots.write(screen_png(machine, video), &why).empty()) {
                    host_file_lost = true;
                    say("cannot write a screenshot: " + why);
                }
                port.files_changed();
            };
            setup->keyboard->set_script_hooks(setup->script_hooks(take_screenshot));
            std::unique_ptr<pc::HostBridge> bridge = port.attach(*setup, config, take_screenshot);
            machine.attach_host(bridge.get());

            if (args.empty()) args.push_back(prog);
            bool faulted = false;
            try {
                status = run_program(*setup, program, args);
            } catch (const pc::MachineFault& f) {
                status = machine_fault(f);
                faulted = true;
            } catch (const std::exception& e) {
                port.flush_output();
                say(std::string("internal error: ") + e.what());
                status = 70;
            }
            port.flush_output();
            if (!faulted) write_trace(config.trace_file);
            port.detach(*setup, bridge.get());
            machine.attach_host(nullptr);
            port.files_changed();
        }
        // The machine and its input go before the host's devices: the
        // microphone may be one of them.
    }
    port.machine_gone();
    // After the run: the screen was in graphics mode while the input
    // spoke.
    for (const std::string& note : take_run_notes()) say(note);
    for (const std::string& note : port.closing_notes()) say(note);
    port.close();
    for (const std::string& name : screenshots.written()) say("screenshot " + name);
    return status == 0 && host_file_lost ? kHostFileLost : status;
}

}  // namespace host
