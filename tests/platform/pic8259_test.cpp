#include "platform/pic8259.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "platform/host/machine_builder.h"

namespace pc {
namespace {

// A board with the 8259 pair alone.
std::unique_ptr<host::MachineSetup> pic_board() {
    host::MachineSpec spec;
    spec.chips = host::Chips::only({&host::Chips::pic});
    return host::build_machine(spec, nullptr);
}

// Every IRQ vector gets a handler that records its line; a handler sends a
// non-specific EOI (to the slave first for lines 8-15) only when told to.
class PicTest : public ::testing::Test {
  protected:
    PicTest() : board(pic_board()), m(*board->machine), pic(*board->pic) {
        for (int irq = 0; irq < 16; ++irq) {
            uint8_t vector = uint8_t(irq < 8 ? 0x08 + irq : 0x70 + irq - 8);
            FarPtr at = m.register_native(0xF000, "irq", [this, irq](Regs&) {
                taken.push_back(irq);
                if (auto it = during.find(irq); it != during.end()) it->second();
                if (eoi_in_handler) eoi(irq);
            });
            m.set_vector(vector, at);
        }
        m.port_write(0x21, 0x00);
        m.port_write(0xA1, 0x00);
    }

    void eoi(int irq) {
        if (irq >= 8) m.port_write(0xA0, 0x20);
        m.port_write(0x20, 0x20);
    }
    // Raises a line with a fresh edge.
    void pulse(int irq) {
        pic.lower(irq);
        pic.raise(irq);
    }

