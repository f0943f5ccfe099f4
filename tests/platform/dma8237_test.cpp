#include "platform/dma8237.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/host/machine_builder.h"

namespace pc {
namespace {

// A board with the 8237 pair alone.
std::unique_ptr<host::MachineSetup> dma_board() {
    host::MachineSpec spec;
    spec.chips = host::Chips::only({&host::Chips::dma});
    return host::build_machine(spec, nullptr);
}

// Mode byte bits as a driver writes them.
constexpr uint8_t kWriteMode = 0x04, kReadMode = 0x08, kAutoInit = 0x10, kDecrement = 0x20,
                  kSingle = 0x40, kCascade = 0xC0;
constexpr uint16_t kPagePort[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};

class DmaTest : public ::testing::Test {
  protected:
    DmaTest() : board(dma_board()), m(*board->machine), dma(*board->dma) {
        // A known background so that stray stores show.
        std::memset(m.memory(), 0xEE, layout::kConventionalSize);
    }

    static uint16_t reg_port(int channel, int reg) {
        return uint16_t(channel >= 4 ? 0xC0 + 2 * reg : reg);
    }

    // Programs a channel through its ports, as a driver does.
    void program(int ch, uint8_t mode, uint8_t page, uint16_t address, uint16_t count) {
        int c = ch & 3;
        m.port_write(reg_port(ch, 0x0A), uint8_t(0x04 | c));
        m.port_write(reg_port(ch, 0x0C), 0);
        m.port_write(reg_port(ch, 0x0B), uint8_t(mode | c));
        m.port_write(reg_port(ch, 2 * c), uint8_t(address));
        m.port_write(reg_port(ch, 2 * c), uint8_t(address >> 8));
        m.port_write(reg_port(ch, 2 * c + 1), uint8_t(count));
        m.port_write(reg_port(ch, 2 * c + 1), uint8_t(count >> 8));
        m.port_write(kPagePort[ch], page);
        m.port_write(reg_port(ch, 0x0A), uint8_t(c));
    }

    size_t changed_bytes() const {
        size_t n = 0;
        for (uint32_t i = 0; i < layout::kConventionalSize; ++i) n += m.memory()[i] != 0xEE;
        return n;
    }

    static std::vector<uint8_t> pattern(size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i + 1);
        return v;
    }

