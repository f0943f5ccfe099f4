#include "platform/machine.h"

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "dos/pc.h"
#include "platform/pic8259.h"

namespace pc {

namespace {

// Video memory: 1 MiB, as a VBE 1.2 card of the time would have.
constexpr uint32_t kVideoMemorySize = 0x100000;
// How often platform calls pump the host, in virtual time.
constexpr Ticks kHostPollInterval = kMillisecond;
// Realtime clock. A platform call that comes this long after the previous
// one asks the host how long the program's thread has run since: a thread
// that was descheduled (the host busy, the process stopped) was no PC
// whose CPU stood still, and only the time it ran moves the clock on. The
// time it lost is caught up in the idle calls, at kCatchUpSpeed times the
// host's speed and stopping at each event, so that the program has its
// turn between the interrupts that were due meanwhile.
constexpr Ticks kMaxHostStep = 2 * kMillisecond;
constexpr Ticks kCatchUpSpeed = 2;
// The waits of the idle calls are no work: the steps count the time
// between them, and the thread's CPU time is looked at again after a wait
// only when the last look is older than this. Reading it is a system call,
// a few microseconds after a sleep; what the waits themselves cost the
// thread (their system calls) adds up until the next look, so that a long
// step may count that much more than the program ran.
constexpr Ticks kLookAge = 100 * kMillisecond;

class SystemHostClock final : public HostClock {
  public:
    Ticks monotonic() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    Ticks thread_cpu() override {
        struct timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    void sleep_for(Ticks duration) override {
        std::this_thread::sleep_for(std::chrono::nanoseconds(duration));
    }
};

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::abort();
}

}  // namespace

HostClock& system_host_clock() {
    static SystemHostClock clock;
    return clock;
}

Machine::Machine(const MachineConfig& config)
    : config_(config),
      host_clock_(config.host_clock ? *config.host_clock : system_host_clock()),
      trace_(config.trace_capacity) {
    if (config_.trace) trace_.start();
    trace_.name_device(kOpenBus, "open bus");
    trace_.name_device(kSystemBios, "system BIOS");
    trace_.name_device(kProgram, "program");
    void* mem = mmap(nullptr, layout::kMemorySize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) fail("mmap conventional memory");
    memory_ = static_cast<uint8_t*>(mem);

    video_size_ = kVideoMemorySize;
    // 64 KB beyond the end, so that a window placed near the end of video
    // memory never reaches outside the allocation. In 2 MB pages where the
    // kernel has them: a column of the screen touches each of 600 rows,
    // a small page every five rows.
    constexpr size_t kLargePage = size_t(2) << 20;
    const size_t bytes = video_size_ + layout::kVideoWindowSize;
    // Whole large pages (the kernel makes none for a part of one), and room
    // to place them on a large page's boundary.
    video_extent_ = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    video_mapping_ = video_extent_ + kLargePage;
    void* v =
        mmap(nullptr, video_mapping_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (v == MAP_FAILED) fail("mmap video memory");
    video_base_ = static_cast<uint8_t*>(v);
    video_ = video_base_ + (kLargePage - reinterpret_cast<uintptr_t>(v) % kLargePage) % kLargePage;
    madvise(video_, video_extent_, MADV_HUGEPAGE);
    map_video_window(0);

    host_start_ns_ = host_clock_.monotonic();
    looked_cpu_ = host_clock_.thread_cpu();
    if (!current_) set_current(this);
    install_default_vectors();
}

void Machine::clear_video_memory() {
    // Pages handed back to the kernel read as zeros and come back only where
    // they are written again: a mode set clears a megabyte, the picture
    // covers less than half of it. The whole extent, so that a large page
    // goes whole (a part of one would break it into small pages); the
    // bytes beyond video memory are only the window's overhang.
    if (madvise(video_, video_extent_, MADV_DONTNEED) != 0) std::memset(video_, 0, video_extent_);
}

void Machine::install_default_vectors() {
    // What the BIOS leaves in the vector table: an IRET for every vector,
    // and for the hardware lines a handler that ends the interrupt at the
    // 8259s, as the BIOS's handler for unexpected interrupts does.
    FarPtr iret{0xFF53, layout::kBiosSeg};
    register_native_at(
        iret, "bios: iret", [](Regs&) {}, kSystemBios);
    for (int v = 0; v < 256; ++v) set_vector(uint8_t(v), iret);
    FarPtr master{0xFF40, layout::kBiosSeg};
    register_native_at(
        master, "bios: unexpected interrupt", [this](Regs&) { port_write(0x20, 0x20); },
        kSystemBios);
    FarPtr slave{0xFF48, layout::kBiosSeg};
    register_native_at(
        slave, "bios: unexpected slave interrupt",
        [this](Regs&) {
            port_write(0xA0, 0x20);
            port_write(0x20, 0x20);
        },
        kSystemBios);
    for (int line = 0; line < 8; ++line) {
        set_vector(uint8_t(0x08 + line), master);
        set_vector(uint8_t(0x70 + line), slave);
    }
    // Line 9 is the bus pin of line 2 on an AT: the slave gets its EOI here
    // and a program written for line 2 gets INT 0Ah (and ends it at the
    // master itself).
    FarPtr line9{0xFF58, layout::kBiosSeg};
    register_native_at(
        line9, "bios: line 9 passed on as INT 0Ah",
        [this](Regs& r) {
            port_write(0xA0, 0x20);
            software_interrupt(0x0A, r);
        },
        kSystemBios);
    set_vector(0x71, line9);
}

Machine::~Machine() {
    if (current_ == this) set_current(nullptr);
    // Devices may hold references to the machine and to the devices built
    // before them: drop them first, the newest first.
    while (!devices_.empty()) devices_.pop_back();
    munmap(video_base_, video_mapping_);
    munmap(memory_, layout::kMemorySize);
}

void Machine::no_current_machine() {
    std::fputs("freqtide: no machine is powered on\n", stderr);
    std::abort();
}

// --- memory ----------------------------------------------------------------

uint16_t Machine::read16(uint32_t linear) {
    return uint16_t(read8(linear) | (read8(linear + 1) << 8));
}

void Machine::write16(uint32_t linear, uint16_t v) {
    write8(linear, uint8_t(v));
    write8(linear + 1, uint8_t(v >> 8));
}

bool Machine::contains(const void* p) const {
    auto* b = static_cast<const uint8_t*>(p);
    return b >= memory_ && b < memory_ + layout::kMemorySize;
}

uint32_t Machine::linear_of(const void* p) const {
    if (!contains(p)) throw MachineFault{"pointer outside the emulated memory"};
    return uint32_t(static_cast<const uint8_t*>(p) - memory_);
}

void Machine::map_video_window(uint32_t byte_offset) {
    byte_offset %= video_size_;
    byte_offset &= ~uint32_t(0xFFF);
    window_offset_ = byte_offset;
    window_ = video_ + byte_offset;
    if (current_ == this) bus::window = window_;
}

void Machine::set_current(Machine* m) {
    current_ = m;
    bus::window = m ? m->window_ : nullptr;
}

// --- native code -----------------------------------------------------------

FarPtr Machine::register_native(uint16_t segment, std::string name, NativeFn fn, uint16_t owner) {
    uint16_t& off = next_native_offset_[segment];
    if (off == 0) off = 0x0100;
    while (natives_.count(FarPtr{off, segment}.value())) off = uint16_t(off + 0x10);
    FarPtr at{off, segment};
    off = uint16_t(off + 0x10);
    register_native_at(at, std::move(name), std::move(fn), owner);
    return at;
}

void Machine::register_native_at(FarPtr at, std::string name, NativeFn fn, uint16_t owner) {
    Native& native = natives_[at.value()];
    if (native.fn) replaced_natives_.push_back(std::move(native.fn));
    // Numbered as they come (a routine put in another's place is another
    // routine); past the last number the trace names no more.
    const uint16_t number = next_routine_ == UINT16_MAX ? 0 : next_routine_++;
    if (number) trace_.name_routine(number, name);
    native = Native{std::move(name), std::make_unique<NativeFn>(std::move(fn)), number,
                    owner ? owner : building_};
}

bool Machine::has_native(FarPtr at) const {
    return natives_.count(at.value()) != 0;
}

const Machine::Native* Machine::find_native_slowly(FarPtr target) {
    auto it = natives_.find(target.value());
    if (it == natives_.end()) return nullptr;
    last_native_at_ = target.value();
    last_native_ = &it->second;
    return last_native_;
}

void Machine::run_native(const Native* native, FarPtr target, Regs& regs) {
    if (!native) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "far call to %04X:%04X, where there is no code",
                      target.segment, target.offset);
        throw MachineFault{buf};
    }
    (*native->fn)(regs);
}

