// freqtide-sb in a page: boots the emulated PC with its card and runs the
// program.
#include "core/program.h"
#include "platform/web/page_boot.h"

int main(int argc, char** argv) {
    return web::boot(host::Card::SoundBlaster, &freqtide_entry, argc, argv);
}
