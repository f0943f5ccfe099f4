// The key script parser on arbitrary text. A script it accepts is written
// out again from the parsed keys (characters, named keys, waits) and must
// parse to the same keys; a script it refuses comes with a message.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.h"
#include "platform/keyboard.h"

namespace {

// The text that stands for each key code a script can produce.
const std::map<uint16_t, std::string>& key_texts() {
    static const std::map<uint16_t, std::string> texts = [] {
        std::map<uint16_t, std::string> t;
        const std::pair<const char*, uint16_t> named[] = {
            {"{Enter}", pc::keys::kEnter},
            {"{Esc}", pc::keys::kEscape},
            {"{Backspace}", pc::keys::kBackspace},
            {"{Tab}", pc::keys::kTab},
            {"{Up}", pc::keys::kUp},
            {"{Down}", pc::keys::kDown},
            {"{Left}", pc::keys::kLeft},
            {"{Right}", pc::keys::kRight},
            {"{Ctrl-C}", pc::keys::kCtrlC},
        };
        for (auto& [text, code] : named) t[code] = text;
        for (int f = 1; f <= 10; ++f)
            t[uint16_t(pc::keys::kF1 + ((f - 1) << 8))] = "{F" + std::to_string(f) + "}";
        for (int c = 0x20; c < 0x7F; ++c) {
            std::string text(1, char(c));
            if (c == '{' || c == '}') text += char(c);
            t.emplace(pc::keys::for_char(char(c)), text);
        }
        return t;
    }();
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto keys = pc::parse_key_script(text, &error);
    if (!keys) {
        if (error.empty()) fuzzcheck::fail("a refused script without a message");
        return 0;
    }
    std::string again;
    for (size_t i = 0; i < keys->size(); ++i) {
        const pc::ScriptKey& k = (*keys)[i];
        if (k.wait_ms) again += "{wait " + std::to_string(k.wait_ms) + "}";
        if (k.code == 0) {
            if (i + 1 != keys->size() || k.wait_ms == 0)
                fuzzcheck::fail("a pause that is not a wait at the end, step " + std::to_string(i));
            continue;
        }
        auto t = key_texts().find(k.code);
        if (t == key_texts().end())
            fuzzcheck::fail("key code " + std::to_string(k.code) + " that no script text gives");
        again += t->second;
    }
    auto reparsed = pc::parse_key_script(again, &error);
    if (!reparsed) fuzzcheck::fail("the script written back is refused: " + error + ": " + again);
    if (*reparsed != *keys) fuzzcheck::fail("the script written back reads differently: " + again);
    return 0;
}
