/*
 * Turns an input specification into the source a card pulls sound from. Microphones, monitors and
 * files are opened by the host side, and the remaining kinds go to the signal generator. When a
 * second side is specified, two sources are joined into one that renders both at the same rate and
 * count. Notes about the run collect in one shared list until they are taken.
 */
#include "platform/host/audio_sources.h"

#include <utility>
#include <vector>

#include "platform/host/generators.h"
#include "platform/host/host_sources.h"
#include "platform/host/source.h"

namespace host {

namespace {

// Two sources, one for each side.
class Pair : public Source {
  public:
    Pair(std::unique_ptr<Source> l, std::unique_ptr<Source> r)
        : left_(std::move(l)), right_(std::move(r)) {}
    void render(float* left, float* right, size_t n, double rate) override {
        // Scratch for the right side, so n may not exceed kChunk.
        float r[kChunk];
        left_->render(left, nullptr, n, rate);
        right_->render(r, nullptr, n, rate);
        if (right) {
            std::copy(r, r + n, right);
        } else {
            // A mono caller gets the mean, so two sides within -1 to 1 stay there: 0.8 and 0.2
            // give 0.5.
            for (size_t i = 0; i < n; ++i) left[i] = 0.5f * (left[i] + r[i]);
        }
    }

    void attach(const pc::Machine& m) override {
        left_->attach(m);
        right_->attach(m);
    }
    bool has_end() const override { return left_->has_end() || right_->has_end(); }
    bool keeps_own_pace() const override {
        return left_->keeps_own_pace() || right_->keeps_own_pace();
    }
    // Both sides that have an end have reached it.
    bool ended() const override {
        // Without has_end(), two endless sides would count as ended at once. A file beside an
        // endless tone ends with the file.
        return has_end() && (!left_->has_end() || left_->ended()) &&
               (!right_->has_end() || right_->ended());
    }

  private:
    std::unique_ptr<Source> left_, right_;
};

std::vector<std::string>& run_notes() {
    static std::vector<std::string> notes;
    return notes;
}

std::unique_ptr<Source> make(const SourceSpec& s, pc::ClockMode clock, std::string* error,
                             int card_bits) {
    using K = SourceSpec::Kind;
    switch (s.kind) {
        case K::Mic:
        case K::Monitor:
        case K::File:
            return open_host_source(s, clock, error, card_bits);
        default:
            return make_generator(s);
    }
}

}  // namespace

void add_run_note(const std::string& note) {
    run_notes().push_back(note);
}

const CaptureFifo* capture_fifo(const pc::AudioInput* input) {
    return host_capture_fifo(input);
}

std::vector<std::string> take_run_notes() {
    // The exchange leaves an empty list behind, so a second call returns nothing until new notes
    // are added.
    return std::exchange(run_notes(), {});
}

std::unique_ptr<pc::AudioInput> make_source(const SourceSpec& spec, pc::ClockMode clock,
                                            std::string* error) {
    return make(spec, clock, error, 16);
}

std::unique_ptr<pc::AudioInput> make_audio_input(const InputSpec& spec, pc::ClockMode clock,
                                                 std::string* error, int card_bits) {
    auto left = make(spec.left, clock, error, card_bits);
    // A failed left side and a lone source both return here, without a Pair around them.
    if (!left || !spec.right) return left;
    auto right = make(*spec.right, clock, error, card_bits);
    if (!right) return nullptr;
    return std::make_unique<Pair>(std::move(left), std::move(right));
}

}  // namespace host
