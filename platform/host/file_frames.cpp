#include "platform/host/file_frames.h"

#include <fcntl.h>
#include <pthread.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/host/resampler.h"

namespace host {

void pcm16_to_float(const int16_t* __restrict from, float* __restrict to, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = float(from[i]) * (1.0f / 32768.0f);
}

void mix_to_mono(const float* __restrict frames, size_t channels, float* __restrict out, size_t n) {
    if (channels == 1) {
        for (size_t i = 0; i < n; ++i) out[i] = 0.5f * (frames[i] + frames[i]);
    } else if (channels == 2) {
        for (size_t i = 0; i < n; ++i) out[i] = 0.5f * (frames[2 * i] + frames[2 * i + 1]);
    } else {
        for (size_t i = 0; i < n; ++i)
            out[i] = 0.5f * (frames[channels * i] + frames[channels * i + 1]);
    }
}

void to_stereo(const float* __restrict frames, size_t channels, float* __restrict out, size_t n) {
    if (channels == 1) {
        for (size_t i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = frames[i];
    } else if (channels == 2) {
        for (size_t i = 0; i < 2 * n; ++i) out[i] = frames[i];
    } else {
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = frames[channels * i];
            out[2 * i + 1] = frames[channels * i + 1];
        }
    }
}

}  // namespace host

