/*
 * Builds a machine with only five chips, starts the C runtime on it and gathers its standard
 * output in a string. Destruction resets the program's globals, frees the board and makes the
 * earlier current machine current again.
 */
#include "display/display_fixture.h"

#include "platform/host/machine_builder.h"

namespace display_test {

DisplayPc::DisplayPc(pc::VideoBiosConfig video, pc::DosConfig dos) {
    previous_ = pc::Machine::current_or_null();
    host::MachineSpec spec;
    spec.chips =
        host::Chips::only({&host::Chips::pic, &host::Chips::system_timer, &host::Chips::video,
                           &host::Chips::keyboard, &host::Chips::dos});
    spec.video = video;
    spec.dos = std::move(dos);
    board_ = host::build_machine(spec, nullptr);
    machine_ = board_->machine.get();
    video_ = board_->video;
    keyboard_ = board_->keyboard;
    dos_ = board_->dos;
    dosrt::startup(dos_->entry_registers());
    // The sink keeps `this`, so the fixture has to stay at one address.
    dos_->set_stdout_sink([this](const char* text, size_t n) { output_.append(text, n); });
    reset_program_state();
}

DisplayPc::~DisplayPc() {
    reset_program_state();
    board_.reset();
    pc::Machine::set_current(previous_);
}

}  // namespace display_test
