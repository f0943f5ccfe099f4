// The SDL2 window: the 800 x 600 screen through the DAC, scaled to the
// window with its aspect kept, and the keys typed into it.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/dac.h"
#include "platform/host/picture.h"

namespace pc {
class Keyboard;
class Machine;
class VideoBios;
}  // namespace pc

namespace host {

enum class ScaleMode;

// The largest whole multiple of 800 x 600 that fits `usable_w` x `usable_h`
// (at least 1).
int window_multiple(int usable_w, int usable_h);

class Window {
  public:
    // Opens the window (SDL video must be reachable). Null and `error` set
    // when it cannot be made.
    // It opens at the largest whole multiple of 800 x 600 that fits the
    // desktop's usable area, titled `title`.
    static std::unique_ptr<Window> open(bool fullscreen, ScaleMode scale, const std::string& title,
                                        std::string* error);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Handles the events that are waiting: keys go to `keyboard`; closing
    // the window is Ctrl-Break and ends this key source. True when keys or a
    // break were delivered.
    bool pump(pc::Keyboard& keyboard);
    bool is_open() const { return window_ != nullptr; }
    void set_title(const std::string& title);
    std::string title() const { return window_ ? SDL_GetWindowTitle(window_) : ""; }
    // What F12 does (a host screenshot); the program never sees the key.
    void on_screenshot_key(std::function<void()> take) { take_screenshot_ = std::move(take); }
    // The display connection's descriptor (X11), readable when events
    // come; -1 when there is none to watch (then wait through SDL).
    int event_fd() const { return event_fd_; }
    // Brings the picture up to date with video memory and the DAC; draws
    // only when something changed (or the window needs it).
    void refresh(pc::Machine& m, const pc::VideoBios& bios);
    // How many rows the last refresh converted (tests; 0 when nothing
    // changed).
    int rows_converted() const { return rows_converted_; }
    // The picture as last converted: 800 x 600 pixels 0xFFRRGGBB.
    const Picture::Pixels& pixels() const { return picture_.pixels(); }

    // The BIOS code of a key press, or 0 for keys that give text (they come
    // through text input) or nothing. `ctrl_break` is set for Ctrl-Break.
    static uint16_t key_code(SDL_Keycode key, uint16_t mod, bool* ctrl_break);

  private:
    Window() = default;
    void close();
    void present(const SDL_Rect& changed);
    // Chooses the scaling for the window's present size.
    void apply_scale();

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    bool video_started_ = false;
    int event_fd_ = -1;
    void* x_display_ = nullptr;  // Xlib's Display, on X11
    Picture picture_{Picture::Order::Argb};
    bool need_present_ = true;
    int rows_converted_ = 0;
    std::function<void()> take_screenshot_;
    bool integer_scale_ = true;
    // Borders around the picture (black, cleared at each present).
    bool letterboxed_ = true;
    bool software_ = false;    // SDL's software renderer
    bool one_to_one_ = false;  // the picture fills the window pixel for pixel
    bool full_copy_ = true;    // the next present copies the whole picture
};

}  // namespace host
