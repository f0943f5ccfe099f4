// The emulated PC: memory, the native-code registry, the interrupt flag,
// one scheduler with one virtual clock, the I/O port bus and its devices.
//
// There is no CPU emulation. The program is native code that reaches the
// machine through the calls of dos/pc.h; every such call is a "platform
// call", the only moments at which time passes, events fire and interrupt
// requests are delivered (like a CPU that takes interrupts between
// instructions).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/memory_map.h"
#include "platform/scheduler.h"
#include "platform/trace.h"
#include "platform/types.h"

namespace pc {

class Machine;
class Pic8259;
class HostBridge;

enum class ClockMode { Realtime, Fast };

// How the realtime clock keeps pace with the host's (the host's side,
// platform/host/realtime_pacing.h): the machine's clock is its one time
// base, and the machine asks the pacing where that clock moves with the
// realtime clock: at a platform call's step, around the host's own work
// (events, polls), and at the idle call. With the fast clock only
// host_elapsed is asked (a window's refresh cadence).
class ClockPacing {
  public:
    virtual ~ClockPacing() = default;
    // The machine is powered on: host time, and the thread's work, count
    // from now (what building the machine cost is not the program's).
    virtual void power_on() = 0;
    // Host monotonic time since power-on.
    virtual Ticks host_elapsed() = 0;
    // A platform call at `now` whose cost takes the clock to `target`:
    // where the clock moves to instead (at least `target`).
    virtual Ticks step(Ticks now, Ticks target) = 0;
    // The host time since `since` (a host_elapsed reading) was the host's
    // work, which the program's next step does not count.
    virtual void not_the_programs(Ticks since) = 0;
    // The idle call with nothing to run (the next event at `next`): waits
    // as the host allows and gives the time the clock moves to.
    virtual Ticks idle(Machine& m, HostBridge* host, std::optional<Ticks> next) = 0;
};

// The host's memory for the PC's: zeroed bytes, given back whole. The
// standard library's by default (standard_host_memory); a host may give
// pages that it hands back to its kernel when they are cleared.
class HostMemory {
  public:
    virtual ~HostMemory() = default;
    // `size` bytes of zeros; with `large_pages`, at a boundary of
    // kLargePage and in pages that large where the host has them (`size`
    // is a multiple of kLargePage).
    virtual uint8_t* take(size_t size, bool large_pages) = 0;
    // What take gave, with the same size and `large_pages`.
    virtual void give_back(uint8_t* bytes, size_t size, bool large_pages) = 0;
    // Makes `size` bytes from `bytes` (taken whole) zeros again.
    virtual void zero(uint8_t* bytes, size_t size) = 0;

    static constexpr size_t kLargePage = size_t(2) << 20;
};
HostMemory& standard_host_memory();

struct PortHandler {
    std::function<uint8_t(uint16_t port)> read;
    std::function<void(uint16_t port, uint8_t value)> write;
};

struct MachineConfig {
    ClockMode clock = ClockMode::Fast;
    // Virtual cost of one port access (an ISA bus cycle).
    Ticks port_cost = kMicrosecond;
    // Virtual cost of a BIOS or DOS call.
    Ticks call_cost = 2 * kMicrosecond;
    // The bus trace (platform/trace.h): on from power-on, and how many of
    // the newest records it keeps.
    bool trace = true;
    size_t trace_capacity = Trace::kDefaultCapacity;
    // The host's pacing, which the realtime clock needs (null: no host
    // time; a fast-clock machine without a host).
    ClockPacing* pacing = nullptr;
    // The host's memory for conventional and video memory (null: the
    // standard library's).
    HostMemory* memory = nullptr;
};

// A chip or service of the machine. Every device has the same small
// lifecycle: it is built onto a machine together with the devices it is
// wired to (passed to its constructor; no device looks another up), claims
// its ports first and then places its natives and vectors, puts itself in
// its power-on state with reset(), and times its work with events on the
// machine's one scheduler. When it goes, the ports it claimed go with it
// (also when its constructor fails part way).
class Device {
  public:
    explicit Device(Machine& machine);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    virtual const char* name() const = 0;
    // Back to the power-on state.
    virtual void reset() = 0;
    // The device's number on the bus trace (named there by name() when it
    // was built with Machine::add_device).
    uint16_t trace_id() const { return trace_id_; }

