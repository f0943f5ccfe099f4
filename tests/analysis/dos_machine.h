// A small emulated PC for the analysis tests: the interrupt controllers, the
// BIOS keyboard and DOS with its C runtime, on the fast clock, with a fresh
// temporary directory as the current one and standard output captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dos/dosrt.h"
#include "platform/dos.h"
#include "platform/host/machine_builder.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/pic8259.h"
#include "support/dos_board.h"

class DosMachine {
  public:
    explicit DosMachine(pc::DosConfig config = {}) {
        config.current_directory = directory_.path().string();
        board_ = dos_board::runtime_board(config);
        machine_ = board_->machine.get();
        keyboard_ = board_->keyboard;
        dos_ = board_->dos;
        dos_->set_stdout_sink([this](const char* p, size_t n) { output_.append(p, n); });
    }
    ~DosMachine() { board_.reset(); }
    DosMachine(const DosMachine&) = delete;
    DosMachine& operator=(const DosMachine&) = delete;

    pc::Machine& machine() { return *machine_; }
    pc::Keyboard& keyboard() { return *keyboard_; }
    pc::Dos& dos() { return *dos_; }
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
    dos_board::TempDirectory directory_{"analysis_test"};
    std::unique_ptr<host::MachineSetup> board_;
    pc::Machine* machine_ = nullptr;
    pc::Keyboard* keyboard_ = nullptr;
    pc::Dos* dos_ = nullptr;
    std::string output_;
};