    std::unique_ptr<host::MachineSetup> board;
    Machine& m;
    Dma8237& dma;
};

struct WrapCase {
    const char* what;
    int channel;
    uint8_t mode;
    uint8_t page;
    uint16_t address;
    uint16_t count;
    // Where unit i lands (first byte of the unit).
    std::vector<uint32_t> lands;
};

TEST_F(DmaTest, TransfersWrapInsideTheirPage) {
    const WrapCase cases[] = {
        {"8-bit up across 64K",
         1,
         kWriteMode | kSingle,
         0x02,
         0xFFFD,
         5,
         {0x2FFFD, 0x2FFFE, 0x2FFFF, 0x20000, 0x20001, 0x20002}},
        {"8-bit down across 0",
         3,
         kWriteMode | kSingle | kDecrement,
         0x04,
         0x0001,
         3,
         {0x40001, 0x40000, 0x4FFFF, 0x4FFFE}},
        // Word channel: the page's low bit is ignored and the word address
        // wraps inside 128K.
        {"16-bit up across 128K",
         5,
         kWriteMode | kSingle,
         0x03,
         0xFFFE,
         3,
         {0x3FFFC, 0x3FFFE, 0x20000, 0x20002}},
        {"16-bit inside the page", 7, kWriteMode | kSingle, 0x06, 0x1000, 1, {0x62000, 0x62002}},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(m.memory(), 0xEE, layout::kConventionalSize);
        program(c.channel, c.mode, c.page, c.address, c.count);
        const size_t unit = c.channel >= 4 ? 2 : 1;
        const size_t units = c.lands.size();
        auto data = pattern(units * unit);
        EXPECT_EQ(dma.write_to_memory(c.channel, data.data(), units + 3), units);
        for (size_t i = 0; i < units; ++i)
            for (size_t b = 0; b < unit; ++b)
                EXPECT_EQ(m.memory()[c.lands[i] + b], data[i * unit + b]) << "unit " << i;
        EXPECT_EQ(changed_bytes(), units * unit);
    }
}

TEST_F(DmaTest, ReadFromMemoryWrapsAndReadsTheSameWay) {
    for (uint32_t i = 0; i < 4; ++i) m.memory()[0x5FFFE + i] = uint8_t(0xA0 + i);
    m.memory()[0x50000] = 0xB0;
    m.memory()[0x50001] = 0xB1;
    program(1, kReadMode | kSingle, 0x05, 0xFFFE, 3);
    uint8_t out[4] = {};
    EXPECT_EQ(dma.read_from_memory(1, out, 8), 4u);
    EXPECT_EQ(out[0], 0xA0);
    EXPECT_EQ(out[1], 0xA1);
    EXPECT_EQ(out[2], 0xB0);  // wrapped to the start of page 5
    EXPECT_EQ(out[3], 0xB1);
}

struct RefusedCase {
    const char* what;
    std::function<void(Machine&)> setup;
    bool writing;
};

TEST_F(DmaTest, RefusedTransfersMoveNothingAndKeepTheRegisters) {
    const RefusedCase cases[] = {
        {"masked", [](Machine& mm) { mm.port_write(0x0A, 0x04 | 1); }, true},
        {"all masked through 0Fh", [](Machine& mm) { mm.port_write(0x0F, 0x0F); }, true},
        {"master clear masks", [](Machine& mm) { mm.port_write(0x0D, 0); }, true},
        {"cascade mode", [](Machine& mm) { mm.port_write(0x0B, kCascade | kWriteMode | 1); }, true},
        {"controller disabled", [](Machine& mm) { mm.port_write(0x08, 0x04); }, true},
        {"cascade channel 4 masked", [](Machine& mm) { mm.port_write(0xD4, 0x04); }, true},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        dma.reset();
        std::memset(m.memory(), 0xEE, layout::kConventionalSize);
        program(1, kWriteMode | kSingle, 0x01, 0x0100, 0x00FF);
        c.setup(m);
        uint8_t buf[16] = {1, 2, 3};
        size_t moved =
            c.writing ? dma.write_to_memory(1, buf, 16) : dma.read_from_memory(1, buf, 16);
        EXPECT_EQ(moved, 0u);
        EXPECT_EQ(changed_bytes(), 0u);
        EXPECT_EQ(dma.current_address(1), 0x0100u);
        EXPECT_EQ(dma.current_count(1), 0x00FFu);
        EXPECT_EQ(dma.peek_status(0) & 0x0F, 0);
    }
}

// A request on a channel programmed for another transfer type is served:
// address and count move and terminal count comes, with or without
// auto-initialize, but memory is neither written nor read.
TEST_F(DmaTest, AChannelInAnotherModeServesTheRequestWithoutTouchingMemory) {
    const struct {
        const char* what;
        uint8_t mode;
        bool writing;  // the device's request: true to memory, false from it
    } cases[] = {
        {"verify mode asked to write", kSingle, true},
        {"read mode asked to write", kReadMode | kSingle, true},
        {"verify mode with auto-initialize asked to write", kSingle | kAutoInit, true},
        {"verify mode asked to read", kSingle, false},
        {"write mode asked to read", kWriteMode | kSingle, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dma.reset();
        std::memset(m.memory(), 0xEE, layout::kConventionalSize);
        program(1, c.mode, 0x01, 0x0100, 9);
        auto data = pattern(16);
        EXPECT_EQ(c.writing ? dma.write_to_memory(1, data.data(), 6)
                            : dma.read_from_memory(1, data.data(), 6),
                  6u);
        EXPECT_EQ(dma.current_address(1), 0x0106u);
        EXPECT_EQ(dma.current_count(1), 3u);
        EXPECT_EQ(dma.terminal_counts(1), 0u);
        // The rest up to the terminal count; a request beyond it is served
        // only by a channel that reloads.
        const bool reloads = c.mode & kAutoInit;
        EXPECT_EQ(c.writing ? dma.write_to_memory(1, data.data(), 8)
                            : dma.read_from_memory(1, data.data(), 8),
                  reloads ? 8u : 4u);
        EXPECT_EQ(dma.terminal_counts(1), 1u);
        EXPECT_EQ(dma.masked(1), !reloads);
        EXPECT_EQ(dma.current_address(1), reloads ? 0x0104u : 0x010Au);
        EXPECT_EQ(m.port_read(0x08) & 0x0F, 0x02);
        EXPECT_EQ(changed_bytes(), 0u);
        if (!c.writing) {
            // What the device was handed is an open bus, not memory.
            for (int i = 0; i < 8; ++i) EXPECT_EQ(data[size_t(i)], 0xFF) << i;
        }
    }
}

TEST_F(DmaTest, CountOfNMinusOneMovesNUnitsThenTerminalCount) {
    struct Case {
        int channel;
        uint16_t status_port;
    } cases[] = {{1, 0x08}, {6, 0xD0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        program(c.channel, kWriteMode | kSingle, 0x02, 0x0000, 9);
        auto data = pattern(40);
        EXPECT_EQ(dma.write_to_memory(c.channel, data.data(), 20), 10u);
        EXPECT_EQ(dma.current_count(c.channel), 0xFFFFu);
        EXPECT_TRUE(dma.masked(c.channel));  // masks itself without auto-initialize
        EXPECT_EQ(dma.terminal_counts(c.channel), 1u);
        EXPECT_EQ(dma.write_to_memory(c.channel, data.data(), 1), 0u);
        // The TC bit shows once, then the status read has cleared it.
        uint8_t tc_bit = uint8_t(1u << (c.channel & 3));
        EXPECT_EQ(m.port_read(c.status_port) & 0x0F, tc_bit);
        EXPECT_EQ(m.port_read(c.status_port) & 0x0F, 0);
    }
}

TEST_F(DmaTest, TransferStoppingShortOfTheCountLeavesNoTerminalCount) {
    program(1, kWriteMode | kSingle, 0x02, 0x0000, 9);
    auto data = pattern(9);
    EXPECT_EQ(dma.write_to_memory(1, data.data(), 9), 9u);
    EXPECT_EQ(dma.current_count(1), 0u);
    EXPECT_FALSE(dma.masked(1));
    EXPECT_EQ(dma.units_to_terminal_count(1), 1u);
    EXPECT_EQ(m.port_read(0x08) & 0x0F, 0);
}

TEST_F(DmaTest, AutoInitializeRestartsAtTheBase) {
    program(5, kWriteMode | kSingle | kAutoInit, 0x04, 0x0100, 3);  // 4 words at 0x40200
    auto data = pattern(20);                                        // 10 words
    EXPECT_EQ(dma.write_to_memory(5, data.data(), 10), 10u);
    EXPECT_FALSE(dma.masked(5));
    EXPECT_EQ(dma.terminal_counts(5), 2u);
    EXPECT_EQ(dma.current_address(5), 0x0102u);
    EXPECT_EQ(dma.current_count(5), 1u);
    // Words 8 and 9 overwrote words 0 and 1 of the second pass.
    const uint8_t expect[8] = {17, 18, 19, 20, 13, 14, 15, 16};
    EXPECT_EQ(std::memcmp(m.memory() + 0x40200, expect, 8), 0);
    EXPECT_EQ(changed_bytes(), 8u);
    EXPECT_EQ(m.port_read(0xD0) & 0x0F, 0x02);
}

TEST_F(DmaTest, FlipFlopOrdersTheBytesAndEachControllerHasItsOwn) {
    // A driver that leaves the flip-flop in the high state gets its bytes
    // swapped.
    m.port_write(0x0C, 0);
    m.port_write(0x02, 0x99);  // flip-flop now high
    m.port_write(0x02, 0x34);  // goes to the high byte
    m.port_write(0x02, 0x12);  // goes to the low byte
    EXPECT_EQ(dma.current_address(1), 0x3412u);
    EXPECT_EQ(dma.base_address(1), 0x3412u);

    // The 16-bit controller's flip-flop is untouched by the 8-bit one.
    m.port_write(0x0C, 0);
    m.port_write(0xD8, 0);
    m.port_write(0x02, 0x55);  // toggles controller 0 only
    EXPECT_TRUE(dma.flip_flop(0));
    EXPECT_FALSE(dma.flip_flop(1));
    m.port_write(0xC4, 0x78);
    m.port_write(0xC4, 0x56);
    EXPECT_EQ(dma.current_address(5), 0x5678u);

    // Reading back the current registers through the ports, low byte first
    // after a clear, as a driver polls a running transfer.
    program(1, kWriteMode | kSingle, 0x03, 0x1000, 0x00FF);
    auto data = pattern(5);
    dma.write_to_memory(1, data.data(), 5);
    m.port_write(0x0C, 0);
    EXPECT_EQ(m.port_read(0x02), 0x05);
    EXPECT_EQ(m.port_read(0x02), 0x10);
    EXPECT_EQ(m.port_read(0x03), 0xFA);
    EXPECT_EQ(m.port_read(0x03), 0x00);
}

TEST_F(DmaTest, EachChannelUsesItsOwnPageRegister) {
    // Distinct pages at every page port, then each channel's physical address.
    for (uint16_t p = 0x80; p < 0x90; ++p) m.port_write(p, uint8_t(p - 0x80 + 0x20));
    for (int ch : {0, 1, 2, 3, 5, 6, 7}) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(Dma8237::page_port(ch), kPagePort[ch]);
        uint8_t page = uint8_t(kPagePort[ch] - 0x80 + 0x20);
        EXPECT_EQ(dma.page(ch), page);
        uint32_t expect = ch >= 4 ? uint32_t(page & 0xFE) << 16 : uint32_t(page) << 16;
        EXPECT_EQ(dma.physical_address(ch), expect);
    }
    // The ports without a channel keep what was written.
    EXPECT_EQ(m.port_read(0x84), 0x24);
    EXPECT_EQ(m.port_read(0x8C), 0x2C);
}

TEST_F(DmaTest, MaskPorts) {
    m.port_write(0x0E, 0);  // clear all masks
    for (int ch = 0; ch < 4; ++ch) EXPECT_FALSE(dma.masked(ch));
    m.port_write(0x0F, 0x05);
    EXPECT_TRUE(dma.masked(0));
    EXPECT_FALSE(dma.masked(1));
    EXPECT_TRUE(dma.masked(2));
    EXPECT_EQ(m.port_read(0x0F) & 0x0F, 0x05);
    m.port_write(0xD4, 0x04 | 2);  // single mask, channel 6
    EXPECT_TRUE(dma.masked(6));
    m.port_write(0xD4, 2);
    EXPECT_FALSE(dma.masked(6));
}

}  // namespace
}  // namespace pc
