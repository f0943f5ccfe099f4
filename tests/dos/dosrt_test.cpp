// The C runtime on top of the emulated DOS: text and binary files, formatted
// output, the near and far heaps, console input, Ctrl-Break, vectors, time.
#include "dos/dosrt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/pic8259.h"
#include "support/dos_board.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR, LF and 0x1A as they lie on the host, so tests can compare exact bytes. A
// file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the bytes are written before a test
// opens the file through dosrt. Earlier contents are replaced.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Member order matters: dir_ and out_ are initialised from pc_, so pc_ has to be declared before
// them. out_ is a reference, so it shows output printed after construction.
class DosrtTest : public ::testing::Test {
  protected:
    void SetUp() override { power_on(); }
    void TearDown() override { pc_.power_off(); }
    // Again with config_, as tests change it.
    void power_on() {
        pc_.power_on(config_);
        // Fetched again on each power-on, so a test that powers on a second time does not go on
        // with pointers from the first.
        machine_ = &pc_.machine();
        kbd_ = &pc_.keyboard();
        dos_ = &pc_.dos();
    }
    // Turns a host pointer into an address in the emulated memory, which can be compared with
    // segment * 16 + offset and between two runs.
    uint32_t linear(const void* p) { return machine_->linear_of(p); }

    dos_board::DosPc pc_;
    const fs::path dir_ = pc_.directory();
    pc::DosConfig config_;
    pc::Machine* machine_ = nullptr;
    pc::Keyboard* kbd_ = nullptr;
    pc::Dos* dos_ = nullptr;
    const std::string& out_ = pc_.output();
};

// --- files -------------------------------------------------------------------

TEST_F(DosrtTest, TextFileHasCrLfOnTheHostAndReadsBackAsNewlines) {
    dosrt::File* f = dosrt::fopen("FREQTIDE.INI", "w");
    ASSERT_NE(f, nullptr);
    dosrt::fprintf(f, "Sample rate: %ld\n", 44100L);
    dosrt::fprintf(f, "Log scale factor: %g\n", 1e-06);
    dosrt::fprintf(f, "Linear scale factor: %g\n", double(4.0f));
    // No newline here, so the last fgets below has to end at the end of the file and still return
    // "end".
    dosrt::fputs("end", f);
    EXPECT_EQ(dosrt::fclose(f), 0);
    EXPECT_EQ(slurp(dir_ / "FREQTIDE.INI"),
              "Sample rate: 44100\r\nLog scale factor: 1e-06\r\nLinear scale factor: 4\r\nend");

    // The lower-case name has to find the file created in upper case.
    f = dosrt::fopen("freqtide.ini", "r");
    ASSERT_NE(f, nullptr);
    char line[80];
    std::vector<std::string> lines;
    while (dosrt::fgets(line, sizeof line, f)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"Sample rate: 44100\n", "Log scale factor: 1e-06\n",
                                               "Linear scale factor: 4\n", "end"}));
    // Reaching the end of the file must not count as an error.
    EXPECT_EQ(dosrt::ferror(f), 0);
    dosrt::fclose(f);
}

TEST_F(DosrtTest, TextReadingFollowsFgetsAndDosLineEnds) {
    // Each case: the file's bytes, the buffer size, what successive fgets give.
    struct Case {
        std::string bytes;
        int size;
        std::vector<std::string> lines;
    };
    // fgets stores at most size - 1 characters and a terminator, so 100 x's in a buffer of 80
    // arrive as 79, then 21 with the newline. CR LF becomes one newline and takes one place, as
    // the buffer of 2 shows; a CR without LF stays.
    const Case cases[] = {
        {std::string(100, 'x') + "\r\nnext\r\n",
         80,
         {std::string(79, 'x'), std::string(21, 'x') + "\n", "next\n"}},
        {"unix\nend", 80, {"unix\n", "end"}},
        {"lone\rcr\r\n", 80, {"lone\rcr\n"}},
        {"text\r\n\x1a"
         "after",
         80,
         {"text\n"}},  // Ctrl-Z ends a text file
        {"abcdef", 4, {"abc", "def"}},
        {"a\r\n", 2, {"a", "\n"}},
        {"", 80, {}},
    };
    for (const Case& c : cases) {
        spit(dir_ / "in.txt", c.bytes);
        dosrt::File* f = dosrt::fopen("IN.TXT", "rt");
        ASSERT_NE(f, nullptr);
        std::vector<char> buf(size_t(c.size));
        std::vector<std::string> got;
        while (dosrt::fgets(buf.data(), c.size, f)) got.push_back(buf.data());
        EXPECT_EQ(got, c.lines) << "file: " << c.bytes;
        dosrt::fclose(f);
    }
}

