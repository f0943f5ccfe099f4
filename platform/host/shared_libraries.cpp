// SDL2, Xlib and libsndfile are loaded when a run first calls into them,
// not at process start. SDL2 alone brings some fifty libraries (X11,
// Wayland, PulseAudio, D-Bus, ...), libsndfile the codecs: mapping and relocating them is most of
// what a short headless run with a synthesised signal costs, and such a run never needs any of
// them.
//
// Each function the host uses is defined here under its own name with the
// signature from the library's header (so a mismatch does not compile); on
// its first call it looks itself up in the library, which is opened then.
// A function the host starts to use must be added below (the link fails
// until it is).
#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <sndfile.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xlib.h>

namespace {

class Library {
  public:
    explicit Library(const char* soname) : soname_(soname) {}
    bool loaded() const { return handle_.load(std::memory_order_acquire) != nullptr; }
    void* symbol(const char* name) {
        std::call_once(once_, [this] { open(); });
        void* fn = dlsym(handle_.load(std::memory_order_acquire), name);
        if (!fn) fail(name);
        return fn;
    }

  private:
    void open() {
        void* h = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!h) fail(nullptr);
        handle_.store(h, std::memory_order_release);
    }
    // A library the build found but the run cannot: the package is gone or
    // broken. Nothing sensible can go on without it.
    [[noreturn]] void fail(const char* name) const {
        const char* why = dlerror();
        std::fprintf(stderr, "freqtide: cannot load %s%s%s: %s\n", soname_, name ? " for " : "",
                     name ? name : "", why ? why : "unknown error");
        std::_Exit(70);
    }

    const char* soname_;
    std::once_flag once_;
    std::atomic<void*> handle_{nullptr};
};

Library sdl_lib("libSDL2-2.0.so.0");
Library xlib_lib("libX11.so.6");
Library sndfile_lib("libsndfile.so.1");

template <typename F>
F* resolve(Library& lib, const char* name) {
    return reinterpret_cast<F*>(lib.symbol(name));
}

}  // namespace

