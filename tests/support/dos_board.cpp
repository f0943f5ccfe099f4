/*
 * Builds a small DOS machine for tests and switches it off and on. The constructor and later
 * restarts both go through power_on, which picks the chips by runs_, builds the board and then
 * points DOS's standard output at output_. The accessors dereference board_, so they need a board
 * that is powered on.
 */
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

DosPc::DosPc(pc::DosConfig config, Runs runs) : runs_(runs) {
    power_on(std::move(config));
}

DosPc::~DosPc() {
    power_off();
}

void DosPc::power_on(pc::DosConfig config) {
    // The old board is gone before its successor is built, so the two never share the directory.
    power_off();
    if (config.current_directory.empty()) config.current_directory = directory_.path().string();
    if (runs_ == Runs::ProgramCode) {
        board_ = runtime_board(config);
    } else {
        host::MachineSpec spec;
        spec.chips =
            host::Chips::only({&host::Chips::pic, &host::Chips::keyboard, &host::Chips::dos});
        spec.dos = config;
        board_ = host::build_machine(spec, nullptr);
    }
    output_.clear();
    // Text written while the board was being built comes before this sink and is not kept.
    board_->dos->set_stdout_sink([this](const char* p, size_t n) { output_.append(p, n); });
}

void DosPc::power_off() {
    board_.reset();
}

pc::Machine& DosPc::machine() {
    return *board_->machine;
}
pc::Pic8259& DosPc::pic() {
    return *board_->pic;
}
pc::Keyboard& DosPc::keyboard() {
    return *board_->keyboard;
}
pc::Dos& DosPc::dos() {
    return *board_->dos;
}

}  // namespace dos_board
