#include "platform/host/file_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/config.h"

namespace host {

namespace {

// A sound file, resampled to the card's rate. Two channels feed left and
// right, one feeds both (more than two: the first two). After its end the
// card hears silence.
class FileSource : public Source {
  public:
    // Opened once, so that a stream (a FIFO, a pipe, "-" for standard input)
    // is read from its start; a FIFO that brings nothing for a while is
    // refused rather than waited for without end.
    static std::unique_ptr<FileSource> open(const std::string& path, ResampledFile::Mode mode,
                                            std::string* error, int card_bits) {
        std::unique_ptr<FileSource> f(new FileSource);
        const std::string what = path == "-" ? "standard input" : quoted(path);
        int fd = path == "-" ? ::fcntl(0, F_DUPFD_CLOEXEC, 3)
                             : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot read " + what + ": " + std::strerror(errno);
            return nullptr;
        }
        struct stat st;
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (!regular) {
            constexpr int kFirstBytesMs = 10000;
            struct pollfd p {
                fd, POLLIN, 0
            };
            int r;
            while ((r = ::poll(&p, 1, kFirstBytesMs)) < 0 && errno == EINTR) {
            }
            if (r <= 0) {
                ::close(fd);
                *error = "cannot read " + what + ": nothing arrived in 10 s";
                return nullptr;
            }
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // The decoders' own notes are not ours to print: standard error is
        // quiet while the file is opened, and the refusal is one line.
        SF_INFO info{};
        SNDFILE* file = nullptr;
        {
            QuietDecoder quiet;
            file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
        }
        if (!file) {
            *error = "cannot read " + what + ": " +
                     (regular ? "not a sound file that libsndfile decodes"
                              : "not a sound stream that libsndfile decodes (WAV, AU, raw "
                                "formats can be streamed; others need a file)");
            return nullptr;
        }
        if (info.channels < 1 || info.samplerate < 1) {
            sf_close(file);
            *error = "cannot read " + what + ": no audio in it";
            return nullptr;
        }
        // A stream is read in step with the card: a read ahead could wait
        // on a writer without end, and the run could not end.
        f->file_ = std::make_unique<ResampledFile>(
            file, info.channels, (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16,
            double(info.samplerate), regular ? mode : ResampledFile::Mode::InStep, card_bits);
        f->stream_ = !regular;
        return f;
    }

    void render(float* left, float* right, size_t n, double rate) override {
        // A mono card hears the average of the sides: mixing before the
        // resampler halves its work.
        const unsigned channels = right ? 2 : 1;
        if (!ended_ && (rate != rate_ || channels != channels_)) {
            rate_ = rate;
            channels_ = channels;
            out_pos_ = out_len_ = 0;
            if (!file_->restart(rate, channels)) ended_ = true;
        }
        // Whole runs of what the resampler has made, then silence when it
        // has nothing more.
        size_t i = 0;
        while (i < n) {
            if (out_pos_ == out_len_) next_block();
            if (out_pos_ >= out_len_) {
                std::fill(left + i, left + n, 0.0f);
                if (right) std::fill(right + i, right + n, 0.0f);
                return;
            }
            const size_t run = std::min(n - i, out_len_ - out_pos_);
            const float* frames = out_ + channels_ * out_pos_;
            if (channels_ == 1) {  // a mono card: right is null
                std::copy(frames, frames + run, left + i);
            } else {
                for (size_t k = 0; k < run; ++k) left[i + k] = frames[2 * k];
                if (right)
                    for (size_t k = 0; k < run; ++k) right[i + k] = frames[2 * k + 1];
            }
            out_pos_ += run;
            i += run;
        }
    }

    bool has_end() const override { return true; }
    // A FIFO or a pipe brings the sound as its writer makes it.
    bool keeps_own_pace() const override { return stream_; }
    // Every frame the resampler made has gone to the card.
    bool ended() const override { return ended_ && out_pos_ >= out_len_; }

  private:
    FileSource() = default;

    void next_block() {
        out_pos_ = out_len_ = 0;
        if (ended_) return;
        out_ = file_->next(&out_len_);
        if (!out_) ended_ = true;
    }

    std::unique_ptr<ResampledFile> file_;
    bool stream_ = false;
    double rate_ = 0;
    unsigned channels_ = 0;
    const float* out_ = nullptr;  // the block the card is hearing
    size_t out_pos_ = 0, out_len_ = 0;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<Source> open_file_source(const std::string& path, ResampledFile::Mode mode,
                                         std::string* error, int card_bits) {
    return FileSource::open(path, mode, error, card_bits);
}

std::unique_ptr<pc::AudioInput> open_file_input(const std::string& path, ResampledFile::Mode mode,
                                                std::string* error, int card_bits) {
    return FileSource::open(path, mode, error, card_bits);
}

}  // namespace host
