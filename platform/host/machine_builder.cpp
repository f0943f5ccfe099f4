#include "platform/host/machine_builder.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/host/audio_sources.h"
#include "platform/host/host_memory.h"
#include "platform/host/posix_drive.h"
#include "platform/host/whole_file.h"

extern char** environ;

namespace host {

MachineSetup::~MachineSetup() {
    if (machine && pc::Machine::current_or_null() == machine.get())
        pc::Machine::set_current(nullptr);
    machine.reset();
    input.reset();
}

pc::ScriptHooks MachineSetup::script_hooks(std::function<void()> shot) const {
    const pc::AudioInput* heard = input.get();
    const pc::SoundBlaster* card_sb = sb;
    const pc::PasCard* card_pas = pas;
    return pc::ScriptHooks{std::move(shot), [heard] { return heard && heard->ended(); },
                           [card_sb, card_pas] {
                               return (card_sb && card_sb->recording() && !card_sb->paused()) ||
                                      (card_pas && card_pas->recording());
                           }};
}

std::unique_ptr<MachineSetup> build_machine(const MachineSpec& spec,
                                            std::unique_ptr<pc::AudioInput> input) {
    const Chips& chips = spec.chips;
    const char* card_name =
        spec.card == Card::SoundBlaster ? "Sound Blaster" : "Pro Audio Spectrum";
    auto needs = [](bool present, const char* chip, const char* what) {
        if (!present)
            throw pc::MachineFault{std::string(chip) + " needs " + what + " on the board"};
    };
    if (chips.system_timer) needs(chips.pic, "the system timer", "the 8259 pair");
    if (chips.sound_card) needs(chips.pic, card_name, "the 8259 pair");
    if (chips.sound_card) needs(chips.dma, card_name, "the 8237 pair");
    if (chips.dos) needs(chips.keyboard, "DOS", "the keyboard");

    auto s = std::make_unique<MachineSetup>();
    s->input = std::move(input);
    s->pacing =
        std::make_unique<RealtimePacing>(spec.host_clock ? *spec.host_clock : system_host_clock());
    pc::MachineConfig config = spec.machine;
    config.pacing = s->pacing.get();
    config.memory = &system_host_memory();
    s->machine = std::make_unique<pc::Machine>(config);
    pc::Machine& m = *s->machine;
    pc::Machine::set_current(&m);
    if (s->input) s->input->attach(m);

    // In the order of a PC's power-on: the system board's chips, the video
    // BIOS, the keyboard BIOS, DOS, then the card and its resident driver.
    if (chips.pic) s->pic = &m.add_device<pc::Pic8259>();
    if (chips.dma) s->dma = &m.add_device<pc::Dma8237>();
    // The bus: a card's interrupt and DMA request pins reach the 8259 and
    // 8237 pairs as an AT wires them (IRQ 2 on line 9).
    const pc::IsaBus bus(s->pic, s->dma);
    if (chips.system_timer) s->system_timer = &m.add_device<pc::SystemTimer>(bus.board_line(0));
    if (chips.video) s->video = &m.add_device<pc::VideoBios>(spec.video);
    if (chips.keyboard) {
        s->keyboard = &m.add_device<pc::Keyboard>();
        s->keyboard->set_script(spec.keys);
    }
    if (chips.dos) {
        // DOS's files are the host directory's unless the board is given a drive.
        pc::DosConfig dos = spec.dos;
        if (!dos.drive) dos.drive = std::make_shared<PosixDrive>(dos.current_directory);
        s->dos = &m.add_device<pc::Dos>(std::move(dos), *s->keyboard);
        MachineSetup* raw = s.get();
        s->dos->set_stdout_sink([raw](const char* p, size_t n) { raw->output.append(p, n); });
    }
    if (!chips.sound_card) return s;
    if (spec.card == Card::SoundBlaster) {
        s->sb = &m.add_device<pc::SoundBlaster>(spec.sb, bus.irq_line(spec.sb.irq),
                                                bus.dma_channel(spec.sb.dma), s->input.get());
    } else {
        s->pas = &m.add_device<pc::PasCard>(spec.pas, bus.irq_line(spec.pas.irq),
                                            bus.dma_channel(spec.pas.dma), s->input.get());
        // The driver is loaded after DOS: it chains INT 2Fh in front of it.
        if (spec.pas.driver_present)
            s->pas_driver = &m.add_device<pc::PasDriver>(spec.pas, *s->pas);
    }
    return s;
}

std::vector<std::string> dos_environment(char** host_environment) {
    std::vector<std::string> all;
    for (char** e = host_environment; e && *e; ++e)
        if (**e) all.push_back(*e);
    // The string the program takes its card from (the first that begins
    // with BLASTER, as its walk finds it) keeps its room: whoever set it
    // expects the program to see it. Each string takes its length and a
    // NUL; the block ends with a NUL and an empty word.
    const std::string* card_string = nullptr;
    for (const std::string& s : all)
        if (s.compare(0, 7, "BLASTER") == 0) {
            card_string = &s;
            break;
        }
    const size_t room = pc::layout::kEnvironmentSize - 3;
    size_t reserved = card_string && card_string->size() + 1 <= room ? card_string->size() + 1 : 0;
    size_t used = 0;
    // What is left out is left out quietly, as DOS does: a desktop's
    // environment is often larger than the block, and the program reads
    // only its card's string.
    std::vector<std::string> env;
    for (const std::string& s : all) {
        const bool is_card_string = &s == card_string;
        if (is_card_string) reserved = 0;
        if (used + reserved + s.size() + 1 > room) continue;
        used += s.size() + 1;
        env.push_back(s);
    }
    return env;
}

MachineSpec machine_spec(const RunConfig& config, Card card) {
    MachineSpec spec;
    spec.card = card;
    spec.machine.clock = config.clock;
    // The trace is always kept: it goes to FREQTIDE_TRACE's file at the
    // end, and somewhere at a fault (write_trace_after_fault).
    spec.machine.trace = true;
    spec.sb = config.sb;
    spec.pas = config.pas;
    spec.keys = config.keys;

    spec.dos.environment = dos_environment(environ);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) spec.dos.current_directory = cwd;

