#include "platform/machine.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "dos/pc.h"
#include "platform/pic8259.h"

namespace pc {

namespace {

// Video memory: 1 MiB, as a VBE 1.2 card of the time would have.
constexpr uint32_t kVideoMemorySize = 0x100000;
// How often platform calls pump the host, in virtual time.
constexpr Ticks kHostPollInterval = kMillisecond;

// The standard library's memory: the host's kernel may still make large
// pages of an aligned allocation, and a clear writes every byte.
class StandardHostMemory final : public HostMemory {
  public:
    uint8_t* take(size_t size, bool large_pages) override {
        auto* bytes = static_cast<uint8_t*>(::operator new(size, align(large_pages)));
        std::memset(bytes, 0, size);
        return bytes;
    }
    void give_back(uint8_t* bytes, size_t /*size*/, bool large_pages) override {
        ::operator delete(bytes, align(large_pages));
    }
    void zero(uint8_t* bytes, size_t size) override { std::memset(bytes, 0, size); }

  private:
    static std::align_val_t align(bool large_pages) {
        return std::align_val_t{large_pages ? kLargePage : alignof(std::max_align_t)};
    }
};

}  // namespace

HostMemory& standard_host_memory() {
    static StandardHostMemory memory;
    return memory;
}

Machine::Machine(const MachineConfig& config)
    : config_(config),
      host_memory_(config.memory ? *config.memory : standard_host_memory()),
      pacing_(config.pacing),
      trace_(config.trace_capacity) {
    // Refused before anything is taken from the host.
    if (config_.clock == ClockMode::Realtime && !pacing_)
        throw MachineFault{"the realtime clock needs the host's pacing"};
    if (config_.trace) trace_.start();
    trace_.name_device(kOpenBus, "open bus");
    trace_.name_device(kSystemBios, "system BIOS");
    trace_.name_device(kProgram, "program");
    memory_ = host_memory_.take(layout::kMemorySize, false);

    video_size_ = kVideoMemorySize;
    // 64 KB beyond the end, so that a window placed near the end of video
    // memory never reaches outside the allocation. In 2 MB pages where the
    // host has them: a column of the screen touches each of 600 rows, a
    // small page every five rows. Whole large pages (the kernel makes none
    // for a part of one).
    constexpr size_t kLargePage = HostMemory::kLargePage;
    const size_t bytes = video_size_ + layout::kVideoWindowSize;
    video_extent_ = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    video_ = host_memory_.take(video_extent_, true);
    map_video_window(0);

    if (pacing_) pacing_->power_on();

    if (!current_) set_current(this);
    install_default_vectors();
}

void Machine::clear_video_memory() {
    // Pages handed back to the kernel read as zeros and come back only where
    // they are written again: a mode set clears a megabyte, the picture
    // covers less than half of it. The whole extent, so that a large page
    // goes whole (a part of one would break it into small pages); the
    // bytes beyond video memory are only the window's overhang.
    host_memory_.zero(video_, video_extent_);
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
    host_memory_.give_back(video_, video_extent_, true);
    host_memory_.give_back(memory_, layout::kMemorySize, false);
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
    return pacing_ ? pacing_->host_elapsed() : 0;
}

Ticks Machine::behind_host() const {
    if (config_.clock != ClockMode::Realtime) return 0;
    return std::max<Ticks>(0, host_elapsed() - scheduler_.now());
}

void Machine::advance(Ticks cost) {
    Ticks target = scheduler_.now() + cost;
    if (config_.clock == ClockMode::Realtime) target = pacing_->step(scheduler_.now(), target);
    move_clock_to(target);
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
    const Ticks before = pacing_->host_elapsed();
    scheduler_.run_due();
    pacing_->not_the_programs(before);
}

void Machine::poll_host() {
    if (!host_ || polling_host_) return;
    polling_host_ = true;
    // The host's own work (its keys, the window's refresh) is no more the
    // program's time than the devices' is: the idle call's last poll comes
    // between an event and its interrupt's handler.
    const Ticks before = config_.clock == ClockMode::Realtime ? pacing_->host_elapsed() : 0;
    try {
        host_->poll(*this);
    } catch (...) {
        polling_host_ = false;
        throw;
    }
    polling_host_ = false;
    if (config_.clock == ClockMode::Realtime) pacing_->not_the_programs(before);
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
        move_clock_to(pacing_->idle(*this, host_, next));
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
