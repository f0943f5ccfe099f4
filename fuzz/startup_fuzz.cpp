// The whole program on bad input: a command line, a state file, a BLASTER
// variable and a machine (card lines, card or driver missing, a VESA BIOS
// that fails, little memory, a data segment near a 64 KB page end, a full
// disk) from the input, then a few seconds of keys. Whichever way the run
// ends (banner, help, an error message), it must end, with status 0 or 1,
// and give back what it took: the vectors, the 8259 masks, the DMA channel,
// the DAC and the text mode.
//
// Input: [config bytes] then sections separated by 0xFF: the arguments (one
// a line), the state file, the BLASTER value, and the keys (one a byte).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/program.h"
#include "core/settings.h"
#include "fuzz_check.h"
#include "platform/dma8237.h"
#include "platform/pic8259.h"
#include "support/program_fixture.h"

namespace {

std::vector<std::string> sections(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && out.size() < count)
            out.emplace_back();
        else
            out.back() += char(data[i]);
    }
    out.resize(count);
    return out;
}

// Keys worth pressing: the commands, what the prompts take, the quits.
const char* const kKeys[64] = {
    "a",       "A",       "f",      "F",       "r",       "R",        "s",       "S",
    "g",       "G",       "w",      "W",       "p",       "P",        "l",       "L",
    "e",       "m",       "0",      "6",       "1",       "2",        "{Space}", "H",
    "?",       "D",       "<",      ">",       "[",       "]",        "{{",      "}}",
    "{Up}",    "{Down}",  "{Left}", "{Right}", "{Enter}", "{Enter}",  "{Esc}",   "{Backspace}",
    "0",       "1",       "5",      "8",       "9",       "X",        ".",       "\\",
    ":",       "N",       "B",      "z",       "{F1}",    "{Ctrl-C}", "q",       "x",
    "{Enter}", "{Enter}", "3",      "4",       "4",       "2",        "d",       "E"};
// A run stays within a few seconds of the program's clock.
const uint32_t kWaits[4] = {0, 2, 25, 150};

std::string key_script(const std::string& bytes) {
    std::string script;
    for (size_t i = 0; i < bytes.size() && i < 32; ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        const uint32_t wait = kWaits[b >> 6];
        if (wait) script += "{wait " + std::to_string(wait) + "}";
        script += kKeys[b & 63];
    }
    return script;
}

struct Config {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t next() { return pos < size ? data[pos++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Config c{data, size};
    const uint8_t card = c.next(), memory = c.next(), video = c.next();
    auto parts = sections(data + c.pos, size - c.pos, 4);

    program_fixture::Options o;
    // Lines and channels: mostly the usual ones, sometimes anything.
    static const uint16_t kSbBases[] = {0x220, 0x240, 0x220, 0x280};
    static const uint8_t kLines[] = {5, 7, 2, 10, 3, 15, 7, 5};
    static const uint8_t kChannels[] = {1, 3, 0, 5, 1, 7, 1, 6};
    o.sb.base = kSbBases[card & 3];
    o.sb.irq = kLines[(card >> 2) & 7];
    o.sb.dma = kChannels[(card >> 5) & 3];
    o.pas.irq = kLines[(card >> 2) & 7];
    o.pas.dma = kChannels[(card >> 5) & 7];
    o.pas.card_present = (memory & 0x80) == 0 || (memory & 0x40);
    o.pas.driver_present = (memory & 0x40) == 0 || (memory & 0x20);
    o.pas.board_version = uint8_t((video >> 5) & 7);
    o.pas.driver_table_entries = uint16_t((memory & 0x10) ? (video & 0x1F) : 10);
    o.video.vbe_present = (video & 0x0F) != 0x0F;
    o.video.failing_functions = (video & 0x30) == 0x30 ? uint16_t(1u << (video & 7)) : 0;
    static const uint16_t kGranularity[] = {64, 64, 4, 16};
    o.video.granularity_kb = kGranularity[(video >> 4) & 3];
    switch (memory & 7) {
        case 1:  // a small near heap
            o.dos.near_heap_bytes = 0x1000u + (uint32_t(memory) << 6);
            break;
        case 2:  // a data segment whose heap runs into a 64 KB page end
            o.dos.data_segment = 0x2F00;
            o.dos.far_heap_segment = 0x3F00;
            break;
        case 3:  // a full disk
            o.dos.disk_free_bytes = int64_t(memory) * 97;
            break;
        case 4:  // little far memory
            o.dos.far_heap_end = uint16_t(o.dos.far_heap_segment + 0x0200 + memory);
            break;
        default:
            break;
    }
    if (!parts[2].empty() || (memory & 8)) o.dos.environment.push_back("BLASTER=" + parts[2]);
    o.keys = key_script(parts[3]);
    o.signal = program_fixture::sine(1000.0, 0.5);

    std::vector<std::string> args;
    std::string arg;
    for (char ch : parts[0]) {
        if (ch == '\n') {
            if (args.size() < 16) args.push_back(arg);
            arg.clear();
        } else if (ch != '\0') {
            arg += ch;
        }
    }
    if (!arg.empty() && args.size() < 16) args.push_back(arg);

    program_fixture::ProgramPc pc(o);
    if (!parts[1].empty()) pc.write_file("FREQTIDE.INI", parts[1]);

    pc::Machine& m = pc.machine();
    std::vector<uint8_t> ivt(m.memory(), m.memory() + 1024);
    const uint8_t imr0 = m.pic()->imr(0), imr1 = m.pic()->imr(1);
    std::vector<uint8_t> dac(pc.video().dac(), pc.video().dac() + 768);
    const uint16_t mode = pc.video().current_mode();
    const int channel = kPasBuild ? o.pas.dma : o.sb.dma;
    const bool was_masked = pc.dma().masked(channel);

    int status = -1;
    try {
        status = pc.run(args);
    } catch (const pc::MachineFault& f) {
        fuzzcheck::fail("machine fault: " + f.what);
    }
    const std::string& out = pc.output();
    if (status != 0 && status != 1) fuzzcheck::fail("exit status " + std::to_string(status));
    if (out.empty() || out.back() != '\n') {
        // Only the mode error ends without a line end.
        if (out.find("setting VESA mode.") == std::string::npos)
            fuzzcheck::fail("the run ended without a last line: ..." +
                            out.substr(out.size() > 200 ? out.size() - 200 : 0));
    }
    if (status == 0 && out.find("-? or -H displays this message.\n") == std::string::npos &&
        out.find("analyser (") == std::string::npos)
        fuzzcheck::fail("status 0 without the banner or the help text");
    for (int v = 0; v < 256; ++v) {
        if (v >= 0x22 && v <= 0x24) continue;  // DOS puts these back at the end
        if (std::memcmp(&ivt[size_t(v) * 4], m.memory() + v * 4, 4) != 0)
            fuzzcheck::fail("vector " + std::to_string(v) + " not given back (status " +
                            std::to_string(status) + ")");
    }
    if (m.pic()->imr(0) != imr0 || m.pic()->imr(1) != imr1)
        fuzzcheck::fail("8259 masks not given back");
    if (was_masked && !pc.dma().masked(channel)) fuzzcheck::fail("DMA channel left running");
    if (pc.video().current_mode() != mode) fuzzcheck::fail("video mode not given back");
    if (std::memcmp(dac.data(), pc.video().dac(), 768) != 0) fuzzcheck::fail("DAC not given back");
    return 0;
}
