// The machine builder and the host bridge, with standard input on a pipe.
#include "platform/host/machine_builder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dos/dosrt.h"
#include "dos/pc.h"
#include "platform/host/bridge.h"

namespace {

using namespace pc::keys;

// Prints its last argument and the argument count, then returns 4, so a caller can check
// arguments, environment and exit status in one run. With {"freqtide-sb", "-x"} the first line is
// "hello -x 2".
int hello_program(int argc, char** argv, char** envp) {
    dosrt::printf("hello %s %d\n", argv[argc - 1], argc);
    // The environment given to main is the DOS one.
    for (char** e = envp; *e; ++e)
        if (std::string(*e).rfind("HOST_MACHINE_TEST=", 0) == 0) dosrt::printf("%s\n", *e);
    return 4;
}

// Ends through dosrt::exit instead of returning. There is no return statement, so the function
// relies on that call not coming back.
int exiting_program(int, char**, char**) {
    dosrt::puts("bye");
    dosrt::exit(3);
}

// Calls a far address at which this test has put no code. The fault leaves through the call, so
// the return is only there for the signature.
int faulting_program(int, char**, char**) {
    pc::Regs r;
    pc::call_far(pc::FarPtr{0x1234, 0x5678}, r);
    return 0;
}

TEST(HostMachine, BuildsEachCardWithItsSettings) {
    host::MachineSpec sb;
    sb.sb.base = 0x240;
    auto s = host::build_machine(sb, host::make_input("tone:1000"));
    EXPECT_EQ(&pc::Machine::current(), s->machine.get());
    ASSERT_TRUE(s->sb && s->pic && s->dma && s->video && s->keyboard && s->dos);
    EXPECT_EQ(s->sb->config().base, 0x240);
    EXPECT_FALSE(s->pas);
    // The DSP answers at its base: reset, then 0xAA.
    pc::outp(0x246, 1);
    // A DSP reset is a 1 and then a 0 written to base + 6. With the base at 240h that is 246h, and
    // the answer is read at base + 0Ah, 24Ah.
    pc::outp(0x246, 0);
    // The DSP needs time to come out of reset, so emulated time has to pass before the ready byte
    // can be read.
    s->machine->delay(100 * pc::kMicrosecond);
    EXPECT_EQ(pc::inp(0x24A), 0xAA);
    // Destroying the setup must also withdraw the machine as the current one, which the next line
    // checks.
    s.reset();
    EXPECT_EQ(pc::Machine::current_or_null(), nullptr);

    host::MachineSpec pas;
    pas.card = host::Card::ProAudioSpectrum;
    s = host::build_machine(pas, nullptr);
    ASSERT_TRUE(s->pas && s->pas_driver);
    EXPECT_FALSE(s->sb);
    pc::Regs r;
    // The installation check of the PAS driver on the multiplex interrupt: BX, CX and DX combined
    // by exclusive-or give 4D56h, the letters "MV".
    r.ax = 0xBC00;
    r.bx = 0x3F3F;
    pc::int86(0x2F, r);
    EXPECT_EQ(r.bx ^ r.cx ^ r.dx, 0x4D56);
    s.reset();

    // The driver is separate from the card: without it the hardware is still built, and only
    // pas_driver stays empty.
    pas.pas.driver_present = false;
    s = host::build_machine(pas, nullptr);
    ASSERT_TRUE(s->pas);
    EXPECT_FALSE(s->pas_driver);
}

TEST(HostMachine, TwoChipsOnOnePortAreRefusedWhenTheBoardIsBuilt) {
    const struct {
        host::Card card;
        uint16_t base;
        const char* port;
        const char* holder;
        const char* claimant;
    } cases[] = {
        // Reset at base + 6 lands on the DAC's pixel mask.
        {host::Card::SoundBlaster, 0x3C0, "03C6", "video BIOS", "Sound Blaster"},
        // Status (0B89h at 388h) lands on the master 8259's mask, or on the
        // system timer's counter 0.
        {host::Card::ProAudioSpectrum, 0x0820, "0021", "8259 pair", "Pro Audio Spectrum"},
        {host::Card::ProAudioSpectrum, 0x0841, "0040", "system timer", "Pro Audio Spectrum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        host::MachineSpec spec;
        spec.card = c.card;
        spec.sb.base = c.base;
        // Both bases are set, though only the card named in spec.card is built. The PAS figures in
        // the table fit ports moved by exclusive-or: 0B89h ^ 388h is 0801h, which gives 0021h with
        // base 0820h and 0040h with base 0841h.
        spec.pas.base = c.base;
        try {
            auto s = host::build_machine(spec, nullptr);
            ADD_FAILURE() << "the board was built";
        } catch (const pc::MachineFault& f) {
            // The message has to name the port, the chip that already holds it and the one that
            // wanted it, so that a user can tell which setting to change.
            EXPECT_NE(f.what.find(c.port), std::string::npos) << f.what;
            EXPECT_NE(f.what.find(c.holder), std::string::npos) << f.what;
            EXPECT_NE(f.what.find(c.claimant), std::string::npos) << f.what;
        }
        // Nothing of the half-built board stays behind as the current machine.
        EXPECT_EQ(pc::Machine::current_or_null(), nullptr);
    }
}

TEST(HostMachine, ABoardWithOnlyTheChipsAskedFor) {
    host::MachineSpec spec;
    spec.chips = host::Chips::only({&host::Chips::pic, &host::Chips::keyboard, &host::Chips::dos});
    auto s = host::build_machine(spec, nullptr);
    ASSERT_TRUE(s->pic && s->keyboard && s->dos);
    EXPECT_FALSE(s->system_timer || s->dma || s->video || s->sb || s->pas || s->pas_driver);
    pc::Machine& m = *s->machine;
    // Only the 8259 pair's ports answer; without the timer nothing waits on
    // the scheduler.
    EXPECT_NE(m.port_owner(0x21), nullptr);
    // One port from each absent chip: the first 8237, the timer's counter 0, the DAC's pixel mask,
    // and the reset port of a Sound Blaster at 220h.
    for (uint16_t port : {0x00, 0x40, 0x3C6, 0x226})
        EXPECT_EQ(m.port_owner(port), nullptr) << std::hex << port;
    EXPECT_FALSE(m.scheduler().next_event_time());

    // A board of everything but the card.
    spec.chips = host::Chips{};
    // A default Chips has every chip switched on, so clearing one flag is enough to leave out one
    // part.
    spec.chips.sound_card = false;
    // The new board is built before the assignment destroys the old one, so for a moment two
    // setups exist.
    s = host::build_machine(spec, nullptr);
    EXPECT_TRUE(s->pic && s->system_timer && s->dma && s->video && s->keyboard && s->dos);
    EXPECT_FALSE(s->sb);
    EXPECT_EQ(s->machine->port_owner(0x226), nullptr);
}

TEST(HostMachine, AChipWithoutWhatItIsWiredToIsRefused) {
    using C = host::Chips;
    const struct {
        // Pointers to the flags in Chips, so that a case can list which ones to clear. Clearing
        // pic alone makes the system timer complain; the timer has to go as well before the Sound
        // Blaster's own need for the 8259 pair is reported.
        std::vector<bool C::*> missing;
        host::Card card;
        const char* words;
    } cases[] = {
        {{&C::pic}, host::Card::SoundBlaster, "the system timer needs the 8259 pair"},
        {{&C::pic, &C::system_timer},
         host::Card::SoundBlaster,
         "Sound Blaster needs the 8259 pair"},
        {{&C::dma}, host::Card::SoundBlaster, "Sound Blaster needs the 8237 pair"},
        {{&C::dma}, host::Card::ProAudioSpectrum, "Pro Audio Spectrum needs the 8237 pair"},
        {{&C::keyboard}, host::Card::SoundBlaster, "DOS needs the keyboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        host::MachineSpec spec;
        spec.card = c.card;
        for (bool C::*chip : c.missing) spec.chips.*chip = false;
        try {
            auto s = host::build_machine(spec, nullptr);
            ADD_FAILURE() << "the board was built";
        } catch (const pc::MachineFault& f) {
            EXPECT_NE(f.what.find(c.words), std::string::npos) << f.what;
        }
    }
}

TEST(HostMachine, RunsAProgramToItsStatus) {
    // The variable is set only while machine_spec runs. The program still prints it later, which
    // shows that the spec keeps the environment as it was at that call.
    setenv("HOST_MACHINE_TEST", "yes", 1);
    host::RunConfig cfg;
    cfg.clock = pc::ClockMode::Fast;
    host::MachineSpec spec = host::machine_spec(cfg, host::Card::SoundBlaster);
    unsetenv("HOST_MACHINE_TEST");
    EXPECT_EQ(spec.machine.clock, pc::ClockMode::Fast);
    EXPECT_FALSE(spec.dos.current_directory.empty());

    auto s = host::build_machine(spec, nullptr);
    EXPECT_EQ(host::run_program(*s, &dosrt::entry<hello_program>, {"freqtide-sb", "-x"}), 4);
    EXPECT_EQ(s->output, "hello -x 2\nHOST_MACHINE_TEST=yes\n");

    s = host::build_machine(spec, nullptr);
    EXPECT_EQ(host::run_program(*s, &dosrt::entry<exiting_program>, {"freqtide-sb"}), 3);
    EXPECT_EQ(s->output, "bye\n");

    s = host::build_machine(spec, nullptr);
    // A machine fault is not turned into an exit status: it passes through run_program to the
    // caller.
    EXPECT_THROW(host::run_program(*s, &dosrt::entry<faulting_program>, {"freqtide-sb"}),
                 pc::MachineFault);
}

// A fault's trace: the ring was on from power-on without being asked for,
// and after the fault it goes to FREQTIDE_TRACE's file, else to
// freqtide-trace.txt in the current directory, ending with the far call
// that faulted. A board that was never built leaves nothing, unless a file
// was asked for: that gets an empty trace.
TEST(HostMachine, AFaultWritesTheTraceUpToIt) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "fault_trace_test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path was = fs::current_path();
    fs::current_path(dir);
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    for (const std::string configured : {"", "asked.trace"}) {
        SCOPED_TRACE("FREQTIDE_TRACE=" + configured);
        host::RunConfig cfg;
        cfg.trace_file = configured;
        auto s = host::build_machine(host::machine_spec(cfg, host::Card::SoundBlaster), nullptr);
        EXPECT_THROW(host::run_program(*s, &dosrt::entry<faulting_program>, {"freqtide-sb"}),
                     pc::MachineFault);
        const host::FaultTrace written = host::write_fault_trace(s.get(), configured);
        const std::string want = configured.empty() ? "freqtide-trace.txt" : configured;
        EXPECT_EQ(written.path, want);
        EXPECT_EQ(written.error, "");
        const std::string text = slurp(dir / want);
        ASSERT_EQ(text.rfind("# freqtide bus trace: ", 0), 0u) << text.substr(0, 200);
        EXPECT_NE(text.find("\"DOS\""), std::string::npos) << "the devices named";
        const size_t last = text.rfind('\n', text.size() - 2);
        EXPECT_NE(text.find(" far-call target=5678:1234 ax=", last), std::string::npos)
            << text.substr(last);
        fs::remove(dir / want);
    }
    host::FaultTrace none = host::write_fault_trace(nullptr, "");
    EXPECT_EQ(none.path, "");
    EXPECT_TRUE(fs::is_empty(dir));
    none = host::write_fault_trace(nullptr, "built.trace");
    EXPECT_EQ(none.path, "built.trace");
    EXPECT_EQ(slurp(dir / "built.trace").rfind("# freqtide bus trace: 0 records of 0", 0), 0u);
    fs::current_path(was);
    fs::remove_all(dir);
}

// DOS gets the host's environment as it is, in its order: freqtide-sb's
// walk then finds the BLASTER string the host has first. Strings beyond
// the 2 KiB block are left out, but never that BLASTER string.
TEST(HostMachine, TheDosEnvironmentKeepsTheHostOrder) {
    // Two of `pad` fill the block but for 9 bytes; two of `snug` and a
    // short string fill it but for 9.
    const std::string pad(1015, 'p'), snug(1008, 's');
    // Each string takes its length plus a zero byte. "A=" + pad is 1018 bytes, so two of them
    // leave 9: "D=1" needs 4 and fits, the BLASTER string needs 19 and does not. B is therefore
    // dropped in "BLASTER keeps its room". In the last case BLASTERX is the string the walk meets
    // first, so the later BLASTER gets no room held for it and is left out.
    const struct {
        const char* what;
        std::vector<std::string> host;
        std::vector<std::string> dos;
    } cases[] = {
        {"BLASTER stays where it is",
         {"PATH=/bin", "BLASTER=A240 I7 D3", "HOME=/root"},
         {"PATH=/bin", "BLASTER=A240 I7 D3", "HOME=/root"}},
        {"two BLASTER strings keep their order",
         {"BLASTER=A220 I5 D1", "X=1", "BLASTER=A240 I7 D3"},
         {"BLASTER=A220 I5 D1", "X=1", "BLASTER=A240 I7 D3"}},
        {"BLASTERX in front of BLASTER",
         {"BLASTERX=A260", "BLASTER=A220 I5 D1"},
         {"BLASTERX=A260", "BLASTER=A220 I5 D1"}},
        {"what does not fit is left out, later strings that fit are kept",
         {"A=" + pad, "B=" + pad, "C=" + pad, "D=1"},
         {"A=" + pad, "B=" + pad, "D=1"}},
        {"BLASTER keeps its room",
         {"A=" + pad, "B=" + pad, "BLASTER=A240 I7 D3", "D=1"},
         {"A=" + pad, "BLASTER=A240 I7 D3", "D=1"}},
        {"the BLASTER string that counts keeps its room, not a later one",
         {"BLASTERX=A260", "A=" + snug, "B=" + snug, "BLASTER=A240 I7 D3"},
         {"BLASTERX=A260", "A=" + snug, "B=" + snug}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A writable copy, because envp holds plain char pointers into these strings. The store
        // must stay unchanged while envp is in use, and a null pointer ends the list.
        std::vector<std::string> store = c.host;
        std::vector<char*> envp;
        envp.reserve(store.size() + 1);
        for (std::string& s : store) envp.push_back(s.data());
        envp.push_back(nullptr);
        EXPECT_EQ(host::dos_environment(envp.data()), c.dos);
    }
    // machine_spec gives DOS the process's own environment.
    setenv("BLASTER", "A240 I7 D3", 1);
    auto spec = host::machine_spec(host::RunConfig{}, host::Card::SoundBlaster);
    // Taken before BLASTER is unset, so that both sides come from the same environment.
    const auto expected = host::dos_environment(environ);
    unsetenv("BLASTER");
    EXPECT_EQ(spec.dos.environment, expected);
}

// A machine whose host bridge reads keys from a pipe: the terminal has the read end, and the test
// writes to the other or closes it to make the input end.
class HostBridgePipe : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(p_), 0);
        host::MachineSpec spec;
        setup_ = host::build_machine(spec, nullptr);
        terminal_ = std::make_unique<host::Terminal>(p_[0]);
        bridge_ = std::make_unique<host::Bridge>(*setup_->keyboard, *setup_->video, nullptr,
                                                 terminal_.get());
        setup_->machine->attach_host(bridge_.get());
    }
    void TearDown() override {
        // Detached first, because the machine was given a bare pointer to the bridge, and bridge_
        // is destroyed before setup_.
        setup_->machine->attach_host(nullptr);
        if (p_[1] >= 0) close(p_[1]);
        close(p_[0]);
    }
    void send(const std::string& s) {
        ASSERT_EQ(write(p_[1], s.data(), s.size()), ssize_t(s.size()));
    }