    std::unique_ptr<host::MachineSetup> board;
    Machine& m;
    Pic8259& pic;
    std::vector<int> taken;
    std::map<int, std::function<void()>> during;
    bool eoi_in_handler = true;
};

TEST_F(PicTest, MissingEoiBlocksItsLineAndLowerOnesUntilEoi) {
    eoi_in_handler = false;
    pulse(4);
    m.sync();
    EXPECT_EQ(taken, std::vector<int>{4});
    pulse(4);  // the same line again, and a lower one
    pulse(5);
    m.sync();
    m.sync();
    EXPECT_EQ(taken, std::vector<int>{4});
    EXPECT_EQ(pic.isr(0), 0x10);

    eoi_in_handler = true;
    pulse(3);  // a higher line still gets through
    m.sync();
    EXPECT_EQ(taken, (std::vector<int>{4, 3}));
    EXPECT_EQ(pic.isr(0), 0x10);  // the EOI of line 3 ended line 3 only

    eoi(4);
    m.sync();
    EXPECT_EQ(taken, (std::vector<int>{4, 3, 4, 5}));
    EXPECT_EQ(pic.isr(0), 0);
}

TEST_F(PicTest, MaskedRequestIsHeldAndDeliveredOnceWhenUnmasked) {
    struct Case {
        int irq;
        uint16_t mask_port;
        uint8_t mask;
    } cases[] = {{5, 0x21, 0x20}, {7, 0x21, 0x80}, {10, 0xA1, 0x04}, {15, 0xA1, 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.irq);
        taken.clear();
        m.port_write(c.mask_port, c.mask);
        pulse(c.irq);
        m.sync();
        m.sync();
        EXPECT_TRUE(taken.empty());
        EXPECT_TRUE(pic.irr(c.irq >> 3) & (1u << (c.irq & 7)));
        m.port_write(c.mask_port, 0x00);
        m.sync();
        m.sync();
        EXPECT_EQ(taken, std::vector<int>{c.irq});
        pic.lower(c.irq);
    }
}

TEST_F(PicTest, SlaveLinesCascadeThroughLineTwoAndNeedEoiToBoth) {
    eoi_in_handler = false;
    pulse(10);
    m.sync();
    EXPECT_EQ(taken, std::vector<int>{10});
    EXPECT_EQ(pic.isr(1), 0x04);
    EXPECT_EQ(pic.isr(0), 0x04);  // the cascade line is in service on the master

    pulse(11);  // lower on the slave
    pulse(3);   // lower than line 2 on the master
    m.sync();
    EXPECT_EQ(taken, std::vector<int>{10});

    eoi_in_handler = true;
    pulse(1);  // higher than the cascade
    m.sync();
    EXPECT_EQ(taken, (std::vector<int>{10, 1}));

    // An EOI to the master alone: line 3 may come, the slave's line 11 is
    // still held back by line 10 in service on the slave.
    m.port_write(0x20, 0x20);
    m.sync();
    EXPECT_EQ(taken, (std::vector<int>{10, 1, 3}));
    EXPECT_EQ(pic.isr(1), 0x04);

    m.port_write(0xA0, 0x20);
    m.sync();
    EXPECT_EQ(taken, (std::vector<int>{10, 1, 3, 11}));
    EXPECT_EQ(pic.isr(0), 0);
    EXPECT_EQ(pic.isr(1), 0);
}

TEST_F(PicTest, LineThatDropsBeforeItIsTakenWithdrawsTheRequest) {
    m.disable_interrupts();
    pic.raise(6);
    pic.lower(6);
    m.enable_interrupts();
    EXPECT_TRUE(taken.empty());
    // A line held high requests once, not again until it has dropped.
    pic.raise(6);
    m.sync();
    m.sync();
    EXPECT_EQ(taken, std::vector<int>{6});
}

TEST_F(PicTest, ReinitialisationMovesTheVectors) {
    FarPtr at = m.register_native(0xF000, "moved", [this](Regs&) { taken.push_back(100); });
    m.set_vector(0x53, at);
    struct Case {
        const char* what;
        std::vector<uint8_t> words;  // ICW1 to port 20h, the rest to 21h
    } cases[] = {
        {"cascaded, ICW4", {0x11, 0x50, 0x04, 0x01}},
        {"single, ICW4", {0x13, 0x50, 0x01}},
        {"cascaded, no ICW4", {0x10, 0x50, 0x04}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        taken.clear();
        m.port_write(0x20, c.words[0]);
        for (size_t i = 1; i < c.words.size(); ++i) m.port_write(0x21, c.words[i]);
        m.port_write(0x21, 0xF7);  // only line 3 open: a mask, not an ICW
        EXPECT_EQ(pic.imr(0), 0xF7);
        EXPECT_EQ(pic.vector_base(0), 0x50);
        pulse(3);
        m.sync();
        m.port_write(0x20, 0x20);
        EXPECT_EQ(taken, std::vector<int>{100});
    }
}

// As the BIOS leaves the board: line 9 (the bus pin of line 2 on an AT) is
// open, and INT 71h ends it at the slave and issues INT 0Ah, whose handler
// ends it at the master; with no program on INT 0Ah, the BIOS's own does.
TEST(PicBios, LineNineIsPassedOnAsInt0Ah) {
    for (bool hooked : {true, false}) {
        SCOPED_TRACE(hooked ? "INT 0Ah hooked" : "the BIOS's INT 0Ah");
        auto board = pic_board();
        Machine& m = *board->machine;
        Pic8259& pic = *board->pic;
        EXPECT_EQ(pic.imr(0), 0xF8);
        EXPECT_EQ(pic.imr(1), 0xFD);
        int calls = 0;
        if (hooked) {
            m.set_vector(0x0A, m.register_native(0x1000, "line 2 handler", [&](Regs&) {
                ++calls;
                EXPECT_EQ(pic.isr(1), 0) << "the slave is ended first";
                m.port_write(0x20, 0x20);
            }));
        }
        pic.raise(at_bus_line(2));
        m.sync();
        EXPECT_EQ(calls, hooked ? 1 : 0);
        EXPECT_EQ(pic.isr(0), 0);
        EXPECT_EQ(pic.isr(1), 0);
        // The next edge comes through as well.
        pic.lower(9);
        pic.raise(9);
        m.sync();
        EXPECT_EQ(calls, hooked ? 2 : 0);
        EXPECT_EQ(pic.isr(0), 0);
        EXPECT_EQ(pic.isr(1), 0);
    }
}

}  // namespace
}  // namespace pc
