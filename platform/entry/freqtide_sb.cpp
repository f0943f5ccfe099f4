// freqtide-sb: boots the emulated PC with its card and runs the program.
#include "core/program.h"
#include "platform/host/boot.h"

int main(int argc, char** argv, char** envp) {
    return host::boot(host::Card::SoundBlaster, &freqtide_entry, argc, argv, envp);
}