    // -1 marks an end that is not open; TearDown skips the write end when a test has closed it
    // already.
    int p_[2] = {-1, -1};
    // The order of these members matters. The bridge refers to the setup's keyboard and video and
    // to the terminal, so it is declared last and destroyed first.
    std::unique_ptr<host::MachineSetup> setup_;
    std::unique_ptr<host::Terminal> terminal_;
    std::unique_ptr<host::Bridge> bridge_;
};

TEST_F(HostBridgePipe, StandardInputIsAKeySourceUntilItsEnd) {
    pc::Keyboard& kb = *setup_->keyboard;
    EXPECT_FALSE(kb.closed());
    send("ab");
    // A key wait with the fast clock and nothing scheduled waits for input.
    EXPECT_EQ(kb.read_key(), for_char('a'));
    EXPECT_EQ(kb.read_key(), for_char('b'));
    close(p_[1]);
    // Keeps TearDown from closing the same descriptor number a second time.
    p_[1] = -1;
    // Input at its end, no window, no script: closed, and keys are Escape.
    EXPECT_EQ(kb.read_key(), kEscape);
    EXPECT_TRUE(kb.closed());
    EXPECT_FALSE(bridge_->wait_for_input(*setup_->machine));
}

TEST_F(HostBridgePipe, InterruptIsABreakAndTerminateEndsTheRun) {
    host::install_break_signals();
    raise(SIGINT);
    setup_->machine->idle();
    EXPECT_TRUE(setup_->keyboard->ctrl_break_pending());
    signal(SIGINT, SIG_DFL);
    // The next platform call ends the process on the signal (a key waits,
    // so the idle call would return at once).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                host::install_break_signals();
                send("k");
                raise(sig);
                setup_->machine->idle();
                _exit(0);
            },
            ::testing::KilledBySignal(sig), "")
            << sig;
    }
}

