#include "platform/machine.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dos/pc.h"
#include "platform/host/host_memory.h"
#include "platform/host/machine_builder.h"
#include "platform/pic8259.h"
#include "support/simulated_host_clock.h"

namespace pc {
namespace {

// A board with the 8259 pair alone.
std::unique_ptr<host::MachineSetup> pic_board(ClockMode clock = ClockMode::Fast,
                                              host::HostClock* host_clock = nullptr) {
    host::MachineSpec spec;
    spec.chips = host::Chips::only({&host::Chips::pic});
    spec.machine.clock = clock;
    spec.host_clock = host_clock;
    return host::build_machine(spec, nullptr);
}

class MachineTest : public ::testing::Test {
  protected:
    MachineTest() : board(pic_board()), m(*board->machine), pic(*board->pic) {
        Machine::set_current(&m);
        m.port_write(0x21, 0x00);
    }
    ~MachineTest() override { Machine::set_current(nullptr); }

    // A handler for IRQ `irq` that logs its name and the interrupt flag as
    // it found it, runs `body`, and ends the interrupt.
    void handle(int irq, const std::string& tag, const std::function<void()>& body = {}) {
        FarPtr at = m.register_native(0xF000, tag, [this, tag, body](Regs&) {
            log.push_back(tag + (m.interrupts_enabled() ? "+" : "-"));
            if (body) body();
            m.port_write(0x20, 0x20);
        });
        m.set_vector(uint8_t(0x08 + irq), at);
    }
    void pulse(int irq) {
        pic.lower(irq);
        pic.raise(irq);
    }