    // The realtime clock starts at the host's time of day; the fast clock at
    // midnight, so that a run depends only on its inputs.
    if (config.clock == pc::ClockMode::Realtime) {
        std::time_t t = std::time(nullptr);
        std::tm local{};
        localtime_r(&t, &local);
        spec.dos.time_of_day_at_start_ms =
            uint32_t(((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000);
    }
    return spec;
}

std::unique_ptr<pc::AudioInput> make_input(const std::string& text, pc::ClockMode clock) {
    std::string error;
    auto spec = parse_input(text, &error);
    std::unique_ptr<pc::AudioInput> in;
    if (spec) in = make_audio_input(*spec, clock, &error);
    if (!in) {
        std::fprintf(stderr, "make_input(\"%s\"): %s\n", text.c_str(), error.c_str());
        std::abort();
    }
    return in;
}

std::string trace_file_on_fault(const std::string& configured, bool trace_on) {
    if (!configured.empty()) return configured;
    return trace_on ? "freqtide-trace.txt" : "";
}

FaultTrace write_fault_trace(const MachineSetup* setup, const std::string& configured) {
    const pc::Machine* machine = setup ? setup->machine.get() : nullptr;
    FaultTrace written;
    written.path = trace_file_on_fault(configured, machine && machine->trace().on());
    if (written.path.empty()) return written;
    const pc::Trace empty(1);
    const pc::Trace& trace = machine ? machine->trace() : empty;
    if (!write_trace_file(trace, written.path, &written.error) && written.error.empty())
        written.error = "unknown error";
    return written;
}

int run_program(MachineSetup& setup, ProgramEntry program, const std::vector<std::string>& args) {
    pc::Machine::set_current(setup.machine.get());
    std::vector<std::string> argv_store = args;
    std::vector<char*> argv;
    argv.reserve(argv_store.size() + 1);
    for (std::string& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status;
    try {
        status = program(setup.dos->entry_registers(), int(argv_store.size()), argv.data());
    } catch (const pc::ProgramExit& e) {
        return e.status;  // DOS has already released what the program held
    }
    // Returning from main ends the program as the runtime's exit would.
    setup.dos->end_program();
    return status;
}

}  // namespace host