TEST_F(DosrtTest, BinaryFilesKeepEveryByte) {
    std::vector<uint8_t> data(5000);
    // i * 7 alone repeats every 256 bytes. Adding i >> 8 shifts each page by one, so byte 0 is 0
    // and byte 256 is 1, and a page put in the wrong place shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 8));
    // These three bytes are the ones text mode treats specially: LF would gain a CR, and 0x1A
    // would end the reading.
    data[10] = '\n';
    data[11] = '\r';
    data[12] = 0x1A;
    dosrt::File* f = dosrt::fopen("BLOB.BIN", "wb");
    ASSERT_NE(f, nullptr);
    // The result counts items, not bytes: 50 items of 100 bytes cover all 5000.
    EXPECT_EQ(dosrt::fwrite(data.data(), 100, 50, f), 50u);
    EXPECT_EQ(dosrt::fclose(f), 0);
    std::string host = slurp(dir_ / "BLOB.BIN");
    EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.end()), data);

    f = dosrt::fopen("blob.bin", "rb");
    std::vector<uint8_t> back(6000);
    // Asks for more than the file holds, so the short count of 5000 marks its end.
    EXPECT_EQ(dosrt::fread(back.data(), 1, back.size(), f), 5000u);
    back.resize(5000);
    EXPECT_EQ(back, data);
    EXPECT_EQ(dosrt::fgetc(f), -1);
    dosrt::fclose(f);
}