    std::unique_ptr<host::MachineSetup> board;
    Machine& m;
    Pic8259& pic;
    std::vector<std::string> log;
};

TEST_F(MachineTest, ReplacedVectorReadsBackExactlyWhenPutBack) {
    uint32_t calls_old = 0;
    FarPtr old_handler{0x1234, 0xF000};
    m.register_native_at(old_handler, "old", [&](Regs& r) {
        ++calls_old;
        r.ax = 0xBEEF;
    });
    m.set_vector(0x0B, old_handler);
    uint8_t before[4];
    std::memcpy(before, m.memory() + 0x0B * 4, 4);

    FarPtr saved = m.get_vector(0x0B);
    FarPtr mine = make_far_routine("mine", [&](Regs& r) { chain_interrupt(saved, r); });
    m.set_vector(0x0B, mine);
    EXPECT_EQ(m.get_vector(0x0B), mine);
    Regs r;
    int86(0x0B, r);
    EXPECT_EQ(calls_old, 1u);
    EXPECT_EQ(r.ax, 0xBEEF);

    m.set_vector(0x0B, saved);
    EXPECT_EQ(m.get_vector(0x0B), old_handler);
    EXPECT_EQ(std::memcmp(m.memory() + 0x0B * 4, before, 4), 0);
}

TEST_F(MachineTest, EventsFireInTimeOrderOnlyAtPlatformCalls) {
    std::vector<int> fired;
    Ticks t0 = m.now();
    m.scheduler().at(t0 + 3 * kMicrosecond, [&] { fired.push_back(3); });
    m.scheduler().at(t0 + 5 * kMicrosecond, [&] { fired.push_back(5); });
    m.scheduler().at(t0 + 5 * kMicrosecond, [&] {
        fired.push_back(6);  // queued second at the same time: runs second
        m.scheduler().after(0, [&] { fired.push_back(7); });
    });
    m.scheduler().at(t0 + 1 * kMicrosecond, [&] { fired.push_back(1); });

    // The clock has not moved and nothing has run.
    EXPECT_TRUE(fired.empty());
    m.port_read(0x3FF);  // one bus cycle
    EXPECT_EQ(fired, std::vector<int>{1});
    m.port_read(0x3FF);
    EXPECT_EQ(fired, std::vector<int>{1});
    m.port_write(0x3FF, 0);
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
    m.delay(2 * kMicrosecond);
    EXPECT_EQ(fired, (std::vector<int>{1, 3, 5, 6, 7}));
    EXPECT_EQ(m.now(), t0 + 5 * kMicrosecond);
}

TEST_F(MachineTest, IdleMovesTheFastClockToTheNextEvent) {
    bool fired = false;
    Ticks at = m.now() + 7 * kMillisecond;
    m.scheduler().at(at, [&] { fired = true; });
    m.idle();
    EXPECT_TRUE(fired);
    EXPECT_EQ(m.now(), at);
}

// A wait loop tests its flag, makes a call (in which the interrupt that
// sets the flag comes) and then the idle call: that idle call gives the
// loop its turn at once instead of moving on to the next event, on either
// clock; the one after it waits again.
TEST(MachineIdle, AnInterruptInTheProgramsTurnIsSeenBeforeTheNextEvent) {
    for (ClockMode clock : {ClockMode::Fast, ClockMode::Realtime}) {
        SCOPED_TRACE(clock == ClockMode::Fast ? "fast clock" : "realtime clock");
        auto board = pic_board(clock);
        Machine& m = *board->machine;
        Machine::set_current(&m);
        m.port_write(0x21, 0x00);
        bool flag = false;
        m.set_vector(0x0B, m.register_native(0xF000, "irq3", [&](Regs&) {
            flag = true;
            m.port_write(0x20, 0x20);
        }));
        m.sync();
        const Ticks t0 = m.now();
        m.scheduler().at(t0 + 3 * kMicrosecond, [&] {
            board->pic->lower(3);
            board->pic->raise(3);
        });
        const Ticks tick = t0 + 50 * kMillisecond;
        m.scheduler().at(tick, [] {});
        ASSERT_FALSE(flag);         // the loop's test
        m.delay(5 * kMicrosecond);  // its call, in which the interrupt comes
        ASSERT_TRUE(flag);
        const Ticks called = m.now();
        m.idle();
        EXPECT_LT(m.now() - called, 5 * kMillisecond) << "the idle call waited";
        // Nothing more to do: the fast clock moves on to the tick, the
        // realtime one sleeps towards it.
        m.idle();
        EXPECT_GE(m.now() - called, 5 * kMillisecond);
        Machine::set_current(nullptr);
    }
}

// The realtime clock and a host stall: a sleep of the host (the thread not
// running, as when the process is descheduled) does not move the clock at
// the next platform call, however long; the idle calls then catch up,
// faster than real time, and each stops at the next event, so that every
// interrupt that was due comes with a turn of the program before the next.
TEST(MachineRealtime, AStallIsCaughtUpEventByEventInTheIdleCalls) {
    test_support::SimulatedHostClock host;
    auto board = pic_board(ClockMode::Realtime, &host);
    Machine& m = *board->machine;
    Machine::set_current(&m);
    m.port_write(0x21, 0x00);
    // IRQ 3 every 5 ms; the handler notes when it came.
    std::vector<Ticks> came;
    const FarPtr at = m.register_native(0xF000, "tick", [&](Regs&) {
        came.push_back(m.now());
        m.port_write(0x20, 0x20);
    });
    m.set_vector(0x0B, at);
    std::function<void(Ticks)> tick = [&](Ticks when) {
        m.scheduler().at(when, [&, when] {
            board->pic->lower(3);
            board->pic->raise(3);
            tick(when + 5 * kMillisecond);
        });
    };
    m.sync();
    tick(m.now() + 5 * kMillisecond);

    const Ticks before = m.now();
    host.stall(200 * kMillisecond);
    m.port_read(0x3FF);
    EXPECT_LT(m.now() - before, 2 * kMillisecond) << "the stall moved the clock";
    EXPECT_GT(m.behind_host(), 190 * kMillisecond);

    // The program's wait loop: one idle call per turn, and each turn sees
    // at most one new interrupt.
    const Ticks start = host.monotonic();
    size_t turns = 0, most = 0, seen = came.size();
    while (m.behind_host() > 2 * kMillisecond && turns < 100000) {
        m.idle();
        most = std::max(most, came.size() - seen);
        seen = came.size();
        ++turns;
    }
    const double took = double(host.monotonic() - start) / 1e9;
    EXPECT_EQ(most, 1u);
    // Some 40 interrupts were due in the 200 ms: every one came, 5 ms of
    // the emulated clock apart, in order.
    ASSERT_GE(came.size(), 40u);
    for (size_t i = 1; i < came.size(); ++i) EXPECT_EQ(came[i] - came[i - 1], 5 * kMillisecond);
    // The waits sleep: a turn or two for each interrupt, no spinning.
    EXPECT_LT(turns, 4 * came.size());
    // Twice the host's speed: 200 ms behind are made up in about 200 ms.
    EXPECT_GT(took, 0.15);
    EXPECT_LT(took, 0.6);
    Machine::set_current(nullptr);
}

// A long step between two platform calls moves the realtime clock by what
// the thread ran in it, also after the idle calls have slept (their waits
// are no work, and the thread's CPU time is not read at every wake): a long
// stretch of work without a platform call counts, a stall does not, after
// busy short steps or none, and after an earlier long step or none.
TEST(MachineRealtime, LongStepsAfterSleepsCountWhatTheThreadRan) {
    // The host's clocks are simulated: on a loaded host the wake-ups' own
    // CPU time and the thread's waits for a core would blur the figures
    // (a stall that moved the clock by a few milliseconds).
    test_support::SimulatedHostClock host;
    const auto thread_cpu = [&] { return host.thread_cpu(); };
    // 15 ms of the thread's own time without a platform call.
    const auto work = [&] { host.work(15 * kMillisecond); };
    struct Case {
        const char* what;
        Ticks busy_steps;  // short-step work (port reads) before a long step
        bool long_first;   // a long step of work, then short steps again
        bool stall;        // the long step measured: a sleep, or work
    };
    const Case cases[] = {
        {"work after sleeps", 0, false, false},
        {"work after sleeps and short steps", 10 * kMillisecond, false, false},
        {"work after a long step and short steps", 10 * kMillisecond, true, false},
        {"a stall after sleeps", 0, false, true},
        {"a stall after sleeps and short steps", 10 * kMillisecond, false, true},
        {"a stall after a long step and short steps", 10 * kMillisecond, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto board = pic_board(ClockMode::Realtime, &host);
        Machine& m = *board->machine;
        Machine::set_current(&m);
        // Work in short steps, a port read every 50 us: each moves the
        // clock by the time since the last (no further than the host's).
        const auto busy = [&] {
            const Ticks end = m.host_elapsed() + c.busy_steps;
            while (m.host_elapsed() < end) {
                host.work(50 * kMicrosecond);
                m.port_read(0x3FF);
            }
            m.port_read(0x3FF);
        };
        // Idle through events 5 ms apart for 40 ms: eight sleeps.
        m.sync();
        const Ticks idle_end = m.now() + 40 * kMillisecond;
        for (Ticks t = m.now() + 5 * kMillisecond; t <= idle_end; t += 5 * kMillisecond)
            m.scheduler().at(t, [] {});
        while (m.now() < idle_end) m.idle();
        if (c.long_first) {
            busy();
            work();
        }
        busy();
        const Ticks before = m.now();
        const Ticks cpu0 = thread_cpu();
        if (c.stall) {
            host.stall(30 * kMillisecond);
        } else {
            work();
        }
        const Ticks ran = thread_cpu() - cpu0;
        m.port_read(0x3FF);
        const Ticks moved = m.now() - before;
        if (c.stall) {
            EXPECT_LT(moved, 2 * kMillisecond) << "the stall moved the clock";
        } else {
            // What the thread ran, and at most what the sleeps' system calls
            // since the last look cost it more (the short steps count as
            // work what the host may have taken from the thread: less).
            EXPECT_GT(moved, ran / 2);
            EXPECT_LT(moved, ran + 2 * kMillisecond);
        }
        Machine::set_current(nullptr);
    }
}

// Realtime idle sleeps until the next event, looking at the host as often as
// the host asks: a headless run wakes for the PC's events only, a window is
// looked at every 10 ms between them.
TEST(MachineRealtime, IdleWakesAsOftenAsTheHostAsks) {
    // The host's clock is simulated: a loaded host's late wake-ups would
    // otherwise pass events by and change how often it is looked at.
    struct SleepingHost : HostBridge {
        test_support::SimulatedHostClock& clock;
        Ticks interval;
        std::vector<Ticks> waits;  // each sleep's wake-up, on the host's clock
        SleepingHost(test_support::SimulatedHostClock& c, Ticks i) : clock(c), interval(i) {}
        void poll(Machine&) override {}
        void wait_until(Machine& m, Ticks until) override {
            waits.push_back(until);
            const Ticks ahead = until - m.host_elapsed();
            if (ahead > 0) clock.sleep_for(ahead);
        }
        bool wait_for_input(Machine&) override { return false; }
        Ticks look_interval() const override { return interval; }
    };
    for (const Ticks look : {10 * kMillisecond, 100 * kMillisecond}) {
        SCOPED_TRACE(testing::Message() << "looked at every " << look / kMillisecond << " ms");
        test_support::SimulatedHostClock host;
        auto board = pic_board(ClockMode::Realtime, &host);
        Machine& m = *board->machine;
        SleepingHost bridge(host, look);
        m.attach_host(&bridge);
        // An event every 40 ms, for 200 ms.
        std::vector<Ticks> due;
        m.sync();
        for (int k = 1; k <= 5; ++k) {
            due.push_back(m.now() + k * 40 * kMillisecond);
            m.scheduler().at(due.back(), [] {});
        }
        while (m.now() < due.back()) m.idle();
        m.attach_host(nullptr);
        if (look > 40 * kMillisecond) {
            // One sleep per event, each to the event itself.
            ASSERT_GE(bridge.waits.size(), due.size());
            EXPECT_LE(bridge.waits.size(), due.size() + 2);
            for (const Ticks t : due)
                EXPECT_NE(std::find(bridge.waits.begin(), bridge.waits.end(), t),
                          bridge.waits.end());
        } else {
            EXPECT_GE(bridge.waits.size(), 18u);
        }
    }
}

// Events with slack are served with a later one in one wake of the host,
// each still at its own time on the PC's clock with the program's turn
// after it: a tick waits for the next block, and a host that allows slack
// for every event wakes for several at once.
TEST(MachineRealtime, IdleServesEventsWithSlackInOneWake) {
    struct SlackHost : HostBridge {
        test_support::SimulatedHostClock& clock;
        Ticks slack;
        int sleeps = 0;
        SlackHost(test_support::SimulatedHostClock& c, Ticks s) : clock(c), slack(s) {}
        void poll(Machine&) override {}
        void wait_until(Machine& m, Ticks until) override {
            const Ticks ahead = until - m.host_elapsed();
            if (ahead <= 0) return;
            ++sleeps;
            clock.sleep_for(ahead);
        }
        bool wait_for_input(Machine&) override { return false; }
        Ticks look_interval() const override { return 100 * kMillisecond; }
        Ticks event_slack() const override { return slack; }
    };
    constexpr Ticks kBlock = 20 * kMillisecond, kTick = 54925 * kMicrosecond;
    struct Case {
        Ticks host_slack;
        Ticks work;  // the program's, after each event
    };
    for (const Case c :
         {Case{0, 0}, Case{50 * kMillisecond, 0}, Case{50 * kMillisecond, 3 * kMillisecond}}) {
        const Ticks host_slack = c.host_slack;
        SCOPED_TRACE(testing::Message() << "host slack " << host_slack / kMillisecond << " ms, "
                                        << c.work / kMicrosecond << " us of work an event");
        test_support::SimulatedHostClock host;
        auto board = pic_board(ClockMode::Realtime, &host);
        Machine& m = *board->machine;
        SlackHost bridge(host, host_slack);
        m.attach_host(&bridge);
        struct Ran {
            Ticks when, clock, late;
        };
        std::vector<Ran> ran;
        m.sync();
        const Ticks start = m.now(), end = start + 400 * kMillisecond;
        int blocks = 0;
        const auto note = [&](Ticks when) {
            ran.push_back({when, m.now(), m.host_elapsed() - when});
        };
        for (Ticks t = start + kBlock; t <= end; t += kBlock, ++blocks)
            m.scheduler().at(t, [&, t] { note(t); });
        for (Ticks t = start + kTick; t <= end; t += kTick)
            m.scheduler().at(
                t, [&, t] { note(t); }, kTick);
        size_t most = 0;
        while (m.now() < end) {
            const size_t seen = ran.size();
            m.idle();
            most = std::max(most, ran.size() - seen);
            if (ran.size() > seen && c.work > 0) {
                // Work that leaves the clock behind the host a little after
                // each batch: no reason for another wake.
                host.work(c.work);
                m.port_read(0x3FF);
            }
        }
        m.attach_host(nullptr);
        ASSERT_EQ(ran.size(), size_t(blocks) + 7);
        EXPECT_EQ(most, 1u) << "two events came in one idle call";
        Ticks latest = 0;
        for (size_t i = 0; i < ran.size(); ++i) {
            EXPECT_EQ(ran[i].clock, ran[i].when);
            if (i) {
                EXPECT_LE(ran[i - 1].when, ran[i].when);
            }
            latest = std::max(latest, ran[i].late);
        }
        if (host_slack == 0) {
            // A wake for each block; the ticks come with them.
            EXPECT_GE(bridge.sleeps, blocks - 1);
            EXPECT_LE(bridge.sleeps, blocks + 1);
            EXPECT_LT(latest, kBlock + 15 * kMillisecond);
        } else {
            EXPECT_LE(bridge.sleeps, 9);
            EXPECT_GE(latest, 20 * kMillisecond) << "nothing was served late";
            // Later still by the work of the events before it in its batch.
            EXPECT_LT(latest, host_slack + 15 * kMillisecond + 6 * c.work);
        }
    }
}

TEST_F(MachineTest, InterruptsWaitForTheInterruptFlag) {
    handle(3, "irq3");
    disable();
    pulse(3);
    m.sync(kMicrosecond);
    inp(0x3FF);
    EXPECT_TRUE(log.empty());
    enable();  // taken at once, inside STI
    EXPECT_EQ(log, std::vector<std::string>{"irq3-"});
    EXPECT_TRUE(interrupts_enabled());
}

TEST_F(MachineTest, SoftwareInterruptRunsWithInterruptsOffAndPutsTheFlagBack) {
    std::vector<bool> seen;
    m.set_vector(0x60, m.register_native(0xF000, "int60",
                                         [&](Regs&) { seen.push_back(m.interrupts_enabled()); }));
    Regs r;
    int86(0x60, r);
    EXPECT_TRUE(interrupts_enabled());
    disable();
    int86(0x60, r);
    EXPECT_FALSE(interrupts_enabled());
    EXPECT_EQ(seen, (std::vector<bool>{false, false}));
}

TEST_F(MachineTest, HandlerThatEnablesInterruptsIsInterruptedByHigherLines) {
    int depth_in_irq1 = 0;
    handle(1, "irq1", [&] { depth_in_irq1 = m.interrupt_depth(); });
    handle(4, "irq4");
    handle(3, "irq3", [&] {
        pulse(4);  // lower priority: must wait for this handler's EOI
        pulse(1);  // higher priority
        m.sync();
        log.push_back("sti");
        enable();
        log.push_back("end3");
    });
    pulse(3);
    m.sync();
    EXPECT_EQ(log, (std::vector<std::string>{"irq3-", "sti", "irq1-", "end3", "irq4-"}));
    EXPECT_EQ(depth_in_irq1, 2);
    EXPECT_EQ(m.interrupt_depth(), 0);
    EXPECT_TRUE(m.interrupts_enabled());
}

// A device of the test's own: claims `count` ports from `first` on, which
// read `value`.
class Claimer : public Device {
  public:
    Claimer(Machine& m, const char* name, uint16_t first, uint16_t count, uint8_t value)
        : Device(m), name_(name) {
        claim_ports(first, count, PortHandler{[value](uint16_t) { return value; }, nullptr});
    }
    const char* name() const override { return name_; }
    void reset() override {}

  private:
    const char* name_;
};

// The machine keeps the routine of the last far call at hand; every call
// still runs what the registry holds at that moment: calls in turn to two
// routines, the same one again and again, one that replaces itself, one put
// in its place from outside, and an address where there is no code.
TEST_F(MachineTest, FarCallsRunWhatTheRegistryHoldsNow) {
    std::vector<std::string> ran;
    FarPtr a = m.register_native(0x2000, "a", [&](Regs&) { ran.push_back("a"); });
    FarPtr b = m.register_native(0x2000, "b", [&](Regs&) { ran.push_back("b"); });
    FarPtr self{0x0300, 0x2000};
    m.register_native_at(self, "self", [&](Regs&) {
        ran.push_back("self");
        m.register_native_at(self, "self 2", [&](Regs&) { ran.push_back("self 2"); });
        // Its own captures are still good after it is replaced.
        ran.push_back("self, replaced");
    });
    Regs r;
    for (FarPtr target : {a, a, b, a, b, b, self, self, a}) m.call_far(target, r);
    m.register_native_at(a, "a 2", [&](Regs&) { ran.push_back("a 2"); });
    m.call_far(a, r);
    m.call_far(b, r);
    m.call_far(a, r);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "a", "b", "a", "b", "b", "self", "self, replaced",
                                             "self 2", "a", "a 2", "b", "a 2"}));
    EXPECT_THROW(m.call_far(FarPtr{0x0FF0, 0x2000}, r), MachineFault);
    m.call_far(b, r);
    EXPECT_EQ(ran.back(), "b");
}

