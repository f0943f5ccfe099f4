#include "capture/sb/blaster.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/program_state.h"

namespace {

struct Case {
    const char* what;
    std::vector<std::string> environment;
    uint16_t base, dma_channel, irq;
};

// A missing field keeps its default, but a field letter without digits sets 0. Only the first
// seven characters of a string are matched and the fields start after the eighth, so
// `BLASTERS=xyz` counts as a match and ends the search. Numbers are kept to 16 bits: I-1 gives
// 0xFFFF.
const Case kCases[] = {
    {"no variable", {"PATH=C:\\DOS", "COMSPEC=C:\\COMMAND.COM"}, 0x220, 1, 5},
    {"empty environment", {}, 0x220, 1, 5},
    {"empty value", {"BLASTER="}, 0x220, 1, 5},
    {"name alone", {"BLASTER"}, 0x220, 1, 5},
    {"all fields", {"BLASTER=A220 I7 D1 T3"}, 0x220, 1, 7},
    {"line kept", {"BLASTER=A240 D3"}, 0x240, 3, 5},
    {"lower-case fields", {"BLASTER=a240 d3 i7"}, 0x220, 1, 5},
    {"A alone before a space", {"BLASTER=A I7"}, 0x000, 1, 7},
    {"A alone at the end", {"BLASTER=T3 A"}, 0x000, 1, 5},
    {"only the first BLASTER counts", {"BLASTER=A240", "BLASTER=A260 D0 I2"}, 0x240, 1, 5},
    {"a first match without fields ends the walk", {"BLASTERS=xyz", "BLASTER=A240"}, 0x220, 1, 5},
    {"the eighth character is not examined", {"PATH=X", "BLASTER:A240 D3"}, 0x240, 3, 5},
    {"the name is upper case", {"blaster=A260", "BLASTER=A240"}, 0x240, 1, 5},
    {"several spaces", {"BLASTER=A240   D3  I7"}, 0x240, 3, 7},
    {"leading spaces", {"BLASTER=  A240"}, 0x240, 1, 5},
    {"trailing space", {"BLASTER=A240 "}, 0x240, 1, 5},
    {"D with no digits", {"BLASTER=D I7"}, 0x220, 0, 7},
    {"D at the end", {"BLASTER=I7 D"}, 0x220, 0, 7},
    {"decimal after blanks", {"BLASTER=D 3"}, 0x220, 3, 5},
    {"decimal with signs", {"BLASTER=D+2 I-1"}, 0x220, 2, 0xFFFF},
    {"decimal up to a non-digit", {"BLASTER=I10x D2"}, 0x220, 2, 10},
    {"hex digits of both cases", {"BLASTER=A2a0"}, 0x2A0, 1, 5},
    {"hex up to a non-digit", {"BLASTER=A22G0"}, 0x022, 1, 5},
    {"hex does not skip blanks", {"BLASTER=A 240"}, 0x000, 1, 5},
    {"hex kept to 16 bits", {"BLASTER=A12345"}, 0x2345, 1, 5},
    {"other fields ignored", {"BLASTER=H5 M220 P330 T6 A240"}, 0x240, 1, 5},
    {"fields only at token starts", {"BLASTER=XA240 ZD3"}, 0x220, 1, 5},
    {"a comma does not separate", {"BLASTER=A240,D3"}, 0x240, 1, 5},
    {"tab does not separate", {"BLASTER=A240\tD3 I7"}, 0x240, 1, 7},
};

class BlasterTest : public ::testing::TestWithParam<Case> {};

TEST_P(BlasterTest, ReadsTheFirstBlasterString) {
    const Case& c = GetParam();
    restore_power_on_state();
    // The reader takes writable `char*` strings, so it gets pointers into a copy that lives until
    // the end of the test, not into the constant table.
    std::vector<std::string> storage = c.environment;
    std::vector<char*> env;
    env.reserve(storage.size() + 1);
    for (auto& s : storage) env.push_back(s.data());
    // The null pointer marks the end of the environment; without it the walk would run past the
    // array when no string matches.
    env.push_back(nullptr);
    read_blaster_variable(env.data());
    EXPECT_EQ(sb_config.base, c.base);
    EXPECT_EQ(sb_config.dma_channel, c.dma_channel);
    EXPECT_EQ(sb_config.irq, c.irq);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlasterTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name;
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name, and the names must differ: "D at the end" becomes
                             // `D_at_the_end`.
                             for (const char* p = param.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(Blaster, NoEnvironmentKeepsTheDefaults) {
    restore_power_on_state();
    // A null array, unlike the table's empty environment, has not even a terminator to read.
    read_blaster_variable(nullptr);
    EXPECT_EQ(sb_config.base, 0x220);
    EXPECT_EQ(sb_config.dma_channel, 1);
    EXPECT_EQ(sb_config.irq, 5);
}

}  // namespace