// --- interrupts ------------------------------------------------------------

FarPtr Machine::get_vector(uint8_t vector) {
    uint32_t at = uint32_t(vector) * 4;
    return FarPtr{read16(at), read16(at + 2)};
}

void Machine::set_vector(uint8_t vector, FarPtr handler) {
    uint32_t at = uint32_t(vector) * 4;
    write16(at, handler.offset);
    write16(at + 2, handler.segment);
}

void Machine::call_interrupt_handler(FarPtr handler, Regs& regs) {
    const Native* native = find_native(handler);
    trace_event(TraceKind::FarCall, handler.value(), regs.ax, 0, 0, source_of(native));
    enter_handler(handler, native, regs);
}

void Machine::enter_handler(FarPtr handler, const Native* native, Regs& regs) {
    bool saved_if = interrupt_flag_;
    interrupt_flag_ = false;
    uint16_t saved_flags = regs.flags;
    regs.flags = uint16_t((regs.flags & ~kFlagInterrupt) | (saved_if ? kFlagInterrupt : 0));
    run_native(native, handler, regs);
    // IRET puts the caller's interrupt flag back; handlers that return
    // results in the carry flag (RETF 2) leave the rest of FLAGS to us.
    regs.flags = uint16_t((regs.flags & (kFlagCarry | kFlagZero)) |
                          (saved_flags & ~(kFlagCarry | kFlagZero)));
    interrupt_flag_ = saved_if;
}

