// A freqtide-pas machine for the back end's tests: the card, its driver
// (unless configured away), a ramp on the input jack and helpers to run
// program code and to count its port accesses on the bus trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/lifecycle.h"
#include "dos/dosrt.h"
#include "dos/pc.h"
#include "platform/pas_driver.h"
#include "support/program_fixture.h"

namespace pas_test {

// Sample frame n of the input reads n mod 32768 on the left and its
// negation on the right, so every recorded sample tells its place in the
// stream.
inline program_fixture::Signal ramp() {
    return [](uint64_t n, int channel, double) {
        const float v = float(n % 32768) / 32767.0f;
        return channel == 0 ? v : -v;
    };
}

inline int16_t sample_at(const uint8_t* p, size_t index) {
    return int16_t(uint16_t(p[2 * index] | (p[2 * index + 1] << 8)));
}

// Checks that `bytes` hold consecutive ramp frames (mono, or left/right
// pairs with the right negated), nothing skipped or repeated.
inline ::testing::AssertionResult is_ramp(const std::vector<uint8_t>& bytes, bool stereo) {
    const size_t channels = stereo ? 2 : 1;
    const size_t frames = bytes.size() / 2 / channels;
    for (size_t f = 0; f < frames; ++f) {
        const int16_t left = sample_at(bytes.data(), f * channels);
        if (stereo && sample_at(bytes.data(), f * 2 + 1) != -left)
            return ::testing::AssertionFailure() << "frame " << f << ": right is not -left";
        if (f == 0) continue;
        const int16_t previous = sample_at(bytes.data(), (f - 1) * channels);
        if (left != (previous + 1) % 32768)
            return ::testing::AssertionFailure()
                   << "frame " << f << " reads " << left << " after " << previous;
    }
    return ::testing::AssertionSuccess();
}

// A register that is no card: it reads `value` at first and then what was
// last written to it, like a board whose version bits are not read-only.
class LatchRegister : public pc::Device {
  public:
    LatchRegister(pc::Machine& m, uint16_t port, uint8_t value)
        : Device(m), power_on_value_(value), value_(value) {
        claim_port(port, pc::PortHandler{[this](uint16_t) { return value_; },
                                         [this](uint16_t, uint8_t v) { value_ = v; }});
    }
    const char* name() const override { return "latch register"; }
    void reset() override { value_ = power_on_value_; }
    uint8_t value() const { return value_; }

  private:
    uint8_t power_on_value_;
    uint8_t value_;
};

struct PortAccesses {
    int reads = 0;
    int writes = 0;
};

class PasPc {
  public:
    explicit PasPc(pc::PasConfig config = {}, program_fixture::Signal signal = ramp())
        : pc_({.pas = config, .signal = std::move(signal), .keys = "{wait 100000}z"}) {
        run([] { reset_program_state(); });
    }

    // Runs program code; the program must not end.
    void run(const std::function<void()>& code) {
        auto ended = pc_.call(code);
        if (ended) ADD_FAILURE() << "the program ended with status " << *ended;
    }
    // Runs program code that may end the program: its exit status, or -1.
    int run_to_end(const std::function<void()>& code) { return pc_.call(code).value_or(-1); }

    // Lets the machine run (interrupts included) until `done` holds or
    // `limit_ms` of virtual time have passed.
    bool run_until(const std::function<bool()>& done, uint32_t limit_ms = 5000) {
        bool ok = false;
        run([&] {
            const pc::Ticks end = machine().now() + pc::Ticks(limit_ms) * pc::kMillisecond;
            while (!(ok = done()) && machine().now() < end) dosrt::idle();
        });
        return ok;
    }
    void run_for_ms(uint32_t ms) {
        run_until([] { return false; }, ms);
    }

    program_fixture::ProgramPc& program() { return pc_; }
    pc::Machine& machine() { return pc_.machine(); }
    pc::PasCard& card() { return *pc_.pas(); }
    pc::PasDriver* driver() { return pc_.pas_driver(); }
    pc::Pic8259& pic() { return pc_.pic(); }
    pc::Dma8237& dma() { return pc_.dma(); }

    // From here on the bus trace records what happens on the ports.
    void watch_ports() {
        machine().trace().clear();
        machine().trace().start();
    }
    // The reads and writes of `port` since watch_ports(), from the trace;
    // a trace that has had to drop records fails the test.
    PortAccesses accesses(uint16_t port) {
        const pc::Trace& trace = machine().trace();
        EXPECT_EQ(trace.first_kept(), 0u) << "the trace dropped records: make it longer";
        PortAccesses a;
        for (const pc::TraceRecord& r : trace.records()) {
            if (r.where != port) continue;
            if (r.kind == pc::TraceKind::PortRead) ++a.reads;
            if (r.kind == pc::TraceKind::PortWrite) ++a.writes;
        }
        return a;
    }

  private:
    program_fixture::ProgramPc pc_;
};

}  // namespace pas_test