TEST_F(DosrtTest, AppendAndUpdateModes) {
    spit(dir_ / "log.txt", "one\r\n");
    dosrt::File* f = dosrt::fopen("LOG.TXT", "a");
    ASSERT_NE(f, nullptr);
    dosrt::fputs("two\n", f);
    dosrt::fclose(f);
    EXPECT_EQ(slurp(dir_ / "log.txt"), "one\r\ntwo\r\n");

    f = dosrt::fopen("LOG.TXT", "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dosrt::fgetc(f), 'o');
    // Standard C wants a seek between reading and writing; this runtime must manage without one.
    // After 'o' the position is 1, so 'N' replaces 'n' and the next read, at 2, gives 'e'.
    EXPECT_EQ(dosrt::fputc('N', f), 'N');  // writes where reading stopped
    EXPECT_EQ(dosrt::fgetc(f), 'e');
    dosrt::fclose(f);
    EXPECT_EQ(slurp(dir_ / "log.txt"), "oNe\r\ntwo\r\n");
}

TEST_F(DosrtTest, OpeningFailsWhereDosRefuses) {
    EXPECT_EQ(dosrt::fopen("MISSING.TXT", "r"), nullptr);
    EXPECT_EQ(dosrt::fopen("C:\\OUT.TXT", "w"), nullptr);
    EXPECT_EQ(dosrt::fopen("NODIR\\OUT.TXT", "w"), nullptr);
    EXPECT_EQ(dosrt::fopen("OUT.TXT", "x"), nullptr);
    // The unknown mode "x" has to be refused before a file is created.
    EXPECT_FALSE(fs::exists(dir_ / "OUT.TXT"));

    dosrt::File* f = dosrt::fopen("GONE.TXT", "w");
    ASSERT_NE(f, nullptr);
    dosrt::fclose(f);
    EXPECT_EQ(dosrt::remove("gone.txt"), 0);
    EXPECT_FALSE(fs::exists(dir_ / "GONE.TXT"));
    // The file is already gone, so the second removal reports failure.
    EXPECT_EQ(dosrt::remove("GONE.TXT"), -1);
}

TEST_F(DosrtTest, FullDiskIsAWriteError) {
    config_.disk_free_bytes = 100;
    // SetUp has already powered on with the default configuration, so the new limit needs another
    // power-on.
    power_on();
    dosrt::File* f = dosrt::fopen("BIG.BIN", "wb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> data(300, 0xAB);
    // 300 bytes against 100 free. The result is not checked here because buffered data may fail
    // only when it is written out; fclose has to report it.
    dosrt::fwrite(data.data(), 1, data.size(), f);
    EXPECT_NE(dosrt::fclose(f), 0);
    EXPECT_FALSE(fs::exists(dir_ / "BIG.BIN"));  // a short file never takes the name

    f = dosrt::fopen("MORE.BIN", "wb");
    dosrt::fputc('x', f);
    // After the failed BIG.BIN even one byte is expected to be refused. The flush reports it, and
    // the stream's error flag stays set.
    EXPECT_EQ(dosrt::fflush(f), -1);
    EXPECT_NE(dosrt::ferror(f), 0);
    dosrt::fclose(f);
}

TEST_F(DosrtTest, StandardOutputGoesThroughDos) {
    // The count is of the characters as formatted: "rate " is 5, "11025" is 5 and the newline is
    // 1.
    EXPECT_EQ(dosrt::printf("rate %d\n", 11025), 11);
    EXPECT_EQ(out_, "rate 11025\n");
    dosrt::puts("Vesa drivers are not installed.");
    dosrt::fprintf(dosrt::stdout_file(), "%s", "Error 3 setting VESA mode.");
    // The last message has no newline and nothing was flushed, yet it must already have arrived.
    EXPECT_EQ(out_, "rate 11025\nVesa drivers are not installed.\nError 3 setting VESA mode.");
}

TEST_F(DosrtTest, ExitFlushesOpenFilesAndEndsWithTheStatus) {
    dosrt::File* f = dosrt::fopen("PART.TXT", "w");
    dosrt::fputs("kept\n", f);
    try {
        // exit ends the program by throwing ProgramExit, so control returns to the test in the
        // handler below. The file was never closed, and its text must still reach the host.
        dosrt::exit(3);
    } catch (const pc::ProgramExit& e) {
        EXPECT_EQ(e.status, 3);
    }
    EXPECT_EQ(slurp(dir_ / "PART.TXT"), "kept\r\n");
}

TEST_F(DosrtTest, AnEndedProgramLeavesNothingBehindForTheNext) {
    // One whole program: it starts the runtime, takes large blocks from both heaps, leaves
    // everything allocated and open, and exits. The returned addresses let two runs be compared.
    auto run = [&](int status) {
        dosrt::startup(dos_->entry_registers());
        void* near_block = dosrt::malloc(30000);
        void* far_block = dosrt::farmalloc(200000);
        EXPECT_NE(near_block, nullptr);
        EXPECT_NE(far_block, nullptr);
        // Left open on purpose: if exit closed none of them, the second run would bring the total
        // to 24.
        for (int i = 0; i < 12; ++i) EXPECT_NE(dosrt::fopen("OPEN.TXT", "w"), nullptr);
        dosrt::printf("run %d\n", status);
        try {
            dosrt::exit(status);
        } catch (const pc::ProgramExit& e) {
            EXPECT_EQ(e.status, status);
        }
        return std::make_pair(linear(near_block), linear(far_block));
    };
    auto first = run(0);
    auto second = run(1);
    // Equal addresses show that the second program found both heaps as empty as the first did.
    EXPECT_EQ(first, second);
    EXPECT_EQ(out_, "run 0\nrun 1\n");

    // A program that returns from main ends through the same clean-up.
    dosrt::startup(dos_->entry_registers());
    void* block = dosrt::malloc(30000);
    dosrt::printf("main returns\n");
    // Takes the place of exit for a program whose main returns; the block and the printed text are
    // left for it to deal with.
    dos_->end_program();
    dosrt::startup(dos_->entry_registers());  // the next program
    EXPECT_EQ(linear(dosrt::malloc(30000)), linear(block));
    dosrt::printf("next\n");
    EXPECT_EQ(out_, "run 0\nrun 1\nmain returns\nnext\n");
}

// --- near heap ---------------------------------------------------------------

TEST_F(DosrtTest, NearHeapLivesInTheDataSegmentAndRunsOut) {
    config_.near_heap_bytes = 1024;
    power_on();
    const uint32_t ds = uint32_t(dosrt::data_segment()) << 4;
    std::vector<void*> blocks;
    // The loop ends when malloc returns null. The limit of 20 stops the test if the heap never
    // runs out, since 20 blocks of 100 bytes exceed 1024.
    while (void* p = dosrt::malloc(100)) {
        blocks.push_back(p);
        ASSERT_LT(blocks.size(), 20u);
    }
    EXPECT_GE(blocks.size(), 7u);  // 1 KiB of 112-byte blocks, less headers and alignment
    std::set<uint32_t> starts;
    for (void* p : blocks) {
        uint32_t l = linear(p);
        EXPECT_GE(l, ds + config_.near_heap_start);
        EXPECT_LE(l + 100, ds + config_.near_heap_start + 1024);
        EXPECT_EQ(l % 16, 0u);
        EXPECT_EQ(dosrt::far_address(p).segment, dosrt::data_segment());
        // Near offsets and pointers must convert both ways without loss.
        EXPECT_EQ(dosrt::near_ptr(dosrt::near_offset(p)), p);
        starts.insert(l);
    }
    EXPECT_EQ(starts.size(), blocks.size());
    // Blocks come in rising order, each starting at least 100 bytes after the one before, so none
    // overlap.
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_GE(linear(blocks[i]), linear(blocks[i - 1]) + 100);

    // A freed block is used again; two neighbours freed make room for more.
    dosrt::free(blocks[2]);
    EXPECT_EQ(dosrt::malloc(100), blocks[2]);
    // The heap is full again and has no gap for 200 bytes.
    EXPECT_EQ(dosrt::malloc(200), nullptr);
    dosrt::free(blocks[3]);
    dosrt::free(blocks[4]);
    // Neither freed block holds 200 bytes alone, so this works only if the two are merged, and the
    // result starts where the lower one did.
    void* joined = dosrt::malloc(200);
    EXPECT_EQ(joined, blocks[3]);
    // blocks[4] now lies inside the joined block and is no longer a block of its own, so freeing
    // it would be a fault. The others are each freed once.
    for (void* p : blocks)
        if (p != blocks[4]) dosrt::free(p == blocks[3] ? joined : p);
    // 900 of the 1024 bytes fit only when the freed blocks have merged back into one.
    void* all = dosrt::malloc(900);
    EXPECT_NE(all, nullptr);
}

TEST_F(DosrtTest, CallocZeroesAndOddRequests) {
    uint8_t* p = static_cast<uint8_t*>(dosrt::malloc(64));
    // Leaves the freed memory dirty, so that calloc of the same 64 bytes cannot pass just by
    // finding unused zeroes.
    std::memset(p, 0xFF, 64);
    dosrt::free(p);
    auto* z = static_cast<uint8_t*>(dosrt::calloc(16, 4));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
    // More than a 64 KiB segment can hold. Cut to 16 bits the size would be 4464, which could
    // wrongly succeed.
    EXPECT_EQ(dosrt::malloc(70000), nullptr);
    // The product does not fit in size_t and would wrap to SIZE_MAX - 3.
    EXPECT_EQ(dosrt::calloc(SIZE_MAX / 2, 4), nullptr);
    // Standard C lets malloc(0) return null; this runtime must give a block.
    EXPECT_NE(dosrt::malloc(0), nullptr);
}

TEST_F(DosrtTest, HeapDamageAndBadFreesAreFaults) {
    auto* a = static_cast<uint8_t*>(dosrt::malloc(32));
    // This second block puts a header right behind the first block, for the overwrite below.
    dosrt::malloc(32);
    int on_stack = 0;
    EXPECT_THROW(dosrt::free(&on_stack), pc::MachineFault);
    // An address inside a block is not the block's start, so it is refused too.
    EXPECT_THROW(dosrt::free(a + 1), pc::MachineFault);
    dosrt::free(a);
    EXPECT_THROW(dosrt::free(a), pc::MachineFault);
    a = static_cast<uint8_t*>(dosrt::malloc(32));
    std::memset(a, 0, 48);  // over the next block's header
    // A search for 1000 bytes has to go past the damaged header, which is where the fault is
    // noticed.
    EXPECT_THROW(dosrt::malloc(1000), pc::MachineFault);
}

// --- far heap ----------------------------------------------------------------

TEST_F(DosrtTest, FarHeapGivesParagraphAlignedBlocksAndFails) {
    config_.far_heap_segment = 0x3000;
    config_.far_heap_end = 0x3400;  // 16 KiB
    power_on();
    void* a = dosrt::farmalloc(1000);
    void* b = dosrt::farmalloc(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(dosrt::far_address(a).offset, 0);
    // The block's own header takes the paragraph at 0x3000, so the data starts one segment later
    // at offset 0.
    EXPECT_EQ(dosrt::far_address(a).segment, 0x3001);
    EXPECT_EQ(dosrt::far_address(b).segment, 0x3001 + 63 + 1);  // 1000 bytes take 63 paragraphs
    // The request equals the whole heap, so it could not fit beside headers even if a and b were
    // free.
    EXPECT_EQ(dosrt::farmalloc(16 * 1024), nullptr);
    dosrt::farfree(a);
    // 1008 is 63 * 16, exactly the paragraphs that a occupied, so the freed block is used again.
    EXPECT_EQ(dosrt::farmalloc(1008), a);
    EXPECT_THROW(dosrt::farfree(static_cast<uint8_t*>(b) + 4), pc::MachineFault);
}

// --- console and time --------------------------------------------------------

TEST_F(DosrtTest, GetchGivesZeroThenScanCodeForExtendedKeys) {
    kbd_->set_script(*pc::parse_key_script("{Up}a{F10}", nullptr));
    EXPECT_TRUE(dosrt::kbhit());
    std::vector<int> keys;
    keys.reserve(5);
    // Three keys give five results, since Up and F10 each need two calls.
    for (int i = 0; i < 5; ++i) keys.push_back(dosrt::getch());
    EXPECT_EQ(keys, (std::vector<int>{0, 0x48, 'a', 0, 0x44}));
    EXPECT_TRUE(dosrt::kbhit());  // closed now: Escape for ever
    EXPECT_EQ(dosrt::getch(), 27);
}

TEST_F(DosrtTest, ClockFollowsTheVirtualClock) {
    EXPECT_EQ(dosrt::clock_ms(), 0u);
    // 250000 microseconds of virtual time are the 250 ms checked next.
    dosrt::delay_us(250000);
    EXPECT_EQ(dosrt::clock_ms(), 250u);
    // The idle call wakes at each of the timer's ticks, then at the event.
    const pc::Ticks event = machine_->now() + 40 * pc::kMillisecond;
    // The event does nothing; it only gives idle a moment to wake at. A timer tick may come first,
    // so idle is called until the event's time, 250 + 40 = 290 ms.
    machine_->scheduler().at(event, [] {});
    while (machine_->now() < event) dosrt::idle();
    EXPECT_EQ(dosrt::clock_ms(), 290u);
}

// --- process -----------------------------------------------------------------

volatile int g_quit = 0;
// A result other than 0 lets the program continue after the break.
int quit_and_go_on() {
    g_quit = 1;
    return 1;
}
int stop_here() {
    return 0;
}

TEST_F(DosrtTest, BreakRunsTheProgramsHandlerAtTheNextDosCall) {
    // The flag is a global, so it is cleared before the handler can set it.
    g_quit = 0;
    dosrt::ctrlbrk(&quit_and_go_on);
    kbd_->ctrl_break();
    // The key press only records the break; the handler must wait for a DOS call.
    EXPECT_EQ(g_quit, 0);
    dosrt::clock_ms();  // not a DOS call
    EXPECT_EQ(g_quit, 0);
    dosrt::kbhit();
    EXPECT_EQ(g_quit, 1);
    g_quit = 0;
    dosrt::kbhit();
    EXPECT_EQ(g_quit, 0);  // one break, one call

    dosrt::ctrlbrk(&stop_here);
    kbd_->ctrl_break();
    try {
        dosrt::kbhit();
        FAIL() << "a handler that returns 0 ends the program";
    } catch (const pc::ProgramExit& e) {
        // The status comes from the runtime, not from the handler, which returned 0.
        EXPECT_EQ(e.status, 1);
    }
}

TEST_F(DosrtTest, VectorsRoundTripThroughDos) {
    pc::FarPtr old = dosrt::getvect(0x0D);
    pc::FarPtr mine{0x0120, 0x1000};
    dosrt::setvect(0x0D, mine);
    EXPECT_EQ(dosrt::getvect(0x0D), mine);
    // Read from the machine itself, to show that setvect changed the real vector and not just what
    // getvect reports.
    EXPECT_EQ(machine_->get_vector(0x0D), mine);
    dosrt::setvect(0x0D, old);
    EXPECT_EQ(machine_->get_vector(0x0D), old);
}

TEST_F(DosrtTest, EnvironmentComesFromTheConfiguration) {
    config_.environment = {"BLASTER=A220 I7 D1", "PROMPT=$P$G"};
    power_on();
    char** env = dosrt::environment();
    std::vector<std::string> got;
    // The array ends with a null pointer, which is what stops this loop. The comparison also
    // checks the order and that nothing was added.
    for (char** e = env; *e; ++e) got.push_back(*e);
    EXPECT_EQ(got, (std::vector<std::string>{"BLASTER=A220 I7 D1", "PROMPT=$P$G"}));
}

TEST_F(DosrtTest, EachMachineHasItsOwnRuntime) {
    // Room for one block of 200 bytes but not two, so the second request shows the heap is used
    // up.
    config_.near_heap_bytes = 256;
    power_on();
    void* first = dosrt::malloc(200);
    ASSERT_NE(first, nullptr);
    uint32_t at = linear(first);
    EXPECT_EQ(dosrt::malloc(200), nullptr);
    power_on();
    void* again = dosrt::malloc(200);  // a fresh heap
    ASSERT_NE(again, nullptr);
    // Compared as emulated addresses, because the host memory behind the two machines may differ.
    EXPECT_EQ(linear(again), at);
}

}  // namespace
