// Code that reads the host's clock and maps memory: pc_host_calls_check.sh
// must refuse a library that holds it.
#include <sys/mman.h>
#include <time.h>

long pc_host_calls_probe() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return ts.tv_nsec + (p == MAP_FAILED ? 1 : 0);
}
