// A sound file's frames as a card hears them: decoded samples as floats, and
// the channels a mono or a stereo card takes. Plain loops over buffers that
// never overlap, built so that the compiler vectorises them; each gives the
// same floats as the obvious loop. Then the file read and resampled for the
// card in blocks, in step with the card or ahead of it on a thread of its
// own: the card hears the same samples either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/resampler.h"

// libsndfile's handle (its header is not in every build).
typedef struct sf_private_tag SNDFILE;

namespace host {

// 16-bit samples as libsndfile's float reads give them: times 2^-15 (exact).
void pcm16_to_float(const int16_t* from, float* to, size_t n);

// While a decoder runs, what the libraries print on standard error (the
// MP3 decoder's notes on a damaged file: several lines for each bad frame)
// goes to a scratch file instead, and is not shown: the run says it in one
// line of its own (decoder_spoke). Sections on several threads take turns.
class QuietDecoder {
  public:
    QuietDecoder();
    ~QuietDecoder();
    QuietDecoder(const QuietDecoder&) = delete;
    QuietDecoder& operator=(const QuietDecoder&) = delete;

  private:
    int saved_ = -1;
};

// Whether a decoder printed anything in a section since the start.
bool decoder_spoke();

// A line of ours on standard error (the newline added), held back while a
// decoder's section has standard error, so that it is never lost.
void error_line(const std::string& line);

// A mono card hears 0.5 * (first + second channel); a mono file's one
// channel counts as both.
void mix_to_mono(const float* frames, size_t channels, float* out, size_t n);

// A stereo card hears the first two channels; a mono file on both sides.
void to_stereo(const float* frames, size_t channels, float* out, size_t n);

// The file's frames as libsndfile reads them, kFrames at a time (a 16-bit
// file as shorts through pcm16_to_float), numbered from 1. The first read
// that brings nothing is an empty refill: the end. A refill stays until it
// is forgotten, so that a resampler that starts again where an earlier one
// stood takes it from here: the file is read once, front to back, and a
// stream never needs to seek.
class FileRefills {
  public:
    static constexpr size_t kFrames = 4096;
    // Takes `file` (closed with this); `channels` the file's, `pcm16`
    // whether its samples are 16-bit integers.
    FileRefills(SNDFILE* file, int channels, bool pcm16);
    ~FileRefills();
    FileRefills(const FileRefills&) = delete;
    FileRefills& operator=(const FileRefills&) = delete;

    // Refill `number` (from 1), read when it has not been yet: frames of
    // the file's channels, interleaved. Those before the first kept are
    // gone.
    const std::vector<float>& get(uint64_t number);
    // Refills before `number` will not be asked for again.
    void forget_before(uint64_t number);
    // Whether the empty refill at the end has been read.
    bool at_end() const { return at_end_; }
    uint64_t read_count() const { return first_ + kept_.size() - 1; }
    int channels() const { return channels_; }

  private:
    void read_one();

    SNDFILE* file_;
    int channels_;
    bool pcm16_;
    bool at_end_ = false;
    uint64_t first_ = 1;  // the number of kept_.front()
    std::deque<std::vector<float>> kept_;
    std::vector<std::vector<float>> spare_;  // forgotten, for the next reads
    std::vector<int16_t> pcm16_buffer_;
};

// A resampler's place in the refills: `frame` frames of refill `refill`
// used (refill 0: nothing read yet).
struct FilePlace {
    uint64_t refill = 0;
    size_t frame = 0;
};

// The file resampled for a card, block by block. A resampler works best on
// long stretches: each block is what one run of the resampler makes from the
// refills, at most kBlockFrames frames (interleaved for a stereo card). A
// new card rate or channel count takes effect at once, from the place
// where the blocks the card has taken left the input: what the old
// resampler still held is dropped with it.
//
// Ahead: a thread of its own, started here, reads and resamples up to
// kAhead blocks before the card asks for them; a new rate undoes what was
// made past the card (the refills from the card's place on are kept, so
// they are resampled again as they would have been). InStep: each block is
// made when the card asks for it.
class ResampledFile {
  public:
    enum class Mode { Ahead, InStep };
    static constexpr size_t kBlockFrames = 4096;
    static constexpr size_t kAhead = 64;
    // A card that waits is woken when this many blocks are ready (or the
    // end is): one hand-over for many blocks.
    static constexpr size_t kWakeCard = kAhead / 2;

    // Takes `file`; `file_rate` in Hz; `card_bits` the card's sample size
    // (the resampler's quality follows it).
    ResampledFile(SNDFILE* file, int channels, bool pcm16, double file_rate, Mode mode,
                  int card_bits = 16);
    ~ResampledFile();
    ResampledFile(const ResampledFile&) = delete;
    ResampledFile& operator=(const ResampledFile&) = delete;

    // A new resampler for a card at `rate` Hz with `channels` (1 or 2), from
    // where the card is. False for a rate no resampler takes: no more blocks.
    bool restart(double rate, unsigned channels);
    // The next block and its frames (valid until the next call); null and
    // 0 once the resampler has given everything, the file's end flushed.
    const float* next(size_t* frames);
    // Blocks made that the card has not asked for yet (Ahead; 0 InStep).
    size_t ready() const;

  private:
    class Walk;
    class Worker;
    double file_rate_;
    int file_channels_;
    ResamplerQuality quality_;
    // InStep's (the worker has its own).
    std::unique_ptr<FileRefills> refills_;
    std::unique_ptr<Walk> walk_;
    FilePlace place_;
    std::vector<float> block_;
    // Ahead's.
    std::unique_ptr<Worker> worker_;
};

}  // namespace host
