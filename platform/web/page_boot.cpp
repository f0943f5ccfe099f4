#include "platform/web/page_boot.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/config.h"
#include "platform/host/machine_builder.h"
#include "platform/host/session.h"
#include "platform/web/page.h"
#include "platform/web/page_bridge.h"

namespace web {

namespace {

// The page: the canvas and its keys, the microphone the browser grants,
// the files it decoded, its log and its downloads.
class PagePort : public host::HostPort {
  public:
    // What the page offers: a microphone once the browser has granted one,
    // and always a canvas.
    host::HostProbe probe() override {
        host::HostProbe p;
        p.capture_devices = [] {
            return page_capture_rate() > 0 ? std::vector<std::string>{""}
                                           : std::vector<std::string>{};
        };
        p.display_reachable = [] { return true; };
        p.outputs = [] { return std::vector<std::string>{}; };
        return p;
    }
    // The browser names no microphone: the one it granted is "mic".
    std::vector<std::string> devices() override {
        if (page_capture_rate() > 0) return {"mic"};
        return {};
    }
    std::string why_no_devices() override {
        return "the browser has granted this page no microphone, and a page records no outputs";
    }
    void message(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
    bool output(const char* p, size_t n) override {
        std::fwrite(p, 1, n, stdout);
        std::fflush(stdout);
        return true;
    }
    void flush_output() override { std::fflush(stdout); }
    // The canvas is always there.
    bool open_picture(const host::RunConfig& config, const std::string& /*prog*/,
                      std::string* /*error*/, std::string* /*where*/) override {
        draw_ = config.video != host::VideoMode::None;
        return true;
    }
    std::unique_ptr<pc::HostBridge> attach(host::MachineSetup& setup,
                                           const host::RunConfig& /*config*/,
                                           std::function<void()> screenshot) override {
        setup.dos->set_title_sink([](const std::string& title) { page_set_title(title); });
        return std::make_unique<PageBridge>(*setup.keyboard, *setup.video, draw_,
                                            std::move(screenshot));
    }
    void detach(host::MachineSetup& setup, pc::HostBridge* bridge) override {
        // The last picture stays on the canvas.
        static_cast<PageBridge*>(bridge)->refresh(*setup.machine);
        setup.dos->set_title_sink(nullptr);
    }
    void files_changed() override { page_files_changed(); }
    // The page offers the trace as a download when the run is over.
    void trace_written(const std::string& path) override { page_trace_written(path); }

  private:
    bool draw_ = true;
};

}  // namespace

int boot(host::Card card, host::ProgramEntry program, int argc, char** argv) {
    const std::string prog = card == host::Card::SoundBlaster ? "freqtide-sb" : "freqtide-pas";
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    if (args.empty()) args.push_back(prog);
    args[0] = prog;
    PagePort port;
    const int status = host::run_session(
        port, [](const char* name) { return std::getenv(name); }, card, program, prog,
        std::move(args));
    page_ended(status);
    return status;
}

}  // namespace web
