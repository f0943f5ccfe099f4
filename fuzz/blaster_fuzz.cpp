// The BLASTER reader on arbitrary environments (strings split at NUL bytes),
// checked against a plain restatement of its scanning rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/sb/blaster.h"
#include "core/program_state.h"
#include "fuzz_check.h"

namespace {

struct Expected {
    uint16_t base = 0x220, dma = 1, irq = 5;
};

uint16_t hex_at(const std::string& s, size_t i) {
    uint32_t v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) break;
        v = v * 16 + uint32_t(d);
    }
    return uint16_t(v);
}

uint16_t decimal_at(const std::string& s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint32_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + uint32_t(s[i] - '0');
    return uint16_t(negative ? 0u - v : v);
}

// The first string that starts with BLASTER counts; its fields start at the
// ninth character; after each field the scan goes on past the next space.
Expected expected(const std::vector<std::string>& env) {
    Expected e;
    for (const std::string& s : env) {
        if (s.compare(0, 7, "BLASTER") != 0) continue;
        for (size_t i = 8; i < s.size();) {
            if (s[i] == 'A') e.base = hex_at(s, i + 1);
            if (s[i] == 'D') e.dma = decimal_at(s, i + 1);
            if (s[i] == 'I') e.irq = decimal_at(s, i + 1);
            while (s[i] != ' ' && i + 1 < s.size()) ++i;
            ++i;
        }
        break;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> env(1);
    for (size_t i = 0; i < size && env.size() <= 16; ++i) {
        if (data[i] == 0)
            env.emplace_back();
        else
            env.back() += char(data[i]);
    }
    // Each string in a heap block of its own size, so that ASan sees a read
    // past its end.
    std::vector<std::vector<char>> storage;
    std::vector<char*> envp;
    storage.reserve(env.size());
    envp.reserve(env.size() + 1);
    for (const auto& s : env) storage.emplace_back(s.c_str(), s.c_str() + s.size() + 1);
    for (auto& s : storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    restore_power_on_state();
    read_blaster_variable(envp.data());
    const Expected e = expected(env);
    if (sb_config.base != e.base || sb_config.dma_channel != e.dma || sb_config.irq != e.irq)
        fuzzcheck::fail("BLASTER read as A" + std::to_string(sb_config.base) + " D" +
                        std::to_string(sb_config.dma_channel) + " I" +
                        std::to_string(sb_config.irq) + ", expected A" + std::to_string(e.base) +
                        " D" + std::to_string(e.dma) + " I" + std::to_string(e.irq));
    return 0;
}
