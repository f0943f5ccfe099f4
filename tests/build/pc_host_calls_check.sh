#!/bin/sh
# The emulated PC (platform/, the pc library) reads no host clock, sleeps
# on no host timer and maps no host memory itself: its pacing and its
# memory are the host's (platform/host/realtime_pacing.cpp,
# host_memory.cpp). Allowed: the bus trace's ring, which still maps its
# own memory (trace.cpp.o: mmap, munmap, madvise).
#   pc_host_calls_check.sh LIBRARY...
set -eu
calls='clock_gettime clock_getres clock_nanosleep nanosleep usleep sleep gettimeofday time times
getrusage sched_yield timer_create timerfd_create mmap mmap64 munmap mremap madvise posix_madvise
mprotect mlock munlock msync shm_open'
allowed='trace.cpp.o:mmap trace.cpp.o:munmap trace.cpp.o:madvise'
found=$(for lib in "$@"; do
    nm -A -u --format=posix "$lib" | sed 's/^[^:]*\[\([^]]*\)\]: */\1 /; s/^[^:]*:\([^:]*\): */\1 /' |
        awk '{print $1, $2}' | sed 's/@.*//' | sort -u | while read -r obj sym; do
        for c in $calls; do
            if [ "$sym" = "$c" ]; then
                ok=
                for a in $allowed; do
                    if [ "$a" = "$obj:$sym" ]; then ok=1; fi
                done
                if [ -z "$ok" ]; then echo "$lib: $obj: $sym"; fi
            fi
        done
    done
done)
if [ -n "$found" ]; then
    echo "the pc library makes host calls:"
    echo "$found"
    exit 1
fi
echo "the pc library reads no host clock, sleeps on no host timer and maps no memory"