TEST_F(MachineTest, APortClaimedTwiceIsAFaultNamingThePortAndBothDevices) {
    m.add_device<Claimer>("first card", uint16_t(0x301), uint16_t(2), uint8_t(0x11));
    try {
        m.add_device<Claimer>("second card", uint16_t(0x300), uint16_t(2), uint8_t(0x22));
        ADD_FAILURE() << "the second claim of port 301h was taken";
    } catch (const MachineFault& f) {
        EXPECT_NE(f.what.find("0301"), std::string::npos) << f.what;
        EXPECT_NE(f.what.find("first card"), std::string::npos) << f.what;
        EXPECT_NE(f.what.find("second card"), std::string::npos) << f.what;
    }
    // The device that failed gave back the port it had claimed before the
    // clash; the first keeps its own.
    EXPECT_EQ(m.port_owner(0x300), nullptr);
    EXPECT_EQ(m.port_read(0x300), 0xFF);
    EXPECT_EQ(m.port_read(0x301), 0x11);
    EXPECT_EQ(m.port_read(0x302), 0x11);
    EXPECT_STREQ(m.port_owner(0x302)->name(), "first card");
    // Given back, a port can be claimed again.
    m.add_device<Claimer>("third card", uint16_t(0x300), uint16_t(1), uint8_t(0x33));
    EXPECT_EQ(m.port_read(0x300), 0x33);
    // The 8259 pair's own ports are its.
    EXPECT_STREQ(m.port_owner(0x21)->name(), "8259 pair");
    EXPECT_THROW(m.add_device<Claimer>("on the 8259", uint16_t(0xA1), uint16_t(1), uint8_t(0)),
                 MachineFault);
}

