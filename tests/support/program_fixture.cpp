/*
 * Runs the whole program, or pieces of it, on an emulated PC built for one test. The constructor
 * settles the directory, builds the machine with a SignalInput as its audio source and loads the
 * key script. After that run, start and key all pass through call, which makes this machine
 * current and turns a ProgramExit into a status. They share runtime_started_, which tells call
 * whether the C runtime still has to be started.
 */
#include "support/program_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/keys.h"
#include "core/lifecycle.h"
#include "core/program.h"
#include "core/settings.h"
#include "dos/dosrt.h"
#include "platform/host/machine_builder.h"

namespace program_fixture {

namespace {

class SignalInput : public pc::AudioInput {
  public:
    explicit SignalInput(Signal signal) : signal_(std::move(signal)) {}
    void read(float* out, size_t frames, int channels, double rate) override {
        // position_ counts frames, so a new rate rescales it to keep the elapsed time: frame 22050
        // at 22050 Hz is one second and becomes frame 44100 at 44100 Hz. The first read finds
        // rate_ at 0 and begins at frame 0.
        if (rate != rate_) {
            // Continue the signal at the new rate from the same moment.
            position_ = rate_ > 0 ? uint64_t(double(position_) * rate / rate_) : 0;
            rate_ = rate;
        }
        // Samples are interleaved and the channels of a frame share one position_: with two
        // channels, frame 3 channel 1 lands in out[7]. An empty signal function gives silence.
        for (size_t i = 0; i < frames; ++i, ++position_)
            for (int c = 0; c < channels; ++c)
                out[i * size_t(channels) + size_t(c)] =
                    signal_ ? signal_(position_, c, rate) : 0.0f;
    }

