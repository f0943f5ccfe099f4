// The switch parser on arbitrary command lines: the input is split into
// arguments at line ends. The help switch ends the program with status 0;
// an unrecognised switch waits for a key, which a closed keyboard answers
// with Escape, so no input may hang. Otherwise the settings are in range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/lifecycle.h"
#include "core/settings.h"
#include "core/switches.h"
#include "fuzz_check.h"
#include "support/program_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static program_fixture::ProgramPc* pc = new program_fixture::ProgramPc();
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size && args.size() <= 64; ++i) {
        const char c = char(data[i]);
        if (c == '\n') {
            args.emplace_back();
        } else if (c != '\0') {
            args.back() += c;
        }
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The BLASTER variable is read at the end as well.
    static char blaster[] = "BLASTER=A240 I7 D3";
    static char path[] = "PATH=C:\\DOS";
    static char* envp[] = {path, blaster, nullptr};

    pc->keyboard().set_script({});
    auto ended = pc->call([&] {
        reset_program_state();
        parse_switches(int(args.size()), argv.data(), envp);
    });
    if (ended) {
        const bool help =
            pc->output().find("-? or -H displays this message.\n") != std::string::npos;
        if (*ended != 0 || !help)
            fuzzcheck::fail("the switches ended the program with status " + std::to_string(*ended) +
                            " without the help text");
    } else {
        fuzzcheck::expect_settings_in_range();
    }
    pc->clear_output();
    return 0;
}
