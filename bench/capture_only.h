// A program of the whole-program benchmarks: capture and the ring service
// of the analysis loop for a minute of its clock, every full block taken at
// once: the port and interrupt traffic of a run without its analysis.
#pragma once

#include "capture/backend.h"
#include "core/capture_ring.h"
#include "core/lifecycle.h"
#include "dos/dosrt.h"

namespace bench_support {

inline int capture_only(int, char**, char**) {
    reset_program_state();
    allocate_buffers();
    capture_start();
    while (dosrt::clock_ms() < 60000) {
        service_ring();
        while (ring.block_full[ring.read_index] == 0) dosrt::idle();
        ring.block_full[ring.read_index] = 0;
        ring.read_index = int16_t((ring.read_index + 1) & 3);
    }
    capture_stop();
    return 0;
}

}  // namespace bench_support
