// The bus trace: the ring, what each kind of record holds for a known
// sequence on a board, and the text form.
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dma8237.h"
#include "platform/host/machine_builder.h"
#include "platform/host/whole_file.h"
#include "platform/isa_bus.h"
#include "platform/pic8259.h"

namespace pc {

// Failures show records as the text form has them.
void PrintTo(const TraceRecord& r, std::ostream* os) {
    *os << Trace::format(r) << " (count " << r.count << ", mode " << int(r.mode) << ")";
}

namespace {

using Kind = TraceKind;

// Fields run time, where, value, count, kind, mode, so the two zeros are a count and a mode that a
// port write leaves unused. Tests compare whole records with ==, and these must be zero there too.
TraceRecord port_write(Ticks t, uint16_t port, uint8_t value) {
    return TraceRecord{t, port, value, 0, Kind::PortWrite, 0};
}

// --- the ring ----------------------------------------------------------------

TEST(TraceRing, KeepsTheNewestRecordsInOrderWhenItWraps) {
    // Ten records go through four slots. The numbers add() returns keep rising past the wrap, so
    // they identify a record and not its slot.
    Trace trace(4);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(trace.add(port_write(i, uint16_t(0x300 + i), uint8_t(i))), uint64_t(i));
    EXPECT_EQ(trace.capacity(), 4u);
    EXPECT_EQ(trace.recorded(), 10u);
    EXPECT_EQ(trace.size(), 4u);
    // 10 recorded less 4 kept: numbers 0 to 5 are gone and 6 is the oldest left.
    EXPECT_EQ(trace.first_kept(), 6u);
    const std::vector<TraceRecord> kept = trace.records();
    ASSERT_EQ(kept.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(kept[size_t(i)], port_write(6 + i, uint16_t(0x306 + i), uint8_t(6 + i)));
        // at() takes the running number and records() an index from the oldest, so number 6 and
        // index 0 must be the same record.
        EXPECT_EQ(trace.at(uint64_t(6 + i)), kept[size_t(i)]);
    }
}

TEST(TraceRing, AValueIsFilledInOnlyWhileItsRecordIsKept) {
    Trace trace(2);
    const uint64_t first = trace.add(port_write(0, 0x21, 0));
    const uint64_t second = trace.add(port_write(1, 0x21, 0));
    // A value can be set after its record was added, by the number add() returned. That number may
    // be out of date by then, which the rest of the test tries.
    trace.set_value(second, 0x5A);
    EXPECT_EQ(trace.at(second).value, 0x5Au);
    trace.add(port_write(2, 0x21, 0));  // overwrites the first
    trace.set_value(first, 0x77);       // gone: must not land on the third
    // Number 2 sits in the slot that number 0 had. A set_value() that went by the slot alone would
    // leave 0x77 here.
    EXPECT_EQ(trace.at(2).value, 0u);
    EXPECT_EQ(trace.at(second).value, 0x5Au);
}

TEST(TraceRing, ClearAndANewCapacityStartFromNothing) {
    Trace trace(3);
    // Five records in three slots, so that clear() starts from a ring that has already wrapped and
    // must reset its position as well as its count.
    for (int i = 0; i < 5; ++i) trace.add(port_write(i, 0x21, 0));
    trace.clear();
    EXPECT_EQ(trace.recorded(), 0u);
    EXPECT_EQ(trace.size(), 0u);
    EXPECT_TRUE(trace.records().empty());
    trace.add(port_write(9, 0x21, 1));
    EXPECT_EQ(trace.records(), std::vector<TraceRecord>{port_write(9, 0x21, 1)});

    trace.set_capacity(0);  // at least one record
    EXPECT_EQ(trace.capacity(), 1u);
    EXPECT_EQ(trace.recorded(), 0u);
    trace.add(port_write(1, 0x21, 1));
    trace.add(port_write(2, 0x21, 2));
    // With a single slot each add displaces the one before, and only the newest is left.
    EXPECT_EQ(trace.records(), std::vector<TraceRecord>{port_write(2, 0x21, 2)});
}

// --- what the machine records -----------------------------------------------

// The 8259 and 8237 pairs, with the trace on from power-on.
class TraceBoard : public ::testing::Test {
  protected:
    TraceBoard() {
        // The trace is switched on in the spec and not after building, so building itself must
        // record nothing: some tests count from record 0.
        host::MachineSpec spec;
        spec.chips = host::Chips::only({&host::Chips::pic, &host::Chips::dma});
        spec.machine.trace = true;
        board = host::build_machine(spec, nullptr);
        m = board->machine.get();
    }