  private:
    Signal signal_;
    double rate_ = 0;
    uint64_t position_ = 0;
};

// The process id keeps parallel test processes apart, and the counter keeps fixtures within one
// process apart. Leftovers under the same name are removed first, so the directory starts empty.
std::filesystem::path fresh_directory() {
    static std::atomic<int> counter{0};
    auto base = std::filesystem::temp_directory_path() /
                ("freqtide-core-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    return base;
}

struct Arguments {
    std::vector<std::string> storage;
    std::vector<char*> argv;
    explicit Arguments(const std::vector<std::string>& args) {
        storage.push_back("FREQTIDE.EXE");
        storage.insert(storage.end(), args.begin(), args.end());
        // The pointers are taken only once storage is complete, because a growing vector moves its
        // strings and would leave them dangling. The closing null is not counted by argc: one
        // argument gives argc 2 and three entries in argv.
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return int(storage.size()); }
};
}  // namespace

Signal constant(float value) {
    return [value](uint64_t, int, double) { return value; };
}

Signal sine(double hz, double level) {
    return [hz, level](uint64_t n, int, double rate) {
        // n / rate is the time in seconds: for 1000 Hz at a rate of 8000, frame 2 is a quarter
        // period and yields the full level.
        return float(level * std::sin(2.0 * M_PI * hz * double(n) / rate));
    };
}

ProgramPc::ProgramPc(Options options) : options_(std::move(options)) {
    // Ownership is decided before the name is filled in below, since afterwards it is no longer
    // empty. Only an owned directory is deleted by the destructor.
    owns_directory_ = options_.dos.current_directory.empty();
    directory_ =
        owns_directory_ ? fresh_directory() : std::filesystem::path(options_.dos.current_directory);
    options_.dos.current_directory = directory_.string();

    host::MachineSpec spec;
    spec.card = kPasBuild ? host::Card::ProAudioSpectrum : host::Card::SoundBlaster;
    spec.sb = options_.sb;
    spec.pas = options_.pas;
    spec.video = options_.video;
    spec.dos = options_.dos;
    spec.machine.clock = options_.clock;
    spec.host_clock = options_.host_clock;
    setup_ = host::build_machine(spec, std::make_unique<SignalInput>(options_.signal));
    setup_->dos->set_stdout_sink([this](const char* text, size_t n) { output_.append(text, n); });
    set_keys(options_.keys);
}

ProgramPc::~ProgramPc() {
    // The machine goes first, while its directory and output_ still exist.
    setup_.reset();
    std::error_code ignored;
    if (owns_directory_) std::filesystem::remove_all(directory_, ignored);
}

pc::Machine& ProgramPc::machine() {
    return *setup_->machine;
}
pc::Keyboard& ProgramPc::keyboard() {
    return *setup_->keyboard;
}
pc::VideoBios& ProgramPc::video() {
    return *setup_->video;
}
pc::Dma8237& ProgramPc::dma() {
    return *setup_->dma;
}
pc::Dos& ProgramPc::dos() {
    return *setup_->dos;
}
pc::Pic8259& ProgramPc::pic() {
    return *setup_->pic;
}
pc::SoundBlaster* ProgramPc::sb() {
    return setup_->sb;
}
pc::PasCard* ProgramPc::pas() {
    return setup_->pas;
}
pc::PasDriver* ProgramPc::pas_driver() {
    return setup_->pas_driver;
}
host::MachineSetup& ProgramPc::setup() {
    return *setup_;
}

void ProgramPc::set_keys(const std::string& script) {
    std::string error;
    auto keys = pc::parse_key_script(script, &error);
    // A script that does not parse throws here, before the keyboard's present script is replaced.
    if (!keys) throw std::runtime_error("bad key script: " + error);
    setup_->keyboard->set_script(std::move(*keys));
}

void ProgramPc::write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream out(directory_ / name, std::ios::binary);
    out << bytes;
}

std::optional<std::string> ProgramPc::read_file(const std::string& name) const {
    std::ifstream in(directory_ / name, std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty one gives an empty string.
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int ProgramPc::run(const std::vector<std::string>& args) {
    Arguments a(args);
    int status = 0;
    // The whole program brings its own start-up; its end ends the runtime.
    runtime_started_ = true;
    // With the flag already set, call skips its own dosrt::startup.
    auto ended = call(
        [&] { status = freqtide_entry(setup_->dos->entry_registers(), a.argc(), a.argv.data()); });
    // call clears the flag only on ProgramExit, so a plain return needs this for the next start or
    // key to get a new runtime.
    runtime_started_ = false;
    return ended ? *ended : status;
}

std::optional<int> ProgramPc::start(const std::vector<std::string>& args) {
    Arguments a(args);
    // The work stays inside the lambda so that dosrt::environment() is read after call has started
    // the runtime.
    return call([&] {
        reset_program_state();
        start_program(a.argc(), a.argv.data(), dosrt::environment());
    });
}

int16_t ProgramPc::key(const std::string& keys) {
    set_keys(keys);
    int16_t result = -1;
    auto ended = call([&] { result = handle_key(); });
    if (ended)
        throw std::runtime_error("the key ended the program with status " + std::to_string(*ended));
    return result;
}

std::optional<int> ProgramPc::call(const std::function<void()>& code) {
    // Set on each call, because another fixture may have made its own machine current in between.
    pc::Machine::set_current(setup_->machine.get());
    try {
        // Pieces of the program run as in a program: after its start-up.
        if (!runtime_started_) {
            dosrt::startup(setup_->dos->entry_registers());
            runtime_started_ = true;
        }
        code();
    } catch (const pc::ProgramExit& e) {
        // An exit ends the runtime, so the next call starts it again; without one, successive
        // calls share a single start-up.
        runtime_started_ = false;
        return e.status;
    }
    return std::nullopt;
}

uint8_t ProgramPc::pixel(int x, int y) const {
    // Rows are 800 bytes with one byte per pixel: x 5, y 2 reads offset 1605. Both coordinates
    // must be non-negative, as they are cast to unsigned.
    return setup_->machine->video_memory()[uint32_t(y) * 800 + uint32_t(x)];
}

}  // namespace program_fixture