void Machine::software_interrupt(uint8_t vector, Regs& regs) {
    sync(config_.call_cost);
    const FarPtr handler = get_vector(vector);
    const Native* native = find_native(handler);
    trace_event(TraceKind::SoftwareInterrupt, vector, regs.ax, 0, 0, source_of(native));
    enter_handler(handler, native, regs);
}

void Machine::enable_interrupts() {
    interrupt_flag_ = true;
    deliver_interrupts();
}

void Machine::deliver_interrupts() {
    if (!pic_) return;
    while (interrupt_flag_ && pic_->has_pending()) {
        // The 8259 records the delivery; the routine it leads to is the
        // vector's handler.
        const uint64_t delivery = trace_.recorded();
        const uint8_t vector = pic_->acknowledge();
        const FarPtr handler = get_vector(vector);
        const Native* native = find_native(handler);
        if (native && trace_.recorded() == delivery + 1)
            trace_.set_routine(delivery, native->number);
        Regs regs;
        ++wakes_;
        ++interrupt_depth_;
        try {
            enter_handler(handler, native, regs);
        } catch (...) {
            --interrupt_depth_;
            throw;
        }
        --interrupt_depth_;
    }
}

// --- time ------------------------------------------------------------------

Ticks Machine::host_elapsed() const {
    return host_clock_.monotonic() - host_start_ns_;
}

Ticks Machine::behind_host() const {
    if (config_.clock != ClockMode::Realtime) return 0;
    return std::max<Ticks>(0, host_elapsed() - scheduler_.now());
}