  protected:
    // A port, or `count` ports from `first` on, for this device. A port
    // that another device has claimed is a MachineFault naming the port and
    // both devices.
    void claim_port(uint16_t port, PortHandler handler);
    void claim_ports(uint16_t first, uint16_t count, const PortHandler& handler);
    // On the trace: one of the device's events on the scheduler runs now.
    void trace_event_runs();

    Machine& machine_;

  private:
    std::vector<uint16_t> claimed_;
    uint16_t trace_id_;
};

class Machine {
  public:
    explicit Machine(const MachineConfig& config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineConfig& config() const { return config_; }

    // Who the trace names beside the devices: a port that no device has
    // claimed, the BIOS's own routines (the vector table's defaults), and
    // the program's routines (registered through dos/pc.h).
    static constexpr uint16_t kOpenBus = 1;
    static constexpr uint16_t kSystemBios = 2;
    static constexpr uint16_t kProgram = 3;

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
    // The window is a peek/poke layer (dos/pc.h: VideoWindow): every
    // access after the move sees the new bank, and a move costs no more
    // than on hardware.
    uint8_t* video_memory() { return video_; }
    uint32_t video_memory_size() const { return video_size_; }
    // Video memory all zeros again.
    void clear_video_memory();
    void map_video_window(uint32_t byte_offset);
    uint32_t video_window_offset() const { return window_offset_; }

    // --- native code ------------------------------------------------------
    // Places `fn` at the next free address of `segment` and returns it.
    // The trace names it by `name` and as `owner`'s (a device's trace_id(),
    // or one of the numbers above); without an owner, as the routine of
    // the device that add_device is building, if any.
    FarPtr register_native(uint16_t segment, std::string name, NativeFn fn, uint16_t owner = 0);
    // Places `fn` at a given address (for fixed BIOS entry points).
    void register_native_at(FarPtr at, std::string name, NativeFn fn, uint16_t owner = 0);
    bool has_native(FarPtr at) const;
    // A far call: runs the routine registered at `target`.
    void call_far(FarPtr target, Regs& regs) {
        const Native* native = find_native(target);
        trace_event(TraceKind::FarCall, target.value(), regs.ax, 0, 0, source_of(native));
        run_native(native, target, regs);
    }

    // --- interrupts -------------------------------------------------------
    FarPtr get_vector(uint8_t vector);
    void set_vector(uint8_t vector, FarPtr handler);
    // INT n: calls the handler in the vector table with the interrupt flag
    // cleared, as the CPU does, and restores the flag afterwards (IRET).
    void software_interrupt(uint8_t vector, Regs& regs);
    // Calls a handler as an interrupt would (PUSHF; CALL FAR): used to chain
    // to an old vector. On the trace it is a far call.
    void call_interrupt_handler(FarPtr handler, Regs& regs);
    bool interrupts_enabled() const { return interrupt_flag_; }
    void disable_interrupts() { interrupt_flag_ = false; }
    // STI: pending requests are taken at once.
    void enable_interrupts();
    // Hardware interrupt requests come through the 8259 pair, which plugs
    // itself in here when it is built (and out when it goes).
    void attach_pic(Pic8259* pic) { pic_ = pic; }
    Pic8259* pic() { return pic_; }
    // Number of hardware interrupts currently being handled.
    int interrupt_depth() const { return interrupt_depth_; }

    // --- time -------------------------------------------------------------
    Scheduler& scheduler() { return scheduler_; }
    Ticks now() const { return scheduler_.now(); }
    ClockMode clock_mode() const { return config_.clock; }
    // Host monotonic time since power-on. The realtime clock follows it,
    // except after a host stall (the process descheduled or stopped): then
    // the clock is behind it for a while and catches up faster than real
    // time in the idle calls.
    Ticks host_elapsed() const;
    // How far the realtime clock is behind the host's now (0 with the fast
    // clock, or when it is level or ahead by the cost of its calls).
    Ticks behind_host() const;
    // A platform call: time moves on by `cost`, due events fire, the host is
    // polled now and then, and pending interrupts are delivered. Inline for
    // the common case of the fast clock, where there is nothing to do but
    // move the clock: no event due by then, no poll, nothing to deliver.
    void sync(Ticks cost = 0) {
        if (config_.clock == ClockMode::Fast) {
            const Ticks target = scheduler_.now() + cost;
            const std::optional<Ticks> next = scheduler_.next_event_time();
            if ((!next || *next > target) && target < next_host_poll_ &&
                !(interrupt_flag_ && interrupts_pending())) {
                scheduler_.set_now(target);
                return;
            }
        }
        sync_fully(cost);
    }
    // The idle call: with the fast clock the clock moves to the next event
    // (the keyboard's script has its key releases on the scheduler too);
    // with the realtime clock the host sleeps until then or until host
    // input arrives; behind the host the clock catches up at twice the
    // host's speed, and stops at the next event. After a hardware interrupt
    // or a wake() that came while the program ran (not in an idle call) it
    // returns at once: a wait loop tests what it waits for and then makes
    // the idle call, and what comes between the two must not wait for the
    // next event.
    void idle();
    // Something the program may be waiting for has come without an
    // interrupt (a key from the script): as after an interrupt, the next
    // idle call returns at once.
    void wake() { ++wakes_; }
    // A wait that only host input can end (a key read with no key to come
    // from the PC itself): the clock stands still while the host waits;
    // the host is polled afterwards. Returns false when no host input can
    // ever come.
    bool wait_for_host_input();
    // A delay asked for in time: the clock moves on by `duration`.
    void delay(Ticks duration);

    // --- ports ------------------------------------------------------------
    // Devices claim their ports through Device::claim_port; a port claimed
    // twice is a MachineFault that names the port and both devices.
    void register_port(const Device& owner, uint16_t port, PortHandler handler);
    // Gives a port back: an open bus again, free to be claimed.
    void unregister_port(uint16_t port);
    // The device that claimed `port`, or null.
    const Device* port_owner(uint16_t port) const {
        const PortPage* page = port_pages_[port >> 8].get();
        return page ? page->owner[port & 0xFF] : nullptr;
    }
    uint8_t port_read(uint16_t port) {
        sync(config_.port_cost);
        const PortPage* page = port_pages_[port >> 8].get();
        if (!trace_.on()) [[unlikely]]
            return read_handler(page, port);
        // The read is recorded before the device answers, so that what the
        // read sets off (an acknowledge lowering a line) follows it.
        const Trace::Pending record =
            trace_.add_pending(TraceRecord{now(), port, 0, 0, TraceKind::PortRead, 0},
                               TraceSource{port_device(page, port), 0});
        const uint8_t value = read_handler(page, port);
        trace_.complete(record, value);
        return value;
    }
    void port_write(uint16_t port, uint8_t value) {
        sync(config_.port_cost);
        const PortPage* page = port_pages_[port >> 8].get();
        trace_event(TraceKind::PortWrite, port, value, 0, 0,
                    TraceSource{port_device(page, port), 0});
        if (!page) return;
        const PortHandler& h = page->handler[port & 0xFF];
        if (h.write) h.write(port, value);
    }

    // --- the bus trace ----------------------------------------------------
    Trace& trace() { return trace_; }
    const Trace& trace() const { return trace_; }
    // Adds a record at the present time when the trace is on.
    void trace_event(TraceKind kind, uint32_t where, uint32_t value = 0, uint32_t count = 0,
                     uint8_t mode = 0, TraceSource source = {}) {
        if (trace_.on()) [[likely]]
            trace_.add(TraceRecord{now(), where, value, count, kind, mode}, source);
    }

    // --- devices ----------------------------------------------------------
    // Builds a device onto this machine: `args` follow the machine in its
    // constructor (its configuration and the devices it is wired to). The
    // machine owns it; devices go in the reverse of the order they came.
    template <class T, class... Args>
    T& add_device(Args&&... args) {
        // The routines it registers while it is built are its own.
        const uint16_t outer = building_;
        building_ = next_device_id_;
        std::unique_ptr<T> dev;
        try {
            dev = std::make_unique<T>(*this, std::forward<Args>(args)...);
        } catch (...) {
            building_ = outer;
            throw;
        }
        building_ = outer;
        trace_.name_device(dev->trace_id(), dev->name());
        T& ref = *dev;
        devices_.push_back(std::move(dev));
        return ref;
    }
    // The next number for the trace to name a device by (Device does this).
    uint16_t enroll_device() {
        return next_device_id_ == UINT16_MAX ? UINT16_MAX : next_device_id_++;
    }

    // --- host -------------------------------------------------------------
    void attach_host(HostBridge* host) { host_ = host; }
    HostBridge* host() { return host_; }

    // The machine that the program's calls (dos/pc.h) go to.
    // Inline: every store through the video window asks for it.
    static Machine& current() {
        if (!current_) no_current_machine();
        return *current_;
    }
    static Machine* current_or_null() { return current_; }
    // Also points the program's view of the video window at its window.
    static void set_current(Machine* m);

  private:
    struct Native {
        std::string name;
        // On the heap: a routine that is replaced while it runs (it may
        // replace itself) goes on running where it is.
        std::unique_ptr<NativeFn> fn;
        uint16_t number = 0;  // the trace's name for it
        uint16_t owner = 0;
    };
    // The port space in pages of 256, made when a device claims a port in
    // one: a flat table of 65536 handlers is 4 MB to set up for a few dozen.
    struct PortPage {
        PortPage();
        PortHandler handler[256];
        const Device* owner[256] = {};
        uint16_t device[256];  // the owner's trace_id(), or kOpenBus
    };

    [[noreturn]] static void no_current_machine();
    inline static Machine* current_ = nullptr;
    void install_default_vectors();
    // The routine registered at `target`, or null.
    const Native* find_native(FarPtr target) {
        if (!last_native_ || last_native_at_ != target.value()) [[unlikely]]
            return find_native_slowly(target);
        return last_native_;
    }
    const Native* find_native_slowly(FarPtr target);
    static TraceSource source_of(const Native* native) {
        return native ? TraceSource{native->owner, native->number} : TraceSource{};
    }
    // Runs `native`, the routine at `target` (no trace record: the caller
    // made one); with none there, a MachineFault.
    void run_native(const Native* native, FarPtr target, Regs& regs);
    // The CPU's side of taking an interrupt: the flag cleared for the
    // handler, and put back as IRET does.
    void enter_handler(FarPtr handler, const Native* native, Regs& regs);
    static uint16_t port_device(const PortPage* page, uint16_t port) {
        return page ? page->device[port & 0xFF] : kOpenBus;
    }
    static uint8_t read_handler(const PortPage* page, uint16_t port) {
        if (!page) return 0xFF;
        const PortHandler& h = page->handler[port & 0xFF];
        // An open bus reads all ones.
        return h.read ? h.read(port) : 0xFF;
    }
    void sync_fully(Ticks cost);
    // Whether the interrupt controller has a request to deliver.
    bool interrupts_pending() const;
    void advance(Ticks cost);
    void move_clock_to(Ticks target);
    // Runs the events that are due; the realtime clock does not count the
    // host time they take as the program's.
    void run_events();
    void deliver_interrupts();
    void poll_host();

    MachineConfig config_;
    uint8_t* memory_ = nullptr;
    uint8_t* video_ = nullptr;
    uint32_t video_size_ = 0;
    HostMemory& host_memory_;
    size_t video_extent_ = 0;  // from video_ on, in whole large pages
    uint32_t window_offset_ = 0;
    uint8_t* window_ = nullptr;

    std::map<uint32_t, Native> natives_;
    uint16_t next_routine_ = 1;
    // The routines replaced in the registry, kept until the machine goes.
    std::vector<std::unique_ptr<NativeFn>> replaced_natives_;
    // The routine of the last far call: a run of window moves calls the same
    // one. Entries are replaced in place and never removed, so it stays good.
    uint32_t last_native_at_ = 0;
    const Native* last_native_ = nullptr;
    std::map<uint16_t, uint16_t> next_native_offset_;

    bool interrupt_flag_ = true;
    int interrupt_depth_ = 0;
    // Interrupts delivered and wake() calls, and their count when the last
    // idle call ended.
    uint64_t wakes_ = 0;
    uint64_t wakes_at_idle_ = 0;
    Pic8259* pic_ = nullptr;

    Scheduler scheduler_;
    Ticks next_host_poll_ = 0;
    ClockPacing* pacing_;
    bool polling_host_ = false;

    std::array<std::unique_ptr<PortPage>, 256> port_pages_;
    Trace trace_;
    // Devices' numbers on the trace: the next to give, and the one that
    // add_device is building (0: none).
    uint16_t next_device_id_ = kProgram + 1;
    uint16_t building_ = 0;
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
    // Realtime idle: the longest the host may go unlooked-at while the PC
    // waits for its next event (a window needs its refreshes; a headless
    // run has nothing to look at between events).
    virtual Ticks look_interval() const { return 10 * kMillisecond; }
    // Realtime idle: how much later on its own clock the host may serve
    // any of the PC's events, so as to wake once for several (each still
    // runs at its time on the PC's clock, the program's turn after it).
    // Only a host where nothing shows the PC's progress as it goes (no
    // window, no sound device to keep pace with) can allow any.
    virtual Ticks event_slack() const { return 0; }
};

}  // namespace pc
