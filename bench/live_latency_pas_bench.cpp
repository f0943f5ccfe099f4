// The live path's latency with freqtide-pas in mono: live_latency_bench.cpp
// built for the Pro Audio Spectrum.
#define FREQTIDE_LATENCY_PAS
#include "live_latency_bench.cpp"
