// The state file reader on arbitrary file contents: it reads the file as the
// program does at start-up (DOS file, text mode, 79-character pieces), and
// whatever the file held, the settings are in range after normalisation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/lifecycle.h"
#include "core/normalise.h"
#include "core/settings.h"
#include "core/state_file.h"
#include "fuzz_check.h"
#include "support/program_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One machine for the whole run: each input is a fresh program state
    // and a fresh file on the same PC.
    static program_fixture::ProgramPc* pc = new program_fixture::ProgramPc();
    pc->write_file("FREQTIDE.INI", std::string(reinterpret_cast<const char*>(data), size));
    auto ended = pc->call([] {
        reset_program_state();
        read_state_file();
        normalise_settings();
    });
    if (ended) fuzzcheck::fail("reading the state file ended the program");
    fuzzcheck::expect_settings_in_range();
    pc->clear_output();
    return 0;
}
