// Code that makes a host file-system call: pc_file_calls_check.sh must
// refuse a library that holds it.
#include <unistd.h>

int pc_file_calls_probe(int fd) {
    return ::fsync(fd);
}
