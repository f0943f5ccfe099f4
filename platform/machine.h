// The emulated PC: memory, the native-code registry, the interrupt flag,
// one scheduler with one virtual clock, the I/O port bus and its devices.
//
// There is no CPU emulation. The program is native code that reaches the
// machine through the calls of platform/pc.h; every such call is a "platform
// call", the only moments at which time passes, events fire and interrupt
// requests are delivered (like a CPU that takes interrupts between
// instructions).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory_map.h"
#include "platform/scheduler.h"
#include "platform/types.h"

namespace pc {

class Pic8259;
class HostBridge;

enum class ClockMode { Realtime, Fast };

// A chip or service of the machine. Devices register their own port
// handlers and natives when they are added, and schedule their own events.
class Device {
  public:
    virtual ~Device() = default;
    virtual const char* name() const = 0;
    // Back to the power-on state.
    virtual void reset() {}
};

struct PortHandler {
    std::function<uint8_t(uint16_t port)> read;
    std::function<void(uint16_t port, uint8_t value)> write;
};

// The program ended through DOS (INT 21h AH=4Ch or a terminating break).
// Thrown by the platform only; the program itself uses no exceptions.
struct ProgramExit {
    int status;
};

// A fault of the platform or of the program that real hardware would answer
// with a hang or a crash (a jump to code that is not there, for instance).
struct MachineFault {
    std::string what;
};

struct MachineConfig {
    ClockMode clock = ClockMode::Fast;
    // Virtual cost of one port access (an ISA bus cycle).
    Ticks port_cost = kMicrosecond;
    // Virtual cost of a BIOS or DOS call.
    Ticks call_cost = 2 * kMicrosecond;
};

class Machine {
  public:
    explicit Machine(const MachineConfig& config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineConfig& config() const { return config_; }

    // --- memory -----------------------------------------------------------
    uint8_t* memory() { return memory_; }
    // A pointer into the video window is good for the access at hand only:
    // the window may show another bank after the next move.
    uint8_t* linear_ptr(uint32_t linear) {
        linear %= layout::kMemorySize;
        if (linear - layout::kVideoWindowLinear < layout::kVideoWindowSize)
            return window_ + (linear - layout::kVideoWindowLinear);
        return memory_ + linear;
    }
    uint8_t* ptr(FarPtr p) { return linear_ptr(p.linear()); }
    uint8_t read8(uint32_t linear) { return *linear_ptr(linear); }
    uint16_t read16(uint32_t linear);
    void write8(uint32_t linear, uint8_t v) { *linear_ptr(linear) = v; }
    void write16(uint32_t linear, uint16_t v);
    // The linear address of a host pointer into conventional memory.
    uint32_t linear_of(const void* p) const;
    bool contains(const void* p) const;

    // Video memory behind the A000h window. `map_video_window` makes the
    // window show video memory from `byte_offset` on (a multiple of 4 KiB).
    // The window is a peek/poke layer (platform/pc.h: VideoWindow): every
    // access after the move sees the new bank, and a move costs no more
    // than on hardware.
    uint8_t* video_memory() { return video_; }
    uint32_t video_memory_size() const { return video_size_; }
    void map_video_window(uint32_t byte_offset);
    uint32_t video_window_offset() const { return window_offset_; }
    // The 64 KB the window shows now.
    uint8_t* window_bytes() { return window_; }

    // --- native code ------------------------------------------------------
    // Places `fn` at the next free address of `segment` and returns it.
    FarPtr register_native(uint16_t segment, std::string name, NativeFn fn);
    // Places `fn` at a given address (for fixed BIOS entry points).
    void register_native_at(FarPtr at, std::string name, NativeFn fn);
    bool has_native(FarPtr at) const;
    // A far call: runs the routine registered at `target`.
    void call_far(FarPtr target, Regs& regs);

    // --- interrupts -------------------------------------------------------
    FarPtr get_vector(uint8_t vector);
    void set_vector(uint8_t vector, FarPtr handler);
    // INT n: calls the handler in the vector table with the interrupt flag
    // cleared, as the CPU does, and restores the flag afterwards (IRET).
    void software_interrupt(uint8_t vector, Regs& regs);
    // Calls a handler as an interrupt would (PUSHF; CALL FAR): used to chain
    // to an old vector.
    void call_interrupt_handler(FarPtr handler, Regs& regs);
    bool interrupts_enabled() const { return interrupt_flag_; }
    void disable_interrupts() { interrupt_flag_ = false; }
    // STI: pending requests are taken at once.
    void enable_interrupts();
    // Hardware interrupt requests come through the 8259 pair.
    void attach_pic(Pic8259* pic) { pic_ = pic; }
    Pic8259* pic() { return pic_; }
    // Number of hardware interrupts currently being handled.
    int interrupt_depth() const { return interrupt_depth_; }

    // --- time -------------------------------------------------------------
    Scheduler& scheduler() { return scheduler_; }
    Ticks now() const { return scheduler_.now(); }
    ClockMode clock_mode() const { return config_.clock; }
    // Host monotonic time since power-on; the realtime clock never runs
    // behind it.
    Ticks host_elapsed() const;
    // A platform call: time moves on by `cost`, due events fire, the host is
    // polled now and then, and pending interrupts are delivered.
    void sync(Ticks cost = 0);
    // The idle call: with the fast clock the clock moves to the next event
    // (or the time the keyboard next has a key for); with the realtime clock
    // the host sleeps until then or until host input arrives.
    void idle();
    // A delay asked for in time: the clock moves on by `duration`.
    void delay(Ticks duration);
    // Something other than the scheduler that will have work at a given
    // virtual time (the key script): consulted by `idle`.
    void set_wakeup_source(std::function<std::optional<Ticks>()> source) {
        wakeup_source_ = std::move(source);
    }

    // --- ports ------------------------------------------------------------
    void register_port(uint16_t port, PortHandler handler);
    void register_ports(uint16_t first, uint16_t count, const PortHandler& handler);
    void unregister_port(uint16_t port);
    uint8_t port_read(uint16_t port);
    void port_write(uint16_t port, uint8_t value);
    uint16_t port_read16(uint16_t port);
    void port_write16(uint16_t port, uint16_t value);

    // --- devices ----------------------------------------------------------
    template <class T, class... Args>
    T& add_device(Args&&... args) {
        auto dev = std::make_unique<T>(*this, std::forward<Args>(args)...);
        T& ref = *dev;
        devices_.push_back(std::move(dev));
        return ref;
    }
    template <class T>
    T* find_device() {
        for (auto& d : devices_)
            if (auto* t = dynamic_cast<T*>(d.get())) return t;
        return nullptr;
    }

    // --- host -------------------------------------------------------------
    void attach_host(HostBridge* host) { host_ = host; }
    HostBridge* host() { return host_; }

    // The machine that platform/pc.h calls go to.
    // Inline: every store through the video window asks for it.
    static Machine& current() {
        if (!current_) no_current_machine();
        return *current_;
    }
    static Machine* current_or_null() { return current_; }
    static void set_current(Machine* m) { current_ = m; }

  private:
    [[noreturn]] static void no_current_machine();
    inline static Machine* current_ = nullptr;
    void install_default_vectors();
    void advance(Ticks cost);
    void deliver_interrupts();
    void poll_host();

    MachineConfig config_;
    uint8_t* memory_ = nullptr;
    uint8_t* video_ = nullptr;
    uint32_t video_size_ = 0;
    uint32_t window_offset_ = 0;
    uint8_t* window_ = nullptr;

    struct Native {
        std::string name;
        NativeFn fn;
    };
    std::map<uint32_t, Native> natives_;
    std::map<uint16_t, uint16_t> next_native_offset_;

    bool interrupt_flag_ = true;
    int interrupt_depth_ = 0;
    bool delivering_ = false;
    Pic8259* pic_ = nullptr;

    Scheduler scheduler_;
    std::function<std::optional<Ticks>()> wakeup_source_;
    Ticks next_host_poll_ = 0;
    int64_t host_start_ns_ = 0;
    bool polling_host_ = false;

    std::vector<PortHandler> ports_;
    std::vector<std::unique_ptr<Device>> devices_;
    HostBridge* host_ = nullptr;
};

// The host side of a run (window, terminal, audio, keyboard sources). The
// machine works without one: then it is headless with no input at all.
class HostBridge {
  public:
    virtual ~HostBridge() = default;
    // Pump host events and refresh the window; called from platform calls
    // about every millisecond of virtual time and at every idle call.
    virtual void poll(Machine& m) = 0;
    // Realtime idle: sleep until the host clock reaches virtual time `until`
    // (the machine's clock maps 1:1 onto the host's monotonic clock) or host
    // input arrives, whichever is first.
    virtual void wait_until(Machine& m, Ticks until) = 0;
    // Fast-clock idle with nothing scheduled: wait for host input. Returns
    // false when no host input can ever come (no window, no open terminal).
    virtual bool wait_for_input(Machine& m) = 0;
};

}  // namespace pc
