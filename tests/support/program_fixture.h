// A whole emulated PC (host::build_machine) for running the program, or
// pieces of it, inside a test, with the card of the build (Sound Blaster for
// freqtide-sb, Pro Audio Spectrum with its driver for freqtide-pas), the
// fast clock (unless asked for the realtime one) and a fresh temporary directory as the current
// one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dma8237.h"
#include "platform/dos.h"
#include "platform/host/realtime_pacing.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/pas_card.h"
#include "platform/pic8259.h"
#include "platform/sound_blaster.h"
#include "platform/video_bios.h"

// The board itself is platform/host/machine_builder.h's: only the tests that
// look at its parts include that.
namespace host {
struct MachineSetup;
}
namespace pc {
class PasDriver;
}

namespace program_fixture {

// What the card's input jack hears: sample frame n of channel c (0 left,
// 1 right) at the card's own rate, full scale +-1.0.
using Signal = std::function<float(uint64_t frame, int channel, double rate)>;

struct Options {
    pc::VideoBiosConfig video{};
    pc::DosConfig dos{};  // current_directory: a fresh temporary one when empty
    pc::SoundBlasterConfig sb{};
    pc::PasConfig pas{};
    Signal signal{};     // none: silence
    std::string keys{};  // a key script in the syntax of FREQTIDE_KEYS
    pc::ClockMode clock = pc::ClockMode::Fast;
    host::HostClock* host_clock = nullptr;  // the realtime clock's host (null: the system's)
};

class ProgramPc {
  public:
    explicit ProgramPc(Options options = {});
    ~ProgramPc();
    ProgramPc(const ProgramPc&) = delete;
    ProgramPc& operator=(const ProgramPc&) = delete;

    pc::Machine& machine();
    pc::Keyboard& keyboard();
    pc::VideoBios& video();
    pc::Dma8237& dma();
    pc::Dos& dos();
    pc::Pic8259& pic();
    pc::SoundBlaster* sb();  // null in freqtide-pas
    pc::PasCard* pas();      // null in freqtide-sb
    pc::PasDriver* pas_driver();
    host::MachineSetup& setup();

    // Replaces the key script (from the next key on).
    void set_keys(const std::string& script);
    // Everything the program wrote to standard output so far.
    const std::string& output() const { return output_; }
    void clear_output() { output_.clear(); }

    const std::filesystem::path& directory() const { return directory_; }
    void write_file(const std::string& name, const std::string& bytes) const;
    // The file's bytes, or nullopt when there is none.
    std::optional<std::string> read_file(const std::string& name) const;

    // Runs the program with these arguments (argv[0] is added) and the
    // environment of the DOS configuration; returns its exit status.
    int run(const std::vector<std::string>& args = {});
    // Start-up as the program does it, up to the analysis loop (graphics
    // mode on, capture running); the exit status when start-up ended the
    // program, nullopt when it completed.
    std::optional<int> start(const std::vector<std::string>& args = {});
    // One key command: the key script is replaced by `keys` and handle_key
    // runs once; its result.
    int16_t key(const std::string& keys);
    // Runs a piece of program code as a DOS program; the exit status when
    // it ended the program, nullopt when it returned.
    std::optional<int> call(const std::function<void()>& code);

    // The colour index of a pixel of video memory at 800 bytes per line.
    uint8_t pixel(int x, int y) const;

  private:
    Options options_;
    std::filesystem::path directory_;
    bool owns_directory_ = false;
    std::unique_ptr<host::MachineSetup> setup_;
    std::string output_;
    bool runtime_started_ = false;
};

// A silent input, a constant and a sinusoid.
Signal constant(float value);
Signal sine(double hz, double level);

}  // namespace program_fixture