namespace host {

namespace {

// One section at a time has standard error, and our own lines wait for it.
std::mutex g_stderr_mutex;
// Where a section's standard error goes: a file in memory, emptied after
// each section.
int g_scratch = -1;
std::atomic<bool> g_decoder_spoke{false};

}  // namespace

QuietDecoder::QuietDecoder() {
    g_stderr_mutex.lock();
    if (g_scratch < 0) {
        g_scratch = ::memfd_create("decoder-notes", MFD_CLOEXEC);
        if (g_scratch < 0) g_scratch = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    std::fflush(stderr);
    saved_ = g_scratch >= 0 ? ::fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
    if (saved_ >= 0) ::dup2(g_scratch, 2);
}

QuietDecoder::~QuietDecoder() {
    std::fflush(stderr);
    if (saved_ >= 0) {
        ::dup2(saved_, 2);
        ::close(saved_);
        struct stat st;
        if (::fstat(g_scratch, &st) == 0 && st.st_size > 0) {
            g_decoder_spoke = true;
            if (::ftruncate(g_scratch, 0) == 0) ::lseek(g_scratch, 0, SEEK_SET);
        }
    }
    g_stderr_mutex.unlock();
}

bool decoder_spoke() {
    return g_decoder_spoke;
}

void error_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_stderr_mutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

FileRefills::FileRefills(SNDFILE* file, int channels, bool pcm16)
    : file_(file), channels_(channels), pcm16_(pcm16) {}

FileRefills::~FileRefills() {
    if (file_) sf_close(file_);
}

const std::vector<float>& FileRefills::get(uint64_t number) {
    while (first_ + kept_.size() <= number) read_one();
    return kept_[size_t(number - first_)];
}

void FileRefills::forget_before(uint64_t number) {
    while (first_ < number && !kept_.empty()) {
        spare_.push_back(std::move(kept_.front()));
        kept_.pop_front();
        ++first_;
    }
}

void FileRefills::read_one() {
    std::vector<float> raw;
    if (!spare_.empty()) {
        raw = std::move(spare_.back());
        spare_.pop_back();
    }
    const size_t ch = size_t(channels_);
    raw.resize(kFrames * ch);
    sf_count_t frames;
    if (pcm16_) {
        // libsndfile's own conversion is a plain loop; a 16-bit sample
        // times 2^-15 is exact in a float, so this one gives the same.
        pcm16_buffer_.resize(raw.size());
        {
            QuietDecoder quiet;
            frames = sf_readf_short(file_, pcm16_buffer_.data(), sf_count_t(kFrames));
        }
        pcm16_to_float(pcm16_buffer_.data(), raw.data(), frames > 0 ? size_t(frames) * ch : 0);
    } else {
        QuietDecoder quiet;
        frames = sf_readf_float(file_, raw.data(), sf_count_t(kFrames));
    }
    if (frames <= 0) {
        frames = 0;
        at_end_ = true;
    }
    raw.resize(size_t(frames) * ch);
    kept_.push_back(std::move(raw));
}

// One resampler's way through the refills, from a place on.
class ResampledFile::Walk {
  public:
    // Takes `resampler`, made for `channels` (or for one, when the file has
    // one: each frame it makes then goes to both sides).
    Walk(std::unique_ptr<Resampler> resampler, unsigned channels, FilePlace from,
         FileRefills& refills)
        : resampler_(std::move(resampler)),
          channels_(channels),
          resampled_(refills.channels() == 1 ? 1 : channels),
          refills_(refills),
          refill_(from.refill) {
        // The refill the place is in, as this card hears it.
        if (refill_ > 0) take(refills_.get(refill_));
        pos_ = from.frame;
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    unsigned channels() const { return channels_; }
    FilePlace place() const { return {refill_, pos_}; }
    bool ended() const { return ended_; }

    // One block into `out` (room for kBlockFrames frames): its frames, 0
    // once the resampler has nothing more (and from then on).
    size_t next(float* out) {
        size_t made = 0;
        while (made == 0 && !ended_) {
            if (pos_ == len_ && !at_end()) {
                ++refill_;
                take(refills_.get(refill_));
                pos_ = 0;
            }
            // No input left: a null input asks the resampler for what it holds.
            const bool flushing = pos_ == len_;
            size_t used = 0;
            made = resampler_->process(flushing ? nullptr : input_.data() + resampled_ * pos_,
                                       len_ - pos_, &used, out, kBlockFrames);
            pos_ += used;
            if (flushing && made == 0) ended_ = true;
        }
        if (resampled_ == 1 && channels_ == 2) {
            // Both sides, from the last frame back (the block has room).
            for (size_t i = made; i-- > 0;) out[2 * i] = out[2 * i + 1] = out[i];
        }
        return made;
    }

  private:
    // The empty refill after the file's last frames is the current one.
    bool at_end() const { return refill_ > 0 && len_ == 0; }

    // The file's first two channels for a stereo card (a mono file as it
    // is, resampled once for both sides); for a mono card the average of
    // the two.
    void take(const std::vector<float>& raw) {
        const size_t ch = size_t(refills_.channels());
        len_ = raw.size() / ch;
        input_.resize(resampled_ * len_);
        if (channels_ == 1)
            mix_to_mono(raw.data(), ch, input_.data(), len_);
        else if (resampled_ == 1)  // a mono file for both sides
            std::copy(raw.begin(), raw.end(), input_.begin());
        else
            to_stereo(raw.data(), ch, input_.data(), len_);
    }

    std::unique_ptr<Resampler> resampler_;
    unsigned channels_;
    unsigned resampled_;  // the channels resampled
    FileRefills& refills_;
    uint64_t refill_;
    size_t pos_ = 0, len_ = 0;
    bool ended_ = false;
    std::vector<float> input_;
};

// The thread that makes blocks ahead of the card, and the ring they wait
// in. The card's restart hands over a new resampler and the card's place;
// the worker drops its own walk and what it made past that place, and
// walks from there.
class ResampledFile::Worker {
  public:
    Worker(SNDFILE* file, int channels, bool pcm16) : refills_(file, channels, pcm16) {
        // Signals are for the program's thread (a Ctrl-C wakes its sleep),
        // not this one.
        sigset_t all, old;
        sigfillset(&all);
        for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
            sigdelset(&all, s);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        thread_ = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_worker_.notify_one();
        thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The card's side.
    void restart(std::unique_ptr<Resampler> resampler, unsigned channels) {
        std::unique_ptr<Resampler> unused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++asked_;
            unused = std::exchange(handed_, std::move(resampler));
            handed_channels_ = channels;
            handed_from_ = place_;
            taken_ = made_;  // all that was made is dropped
            holding_ = false;
            done_ = handed_ == nullptr;
        }
        wake_worker_.notify_one();
    }
    const float* next(size_t* frames) {
        *frames = 0;
        if (done_) return nullptr;
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_) {
            ++taken_;
            if (worker_wants_room_ && made_ - taken_ <= kAhead / 2) wake_worker_.notify_one();
        }
        while (made_ == taken_) {
            card_waits_ = true;
            wake_card_.wait(lock);
            card_waits_ = false;
        }
        holding_ = true;
        const Block& b = ring_[taken_ % kAhead];
        place_ = b.after;
        keep_from_ = place_.refill;
        *frames = b.frames;
        done_ = b.frames == 0;
        return done_ ? nullptr : b.samples.data();
    }

    size_t ready() {
        std::lock_guard<std::mutex> lock(mutex_);
        return size_t(made_ - taken_) - (holding_ ? 1 : 0);
    }

  private:
    struct Block {
        std::vector<float> samples;
        size_t frames = 0;
        FilePlace after;  // the walk's place once it was made
    };

    void run() {
        pthread_setname_np(pthread_self(), "file-ahead");  // in top and perf
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (asked_ != generation_) {
                generation_ = asked_;
                std::unique_ptr<Resampler> resampler = std::move(handed_);
                const unsigned channels = handed_channels_;
                const FilePlace from = handed_from_;
                lock.unlock();
                walk_.reset();
                refills_.forget_before(from.refill);
                if (resampler)
                    walk_ = std::make_unique<Walk>(std::move(resampler), channels, from, refills_);
                lock.lock();
            } else if (walk_ && !walk_->ended() && made_ - taken_ < kAhead) {
                Block& b = ring_[made_ % kAhead];
                const uint64_t keep = keep_from_;
                lock.unlock();
                refills_.forget_before(keep);
                b.samples.resize(kBlockFrames * walk_->channels());
                b.frames = walk_->next(b.samples.data());
                b.after = walk_->place();
                lock.lock();
                // A restart meanwhile: the block is the old resampler's.
                // Not a hand-over of the thread at every block: the card
                // that waits is woken once kWakeCard blocks are ready.
                if (asked_ == generation_) {
                    ++made_;
                    if (card_waits_ && (made_ - taken_ >= kWakeCard || walk_->ended()))
                        wake_card_.notify_one();
                }
            } else if (!walk_ && generation_ == 0 && !refills_.at_end() &&
                       refills_.read_count() < kAhead) {
                // Before the card's first read: the file's start.
                lock.unlock();
                refills_.get(refills_.read_count() + 1);
                lock.lock();
            } else {
                worker_wants_room_ = walk_ && !walk_->ended();
                wake_worker_.wait(lock);
                worker_wants_room_ = false;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_worker_, wake_card_;
    // Under the mutex.
    bool stop_ = false;
    uint64_t asked_ = 0;                 // the card's restarts
    std::unique_ptr<Resampler> handed_;  // the last one's resampler, not yet taken
    unsigned handed_channels_ = 0;
    FilePlace handed_from_;
    uint64_t made_ = 0, taken_ = 0;  // blocks made; blocks the card is done with
    uint64_t keep_from_ = 0;         // the refill the card's place is in
    bool card_waits_ = false, worker_wants_room_ = false;
    Block ring_[kAhead];  // block k at k % kAhead, from taken_ to made_
    // The card's.
    bool holding_ = false;  // block taken_ is the card's
    bool done_ = true;      // the end, or no resampler (yet)
    FilePlace place_;
    // The worker's.
    FileRefills refills_;
    std::unique_ptr<Walk> walk_;
    uint64_t generation_ = 0;
    std::thread thread_;
};

ResampledFile::ResampledFile(SNDFILE* file, int channels, bool pcm16, double file_rate, Mode mode,
                             int card_bits)
    : file_rate_(file_rate), file_channels_(channels), quality_(quality_for_bits(card_bits)) {
    if (mode == Mode::Ahead)
        worker_ = std::make_unique<Worker>(file, channels, pcm16);
    else
        refills_ = std::make_unique<FileRefills>(file, channels, pcm16);
}

ResampledFile::~ResampledFile() = default;

bool ResampledFile::restart(double rate, unsigned channels) {
    walk_.reset();
    std::unique_ptr<Resampler> r;
    // A mono file is resampled once for both sides of a stereo card.
    const unsigned resampled = file_channels_ == 1 ? 1 : channels;
    if (rate > 0 && std::isfinite(rate))
        r = std::make_unique<Resampler>(resampled, quality_, file_rate_ / rate);
    const bool made = r != nullptr;
    if (worker_) {
        worker_->restart(std::move(r), channels);
    } else if (r) {
        walk_ = std::make_unique<Walk>(std::move(r), channels, place_, *refills_);
    }
    return made;
}

const float* ResampledFile::next(size_t* frames) {
    if (worker_) return worker_->next(frames);
    *frames = 0;
    if (!walk_) return nullptr;
    refills_->forget_before(place_.refill);
    block_.resize(kBlockFrames * walk_->channels());
    *frames = walk_->next(block_.data());
    place_ = walk_->place();
    return *frames ? block_.data() : nullptr;
}

size_t ResampledFile::ready() const {
    return worker_ ? worker_->ready() : 0;
}

}  // namespace host
