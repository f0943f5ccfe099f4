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
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/machine.h"

// The board itself is platform/host/machine_builder.h's: only the tests that
// look at its parts include that.
namespace host {
struct MachineSetup;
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

// The runtime board in a fresh temporary directory, with what the program
// writes to standard output kept: the fixture of the tests that run program
// code beside DOS.
class RuntimePc {
  public:
    explicit RuntimePc(pc::DosConfig config = {});
    ~RuntimePc();
    RuntimePc(const RuntimePc&) = delete;
    RuntimePc& operator=(const RuntimePc&) = delete;

    // Off (when on) and on again with `config`, in the same directory;
    // standard output starts empty.
    void power_on(pc::DosConfig config);
    void power_off();

    pc::Machine& machine();
    pc::Keyboard& keyboard();
    pc::Dos& dos();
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