    // The records made since `since`.
    std::vector<TraceRecord> since(uint64_t n) const {
        // Takes running numbers from n up to the newest. It asks at() for each, so n must not be
        // older than what the ring still keeps.
        std::vector<TraceRecord> out;
        for (; n < m->trace().recorded(); ++n) out.push_back(m->trace().at(n));
        return out;
    }

    std::unique_ptr<host::MachineSetup> board;
    // Points into `board`, which owns the machine, and is valid only as long as that is.
    Machine* m = nullptr;
};

TEST_F(TraceBoard, NothingIsRecordedWhileTheTraceIsOff) {
    // One action of each sort follows: a port write, a port read, a line going up and an INT. The
    // count of 0 also shows that nothing was recorded before the stop.
    m->trace().stop();
    m->port_write(0x21, 0xFE);
    m->port_read(0x21);
    board->pic->raise(3);
    Regs r;
    m->software_interrupt(0x60, r);
    EXPECT_EQ(m->trace().recorded(), 0u);
}

TEST_F(TraceBoard, PortReadsAndWritesWithTheirValuesAtOneBusCycleEach) {
    const Ticks t0 = m->now();
    m->port_write(0x21, 0xFE);
    EXPECT_EQ(m->port_read(0x21), 0xFE);
    EXPECT_EQ(m->port_read(0x3FF), 0xFF);  // an open bus
    m->port_write(0x02, 0x34);
    m->port_write(0x03, 0x12);
    // Each time is the one at the end of the access: the first write starts at t0 and is recorded
    // a microsecond later. The open-bus read costs a cycle like the others.
    const std::vector<TraceRecord> want = {
        {t0 + kMicrosecond, 0x21, 0xFE, 0, Kind::PortWrite, 0},
        {t0 + 2 * kMicrosecond, 0x21, 0xFE, 0, Kind::PortRead, 0},
        {t0 + 3 * kMicrosecond, 0x3FF, 0xFF, 0, Kind::PortRead, 0},
        {t0 + 4 * kMicrosecond, 0x02, 0x34, 0, Kind::PortWrite, 0},
        {t0 + 5 * kMicrosecond, 0x03, 0x12, 0, Kind::PortWrite, 0},
    };
    // Counting from 0 also proves that powering the board on left no records.
    EXPECT_EQ(since(0), want);
}

TEST_F(TraceBoard, LinesChangingAndTheVectorTakenForEachRequest) {
    // How many records the trace held when each handler was entered, in the order they ran.
    std::vector<uint64_t> at_handler;
    auto handler = [&](int irq) {
        return m->register_native(0xF000, "irq", [this, irq, &at_handler](Regs&) {
            at_handler.push_back(m->trace().recorded());
            if (irq >= 8) m->port_write(0xA0, 0x20);
            m->port_write(0x20, 0x20);
        });
    };
    m->set_vector(0x0B, handler(3));
    m->set_vector(0x72, handler(10));
    m->port_write(0x21, 0x00);  // every line open, the cascade too
    m->port_write(0xA1, 0x00);
    const uint64_t start = m->trace().recorded();
    const Ticks t = m->now();
    Pic8259& pic = *board->pic;

    m->disable_interrupts();
    pic.raise(3);
    pic.raise(3);  // already high: no change, no record
    pic.raise(10);
    // Both taken: line 10 first, through the master's line 2.
    m->enable_interrupts();
    pic.lower(3);
    pic.lower(3);
    // Lines and deliveries take no time; each EOI is a bus cycle.
    const std::vector<TraceRecord> want = {
        {t, 3, 0, 0, Kind::IrqRaise, 0},
        {t, 10, 0, 0, Kind::IrqRaise, 0},
        {t, 10, 0x72, 0, Kind::IrqDeliver, 0},
        {t + kMicrosecond, 0xA0, 0x20, 0, Kind::PortWrite, 0},
        {t + 2 * kMicrosecond, 0x20, 0x20, 0, Kind::PortWrite, 0},
        {t + 2 * kMicrosecond, 3, 0x0B, 0, Kind::IrqDeliver, 0},
        {t + 3 * kMicrosecond, 0x20, 0x20, 0, Kind::PortWrite, 0},
        {t + 3 * kMicrosecond, 3, 0, 0, Kind::IrqLower, 0},
    };
    const std::vector<TraceRecord> got = since(start);
    // Must stop the test on a mismatch, because the loop indexes `got` by the size of `want`.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "record " << i;
    // Each handler ran after its delivery was recorded.
    ASSERT_EQ(at_handler.size(), 2u);
    EXPECT_EQ(at_handler[0], start + 3);
    EXPECT_EQ(at_handler[1], start + 6);
}

// Channel `ch` (0-3) programmed through its ports: `mode`, page and address,
// `count` + 1 bytes.
void program_channel(Machine& m, int ch, uint8_t mode, uint32_t linear, uint16_t count) {
    // The page registers do not lie in channel order, hence a table: channel 1's is 0x83.
    static constexpr uint16_t kPage[4] = {0x87, 0x83, 0x81, 0x82};
    // Bit 2 masks the channel, so that no transfer can use a half-written address or count. The
    // last write, without that bit, opens it again.
    m.port_write(0x0A, uint8_t(0x04 | ch));
    // Any write here resets the byte flip-flop, so the next write to an address or count port is
    // taken as the low byte. Without it the two halves could be swapped.
    m.port_write(0x0C, 0);
    // The low two bits select the channel, so mode 0x44 for channel 1 is written, and later
    // recorded, as 0x45.
    m.port_write(0x0B, uint8_t(mode | ch));
    // Each channel has an address port at 2 * ch and a count port just after it: 0x02 and 0x03 for
    // channel 1.
    m.port_write(uint16_t(2 * ch), uint8_t(linear));
    m.port_write(uint16_t(2 * ch), uint8_t(linear >> 8));
    m.port_write(uint16_t(2 * ch + 1), uint8_t(count));
    m.port_write(uint16_t(2 * ch + 1), uint8_t(count >> 8));
    // The 8237 holds 16 address bits and the page supplies the rest: for 0x3FFF0 the page is 3 and
    // the address 0xFFF0.
    m.port_write(kPage[ch], uint8_t(linear >> 16));
    m.port_write(0x0A, uint8_t(ch));
}

TEST_F(TraceBoard, DmaRunsAndTerminalCounts) {
    struct Case {
        const char* what;
        uint8_t mode;
        uint32_t linear;
        uint16_t count;  // minus 1
        // How many bytes the device side offers. It may be more than the channel takes or fewer
        // than it was programmed for.
        size_t offered;
        std::vector<TraceRecord> want;  // times left at 0
    };
    // The first row offers 300 bytes but count 0xFF takes 256. The second has 16 bytes left up to
    // the page's end at 0x3FFFF and puts the other 16 at 0x30000. The third reaches its count
    // after 8 of 12 bytes and writes 4 more from the start. The last runs down from 0x30100 to
    // 0x300F1 and, with 16 of 256 bytes moved, has no terminal count.
    const Case cases[] = {
        {"a single transfer to its terminal count: it masks itself",
         0x44,
         0x30000,
         0x00FF,
         300,
         {{0, 1, 0x30000, 0x100, Kind::DmaTransfer, 0x45},
          {0, 1, 0, 0, Kind::DmaTerminalCount, 0x45}}},
        {"wrapping inside its page: two runs",
         0x44,
         0x3FFF0,
         0x001F,
         32,
         {{0, 1, 0x3FFF0, 0x10, Kind::DmaTransfer, 0x45},
          {0, 1, 0x30000, 0x10, Kind::DmaTransfer, 0x45},
          {0, 1, 0, 0, Kind::DmaTerminalCount, 0x45}}},
        {"auto-initialize: it reloads and goes on",
         0x54,
         0x30000,
         0x0007,
         12,
         {{0, 1, 0x30000, 8, Kind::DmaTransfer, 0x55},
          {0, 1, 0, 0, Kind::DmaTerminalCount, 0x55},
          {0, 1, 0x30000, 4, Kind::DmaTransfer, 0x55}}},
        {"downwards: the run's lowest byte",
         0x64,
         0x30100,
         0x00FF,
         16,
         {{0, 1, 0x300F1, 16, Kind::DmaTransfer, 0x65}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Programming the channel afresh for each case also unmasks it, which the first case needs
        // undone: its terminal count left the channel masked.
        program_channel(*m, 1, c.mode, c.linear, c.count);
        // Taken after the programming, so that its port writes stay out of the comparison.
        const uint64_t start = m->trace().recorded();
        const std::vector<uint8_t> data(c.offered, 0x5A);
        board->dma->write_to_memory(1, data.data(), data.size());
        std::vector<TraceRecord> got = since(start);
        for (TraceRecord& r : got) {
            // The transfer itself moves no time, so every record must carry the present clock. The
            // time is then zeroed to match the table.
            EXPECT_EQ(r.time, m->now());
            r.time = 0;
        }
        EXPECT_EQ(got, c.want);
    }
    // A masked channel moves nothing, and records nothing.
    m->port_write(0x0A, 0x05);
    const uint64_t start = m->trace().recorded();
    const uint8_t byte = 0;
    EXPECT_EQ(board->dma->write_to_memory(1, &byte, 1), 0u);
    EXPECT_EQ(m->trace().recorded(), start);
}

TEST_F(TraceBoard, FarCallsAndSoftwareInterruptsWithAx) {
    int calls = 0;
    const FarPtr routine = m->register_native(0xF000, "routine", [&](Regs&) { ++calls; });
    m->set_vector(0x60, routine);
    const uint64_t start = m->trace().recorded();
    Regs r;
    r.ax = 0x4F05;
    m->call_far(routine, r);
    r.ax = 0x1680;
    m->software_interrupt(0x60, r);  // one record: the INT, not its dispatch
    r.ax = 0xBC00;
    m->call_interrupt_handler(routine, r);  // chaining is a far call
    // All three ways in reach the routine; they differ only in how they are recorded.
    EXPECT_EQ(calls, 3);
    // The segment in the high half and the offset in the low one, the form in which a far call's
    // record keeps its target.
    const uint32_t at = routine.value();
    std::vector<TraceRecord> got = since(start);
    // Only kind, target and AX are compared here, so the times are cleared.
    for (TraceRecord& record : got) record.time = 0;
    const std::vector<TraceRecord> want = {
        {0, at, 0x4F05, 0, Kind::FarCall, 0},
        {0, 0x60, 0x1680, 0, Kind::SoftwareInterrupt, 0},
        {0, at, 0xBC00, 0, Kind::FarCall, 0},
    };
    EXPECT_EQ(got, want);
}

// --- who each record is about ------------------------------------------------

// A Sound Blaster on the board, wired to interrupt pin `irq` and channel 1,
// with a handler of its interrupt that the program side registered.
class TraceWho : public ::testing::Test {
  protected:
    void build(uint8_t irq) {
        host::MachineSpec spec;
        spec.chips =
            host::Chips::only({&host::Chips::pic, &host::Chips::dma, &host::Chips::sound_card});
        spec.sb.irq = irq;
        board = host::build_machine(spec, nullptr);
        m = board->machine.get();
        const uint8_t vector = irq == 2 ? 0x0A : uint8_t(0x08 + irq);
        handler = m->register_native(
            0x1000, "test sb handler",
            [this](Regs&) {
                // Reading this port acknowledges the card and lowers its line; without it the line
                // would stay up and the next block could make no new edge.
                m->port_read(0x22E);
                m->port_write(0x20, 0x20);
            },
            Machine::kProgram);
        m->set_vector(vector, handler);
        m->port_write(0x21, uint8_t(m->port_read(0x21) & ~(1u << irq)));
    }

    void dsp_write(uint8_t v) {
        // The DSP drops a byte written while bit 7 says busy. Each poll is a bus cycle, so the
        // clock moves on and the loop ends; each is also a record, which is why the tests search
        // the trace and don't count positions.
        while (m->port_read(0x22C) & 0x80) {
        }
        m->port_write(0x22C, v);
    }
    // A reset, channel 1 for 64 bytes at 30000h, and the DSP's input
    // started for as many; returns when the transfer's interrupt is done.
    void record_one_block() {
        m->port_write(0x226, 1);
        // The 1 must be held for a while before the 0, as a pulse of a single bus cycle does not
        // reset the DSP.
        m->delay(10 * kMicrosecond);
        m->port_write(0x226, 0);
        while (!(m->port_read(0x22E) & 0x80)) {
        }
        // Takes the reset's answer byte off the DSP's queue.
        m->port_read(0x22A);
        program_channel(*m, 1, 0x44, 0x30000, 63);
        dsp_write(0x40);
        // A time constant of 234 means 256 - 234 = 22 microseconds a sample, the figure used in
        // the delay at the end.
        dsp_write(234);
        dsp_write(0x24);
        // The length is sent less 1, low byte first: 63 and 0 for 64 samples, the same as the DMA
        // count.
        dsp_write(63);
        dsp_write(0);
        // 64 samples of 22 microseconds are 1408. The end of the block falls within this delay,
        // and the interrupt handler runs inside it.
        m->delay(64 * 22 * kMicrosecond);
    }

    // The first record since `from` of `kind` (and `where`), or fails.
    uint64_t find(uint64_t from, Kind kind, uint32_t where) const {
        // What `where` holds depends on the kind: a port, a line, a channel or a vector; for a
        // device's event it is 0.
        for (uint64_t n = from; n < m->trace().recorded(); ++n)
            if (m->trace().at(n).kind == kind && m->trace().at(n).where == where) return n;
        // A fatal assertion can't be used in a function that returns a value. This one marks the
        // test as failed, and the caller goes on with `from`.
        ADD_FAILURE() << trace_kind_name(kind) << " " << where << " is not on the trace";
        return from;
    }

    std::unique_ptr<host::MachineSetup> board;
    Machine* m = nullptr;
    FarPtr handler;
};

TEST_F(TraceWho, EachRecordNamesItsDeviceAndTheRoutinesThatRan) {
    build(5);
    ASSERT_TRUE(m->trace().on()) << "the trace is on from power-on";
    const uint16_t sb = board->sb->trace_id(), pic = board->pic->trace_id();
    const uint16_t dma = board->dma->trace_id();
    // Zero stands for no device, so each chip's number must be non-zero as well as its own.
    EXPECT_TRUE(sb && pic && dma && sb != pic && sb != dma && pic != dma);

    const uint64_t start = m->trace().recorded();
    m->port_read(0x3FF);      // nobody there
    m->port_write(0x3FF, 1);  // nor here
    m->port_write(0x0C, 0);   // the 8237's
    record_one_block();
    const Trace& t = m->trace();
    // The searches run while this table is built, so the whole block must have been recorded by
    // now. A source is a device and a routine; the routine is 0 where no code was entered.
    const struct {
        const char* what;
        uint64_t n;
        TraceSource source;
    } cases[] = {
        {"an open-bus read", find(start, Kind::PortRead, 0x3FF), {Machine::kOpenBus, 0}},
        {"an open-bus write", find(start, Kind::PortWrite, 0x3FF), {Machine::kOpenBus, 0}},
        {"the 8237's port", find(start, Kind::PortWrite, 0x0C), {dma, 0}},
        {"the DSP's port", find(start, Kind::PortWrite, 0x226), {sb, 0}},
        {"the card's run on its channel", find(start, Kind::DmaTransfer, 1), {sb, 0}},
        {"its terminal count", find(start, Kind::DmaTerminalCount, 1), {sb, 0}},
        {"its line going up", find(start, Kind::IrqRaise, 5), {sb, 0}},
        {"the card's event at the end of the block", find(start, Kind::DeviceEvent, 0), {sb, 0}},
        {"the acknowledge lowering it", find(start, Kind::IrqLower, 5), {sb, 0}},
        {"the EOI", find(start, Kind::PortWrite, 0x20), {pic, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(t.source(c.n), c.source) << c.what;
    // The delivery names the card and the handler it led to.
    const uint64_t delivery = find(start, Kind::IrqDeliver, 5);
    // The device is the one that asked for the interrupt, not the 8259 that delivered it.
    EXPECT_EQ(t.source(delivery).device, sb);
    const uint16_t routine = t.source(delivery).routine;
    EXPECT_NE(routine, 0);
    EXPECT_EQ(t.routine_name(routine), "test sb handler");
    // The end event comes before what it does.
    EXPECT_LT(find(start, Kind::DeviceEvent, 0), find(start, Kind::IrqRaise, 5));

    // Far calls and interrupts: the routine and its device, as registered;
    // a call to where there is no code names none, and faults.
    Regs r;
    // The number the next record will get, read before the call because the handler adds port
    // records of its own after it.
    const uint64_t call = t.recorded();
    m->call_far(handler, r);
    m->set_vector(0x60, handler);
    m->software_interrupt(0x60, r);
    EXPECT_EQ(t.at(call).kind, Kind::FarCall);
    // The device here is the one the handler was registered with, unlike the delivery above, which
    // named the card for the same routine.
    EXPECT_EQ(t.source(call), (TraceSource{Machine::kProgram, routine}));
    EXPECT_EQ(t.source(find(call, Kind::SoftwareInterrupt, 0x60)),
              (TraceSource{Machine::kProgram, routine}));
    m->software_interrupt(0x61, r);  // the BIOS's IRET
    const TraceSource bios = t.source(find(call, Kind::SoftwareInterrupt, 0x61));
    EXPECT_EQ(bios.device, Machine::kSystemBios);
    EXPECT_EQ(t.routine_name(bios.routine), "bios: iret");
    const uint64_t nowhere = t.recorded();
    EXPECT_THROW(m->call_far(FarPtr{0x1234, 0x5678}, r), MachineFault);
    // The call is recorded before it faults, and nothing else is.
    ASSERT_EQ(t.recorded(), nowhere + 1);
    // FarPtr takes the offset first and the segment second: {0x1234, 0x5678} is 5678:1234.
    EXPECT_EQ(t.at(nowhere).where, 0x56781234u);
    EXPECT_EQ(t.source(nowhere), TraceSource{});
}

// The head line names each number the records kept use, and only those;
// each record ends with its numbers.
TEST_F(TraceWho, TheTextNamesTheDevicesAndRoutinesItUses) {
    build(5);
    // Drops what build() recorded, so that the names in the head line can come only from the read
    // and the block below.
    m->trace().clear();
    m->port_read(0x3FF);
    record_one_block();
    const std::string text = m->trace().text();
    const std::string head = text.substr(0, text.find('\n'));
    char sb[40], open_bus[40];
    // The head line gives a number in hex and then the name in quotes; the expected text is built
    // from the live number, so it does not depend on how numbers are handed out.
    std::snprintf(sb, sizeof sb, "%X \"Sound Blaster\"", board->sb->trace_id());
    std::snprintf(open_bus, sizeof open_bus, "%X \"open bus\"", Machine::kOpenBus);
    EXPECT_NE(head.find("; devices: "), std::string::npos) << head;
    EXPECT_NE(head.find(sb), std::string::npos) << head;
    EXPECT_NE(head.find(open_bus), std::string::npos) << head;
    EXPECT_NE(head.find("\"test sb handler\""), std::string::npos) << head;
    EXPECT_EQ(head.find("system timer"), std::string::npos) << "no such device here: " << head;
    EXPECT_EQ(head.find("bios: iret"), std::string::npos) << "not called: " << head;
    char line[80];
    // The leading space stands after the time, which is left open. The newline right after the
    // device shows that a routine of 0 is not printed.
    std::snprintf(line, sizeof line, " port-read port=03FF value=FF device=%X\n",
                  Machine::kOpenBus);
    EXPECT_NE(text.find(line), std::string::npos);
    std::snprintf(line, sizeof line, " event device=%X\n", board->sb->trace_id());
    EXPECT_NE(text.find(line), std::string::npos);
}

// The card sees its line; the board's bus puts the AT's IRQ 2 on line 9.
TEST_F(TraceWho, TheBoardWiresIrqTwoToLineNine) {
    build(2);
    const uint64_t start = m->trace().recorded();
    record_one_block();
    const Trace& t = m->trace();
    const uint64_t raise = find(start, Kind::IrqRaise, 9);
    EXPECT_EQ(t.source(raise).device, board->sb->trace_id());
    EXPECT_EQ(t.at(find(start, Kind::IrqDeliver, 9)).value, 0x71u);
    // Vector 0x71 leads to the BIOS's routine, so the delivery names that one. The test's handler
    // runs only afterwards, through INT 0Ah.
    EXPECT_EQ(t.routine_name(t.source(find(start, Kind::IrqDeliver, 9)).routine),
              "bios: line 9 passed on as INT 0Ah");
    for (uint64_t n = start; n < t.recorded(); ++n)
        EXPECT_FALSE(t.at(n).kind == Kind::IrqRaise && t.at(n).where == 2)
            << "line 2 is the cascade";
    EXPECT_FALSE(board->pic->line(9)) << "acknowledged by the handler";
}

TEST(IsaBus, PinsReachTheLinesAndChannelsOfAnAt) {
    host::MachineSpec spec;
    spec.chips = host::Chips::only({&host::Chips::pic, &host::Chips::dma});
    auto board = host::build_machine(spec, nullptr);
    const IsaBus bus(board->pic, board->dma);
    for (int irq : {3, 5, 7, 10, 15}) EXPECT_EQ(bus.irq_line(irq).input(), irq);
    EXPECT_EQ(bus.irq_line(2).input(), 9);
    EXPECT_EQ(bus.board_line(0).input(), 0);
    // Numbers outside 0 to 15 give a line wired to nothing, not a failure.
    EXPECT_FALSE(bus.irq_line(16).connected());
    EXPECT_FALSE(bus.irq_line(-1).connected());
    // Channels 5 to 7 of an AT move 16-bit words, 0 to 3 bytes.
    EXPECT_TRUE(bus.dma_channel(5).words());
    EXPECT_FALSE(bus.dma_channel(3).words());

    // A line drives its input; a line wired to nothing drives nothing.
    IrqLine line = bus.irq_line(2);
    line.raise();
    EXPECT_TRUE(board->pic->line(9));
    EXPECT_FALSE(board->pic->line(2));
    line.lower();
    EXPECT_FALSE(board->pic->line(9));
    // The bus is a temporary that is gone after this statement, so a line must work without the
    // bus it came from.
    IrqLine unwired = IsaBus(nullptr, nullptr).irq_line(5);
    unwired.raise();
    EXPECT_FALSE(board->pic->line(5));
    // A channel wired to nothing serves nothing and reads an open bus.
    DmaChannel none = IsaBus(nullptr, nullptr).dma_channel(1);
    uint8_t bytes[2] = {0, 0};
    // Nothing is served, yet the buffer is still written: its first byte goes from 0 to 0xFF.
    EXPECT_EQ(none.read_from_memory(bytes, 2), 0u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(none.write_to_memory(bytes, 2), 0u);
}

// --- the text form -----------------------------------------------------------

TEST(TraceText, EachKindAsALineOfHexFields) {
    const struct {
        TraceRecord record;
        const char* line;
    } cases[] = {
        {{1234567, 0x21, 0xFD, 0, Kind::PortWrite, 0}, "1234.567 port-write port=0021 value=FD"},
        {{1000, 0x22E, 0x7F, 0, Kind::PortRead, 0}, "1.000 port-read port=022E value=7F"},
        {{5, 10, 0, 0, Kind::IrqRaise, 0}, "0.005 irq-raise line=A"},
        {{5, 5, 0, 0, Kind::IrqLower, 0}, "0.005 irq-lower line=5"},
        {{2000000, 10, 0x72, 0, Kind::IrqDeliver, 0}, "2000.000 irq-deliver line=A vector=72"},
        {{3600000000000, 5, 0xC0000, 0x10000, Kind::DmaTransfer, 0x59},
         "3600000000.000 dma-transfer channel=5 address=0C0000 count=10000 mode=59"},
        {{0, 1, 0, 0, Kind::DmaTerminalCount, 0x45}, "0.000 dma-terminal-count channel=1 mode=45"},
        {{0, 0xC0000110, 0x4F05, 0, Kind::FarCall, 0}, "0.000 far-call target=C000:0110 ax=4F05"},
        {{0, 0x2F, 0x1680, 0, Kind::SoftwareInterrupt, 0}, "0.000 int vector=2F ax=1680"},
    };
    for (const auto& c : cases) EXPECT_EQ(Trace::format(c.record), c.line);
}

TEST(TraceText, WhoComesAfterTheFieldsAsNumbers) {
    // A number of 0 is left out of the text: {4, 0} prints only the device and {0, 7} only the
    // routine. An event has no fields of its own, just its device.
    const struct {
        TraceRecord record;
        TraceSource source;
        const char* line;
    } cases[] = {
        {{1000, 0x21, 0xFD, 0, Kind::PortWrite, 0},
         {4, 0},
         "1.000 port-write port=0021 value=FD device=4"},
        {{0, 0xC0000110, 0x4F05, 0, Kind::FarCall, 0},
         {0x1A, 0x2B},
         "0.000 far-call target=C000:0110 ax=4F05 device=1A routine=2B"},
        {{0, 0x2F, 0x1680, 0, Kind::SoftwareInterrupt, 0},
         {0, 7},
         "0.000 int vector=2F ax=1680 routine=7"},
        {{2500, 0, 0, 0, Kind::DeviceEvent, 0}, {9, 0}, "2.500 event device=9"},
    };
    for (const auto& c : cases) EXPECT_EQ(Trace::format(c.record, c.source), c.line);
}

TEST(TraceText, AHeadLineThenTheRecordsKeptOldestFirst) {
    // Two slots for three records: the one at 1000 is lost, so the text starts with 2.000 while
    // the head still counts 3.
    Trace trace(2);
    trace.add(port_write(1000, 0x20, 0x20));
    trace.add(port_write(2000, 0x21, 0xFE));
    trace.add(port_write(3000, 0xA1, 0xFF));
    const std::string text = trace.text();
    std::istringstream lines(text);
    std::string head, first, second, more;
    std::getline(lines, head);
    std::getline(lines, first);
    std::getline(lines, second);
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(head.rfind("# ", 0), 0u) << head;
    EXPECT_NE(head.find("2 records of 3"), std::string::npos) << head;
    EXPECT_EQ(first, "2.000 port-write port=0021 value=FE");
    EXPECT_EQ(second, "3.000 port-write port=00A1 value=FF");
    EXPECT_FALSE(std::getline(lines, more));
    // getline() reads a last line with or without its newline, so the ending is checked on its
    // own.
    EXPECT_EQ(text.back(), '\n');
}

TEST(TraceText, WrittenToAFileOrTheReasonItCannotBe) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "trace_test";
    std::filesystem::create_directories(dir);
    Trace trace;
    trace.add(port_write(1000, 0x20, 0x20));
    std::string error;
    ASSERT_TRUE(host::write_trace_file(trace, (dir / "t.txt").string(), &error)) << error;
    std::ifstream in(dir / "t.txt");
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), trace.text());

    // The directory "no" was never made, so the file can't be created.
    EXPECT_FALSE(host::write_trace_file(trace, (dir / "no" / "t.txt").string(), &error));
    EXPECT_FALSE(error.empty());
    std::filesystem::remove_all(dir);
}

// The file is replaced whole or not at all: a disk that fills up (the file
// size limit, SIGXFSZ ignored) leaves the old trace byte for byte and
// nothing beside it; a link is followed to its file and stays a link; a
// device is written straight into.
TEST(TraceText, AFileIsReplacedWholeOrNotAtAll) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "trace_whole_test";
    // Clears what an interrupted earlier run may have left, since the listings below must match
    // exactly.
    fs::remove_all(dir);
    fs::create_directories(dir / "real");
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Directory order is unspecified, hence the sort. Listing every name is how a leftover
    // temporary file would show.
    auto names = [](const fs::path& d) {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    std::ofstream(dir / "run.trace") << "an older trace\n";
    Trace trace(4096);
    for (int i = 0; i < 4000; ++i) trace.add(port_write(i * 1000, 0x20, 0x20));
    // The text must be longer than the size limit set below, or the child's write would succeed
    // and prove nothing.
    ASSERT_GT(trace.text().size(), 8192u);

    // The limit is set in a child because it holds for the whole process, and a lowered hard limit
    // can't in general be raised again.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit, in bytes. With the signal ignored, a write beyond them fails with
        // an error and does not kill the process.
        struct rlimit lim = {8192, 8192};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // The child exits with 0 only if the write reported failure. It leaves by _exit() so that
        // the copied test program does not run its exit handlers or flush its buffers a second
        // time.
        std::string why;
        ::_exit(host::write_trace_file(trace, (dir / "run.trace").string(), &why) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that was killed or crashed counts as a failure too, not just one that exited with 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut trace was a success";
    EXPECT_TRUE(slurp(dir / "run.trace") == "an older trace\n") << "the old trace changed";
    EXPECT_EQ(names(dir), (std::vector<std::string>{"real", "run.trace"}));

    std::string error;
    // On this device opening works and every write fails for lack of space, so the error has to be
    // noticed while writing or flushing.
    EXPECT_FALSE(host::write_trace_file(trace, "/dev/full", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(host::write_trace_file(trace, "/dev/null", &error)) << error;

    std::ofstream(dir / "real" / "kept.trace") << "old";
    // A mode unlike the usual default, so that a new file put in place of the old one must have
    // been given the old one's permissions.
    fs::permissions(dir / "real" / "kept.trace", fs::perms(0640));
    fs::create_symlink(dir / "real" / "kept.trace", dir / "link.trace");
    ASSERT_TRUE(host::write_trace_file(trace, (dir / "link.trace").string(), &error)) << error;
    // Renaming a new file onto the link's own path would have turned it into a regular file and
    // left the target with "old".
    EXPECT_TRUE(fs::is_symlink(dir / "link.trace"));
    EXPECT_EQ(slurp(dir / "real" / "kept.trace"), trace.text());
    EXPECT_EQ(fs::status(dir / "real" / "kept.trace").permissions(), fs::perms(0640));
    // The linked file's directory is checked as well, since a temporary file made next to the
    // target would be left there.
    EXPECT_EQ(names(dir / "real"), std::vector<std::string>{"kept.trace"});
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pc
