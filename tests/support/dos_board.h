// Pieces of the test rig for tests that run beside DOS without a whole
// program: a fresh temporary directory for DOS's current one, the board
// that program code needs around it, and the two together as one fixture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

// The runtime board in a fresh temporary directory, with what the program
// writes to standard output kept: the fixture of the tests that run program
// code beside DOS.
class RuntimePc {
  public:
    explicit RuntimePc(pc::DosConfig config = {}) { power_on(std::move(config)); }
    ~RuntimePc() { power_off(); }
    RuntimePc(const RuntimePc&) = delete;
    RuntimePc& operator=(const RuntimePc&) = delete;

    // Off (when on) and on again with `config`, in the same directory;
    // standard output starts empty.
    void power_on(pc::DosConfig config) {
        power_off();
        config.current_directory = directory_.path().string();
        board_ = runtime_board(config);
        output_.clear();
        board_->dos->set_stdout_sink([this](const char* p, size_t n) { output_.append(p, n); });
    }
    void power_off() { board_.reset(); }

    pc::Machine& machine() { return *board_->machine; }
    pc::Keyboard& keyboard() { return *board_->keyboard; }
    pc::Dos& dos() { return *board_->dos; }
    const std::filesystem::path& directory() const { return directory_.path(); }
    const std::string& output() const { return output_; }

    // Runs program code; the exit status when it ended the program.
    template <class F>
    std::optional<int> run(F&& code) {
        try {
            code();
        } catch (const pc::ProgramExit& e) {
            return e.status;
        }
        return std::nullopt;
    }

  private:
    TempDirectory directory_{"runtime_pc"};
    std::string output_;  // outlives the board that writes to it
    std::unique_ptr<host::MachineSetup> board_;
};

}  // namespace dos_board
