// How a fuzz target reports a broken rule: a message, then abort, which
// libFuzzer takes as a finding and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/settings_check.h"

namespace fuzzcheck {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

inline void expect_settings_in_range() {
    const std::string fault = settings_check::settings_fault(settings);
    if (!fault.empty()) fail("after normalisation " + fault);
}

}  // namespace fuzzcheck
