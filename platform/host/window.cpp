#include "platform/host/window.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/host/config.h"
#include "platform/host/host_keys.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/video_bios.h"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace host {

namespace {

constexpr int kWidth = pc::kMode103Width;
constexpr int kHeight = pc::kMode103Height;

// True for a renderer that draws through OpenGL on a software rasterizer
// (Mesa's llvmpipe or softpipe: under Xvfb, or with no GPU). It redraws and
// copies the whole window in the CPU at every present, many times the cost
// of SDL's own software renderer, and its stalls delay the program.
bool on_software_gl(SDL_Renderer* renderer) {
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0 || !std::strstr(info.name, "opengl"))
        return false;
    using GetString = const unsigned char* (*)(unsigned);
    auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned char* name = get_string ? get_string(0x1F01) : nullptr;  // GL_RENDERER
    if (!name) return false;
    for (const char* soft : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"})
        if (std::strstr(reinterpret_cast<const char*>(name), soft)) return true;
    return false;
}

// An X display without direct rendering (DRI2 or DRI3: Xvfb, a display
// over the network) can only offer OpenGL in software; SDL's own software
// renderer is cheaper there, and knowing it saves making a GL context
// (loading the software rasteriser) only to find that out.
bool x_display_without_direct_rendering(SDL_Window* window) {
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(window, &wm) || wm.subsystem != SDL_SYSWM_X11) return false;
    int opcode = 0, event = 0, error = 0;
    for (const char* dri : {"DRI3", "DRI2"})
        if (XQueryExtension(wm.info.x11.display, dri, &opcode, &event, &error)) return false;
    return true;
}

// Xlib's own error handler ends the process (status 1) on any error. A
// window that another program destroyed (xdotool windowclose, a window
// manager), or that goes while a request about it is on its way, gives
// BadWindow or BadDrawable on SDL's next request: that is the window
// closing, not a fault of the run.
XErrorHandler previous_x_handler = nullptr;
::Window our_x_window = 0;
std::atomic<bool> x_window_gone{false};

int on_x_error(Display* display, XErrorEvent* e) {
    if (e->error_code == BadWindow || e->error_code == BadDrawable) {
        if (e->resourceid == our_x_window) x_window_gone = true;
        return 0;
    }
    return previous_x_handler ? previous_x_handler(display, e) : 0;
}

}  // namespace

int window_multiple(int usable_w, int usable_h) {
    return std::max(1, std::min(usable_w / kWidth, usable_h / kHeight));
}

