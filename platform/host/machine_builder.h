// Builds the emulated PC that one of the programs runs on: the 8259 pair,
// the system timer, the 8237 pair, the video BIOS, the keyboard with its
// script, DOS, and the sound card (a Sound Blaster, or a Pro Audio Spectrum
// with its resident driver) fed by an audio input. This is the one place
// where the board is wired: each chip is built with what it talks to (the
// timer and the card with their interrupt line, the card with its DMA
// channel, both handed out by the board's bus (platform/isa_bus.h), which
// wires them to the 8259 and 8237 pairs; the driver with its card; DOS with
// the keyboard), and two chips that claim the same port are a
// pc::MachineFault here. Used by the boot and by in-process tests, which
// may ask for a board with only some of the chips:
//
//     host::MachineSpec spec;            // or host::machine_spec(config, card)
//     spec.keys = *pc::parse_key_script("{wait 500}q", nullptr);
//     auto setup = host::build_machine(spec, host::make_input("tone:1000"));
//     int status = host::run_program(*setup, &freqtide_entry, {"freqtide-sb"});
//     // setup->output holds what the program wrote to standard output;
//     // setup->machine->video_memory() the screen.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_input.h"
#include "platform/dma8237.h"
#include "platform/dos.h"
#include "platform/host/boot.h"
#include "platform/host/config.h"
#include "platform/host/realtime_pacing.h"
#include "platform/isa_bus.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/pas_card.h"
#include "platform/pas_driver.h"
#include "platform/pic8259.h"
#include "platform/sound_blaster.h"
#include "platform/system_timer.h"
#include "platform/video_bios.h"

namespace host {

// The chips on the board: all of them by default. A test of one chip asks
// for that chip and the ones it is wired to; the builder refuses (with a
// pc::MachineFault) a chip without them: the timer and a card need the
// 8259 pair, a card the 8237 pair, DOS the keyboard.
struct Chips {
    bool pic = true;
    bool system_timer = true;
    bool dma = true;
    bool video = true;
    bool keyboard = true;
    bool dos = true;
    bool sound_card = true;  // the MachineSpec's card (and its driver)

    // No chip at all, or only the ones named:
    //     spec.chips = Chips::only({&Chips::pic, &Chips::dma});
    static Chips none() { return Chips{false, false, false, false, false, false, false}; }
    static Chips only(std::initializer_list<bool Chips::*> named) {
        Chips c = none();
        for (bool Chips::*chip : named) c.*chip = true;
        return c;
    }
};

struct MachineSpec {
    Card card = Card::SoundBlaster;
    pc::MachineConfig machine;  // the clock (fast by default) and bus costs
    pc::SoundBlasterConfig sb;
    pc::PasConfig pas;
    pc::VideoBiosConfig video;
    pc::DosConfig dos;
    std::vector<pc::ScriptKey> keys;
    Chips chips;
    // The host's clocks that the machine's pacing reads (null: the system's).
    HostClock* host_clock = nullptr;
};

// A machine and what it needs to outlive it. Destroying it powers the
// machine off (and makes no machine current if it was).
struct MachineSetup {
    ~MachineSetup();

    // Declared first: destroyed after the card that pulls from it.
    std::unique_ptr<pc::AudioInput> input;
    // The machine's pacing against the host's clocks; outlives it.
    std::unique_ptr<RealtimePacing> pacing;
    std::unique_ptr<pc::Machine> machine;
    // Null for a chip the MachineSpec left out.
    pc::Pic8259* pic = nullptr;
    pc::SystemTimer* system_timer = nullptr;
    pc::Dma8237* dma = nullptr;
    pc::VideoBios* video = nullptr;
    pc::Keyboard* keyboard = nullptr;
    pc::Dos* dos = nullptr;
    pc::SoundBlaster* sb = nullptr;       // with Card::SoundBlaster
    pc::PasCard* pas = nullptr;           // with Card::ProAudioSpectrum
    pc::PasDriver* pas_driver = nullptr;  // when the driver is present
    // Standard output of the program, unless a sink was set on `dos`.
    std::string output;

    // The key script's host steps on this board: `shot` for {shot}, and for
    // {eof} the input's end and whether the card is taking sound.
    pc::ScriptHooks script_hooks(std::function<void()> shot) const;
};

// Builds the machine and makes it the current one. `input` may be null
// (the card hears silence). A board that cannot be wired (two chips on one
// port, a chip without what it needs) is a pc::MachineFault.
std::unique_ptr<MachineSetup> build_machine(const MachineSpec& spec,
                                            std::unique_ptr<pc::AudioInput> input);

// The machine a run configuration asks for, with DOS given the process's
// environment (dos_environment) and current directory.
MachineSpec machine_spec(const RunConfig& config, Card card);

// The strings of a host environment that DOS gets, in their order. What
// does not fit DOS's 2 KiB block is left out (named in one line on standard
// error), but never the first string beginning with BLASTER, from which
// freqtide-sb takes its card: the strings that would crowd it out go first.
std::vector<std::string> dos_environment(char** host_environment);

// The input of a FREQTIDE_INPUT value (for tests); aborts on a bad value.
std::unique_ptr<pc::AudioInput> make_input(const std::string& text,
                                           pc::ClockMode clock = pc::ClockMode::Fast);

// Loads and starts `program` on the machine of `setup` with `args` as its
// command line (args[0] the program name); returns its exit status (from
// DOS exit, or from returning). A pc::MachineFault passes through.
int run_program(MachineSetup& setup, ProgramEntry program, const std::vector<std::string>& args);

// The file the bus trace is written to when the machine faults: the one
// FREQTIDE_TRACE names, else freqtide-trace.txt in the current directory
// when the trace was on; none ("") when it was off.
std::string trace_file_on_fault(const std::string& configured, bool trace_on);

// What write_fault_trace did: the file it wrote ("" for none) and, when
// that could not be written, why.
struct FaultTrace {
    std::string path;
    std::string error;
};

// After a machine fault: writes the trace of `setup`'s machine, up to the
// fault, to the file trace_file_on_fault names (`configured` is
// FREQTIDE_TRACE's). A machine that never came up (`setup` null) has
// nothing to show: only a file that was asked for gets its empty trace.
// The run says where the trace went, or why it could not go there.
FaultTrace write_fault_trace(const MachineSetup* setup, const std::string& configured);

}  // namespace host