// NAME(PARAMS) forwarded to the library's NAME with ARGS.
#define FREQTIDE_FORWARD(lib, name, params, args)                    \
    extern "C" auto name params->decltype(name args) {               \
        static auto* const fn = resolve<decltype(name)>(lib, #name); \
        return fn args;                                              \
    }

// The calls that end a library's use: nothing to do when it never came.
#define FREQTIDE_FORWARD_IF_LOADED(lib, name, params, args, otherwise) \
    extern "C" auto name params->decltype(name args) {                 \
        if (!(lib).loaded()) return (otherwise);                       \
        static auto* const fn = resolve<decltype(name)>(lib, #name);   \
        return fn args;                                                \
    }

// clang-format off
FREQTIDE_FORWARD_IF_LOADED(sdl_lib, SDL_Quit, (void), (), void())
FREQTIDE_FORWARD_IF_LOADED(sdl_lib, SDL_QuitSubSystem, (Uint32 flags), (flags), void())
FREQTIDE_FORWARD_IF_LOADED(sdl_lib, SDL_WasInit, (Uint32 flags), (flags), 0)
FREQTIDE_FORWARD(sdl_lib, SDL_InitSubSystem, (Uint32 flags), (flags))
FREQTIDE_FORWARD(sdl_lib, SDL_SetHint, (const char* name, const char* value), (name, value))
FREQTIDE_FORWARD(sdl_lib, SDL_GetHint, (const char* name), (name))
FREQTIDE_FORWARD(sdl_lib, SDL_GetError, (void), ())
FREQTIDE_FORWARD(sdl_lib, SDL_free, (void* mem), (mem))
FREQTIDE_FORWARD(sdl_lib, SDL_Delay, (Uint32 ms), (ms))
FREQTIDE_FORWARD(sdl_lib, SDL_SetThreadPriority, (SDL_ThreadPriority priority), (priority))
// Events and text input.
FREQTIDE_FORWARD(sdl_lib, SDL_PumpEvents, (void), ())
FREQTIDE_FORWARD(sdl_lib, SDL_PollEvent, (SDL_Event* event), (event))
FREQTIDE_FORWARD(sdl_lib, SDL_HasEvents, (Uint32 min_type, Uint32 max_type), (min_type, max_type))
FREQTIDE_FORWARD(sdl_lib, SDL_WaitEventTimeout, (SDL_Event* event, int timeout), (event, timeout))
FREQTIDE_FORWARD(sdl_lib, SDL_StartTextInput, (void), ())
FREQTIDE_FORWARD(sdl_lib, SDL_StopTextInput, (void), ())
// The window and its renderer.
FREQTIDE_FORWARD(sdl_lib, SDL_GetDisplayUsableBounds, (int display, SDL_Rect* rect), (display, rect))
FREQTIDE_FORWARD(sdl_lib, SDL_CreateWindow, (const char* title, int x, int y, int w, int h, Uint32 flags),
                 (title, x, y, w, h, flags))
FREQTIDE_FORWARD(sdl_lib, SDL_DestroyWindow, (SDL_Window* window), (window))
FREQTIDE_FORWARD(sdl_lib, SDL_SetWindowTitle, (SDL_Window* window, const char* title), (window, title))
FREQTIDE_FORWARD(sdl_lib, SDL_GetWindowTitle, (SDL_Window* window), (window))
FREQTIDE_FORWARD(sdl_lib, SDL_SetWindowSize, (SDL_Window* window, int w, int h), (window, w, h))
FREQTIDE_FORWARD(sdl_lib, SDL_GetWindowBordersSize,
                 (SDL_Window* window, int* top, int* left, int* bottom, int* right),
                 (window, top, left, bottom, right))
FREQTIDE_FORWARD(sdl_lib, SDL_GetWindowWMInfo, (SDL_Window* window, SDL_SysWMinfo* info), (window, info))
FREQTIDE_FORWARD(sdl_lib, SDL_CreateRenderer, (SDL_Window* window, int index, Uint32 flags),
                 (window, index, flags))
FREQTIDE_FORWARD(sdl_lib, SDL_DestroyRenderer, (SDL_Renderer* renderer), (renderer))
FREQTIDE_FORWARD(sdl_lib, SDL_GetRendererInfo, (SDL_Renderer* renderer, SDL_RendererInfo* info),
                 (renderer, info))
FREQTIDE_FORWARD(sdl_lib, SDL_GetRendererOutputSize, (SDL_Renderer* renderer, int* w, int* h),
                 (renderer, w, h))
FREQTIDE_FORWARD(sdl_lib, SDL_RenderSetLogicalSize, (SDL_Renderer* renderer, int w, int h),
                 (renderer, w, h))
FREQTIDE_FORWARD(sdl_lib, SDL_RenderSetIntegerScale, (SDL_Renderer* renderer, SDL_bool enable),
                 (renderer, enable))
FREQTIDE_FORWARD(sdl_lib, SDL_SetRenderDrawColor,
                 (SDL_Renderer* renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a),
                 (renderer, r, g, b, a))
FREQTIDE_FORWARD(sdl_lib, SDL_RenderClear, (SDL_Renderer* renderer), (renderer))
FREQTIDE_FORWARD(sdl_lib, SDL_RenderCopy,
                 (SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* src,
                  const SDL_Rect* dst),
                 (renderer, texture, src, dst))
FREQTIDE_FORWARD(sdl_lib, SDL_RenderPresent, (SDL_Renderer* renderer), (renderer))
FREQTIDE_FORWARD(sdl_lib, SDL_CreateTexture,
                 (SDL_Renderer* renderer, Uint32 format, int access, int w, int h),
                 (renderer, format, access, w, h))
FREQTIDE_FORWARD(sdl_lib, SDL_DestroyTexture, (SDL_Texture* texture), (texture))
FREQTIDE_FORWARD(sdl_lib, SDL_UpdateTexture,
                 (SDL_Texture* texture, const SDL_Rect* rect, const void* pixels, int pitch),
                 (texture, rect, pixels, pitch))
FREQTIDE_FORWARD(sdl_lib, SDL_SetTextureBlendMode, (SDL_Texture * texture, SDL_BlendMode mode),
                 (texture, mode))
FREQTIDE_FORWARD(sdl_lib, SDL_SetTextureScaleMode, (SDL_Texture* texture, SDL_ScaleMode mode),
                 (texture, mode))
FREQTIDE_FORWARD(sdl_lib, SDL_GL_GetProcAddress, (const char* proc), (proc))
// Audio capture.
FREQTIDE_FORWARD(sdl_lib, SDL_GetNumAudioDevices, (int capture), (capture))
FREQTIDE_FORWARD(sdl_lib, SDL_GetCurrentAudioDriver, (void), ())
FREQTIDE_FORWARD(sdl_lib, SDL_GetAudioDeviceName, (int index, int capture), (index, capture))
FREQTIDE_FORWARD(sdl_lib, SDL_GetDefaultAudioInfo, (char** name, SDL_AudioSpec* spec, int capture),
                 (name, spec, capture))
FREQTIDE_FORWARD(sdl_lib, SDL_OpenAudioDevice,
                 (const char* device, int capture, const SDL_AudioSpec* desired,
                  SDL_AudioSpec* obtained, int allowed_changes),
                 (device, capture, desired, obtained, allowed_changes))
FREQTIDE_FORWARD(sdl_lib, SDL_CloseAudioDevice, (SDL_AudioDeviceID dev), (dev))
FREQTIDE_FORWARD(sdl_lib, SDL_PauseAudioDevice, (SDL_AudioDeviceID dev, int pause_on), (dev, pause_on))
FREQTIDE_FORWARD(sdl_lib, SDL_GetAudioDeviceStatus, (SDL_AudioDeviceID dev), (dev))
FREQTIDE_FORWARD(sdl_lib, SDL_GetQueuedAudioSize, (SDL_AudioDeviceID dev), (dev))
FREQTIDE_FORWARD(sdl_lib, SDL_DequeueAudio, (SDL_AudioDeviceID dev, void* data, Uint32 len),
                 (dev, data, len))

FREQTIDE_FORWARD(xlib_lib, XSetErrorHandler, (XErrorHandler handler), (handler))
FREQTIDE_FORWARD(xlib_lib, XSync, (Display* display, Bool discard), (display, discard))
FREQTIDE_FORWARD(xlib_lib, XQueryExtension,
                 (Display* display, const char* name, int* major_opcode, int* first_event,
                  int* first_error),
                 (display, name, major_opcode, first_event, first_error))

FREQTIDE_FORWARD(sndfile_lib, sf_open, (const char* path, int mode, SF_INFO* info), (path, mode, info))
FREQTIDE_FORWARD(sndfile_lib, sf_open_fd, (int fd, int mode, SF_INFO* info, int close_desc),
                 (fd, mode, info, close_desc))
FREQTIDE_FORWARD(sndfile_lib, sf_readf_float, (SNDFILE* file, float* ptr, sf_count_t frames),
                 (file, ptr, frames))
FREQTIDE_FORWARD(sndfile_lib, sf_readf_short, (SNDFILE* file, short* ptr, sf_count_t frames),
                 (file, ptr, frames))
FREQTIDE_FORWARD(sndfile_lib, sf_strerror, (SNDFILE* file), (file))
FREQTIDE_FORWARD(sndfile_lib, sf_close, (SNDFILE* file), (file))

// clang-format on