std::unique_ptr<Window> Window::open(bool fullscreen, ScaleMode scale, const std::string& title,
                                     std::string* error) {
    std::unique_ptr<Window> w(new Window);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        *error = std::string("video: ") + SDL_GetError();
        return nullptr;
    }
    w->video_started_ = true;
    w->integer_scale_ = scale == ScaleMode::Integer;
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    int multiple = 1;
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0) multiple = window_multiple(usable.w, usable.h);
    w->window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                  kWidth * multiple, kHeight * multiple, flags);
    if (!w->window_) {
        *error = std::string("window: ") + SDL_GetError();
        return nullptr;
    }
    // The frame the window manager adds (known once it has framed the
    // window, if at all) must fit in the usable area too.
    int top = 0, left = 0, bottom = 0, right = 0;
    if (multiple > 1 && !fullscreen &&
        SDL_GetWindowBordersSize(w->window_, &top, &left, &bottom, &right) == 0) {
        int framed = window_multiple(usable.w - left - right, usable.h - top - bottom);
        if (framed < multiple) SDL_SetWindowSize(w->window_, kWidth * framed, kHeight * framed);
    }
    // A renderer asked for by name (SDL_RENDER_DRIVER) is kept as it is;
    // otherwise one that would draw through a software OpenGL is SDL's
    // software renderer, the window's surface going straight to the display.
    const bool named = SDL_GetHint(SDL_HINT_RENDER_DRIVER) != nullptr;
    const bool software_only = !named && x_display_without_direct_rendering(w->window_);
    if (!software_only) w->renderer_ = SDL_CreateRenderer(w->window_, -1, 0);
    if (w->renderer_ && !named && on_software_gl(w->renderer_)) {
        SDL_DestroyRenderer(w->renderer_);
        w->renderer_ = nullptr;
    }
    if (!w->renderer_ && !named) {
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        w->renderer_ = SDL_CreateRenderer(w->window_, -1, SDL_RENDERER_SOFTWARE);
    }
    if (!w->renderer_) w->renderer_ = SDL_CreateRenderer(w->window_, -1, SDL_RENDERER_SOFTWARE);
    if (!w->renderer_) {
        *error = std::string("renderer: ") + SDL_GetError();
        return nullptr;
    }
    SDL_RendererInfo info;
    w->software_ =
        SDL_GetRendererInfo(w->renderer_, &info) == 0 && (info.flags & SDL_RENDERER_SOFTWARE);
    // Letterboxed: the picture keeps its 4:3 aspect in any window shape.
    SDL_RenderSetLogicalSize(w->renderer_, kWidth, kHeight);
    // No alpha channel: the format of an X11 window's surface, so that the
    // software renderer's copy to it is a plain copy, not a masking pass.
    w->texture_ = SDL_CreateTexture(w->renderer_, SDL_PIXELFORMAT_RGB888,
                                    SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight);
    if (!w->texture_) {
        *error = std::string("texture: ") + SDL_GetError();
        return nullptr;
    }
    // Every pixel is opaque: copied, never blended.
    SDL_SetTextureBlendMode(w->texture_, SDL_BLENDMODE_NONE);
    w->apply_scale();
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(w->window_, &wm) && wm.subsystem == SDL_SYSWM_X11) {
        our_x_window = wm.info.x11.window;
        w->event_fd_ = ConnectionNumber(wm.info.x11.display);
        w->x_display_ = wm.info.x11.display;
        x_window_gone = false;
        XErrorHandler old = XSetErrorHandler(on_x_error);
        if (old != on_x_error) previous_x_handler = old;
    }
    SDL_StartTextInput();
    return w;
}

