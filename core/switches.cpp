// The command-line switches: they override the state file, a later switch
// overrides an earlier one, and the result is normalised once at the end.
#include "core/switches.h"

#include <cmath>

#include "core/keys.h"
#include "core/normalise.h"
#include "core/numbers.h"
#include "core/program.h"
#include "core/settings.h"
#include "dos/dosrt.h"

namespace {

const char* const kHelpText[] = {
    "-Snumber sets the sampling rate.",
    "-Fnumber sets the length of the FFT.",
    "-W0 selects a Hamming window.  (offset sine) <--default",
    "-W1 selects a Hanning window.  (sine)",
    "-W2 selects a Blackman window. (two sines)",
    "-W3[,alpha] selects a Gaussian window.",
    "-W4 selects a Welch window.    (quadratic)",
    "-W5 selects a Parzen window.   (triangular)",
    "-W6 selects a Rectangular window.",
    "-Wfilename saves the windowing function to the specified file.",
    "-? or -H displays this message.",
};

[[noreturn]] void show_help() {
    for (const char* line : kHelpText) dosrt::printf("%s\n", line);
    dosrt::exit(0);
}

// The character after -W decides: from 'A' upwards it begins a file name, below that it is taken
// as a window number. So -Wtest names a file and -W3 selects a window.
void window_switch(char* arg) {
    const unsigned char selector = static_cast<unsigned char>(arg[2]);
    if (selector >= 'A') {
        // This points into the argument itself, so the argv strings must outlive its use.
        window_output_name = arg + 2;
        return;
    }
    settings.window_function = int16_t(int(selector) - '0');
    if (settings.window_function != 3) return;
    // Reset first, so a plain -W3 gives 1.0 even after an earlier -W3,2.5. In that longer form arg
    // + 4 is where 2.5 begins.
    settings.gaussian_alpha = 1.0;
    if (arg[3] == ',') {
        const double alpha = read_decimal_float(arg + 4);
        // Zero, negative and overflowing values would make no window.
        if (alpha > 0.0 && std::isfinite(alpha)) settings.gaussian_alpha = alpha;
    }
}

void unrecognised_switch(const char* arg) {
    dosrt::printf("Ignoring unrecognized switch: %s\n", arg);
    dosrt::printf("Hit any key to continue...\n");
    // Waiting here keeps the message in view until the user has seen it; the key's value is
    // dropped.
    read_key_code();
}

}  // namespace

void parse_switches(int argc, char** argv, char** envp) {
    for (int i = 0; i < argc; ++i) {
        char* arg = argv[i];
        if (arg[0] != '-') {
            dosrt::printf("Ignoring unrecognized parameter: %s  (use -? for help)\n", arg);
            continue;
        }
        switch (arg[1]) {
            case 'S':
            case 's':
                settings.sample_rate = read_decimal(arg + 2);
                break;
            case 'F':
            case 'f':
                // Only the low 16 bits are kept, so 66048 becomes 512.
                settings.fft_length = int16_t(uint16_t(uint32_t(read_decimal(arg + 2))));
                break;
            case 'W':
            case 'w':
                window_switch(arg);
                break;
            case '?':
            case 'H':
            case 'h':
                // This case needs no break because show_help does not return.
                show_help();
            default:
                unrecognised_switch(arg);
                break;
        }
    }
    // This runs after the loop, so the order of -S and -F does not matter, and without switches
    // too, so values from the state file also pass through it.
    normalise_settings(envp);
}
