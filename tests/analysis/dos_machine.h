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

class DosMachine {
  public:
    explicit DosMachine(pc::DosConfig config = {}) {
        std::string tmpl = ::testing::TempDir() + "analysis_test_XXXXXX";
        if (::mkdtemp(tmpl.data())) directory_ = tmpl;
        config.current_directory = directory_.string();
        host::MachineSpec spec;
        spec.chips = host::Chips::only({&host::Chips::pic, &host::Chips::system_timer,
                                        &host::Chips::keyboard, &host::Chips::dos});
        spec.dos = config;
        board_ = host::build_machine(spec, nullptr);
        machine_ = board_->machine.get();
        keyboard_ = board_->keyboard;
        dos_ = board_->dos;
        dosrt::startup(dos_->entry_registers());
        dos_->set_stdout_sink([this](const char* p, size_t n) { output_.append(p, n); });
    }
    ~DosMachine() {
        board_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    DosMachine(const DosMachine&) = delete;
    DosMachine& operator=(const DosMachine&) = delete;

    pc::Machine& machine() { return *machine_; }
    pc::Keyboard& keyboard() { return *keyboard_; }
    pc::Dos& dos() { return *dos_; }
    const std::filesystem::path& directory() const { return directory_; }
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
    std::filesystem::path directory_;
    std::unique_ptr<host::MachineSetup> board_;
    pc::Machine* machine_ = nullptr;
    pc::Keyboard* keyboard_ = nullptr;
    pc::Dos* dos_ = nullptr;
    std::string output_;
};
