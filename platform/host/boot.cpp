#include "platform/host/boot.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/bridge.h"
#include "platform/host/config.h"
#include "platform/host/file_frames.h"
#include "platform/host/machine_builder.h"
#include "platform/host/session.h"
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

// The native host: the window (SDL), the terminal, standard output and
// error, the sound system's devices.
class NativePort : public HostPort {
  public:
    NativePort(bool stdin_open, bool asks_help) : stdin_open_(stdin_open), asks_help_(asks_help) {}

    HostProbe probe() override { return system_probe(); }
    std::vector<std::string> devices() override { return device_list(system_probe()); }
    std::string why_no_devices() override { return host::why_no_devices(); }
    // A sound file's reader may be decoding on its own thread meanwhile.
    void message(const std::string& line) override { error_line(line); }
    bool output(const char* p, size_t n) override {
        if (std::fwrite(p, 1, n, stdout) != n || std::fflush(stdout) != 0) {
            std::clearerr(stdout);
            return false;
        }
        return true;
    }
    void flush_output() override { std::fflush(stdout); }
    std::string help_note(const std::string& prog) override {
        if (!asks_help_) return {};
        return prog +
               ": -? lists the program's switches; its keys, the FREQTIDE_* variables, the "
               "files and the exit statuses are in its manual page: man " +
               prog;
    }

    bool open_picture(const RunConfig& config, const std::string& prog, std::string* error,
                      std::string* where) override {
        if (config.video != VideoMode::None) {
            window_ =
                Window::open(config.video == VideoMode::Fullscreen, config.scale, prog, error);
            if (!window_) return false;
            *where = "the picture is in the window \"" + prog +
                     "\"; press H there for the keys, Q to quit";
        } else if (config.headless_for_want_of_display) {
            *where =
                "no display, so no window: running headless; Q (or Ctrl-C) quits; "
                "for a window run it where DISPLAY or WAYLAND_DISPLAY is set";
        }
        return true;
    }

    std::unique_ptr<pc::HostBridge> attach(MachineSetup& setup, const RunConfig& config,
                                           std::function<void()> screenshot) override {
        // Keys come only from what was standard input at the start, and not
        // when standard input is the sound (file:-).
        auto reads_stdin = [](const SourceSpec* src) {
            return src && src->kind == SourceSpec::Kind::File && src->name == "-";
        };
        const bool stdin_is_sound =
            reads_stdin(&config.input.left) ||
            reads_stdin(config.input.right ? &*config.input.right : nullptr);
        terminal_ = std::make_unique<Terminal>(stdin_open_ && !stdin_is_sound ? 0 : -1);
        if (window_) {
            window_->on_screenshot_key(std::move(screenshot));
            Window* w = window_.get();
            setup.dos->set_title_sink([w](const std::string& title) { w->set_title(title); });
        }
        auto bridge =
            std::make_unique<Bridge>(*setup.keyboard, *setup.video, window_.get(), terminal_.get());
        pc::AudioInput* input = setup.input.get();
        bridge->set_sound_made_here(!input || !input->keeps_own_pace());
        return bridge;
    }
    void detach(MachineSetup& setup, pc::HostBridge* /*bridge*/) override {
        if (window_) window_->on_screenshot_key(nullptr);
        setup.dos->set_title_sink(nullptr);
    }
    void machine_gone() override { terminal_.reset(); }
    void close() override {
        window_.reset();
        SDL_Quit();
    }
    std::vector<std::string> closing_notes() override {
        // The decoder's own notes were kept off standard error; what they
        // meant, once.
        if (!decoder_spoke()) return {};
        return {"the sound file is damaged in places: its decoder skipped what it could not read"};
    }

  private:
    bool stdin_open_;
    bool asks_help_;
    std::unique_ptr<Window> window_;
    std::unique_ptr<Terminal> terminal_;
};

}  // namespace

int boot(Card card, ProgramEntry program, int argc, char** argv, char** /*envp*/) {
    const bool stdin_open = fill_standard_descriptors();
    install_break_signals();
    const std::string prog = program_name(card, argc, argv);
    std::vector<std::string> args;
    args.reserve(size_t(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    NativePort port(stdin_open, asks_for_help(argc, argv));
    return run_session(
        port, [](const char* name) { return std::getenv(name); }, card, program, prog,
        std::move(args));
}

}  // namespace host
