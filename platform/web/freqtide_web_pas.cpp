// freqtide-pas in a page: boots the emulated PC with its card and runs the
// program.
#include "core/program.h"
#include "platform/web/page_boot.h"

int main(int argc, char** argv) {
    return web::boot(host::Card::ProAudioSpectrum, &freqtide_entry, argc, argv);
}
