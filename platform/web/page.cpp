/*
 * Connects C++ to the JavaScript object Module.page through small Emscripten functions, with the
 * web:: functions as the C++ face over them. Strings cross as UTF-8 pointers that are decoded
 * during the call, and audio crosses as views straight into the program's heap. Most calls return
 * at once; sleeping and loading a piece of a file suspend the C++ code until a promise settles,
 * and page events can run meanwhile.
 */
#include "platform/web/page.h"

#include <emscripten.h>

#include <cstdlib>

namespace {

// clang-format off
EM_JS(char*, js_take_key, (), {
    const k = Module.page.takeKey();
    if (!k) return 0;
    const text = (k.ctrl ? "1" : "0") + (k.shift ? "1" : "0") + (k.alt ? "1" : "0") + k.key;
    const n = lengthBytesUTF8(text) + 1;
    const p = _malloc(n);
    stringToUTF8(text, p, n);
    return p;
});
EM_JS(int, js_take_break, (), { return Module.page.takeBreak() ? 1 : 0; });
EM_JS(double, js_now, (), { return performance.now(); });
// The await suspends the C++ caller, which needs a build with Emscripten's support for suspending.
EM_ASYNC_JS(void, js_sleep, (double ms), { await Module.page.sleep(ms); });
// The page draws from the picture itself (at its next frame): the box that
// changed, of the 800 x 600 RGBA picture at `rgba`.
EM_JS(void, js_present, (const uint32_t* rgba, int first, int last, int left, int right), {
    Module.page.present(rgba, first, last - first + 1, left, right - left + 1);
});
EM_JS(void, js_set_title, (const char* title), { Module.page.setTitle(UTF8ToString(title)); });
EM_JS(double, js_capture_rate, (), { return Module.page.captureRate(); });
// Frames waiting: the page keeps them until they are copied.
EM_JS(int, js_capture_frames, (), { return Module.page.captureFrames(); });
// Shifting the byte address by 2 gives an index into the float heap, and a stereo frame takes two
// floats: 128 frames at address 4096 cover indices 1024 up to 1280. The view shares memory with
// `out`, so nothing is copied back afterwards.
EM_JS(void, js_take_capture, (float* out, int frames), {
    Module.page.takeCapture(HEAPF32.subarray(out >> 2, (out >> 2) + 2 * frames));
});
EM_JS(double, js_file_frames, (const char* name), {
    return Module.page.fileFrames(UTF8ToString(name));
});
EM_JS(double, js_file_rate, (const char* name), { return Module.page.fileRate(UTF8ToString(name)); });
// What the page has read already, without waiting.
EM_JS(int, js_file_read, (const char* name, double at, float* out, int frames), {
    return Module.page.fileRead(UTF8ToString(name), at, HEAPF32.subarray(out >> 2, (out >> 2) + 2 * frames));
});
// Waits for the piece that holds frame `at`; 0 when there is none to read.
EM_ASYNC_JS(int, js_file_load, (const char* name, double at), {
    return (await Module.page.fileLoad(UTF8ToString(name), at)) ? 1 : 0;
});
EM_JS(void, js_files_changed, (), { Module.page.filesChanged(); });
EM_JS(void, js_trace_written, (const char* path), { Module.page.traceWritten(UTF8ToString(path)); });
EM_JS(void, js_ended, (int status), { Module.page.ended(status); });
// clang-format on

}  // namespace

namespace web {

// The text is three flag digits and then the key name: "100c" is Ctrl with c. The block was
// allocated on the JavaScript side and is freed here, after the name has been copied out of it.
// With no key waiting, `key` is left untouched.
bool take_page_key(PageKey* key) {
    char* text = js_take_key();
    if (!text) return false;
    key->ctrl = text[0] == '1';
    key->shift = text[1] == '1';
    key->alt = text[2] == '1';
    key->key = text + 3;
    std::free(text);
    return true;
}

bool take_page_break() {
    return js_take_break() != 0;
}

double page_now_ms() {
    return js_now();
}

void page_sleep(double ms) {
    js_sleep(ms);
}

// Both ends of the box are inclusive; the page is given a start and a count, so rows 10..19 go
// over as 10 and 10.
void page_present(const uint32_t* rgba, int first, int last, int left, int right) {
    js_present(rgba, first, last, left, right);
}

void page_set_title(const std::string& title) {
    js_set_title(title.c_str());
}

double page_capture_rate() {
    return js_capture_rate();
}

// Asks for the count first to make room. Both calls are synchronous, so no event on this thread
// can change the count between them. The address is taken after the resize, which may move the
// buffer.
void page_take_capture(std::vector<float>* out) {
    const int frames = js_capture_frames();
    if (frames <= 0) return;
    const size_t at = out->size();
    out->resize(at + 2 * size_t(frames));
    js_take_capture(out->data() + at, frames);
}

bool page_file_info(const std::string& name, double* frames, double* rate) {
    *frames = js_file_frames(name.c_str());
    // A negative length means there is no such file; `rate` is then left unset.
    if (*frames < 0) return false;
    *rate = js_file_rate(name.c_str());
    return true;
}

// Takes what is ready and waits only when nothing is. If 600 of 1000 frames are ready, the next
// read at `at` + 600 gives 0, the load waits for that piece, and the loop tries again. It stops
// early when the load finds nothing to read. `out` must stay valid across those waits.
size_t page_file_read(const std::string& name, double at, float* out, size_t frames) {
    size_t got = 0;
    while (got < frames) {
        const int n =
            js_file_read(name.c_str(), at + double(got), out + 2 * got, int(frames - got));
        if (n > 0) {
            got += size_t(n);
        } else if (!js_file_load(name.c_str(), at + double(got))) {
            break;
        }
    }
    return got;
}

void page_ended(int status) {
    js_ended(status);
}

// The path's characters are decoded within the call, so the string need not outlive it.
void page_trace_written(const std::string& path) {
    js_trace_written(path.c_str());
}

void page_files_changed() {
    js_files_changed();
}

}  // namespace web
