// Helpers shared by the whole-program benchmarks.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bench_support {

// Host CPU time of this process so far, user and system.
inline double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A directory of its own for a run, holding `state_file` as FREQTIDE.INI.
inline std::filesystem::path work_directory(const std::string& name,
                                            const std::string& state_file) {
    auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "FREQTIDE.INI") << state_file;
    return dir;
}

}  // namespace bench_support
