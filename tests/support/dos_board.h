// Pieces of the test rig for tests that run beside DOS without a whole
// program: a fresh temporary directory for DOS's current one, the board
// that program code needs around it, and the fixture that puts a board in
// a directory.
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
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/machine.h"

// The board itself is platform/host/machine_builder.h's: only the tests that
// look at its parts include that.
namespace host {
struct MachineSetup;
}
namespace pc {
class Pic8259;
}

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
std::unique_ptr<host::MachineSetup> runtime_board(const pc::DosConfig& config);

// The one fixture of the tests that run beside DOS: the 8259 pair, the
// keyboard and DOS, in a fresh temporary directory (DOS's drive, unless
// the configuration names another directory or brings a drive), with what
// DOS writes to standard output kept. For program code the board is the
// runtime board: the system timer too, and the C runtime started. Tests of
// DOS's own calls take it without them, so that no timer tick or runtime
// block is there that the test did not make.
class DosPc {
  public:
    enum class Runs { ProgramCode, DosCalls };

    explicit DosPc(pc::DosConfig config = {}, Runs runs = Runs::ProgramCode);
    ~DosPc();
    DosPc(const DosPc&) = delete;
    DosPc& operator=(const DosPc&) = delete;

    // Off (when on) and on again with `config`, in the same directory;
    // standard output starts empty.
    void power_on(pc::DosConfig config);
    void power_off();

    pc::Machine& machine();
    pc::Pic8259& pic();
    pc::Keyboard& keyboard();
    pc::Dos& dos();
    const std::filesystem::path& directory() const { return directory_.path(); }
    const std::string& output() const { return output_; }
    void clear_output() { output_.clear(); }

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
    Runs runs_;
    TempDirectory directory_{"dos_pc"};
    std::string output_;  // outlives the board that writes to it
    std::unique_ptr<host::MachineSetup> board_;
};

}  // namespace dos_board
