// The program's life: start-up in its fixed order, the analysis loop, the
// normal end with its banner, the ending on error and Ctrl-Break.
#include "core/lifecycle.h"

#include <cstring>
#include <string>

#include "analysis/fft.h"
#include "analysis/window.h"
#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/fatal.h"
#include "core/program.h"
#include "core/program_state.h"
#include "core/ring.h"
#include "core/settings.h"
#include "core/state_file.h"
#include "core/switches.h"
#include "display/layout.h"
#include "display/palette.h"
#include "display/vesa.h"
#include "dos/dosrt.h"
#include "export/gif_writer.h"

namespace {

#if defined(FREQTIDE_PAS)
constexpr const char* kBanner = "freqtide 1.0 - real-time audio spectrum analyser (PAS)";
#else
constexpr const char* kBanner = "freqtide 1.0 - real-time audio spectrum analyser (SB)";
#endif
constexpr const char* kCredit = "Thanks for watching your sound. Written by the freqtide team.";

constexpr const char* kDefaultStateFile = "FREQTIDE.INI";

void set_state_file_name(const char* name) {
    // strncpy fills the rest of the field with NULs.
    std::strncpy(state_file_name, name, sizeof state_file_name);
    state_file_name[sizeof state_file_name - 1] = '\0';
}

// Start-up step 2: the first argument names the state file unless it is a
// switch (or a slash parameter). Returns the index of the first switch.
int choose_state_file(int argc, char** argv) {
    if (argc >= 2 && argv[1][0] != '-' && argv[1][0] != '/') {
        // The field holds 19 characters. A longer name is refused: reading
        // or later overwriting a file whose name was cut short would touch
        // the wrong file.
        if (std::strlen(argv[1]) >= sizeof state_file_name) {
            std::string message = "State file name too long (at most " +
                                  std::to_string(sizeof state_file_name - 1) +
                                  " characters): " + argv[1];
            fatal_exit(message.c_str());
        }
        set_state_file_name(argv[1]);
        return 2;
    }
    set_state_file_name(kDefaultStateFile);
    return 1;
}

}  // namespace

int on_ctrl_break() {
    quit_requested = 1;
    return 1;  // go on: the loop ends at the top of its next pass
}

// What an ending on error puts back: capture, then the text screen.
void put_back_on_error() {
    if (capture_running()) capture_stop();
    if (vbe_mode_active()) vbe_restore_state();
}

void reset_program_state() {
    restore_power_on_state();
    pas_program = kPasBuild;
    set_fatal_cleanup(&put_back_on_error);
}

void start_program(int argc, char** argv, char** envp) {
    // 1. The loop's columns.
    draw_column = 25;
    cursor_column = 35;
    // 2. The state file.
    const int first_switch = choose_state_file(argc, argv);
    // 3. Ctrl-Break only asks the loop to end.
    dosrt::ctrlbrk(&on_ctrl_break);
    // 4, 5. The display: present, and the text screen saved.
    if (vbe_detect() != 0) fatal_exit("Vesa drivers are not installed.");
    vbe_save_state();
    // 6, 7. Settings: defaults, state file, switches, normalisation.
    read_state_file();
    parse_switches(argc - first_switch, argv + first_switch, envp);
    // 8 - 10. Buffers and tables.
    allocate_buffers();
    build_window_table();
    build_fft_tables(settings.fft_length);
    // 11. Capture.
    capture_start();
    // 12. The graphics mode.
    const int16_t mode_error = vbe_set_mode(0x103);
    if (mode_error != 0) {
        capture_stop();
        vbe_restore_state();
        dosrt::printf("Error %d setting VESA mode.", mode_error);
        dosrt::exit(1);
    }
    // 13. The picture's frame.
    clear_screen();
    load_palette(settings.palette);
    draw_info_panel();
    draw_frequency_axis();
}

void end_program() {
    capture_stop();
    vbe_restore_state();
    dosrt::printf("%s\n", kBanner);
    dosrt::printf("%s\n", kCredit);
}

int freqtide_entry(const pc::Regs& entry, int argc, char** argv) {
    return dosrt::start(entry, argc, argv, &freqtide_main);
}

int freqtide_main(int argc, char** argv, char** envp) {
    reset_program_state();
    start_program(argc, argv, envp);
    // 14. Run.
    last_mark_time = dosrt::clock_ms();
    analysis_loop();
    end_program();
    return 0;
}