// The PC's memory from either host memory: zeros at power-on, video memory
// on a large page's boundary, zeros again after a clear, and a second
// machine's memory apart from the first's.
TEST(MachineMemory, ZerosAtPowerOnAndAfterAClear) {
    struct Case {
        const char* name;
        HostMemory& memory;
    };
    for (const Case& c :
         {Case{"standard", standard_host_memory()}, Case{"system", host::system_host_memory()}}) {
        SCOPED_TRACE(c.name);
        MachineConfig config;
        config.memory = &c.memory;
        Machine a(config);
        Machine b(config);
        uint8_t* video = a.video_memory();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(video) % HostMemory::kLargePage, 0u);
        const uint32_t size = a.video_memory_size();
        EXPECT_EQ(std::count(video, video + size, 0), std::ptrdiff_t(size));
        // Beyond the vector table and the BIOS data the power-on writes.
        EXPECT_EQ(std::count(a.memory() + 0x10000, a.memory() + 0x90000, 0), 0x80000);
        std::memset(video, 0x5A, size);
        std::memset(a.memory(), 0xA5, 0x100000);
        EXPECT_EQ(b.video_memory()[size - 1], 0);
        EXPECT_EQ(b.memory()[0xFFFFF], 0);
        a.clear_video_memory();
        EXPECT_EQ(std::count(video, video + size, 0), std::ptrdiff_t(size));
        EXPECT_EQ(a.memory()[0x500], 0xA5);
    }
}

// The realtime clock is the host's pacing: a machine without one is refused.
TEST(MachineRealtime, AMachineWithoutTheHostsPacingIsRefused) {
    MachineConfig config;
    config.clock = ClockMode::Realtime;
    EXPECT_THROW(Machine m(config), MachineFault);
}

}  // namespace
}  // namespace pc