TEST(HostBridge, RealtimeIdleSleepsUntilTheHostClockAndWakesForInput) {
    host::MachineSpec spec;
    spec.machine.clock = pc::ClockMode::Realtime;
    auto s = host::build_machine(spec, nullptr);
    host::Bridge bridge(*s->keyboard, *s->video, nullptr, nullptr);
    EXPECT_FALSE(bridge.sources_open());
    EXPECT_TRUE(s->keyboard->closed());
    // wait_until takes a point on the host clock, not a duration, so the 30 ms are added to the
    // time elapsed so far. It may return late but not early.
    pc::Ticks until = s->machine->host_elapsed() + 30 * pc::kMillisecond;
    bridge.wait_until(*s->machine, until);
    EXPECT_GE(s->machine->host_elapsed(), until);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    host::Terminal t(p[0]);
    host::Bridge piped(*s->keyboard, *s->video, nullptr, &t);
    // The byte is already in the pipe when the wait begins, so no second thread is needed to wake
    // it.
    ASSERT_EQ(write(p[1], "k", 1), 1);
    pc::Ticks start = s->machine->host_elapsed();
    piped.wait_until(*s->machine, start + 60 * pc::kSecond);
    // Woken by the byte long before the minute is up.
    EXPECT_LT(s->machine->host_elapsed() - start, 30 * pc::kSecond);
    close(p[1]);
    close(p[0]);
}

}  // namespace
