#include "support/dos_board.h"

#include <utility>

#include "platform/host/machine_builder.h"

namespace dos_board {

std::unique_ptr<host::MachineSetup> runtime_board(const pc::DosConfig& config) {
    host::MachineSpec spec;
    spec.chips = host::Chips::only(
        {&host::Chips::pic, &host::Chips::system_timer, &host::Chips::keyboard, &host::Chips::dos});
    spec.dos = config;
    auto board = host::build_machine(spec, nullptr);
    dosrt::startup(board->dos->entry_registers());
    return board;
}

RuntimePc::RuntimePc(pc::DosConfig config) {
    power_on(std::move(config));
}

RuntimePc::~RuntimePc() {
    power_off();
}

void RuntimePc::power_on(pc::DosConfig config) {
    power_off();
    config.current_directory = directory_.path().string();
    board_ = runtime_board(config);
    output_.clear();
    board_->dos->set_stdout_sink([this](const char* p, size_t n) { output_.append(p, n); });
}

void RuntimePc::power_off() {
    board_.reset();
}

pc::Machine& RuntimePc::machine() {
    return *board_->machine;
}
pc::Keyboard& RuntimePc::keyboard() {
    return *board_->keyboard;
}
pc::Dos& RuntimePc::dos() {
    return *board_->dos;
}

}  // namespace dos_board
