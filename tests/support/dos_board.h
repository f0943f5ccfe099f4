// Pieces of the test rig for tests that run beside DOS without a whole
// program: a fresh temporary directory for DOS's current one, and the board
// that program code needs around it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "dos/dosrt.h"
#include "platform/host/machine_builder.h"

namespace dos_board {

// A fresh temporary directory, removed with what is in it at the end.
class TempDirectory {
  public:
    explicit TempDirectory(const std::string& prefix) {
        std::string tmpl = ::testing::TempDir() + prefix + "_XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
        path_ = tmpl;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The 8259 pair, the system timer, the keyboard and DOS (in `config`'s
// directory), with the C runtime started: what program code needs to run.
inline std::unique_ptr<host::MachineSetup> runtime_board(const pc::DosConfig& config) {
    host::MachineSpec spec;
    spec.chips = host::Chips::only(
        {&host::Chips::pic, &host::Chips::system_timer, &host::Chips::keyboard, &host::Chips::dos});
    spec.dos = config;
    auto board = host::build_machine(spec, nullptr);
    dosrt::startup(board->dos->entry_registers());
    return board;
}

}  // namespace dos_board