Window::~Window() {
    close();
    // The handler stays: SDL's X11 shutdown (at SDL_Quit, when the display
    // is flushed and closed) still sends an event to the window it has
    // destroyed, and the BadWindow for it comes then.
    if (video_started_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void Window::close() {
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) {
        SDL_StopTextInput();
        SDL_DestroyWindow(window_);
        // The errors about a window that was already gone come back now,
        // while our handler is in place (SDL puts Xlib's own back before
        // it closes the display).
        if (x_display_) XSync(static_cast<Display*>(x_display_), False);
    }
    texture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
    event_fd_ = -1;
}

void Window::apply_scale() {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer_, &w, &h);
    // Whole multiples with square pixels keep the 8 x 16 letters even; a
    // window below 800 x 600 holds no whole multiple and is filled smoothly.
    bool whole = integer_scale_ && w >= kWidth && h >= kHeight;
    SDL_RenderSetIntegerScale(renderer_, whole ? SDL_TRUE : SDL_FALSE);
    SDL_SetTextureScaleMode(texture_, whole ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    // A whole multiple that fills the window leaves no border to clear.
    const int k = whole ? std::min(w / kWidth, h / kHeight) : 0;
    letterboxed_ = !(whole && w == k * kWidth && h == k * kHeight);
    one_to_one_ = w == kWidth && h == kHeight;
    full_copy_ = true;
}

void Window::set_title(const std::string& title) {
    if (window_) SDL_SetWindowTitle(window_, title.c_str());
}

namespace {

// The window's names for the keys the PC knows by name.
HostKey host_key(SDL_Keycode key) {
    if (key >= SDLK_F1 && key <= SDLK_F10) return function_key(int(key - SDLK_F1) + 1);
    switch (key) {
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            return HostKey::Enter;
        case SDLK_ESCAPE:
            return HostKey::Escape;
        case SDLK_BACKSPACE:
            return HostKey::Backspace;
        case SDLK_TAB:
            return HostKey::Tab;
        case SDLK_UP:
            return HostKey::Up;
        case SDLK_DOWN:
            return HostKey::Down;
        case SDLK_LEFT:
            return HostKey::Left;
        case SDLK_RIGHT:
            return HostKey::Right;
        case SDLK_HOME:
            return HostKey::Home;
        case SDLK_END:
            return HostKey::End;
        case SDLK_PAGEUP:
            return HostKey::PageUp;
        case SDLK_PAGEDOWN:
            return HostKey::PageDown;
        case SDLK_INSERT:
            return HostKey::Insert;
        case SDLK_DELETE:
            return HostKey::Delete;
        case SDLK_PAUSE:
        case SDLK_CANCEL:
            return HostKey::Break;
        default:
            return HostKey::NoKey;
    }
}

}  // namespace

uint16_t Window::key_code(SDL_Keycode key, uint16_t mod, bool* ctrl_break) {
    const KeyModifiers mods{(mod & KMOD_CTRL) != 0, (mod & KMOD_SHIFT) != 0, (mod & KMOD_ALT) != 0};
    const KeyMeaning press = press_for(host_key(key), mods);
    *ctrl_break = press.ctrl_break;
    if (press.code || press.ctrl_break) return press.code;
    // Ctrl and a letter: the control character (Ctrl-C is 3). Text input
    // does not report these.
    if (mods.ctrl && !mods.alt && key >= SDLK_a && key <= SDLK_z)
        return control_letter_code(char('a' + (key - SDLK_a)));
    return 0;
}

bool Window::pump(pc::Keyboard& keyboard) {
    bool delivered = false;
    // Destroyed by another program: as if it had been closed.
    if (window_ && x_window_gone) {
        keyboard.ctrl_break();
        delivered = true;
        close();
    }
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
            case SDL_QUIT:
                if (window_) keyboard.ctrl_break();
                delivered = true;
                close();
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                    if (window_) keyboard.ctrl_break();
                    delivered = true;
                    close();
                } else if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                    if (window_) apply_scale();
                    need_present_ = true;
                } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                           e.window.event == SDL_WINDOWEVENT_RESTORED) {
                    need_present_ = true;
                    full_copy_ = true;
                }
                break;
            case SDL_KEYDOWN: {
                if (!window_) break;
                if (e.key.keysym.sym == SDLK_F12) {
                    if (!e.key.repeat && take_screenshot_) take_screenshot_();
                    break;
                }
                bool brk = false;
                uint16_t code = key_code(e.key.keysym.sym, e.key.keysym.mod, &brk);
                if (brk)
                    keyboard.ctrl_break();
                else if (code)
                    keyboard.push_key(code);
                break;
            }
            case SDL_TEXTINPUT: {
                if (!window_) break;
                // Characters as typed; what is not plain ASCII has no key.
                for (const char* p = e.text.text; *p; ++p) {
                    unsigned char c = static_cast<unsigned char>(*p);
                    if (c >= 32 && c < 127) {
                        keyboard.push_key(pc::keys::for_char(char(c)));
                        delivered = true;
                    }
                }
                break;
            }
            default:
                break;
        }
    }
    return delivered;
}

void Window::refresh(pc::Machine& m, const pc::VideoBios& bios) {
    rows_converted_ = 0;
    if (!window_) return;
    const Picture::Box changed = picture_.update(m, bios);
    SDL_Rect box{0, 0, 0, 0};
    if (!changed.empty()) {
        box = SDL_Rect{changed.left, changed.first, changed.right - changed.left + 1,
                       changed.last - changed.first + 1};
        SDL_UpdateTexture(texture_, &box,
                          picture_.pixels().data() + size_t(changed.first) * kWidth + changed.left,
                          kWidth * 4);
        rows_converted_ = changed.rows;
        need_present_ = true;
    }
    if (need_present_) present(box);
}

void Window::present(const SDL_Rect& changed) {
    // SDL's software renderer draws straight into the window's surface,
    // which keeps the last picture: at one to one only the changed box is
    // copied again. Other renderers (and a new or uncovered surface) get
    // the whole picture.
    if (software_ && one_to_one_ && !full_copy_) {
        if (changed.w > 0) SDL_RenderCopy(renderer_, texture_, &changed, &changed);
    } else {
        if (letterboxed_) {
            SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
            SDL_RenderClear(renderer_);
        }
        SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    }
    SDL_RenderPresent(renderer_);
    need_present_ = false;
    full_copy_ = false;
}

}  // namespace host
