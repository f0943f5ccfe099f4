#include "platform/host/audio_sources.h"

#include <utility>
#include <vector>

#include "platform/host/generators.h"
#include "platform/host/source.h"
#ifndef __EMSCRIPTEN__
#include "platform/host/file_input.h"
#include "platform/host/live_input.h"
#endif

namespace host {

namespace {

// Two sources, one for each side.
class Pair : public Source {
  public:
    Pair(std::unique_ptr<Source> l, std::unique_ptr<Source> r)
        : left_(std::move(l)), right_(std::move(r)) {}
    void render(float* left, float* right, size_t n, double rate) override {
        float r[kChunk];
        left_->render(left, nullptr, n, rate);
        right_->render(r, nullptr, n, rate);
        if (right) {
            std::copy(r, r + n, right);
        } else {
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

#ifdef __EMSCRIPTEN__
// In a page: the microphone and files come from the browser, through the
// page's bridge.
class PageSource : public Source {
  public:
    explicit PageSource(std::unique_ptr<pc::AudioInput> in) : in_(std::move(in)) {}
    void render(float* left, float* right, size_t n, double rate) override {
        if (!right) return in_->read(left, n, 1, rate);
        float both[2 * kChunk];
        in_->read(both, n, 2, rate);
        for (size_t i = 0; i < n; ++i) {
            left[i] = both[2 * i];
            right[i] = both[2 * i + 1];
        }
    }
    bool has_end() const override { return in_->has_end(); }
    bool ended() const override { return in_->ended(); }

  private:
    std::unique_ptr<pc::AudioInput> in_;
};
#endif

std::unique_ptr<Source> make(const SourceSpec& s, pc::ClockMode clock, std::string* error,
                             int card_bits) {
    using K = SourceSpec::Kind;
    switch (s.kind) {
        case K::Mic:
        case K::Monitor:
        case K::File: {
#ifndef __EMSCRIPTEN__
            if (s.kind == K::File)
                return open_file_source(s.name, ResampledFile::Mode::Ahead, error, card_bits);
            return open_capture_source(s.name, s.kind == K::Monitor, clock, error, card_bits);
#else
            auto in = make_page_source(s, clock, error);
            return in ? std::make_unique<PageSource>(std::move(in)) : nullptr;
#endif
        }
        default:
            return make_generator(s);
    }
}

}  // namespace

void add_run_note(const std::string& note) {
    run_notes().push_back(note);
}

const CaptureFifo* capture_fifo(const pc::AudioInput* input) {
#ifndef __EMSCRIPTEN__
    return capture_fifo_of(input);
#else
    (void)input;  // the page's capture has a queue of its own
    return nullptr;
#endif
}

std::vector<std::string> take_run_notes() {
    return std::exchange(run_notes(), {});
}

std::unique_ptr<pc::AudioInput> make_source(const SourceSpec& spec, pc::ClockMode clock,
                                            std::string* error) {
    return make(spec, clock, error, 16);
}

std::unique_ptr<pc::AudioInput> make_audio_input(const InputSpec& spec, pc::ClockMode clock,
                                                 std::string* error, int card_bits) {
    auto left = make(spec.left, clock, error, card_bits);
    if (!left || !spec.right) return left;
    auto right = make(*spec.right, clock, error, card_bits);
    if (!right) return nullptr;
    return std::make_unique<Pair>(std::move(left), std::move(right));
}

}  // namespace host
