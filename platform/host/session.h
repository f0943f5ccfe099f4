// One run of a program on the emulated PC, from the run configuration to
// the exit status, as every host does it: the configuration read and
// refused, the device list, the input made, the machine built, the program
// run, machine faults, the bus trace written, screenshots, the notes after
// the run and the status. What differs between hosts (the native window
// and terminal, the page's canvas) is behind HostPort.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/boot.h"
#include "platform/host/config.h"
#include "platform/machine.h"

namespace host {

struct MachineSetup;

// What a host gives a run.
class HostPort {
  public:
    virtual ~HostPort() = default;

    // What the configuration's defaults ask of the host (capture devices,
    // a display).
    virtual HostProbe probe() = 0;
    // FREQTIDE_INPUT=list: every device the host knows, each as the
    // FREQTIDE_INPUT value that selects it; and why there is none.
    virtual std::vector<std::string> devices() = 0;
    virtual std::string why_no_devices() = 0;

    // One line of the host's own messages (standard error, the page's log).
    virtual void message(const std::string& line) = 0;
    // The program's standard output; false once it cannot go out.
    virtual bool output(const char* bytes, size_t n) = 0;
    // What the program wrote goes out before a message of the host's.
    virtual void flush_output() {}
    // The line of the page's or the host's help beside the program's own
    // switches, or "" when there is none.
    virtual std::string help_note(const std::string& prog) { return {}; }

    // Opens the picture the configuration asks for before the machine is
    // built. False refuses FREQTIDE_VIDEO with `error`. `where` is set to a
    // line that says where the picture is, when there is one to say.
    virtual bool open_picture(const RunConfig& config, const std::string& prog, std::string* error,
                              std::string* where) = 0;
    // The host side of the run as the machine sees it (keys in, picture
    // out, the idle call), with the screenshot key going to `screenshot`;
    // null for a host without any (a batch run).
    virtual std::unique_ptr<pc::HostBridge> attach(MachineSetup& setup, const RunConfig& config,
                                                   std::function<void()> screenshot) = 0;
    // The program has ended: the last picture shown, the key sources let
    // go. The machine is still there.
    virtual void detach(MachineSetup& setup, pc::HostBridge* bridge) {}
    // The machine and its input are gone: the key sources go.
    virtual void machine_gone() {}
    // The run is over: the host's devices go (window, sound system).
    virtual void close() {}

    // A file in the current directory was written (a screenshot, a GIF,
    // the state file) or the trace was written to `path`.
    virtual void files_changed() {}
    virtual void trace_written(const std::string& path) {}
    // What the host has to say about the run once it is over, beside the
    // run's own notes.
    virtual std::vector<std::string> closing_notes() { return {}; }
};

// Runs `program` as `prog` with `args` (args[0] included) on the machine
// the host's configuration (`env`) asks for, and returns the exit status:
// 2 for a refused configuration, 70 for a machine fault, kHostFileLost for
// a run that went well but lost a screenshot or the trace.
int run_session(HostPort& port, const Environment& env, Card card, ProgramEntry program,
                const std::string& prog, std::vector<std::string> args);

}  // namespace host