void Machine::advance(Ticks cost) {
    Ticks target = scheduler_.now() + cost;
    if (config_.clock == ClockMode::Realtime) {
        // The clock moves on by the time the program has worked since the
        // last call (and never past the host's clock): a short step is all
        // work; of a long one only what the thread ran counts, less what
        // the short steps since the last look have counted already.
        const Ticks host = host_elapsed();
        Ticks step = std::max<Ticks>(0, host - last_host_);
        if (step > kMaxHostStep) {
            const Ticks cpu = host_clock_.thread_cpu();
            step = std::clamp<Ticks>((cpu - looked_cpu_) - counted_, 0, step);
            look(host, cpu);
        } else {
            counted_ += step;
        }
        last_host_ = host;
        target = std::max(target, std::min(host, scheduler_.now() + step));
    }
    move_clock_to(target);
}

void Machine::look(Ticks host, int64_t cpu) {
    looked_host_ = host;
    looked_cpu_ = cpu;
    counted_ = 0;
}

void Machine::move_clock_to(Ticks target) {
    // The clock stops at each event due on the way and its interrupt is
    // delivered before the next: a long delay is not a PC whose interrupts
    // were held off (the timer's ticks are all counted).
    for (auto next = scheduler_.next_event_time(); next && *next < target;
         next = scheduler_.next_event_time()) {
        scheduler_.set_now(*next);
        run_events();
        deliver_interrupts();
    }
    scheduler_.set_now(target);
}

void Machine::run_events() {
    const std::optional<Ticks> next = scheduler_.next_event_time();
    if (!next || *next > scheduler_.now()) return;
    if (config_.clock != ClockMode::Realtime) return scheduler_.run_due();
    // What the devices do at their events (a card reading a block of its
    // input, resampled from a capture device's queue) is the host's work,
    // not the emulated CPU's: the program's next step does not count it,
    // or a handler that restarts a card at its interrupt would come as
    // late as the card's input is costly.
    const Ticks before = host_elapsed();
    scheduler_.run_due();
    not_the_programs(before);
}

void Machine::not_the_programs(Ticks since) {
    const Ticks host = host_elapsed();
    const Ticks spent = host - since;
    last_host_ = std::min(host, last_host_ + spent);
    counted_ += spent;
}

void Machine::poll_host() {
    if (!host_ || polling_host_) return;
    polling_host_ = true;
    // The host's own work (its keys, the window's refresh) is no more the
    // program's time than the devices' is: the idle call's last poll comes
    // between an event and its interrupt's handler.
    const Ticks before = config_.clock == ClockMode::Realtime ? host_elapsed() : 0;
    try {
        host_->poll(*this);
    } catch (...) {
        polling_host_ = false;
        throw;
    }
    polling_host_ = false;
    if (config_.clock == ClockMode::Realtime) not_the_programs(before);
}

bool Machine::interrupts_pending() const {
    return pic_ && pic_->has_pending();
}

void Machine::sync_fully(Ticks cost) {
    advance(cost);
    run_events();
    if (scheduler_.now() >= next_host_poll_) {
        next_host_poll_ = scheduler_.now() + kHostPollInterval;
        poll_host();
    }
    deliver_interrupts();
}

void Machine::delay(Ticks duration) {
    sync(duration);
}

