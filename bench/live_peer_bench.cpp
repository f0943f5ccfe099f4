// The live peer: the least a program needs to do what freqtide-sb does on a
// microphone, written plainly against the same libraries. It captures a
// capture device through SDL (mono, 44100 Hz, 32-bit float, one callback a
// 1024-sample block), runs FFTW's single-precision real transform on each
// block under a Hamming window and paints the magnitudes, in decibels, as
// one column of an 800 x 600 waterfall of palette indices in memory (no
// window: freqtide-sb's live rows run headless). bench/run runs it beside
// freqtide-sb on the same sound server and compares their CPU time.
//
//     live_peer_bench SECONDS [DEVICE]
//
// Prints "live_peer cpu_s=C wall_s=W blocks=N lit=L": the process's CPU
// and wall seconds from the first block on, the blocks transformed and how
// many columns had a bin above a tenth of full scale (a check that it heard sound).
#include <SDL.h>
#include <fftw3.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kLength = 1024;
constexpr int kWidth = 800, kHeight = 600;

std::mutex lock;
std::condition_variable arrived;
std::vector<float> pending;  // captured, not yet transformed

void SDLCALL on_audio(void*, Uint8* stream, int len) {
    const auto* s = reinterpret_cast<const float*>(stream);
    std::lock_guard<std::mutex> hold(lock);
    pending.insert(pending.end(), s, s + size_t(len) / sizeof(float));
    arrived.notify_one();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: live_peer_bench SECONDS [DEVICE]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const char* device = argc > 2 ? argv[2] : nullptr;
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "live_peer_bench: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = kRate;
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    want.samples = kLength;
    want.callback = on_audio;
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(device, 1, &want, &have, 0);
    if (!dev) {
        std::fprintf(stderr, "live_peer_bench: cannot open the capture device: %s\n",
                     SDL_GetError());
        return 1;
    }

    float* in = fftwf_alloc_real(kLength);
    fftwf_complex* out = fftwf_alloc_complex(kLength / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kLength, in, out, FFTW_ESTIMATE);
    std::vector<float> window(kLength);
    for (int i = 0; i < kLength; ++i)
        window[size_t(i)] = float(0.54 - 0.46 * std::cos(2 * M_PI * i / (kLength - 1)));
    std::vector<uint8_t> screen(size_t(kWidth) * kHeight);
    std::vector<float> block(kLength);

    SDL_PauseAudioDevice(dev, 0);
    long blocks = 0, lit = 0;
    int x = 0;
    double cpu0 = -1;
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock);
            arrived.wait_for(hold, std::chrono::milliseconds(100),
                             [] { return pending.size() >= size_t(kLength); });
            if (pending.size() < size_t(kLength)) {
                if (cpu0 >= 0 &&
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >=
                        seconds)
                    break;
                continue;
            }
            std::memcpy(block.data(), pending.data(), sizeof(float) * kLength);
            pending.erase(pending.begin(), pending.begin() + kLength);
        }
        if (cpu0 < 0) {
            // From the first block on, as freqtide-sb's run is timed from
            // its start.
            cpu0 = cpu_seconds();
            t0 = std::chrono::steady_clock::now();
        }
        for (int i = 0; i < kLength; ++i) in[i] = block[size_t(i)] * window[size_t(i)];
        fftwf_execute(plan);
        bool loud = false;
        // Bin k at row 599 - k, as far as the screen reaches.
        for (int k = 0; k < kLength / 2 && k < kHeight; ++k) {
            const float re = out[k][0], im = out[k][1];
            const float magnitude = std::sqrt(re * re + im * im) / (kLength / 4.0f);
            loud = loud || magnitude > 0.1f;
            const float db = 20 * std::log10(magnitude + 1e-9f);
            const int index = int(std::fmin(255.0f, std::fmax(3.0f, 255 + db * 2.5f)));
            screen[size_t(kHeight - 1 - k) * kWidth + size_t(x)] = uint8_t(index);
        }
        lit += loud;
        x = (x + 1) % kWidth;
        ++blocks;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >= seconds)
            break;
    }
    const double cpu = cpu0 >= 0 ? cpu_seconds() - cpu0 : 0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    SDL_CloseAudioDevice(dev);
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    SDL_Quit();
    std::printf("live_peer cpu_s=%.3f wall_s=%.3f blocks=%ld lit=%ld\n", cpu, wall, blocks, lit);
    return blocks > 0 ? 0 : 1;
}
