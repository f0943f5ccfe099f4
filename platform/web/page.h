// What the page (web/freqtide.js) offers the emulated PC's host side: the
// keys typed into the canvas, the canvas itself, sleeps that give the
// browser its turn, the microphone's frames and the files it decoded.
// Every call goes to the page's object `Module.page`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace web {

// A key event from the page: a key name as KeyboardEvent.key gives it, and
// the modifiers.
struct PageKey {
    std::string key;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
};

// The next key typed into the canvas, if any.
bool take_page_key(PageKey* key);
// Whether the page has asked for the run to stop (Ctrl-Break).
bool take_page_break();
// Milliseconds of the page's monotonic clock (performance.now()).
double page_now_ms();
// Gives the browser its turn: returns after at most `ms` milliseconds, or
// at once when a key arrives (ms < 0: only then). 0 yields without waiting.
void page_sleep(double ms);
// Draws the box of rows first..last, columns left..right, of the 800 x 600
// RGBA picture at `rgba`.
void page_present(const uint32_t* rgba, int first, int last, int left, int right);
void page_set_title(const std::string& title);
// The microphone: its rate (0 when the page has none) and the stereo
// frames captured since the last call, appended to `out`.
double page_capture_rate();
void page_take_capture(std::vector<float>* out);
// A file the page holds (it reads it in pieces as they are needed): its
// length in frames and its rate; false when the page holds no file of that
// name.
bool page_file_info(const std::string& name, double* frames, double* rate);
// Up to `frames` stereo frames of the file from frame `at` on, into `out`;
// gives the browser its turn while the page reads that piece of the file.
// Fewer only at the end of the file or when the page cannot read it.
size_t page_file_read(const std::string& name, double at, float* out, size_t frames);
// Tells the page that the run has ended with `status`.
void page_ended(int status);
// Tells the page that the bus trace is in `path`, to be offered as a
// download.
void page_trace_written(const std::string& path);
// Tells the page that the files in the current directory may have changed
// (a screenshot, a GIF, the state file).
void page_files_changed();

}  // namespace web
