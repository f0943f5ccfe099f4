#include "platform/web/page_boot.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/audio_sources.h"
#include "platform/host/config.h"
#include "platform/host/machine_builder.h"
#include "platform/host/screenshot.h"
#include "platform/host/whole_file.h"
#include "platform/web/page.h"
#include "platform/web/page_bridge.h"

namespace web {

namespace {

// What the page offers: a microphone once the browser has granted one, and
// always a canvas.
host::HostProbe page_probe() {
    host::HostProbe p;
    p.capture_devices = [] {
        return page_capture_rate() > 0 ? std::vector<std::string>{""} : std::vector<std::string>{};
    };
    p.display_reachable = [] { return true; };
    p.outputs = [] { return std::vector<std::string>{}; };
    return p;
}

int run(host::Card card, host::ProgramEntry program, int argc, char** argv) {
    const std::string prog = card == host::Card::SoundBlaster ? "freqtide-sb" : "freqtide-pas";
    host::ConfigResult result =
        host::read_run_config([](const char* name) { return std::getenv(name); }, page_probe());
    if (!result.config) {
        std::fprintf(stderr, "%s\n",
                     host::refusal_line(prog, result.error.variable, result.error.message).c_str());
        return 2;
    }
    const host::RunConfig& config = *result.config;
    std::string error;
    auto input = host::make_audio_input(config.input, config.clock, &error);
    if (!input) {
        std::fprintf(
            stderr, "%s\n",
            host::refusal_line(prog, "FREQTIDE_INPUT", error + "; " + host::kInputAccepts).c_str());
        return 2;
    }
    if (!config.note.empty()) std::fprintf(stderr, "%s: %s\n", prog.c_str(), config.note.c_str());

    int status = 0;
    host::Screenshots screenshots;
    std::unique_ptr<host::MachineSetup> setup;
    // The bus trace goes to the page's directory, which offers it as a
    // download when the run is over; after a fault it is written even when
    // none was asked for, as natively.
    auto write_trace = [&](const std::string& path) {
        if (path.empty()) return;
        std::string why;
        if (!host::write_trace_file(setup->machine->trace(), path, &why))
            std::fprintf(stderr, "%s: cannot write the bus trace to %s: %s\n", prog.c_str(),
                         path.c_str(), why.c_str());
        page_trace_written(path);
    };
    auto fault = [&](const std::string& what) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: machine fault: %s\n", prog.c_str(), what.c_str());
        const host::FaultTrace trace = host::write_fault_trace(setup.get(), config.trace_file);
        if (!trace.error.empty())
            std::fprintf(stderr, "%s: cannot write the bus trace to %s: %s\n", prog.c_str(),
                         trace.path.c_str(), trace.error.c_str());
        else if (!trace.path.empty())
            std::fprintf(stderr, "%s: the bus trace is in %s\n", prog.c_str(), trace.path.c_str());
        if (!trace.path.empty()) page_trace_written(trace.path);
        return 70;
    };
    try {
        setup = host::build_machine(host::machine_spec(config, card), std::move(input));
    } catch (const pc::MachineFault& f) {
        return fault(f.what);
    }
    setup->dos->set_stdout_sink([](const char* p, size_t n) {
        std::fwrite(p, 1, n, stdout);
        std::fflush(stdout);
    });
    pc::Machine& machine = *setup->machine;
    const pc::VideoBios& video = *setup->video;
    auto take_screenshot = [&] {
        std::string why;
        if (screenshots.write(host::screen_png(machine, video), &why).empty())
            std::fprintf(stderr, "%s: cannot write a screenshot: %s\n", prog.c_str(), why.c_str());
        page_files_changed();
    };
    setup->keyboard->set_script_hooks(setup->script_hooks(take_screenshot));
    setup->dos->set_title_sink([](const std::string& title) { page_set_title(title); });
    PageBridge bridge(*setup->keyboard, video, config.video != host::VideoMode::None,
                      take_screenshot);
    machine.attach_host(&bridge);

    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    if (args.empty()) args.push_back(prog);
    args[0] = prog;
    bool faulted = false;
    try {
        status = host::run_program(*setup, program, args);
    } catch (const pc::MachineFault& f) {
        status = fault(f.what);
        faulted = true;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: internal error: %s\n", prog.c_str(), e.what());
        status = 70;
    }
    std::fflush(stdout);
    if (!faulted) write_trace(config.trace_file);
    // The last picture stays on the canvas.
    bridge.refresh(machine);
    machine.attach_host(nullptr);
    setup->dos->set_title_sink(nullptr);
    page_files_changed();
    for (const std::string& note : host::take_run_notes())
        std::fprintf(stderr, "%s: %s\n", prog.c_str(), note.c_str());
    for (const std::string& name : screenshots.written())
        std::fprintf(stderr, "%s: screenshot %s\n", prog.c_str(), name.c_str());
    return status;
}

}  // namespace

int boot(host::Card card, host::ProgramEntry program, int argc, char** argv) {
    const int status = run(card, program, argc, argv);
    page_ended(status);
    return status;
}

}  // namespace web