void Machine::idle() {
    sync(0);
    // The program has not had a turn since an interrupt (or a wake): it may
    // have tested for its work just before that came.
    if (wakes_ != wakes_at_idle_) {
        wakes_at_idle_ = wakes_;
        return;
    }
    std::optional<Ticks> next = scheduler_.next_event_time();
    if (config_.clock == ClockMode::Fast) {
        if (next) {
            scheduler_.set_now(*next);
        } else if (host_) {
            host_->wait_for_input(*this);
        }
    } else {
        // Sleep until the next event, but look at the host as often as it
        // asks, so that a window stays live. Behind the host
        // (after a stall) the clock runs at kCatchUpSpeed and moves on to
        // the next event, no further, so that the program has its turn
        // before the next interrupt.
        const Ticks now = scheduler_.now();
        const Ticks limit = now + (host_ ? host_->look_interval() : 10 * kMillisecond);
        const Ticks until = next ? std::min(limit, *next) : limit;
        // A wake put off for events with slack left the clock behind the
        // host by choice: up to that wake it is no stall, and it may move
        // on without a wait.
        const Ticks level = std::max(now, served_to_);
        const bool served_late = until <= served_to_;
        // The host's time at which the clock reaches `until`: when it is
        // level, that time itself; behind, when the faster clock gets there.
        const Ticks catch_up =
            std::max(until, last_host_ + (until - level + kCatchUpSpeed - 1) / kCatchUpSpeed);
        // Events with slack wait for the later ones due within it, for one
        // wake of the host for all (a stall's catch-up is due sooner).
        const Ticks later =
            served_late ? 0 : scheduler_.wake_time(limit, host_ ? host_->event_slack() : 0);
        const bool put_off = later > catch_up;
        const Ticks wake = put_off ? later : catch_up;
        if (served_late) {
            // No wait: what is owed runs at once.
        } else if (host_) {
            host_->wait_until(*this, wake);
        } else {
            Ticks ahead = wake - host_elapsed();
            if (ahead > 0) host_clock_.sleep_for(ahead);
        }
        const Ticks host = host_elapsed();
        const Ticks reach = level + kCatchUpSpeed * std::max<Ticks>(0, host - last_host_);
        if (put_off) served_to_ = std::min(host, wake);
        // The sleep is no work of the program's.
        last_host_ = host;
        if (host - looked_host_ > kLookAge) look(host, host_clock_.thread_cpu());
        move_clock_to(std::min({host, until, reach}));
    }
    next_host_poll_ = 0;
    sync(0);
    wakes_at_idle_ = wakes_;
}

bool Machine::wait_for_host_input() {
    sync(0);
    const bool can = host_ && host_->wait_for_input(*this);
    next_host_poll_ = 0;
    sync(0);
    return can;
}

// --- ports -----------------------------------------------------------------

Device::Device(Machine& machine) : machine_(machine), trace_id_(machine.enroll_device()) {}

void Device::trace_event_runs() {
    machine_.trace_event(TraceKind::DeviceEvent, 0, 0, 0, 0, TraceSource{trace_id_, 0});
}

Device::~Device() {
    for (uint16_t port : claimed_)
        if (machine_.port_owner(port) == this) machine_.unregister_port(port);
}

void Device::claim_port(uint16_t port, PortHandler handler) {
    machine_.register_port(*this, port, std::move(handler));
    claimed_.push_back(port);
}

void Device::claim_ports(uint16_t first, uint16_t count, const PortHandler& handler) {
    if (uint32_t(first) + count > 0x10000)
        throw MachineFault{std::string(name()) + ": ports beyond FFFFh"};
    for (uint32_t p = first; p < uint32_t(first) + count; ++p) claim_port(uint16_t(p), handler);
}

void Machine::register_port(const Device& owner, uint16_t port, PortHandler handler) {
    if (const Device* holder = port_owner(port)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "port %04Xh: the %s claims it, but the %s has it", port,
                      owner.name(), holder->name());
        throw MachineFault{buf};
    }
    std::unique_ptr<PortPage>& page = port_pages_[port >> 8];
    if (!page) page = std::make_unique<PortPage>();
    page->handler[port & 0xFF] = std::move(handler);
    page->owner[port & 0xFF] = &owner;
    page->device[port & 0xFF] = owner.trace_id();
}

void Machine::unregister_port(uint16_t port) {
    PortPage* page = port_pages_[port >> 8].get();
    if (!page) return;
    page->handler[port & 0xFF] = PortHandler{};
    page->owner[port & 0xFF] = nullptr;
    page->device[port & 0xFF] = kOpenBus;
}

Machine::PortPage::PortPage() {
    std::fill(std::begin(device), std::end(device), kOpenBus);
}

}  // namespace pc
