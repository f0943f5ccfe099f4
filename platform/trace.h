// The bus trace: a ring of small records of what happens on the machine's
// buses, kept for the newest so many of them. Port reads and writes (of an
// open bus too), an interrupt line going up or down at the 8259 and the
// vector it delivers, each run of a DMA transfer and its terminal count,
// far calls and software interrupts, and the devices' own events. On from
// power-on: a record is a few stores into the ring, and what led up to a
// fault is there when the fault comes.
//
// Each record says who it is about (TraceSource): the device (the port's
// owner, the line's or channel's card, the routine's device, the device
// whose event it is) and, for far calls, interrupts and deliveries, the
// routine that ran. Both are small numbers that the trace names in its
// head line.
//
// Records are numbered in the order they are made, from 0 at the last
// clear; a reader that remembers the number it got to can pick up where it
// left off and tell whether the ring has overwritten records since.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace pc {

enum class TraceKind : uint8_t {
    PortRead,           // where: port; value: the byte read
    PortWrite,          // where: port; value: the byte written
    IrqRaise,           // where: line (0-15) going up
    IrqLower,           // where: line going down
    IrqDeliver,         // where: line; value: the vector taken
    DmaTransfer,        // where: channel; value: lowest physical address; count: units; mode
    DmaTerminalCount,   // where: channel; mode: the channel's mode byte (bit 4: it reloads)
    FarCall,            // where: target (segment << 16 | offset); value: AX
    SoftwareInterrupt,  // where: vector; value: AX
    DeviceEvent,        // a device's event on the scheduler runs (the device says whose)
};

// The kind's name in the text form ("port-read", ...).
const char* trace_kind_name(TraceKind kind);

struct TraceRecord {
    Ticks time = 0;
    uint32_t where = 0;
    uint32_t value = 0;
    uint32_t count = 0;
    TraceKind kind = TraceKind::PortRead;
    uint8_t mode = 0;
    bool operator==(const TraceRecord&) const = default;
};

// Who a record is about: numbers that the trace names (0: not said).
struct TraceSource {
    uint16_t device = 0;
    uint16_t routine = 0;
    bool operator==(const TraceSource&) const = default;
};

class Trace {
  public:
    static constexpr size_t kDefaultCapacity = size_t(64) * 1024;

    explicit Trace(size_t capacity = kDefaultCapacity);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    bool on() const { return on_; }
    void start() { on_ = true; }
    void stop() { on_ = false; }
    // Forgets every record and numbers from 0 again (the names stay).
    void clear();
    // Clears and keeps the newest `capacity` records from now on (at least 1).
    void set_capacity(size_t capacity);

    size_t capacity() const { return capacity_; }
    // Records made since the last clear, kept or not; the number the next
    // record gets.
    uint64_t recorded() const { return recorded_; }
    // Records kept, and the number of the oldest of them.
    size_t size() const { return size_t(recorded_ - first_kept()); }
    uint64_t first_kept() const { return recorded_ > capacity_ ? recorded_ - capacity_ : 0; }
    // Record number `n`, first_kept() <= n < recorded().
    const TraceRecord& at(uint64_t n) const { return ring_[size_t(n) & mask_].record; }
    const TraceSource& source(uint64_t n) const { return ring_[size_t(n) & mask_].source; }
    // The records kept, oldest first.
    std::vector<TraceRecord> records() const;

    // Adds a record whether or not the trace is on; returns its number.
    uint64_t add(const TraceRecord& record, TraceSource source = {}) {
        put(record, source);
        return recorded_++;
    }
    // Sets the value of record `n` (a read whose value is known only once
    // the device has answered) if it is still kept.
    void set_value(uint64_t n, uint32_t value) {
        if (kept(n)) ring_[size_t(n) & mask_].record.value = value;
    }
    // The same for the machine's port reads, which know their value a step
    // later: a record added with add_pending, completed with its value if
    // it is still kept by then.
    struct Pending {
        uint64_t n;
        TraceRecord* record;
    };
    Pending add_pending(const TraceRecord& record, TraceSource source) {
        TraceRecord* at = put(record, source);
        return Pending{recorded_++, at};
    }
    void complete(const Pending& pending, uint32_t value) {
        if (recorded_ - pending.n <= capacity_) [[likely]]
            pending.record->value = value;
    }
    // Sets the routine of record `n` if it is still kept.
    void set_routine(uint64_t n, uint16_t routine) {
        if (kept(n)) ring_[size_t(n) & mask_].source.routine = routine;
    }

    // The names of the numbers in a TraceSource, as the head line gives
    // them. A number named again takes the new name.
    void name_device(uint16_t device, std::string name);
    void name_routine(uint16_t routine, std::string name);
    const std::string& device_name(uint16_t device) const;
    const std::string& routine_name(uint16_t routine) const;

    // One record as a line of text without its line end: the time in
    // microseconds, the kind and the fields in hex, e.g.
    //   "1234.567 port-write port=0021 value=FD"
    // and with a source, its numbers after them:
    //   "1234.567 port-write port=0021 value=FD device=4".
    static std::string format(const TraceRecord& record, TraceSource source = {});
    // A first line that says how many records there are and how many were
    // dropped and names the devices and routines that the records kept
    // refer to, then those records, oldest first, one a line (the host
    // writes it to a file: platform/host/whole_file.h).
    std::string text() const;

  private:
    // A record and its source side by side: 32 bytes, a default ring 2 MiB.
    struct Slot {
        TraceRecord record;
        TraceSource source;
    };
    bool kept(uint64_t n) const { return n >= first_kept() && n < recorded_; }
    TraceRecord* put(const TraceRecord& record, TraceSource source) {
        Slot& slot = ring_[size_t(recorded_) & mask_];
        slot = Slot{record, source};
        return &slot.record;
    }
    void allocate();
    void release();

    // Mapped whole at once, its pages touched only as records come, in one
    // large page where the kernel has them (a run fills the ring within its
    // first minute, and small pages would each cost a fault). Its slots are
    // a power of two, at least the capacity: record n is at n & mask_.
    Slot* ring_ = nullptr;
    size_t mask_ = 0;
    void* mapping_ = nullptr;
    size_t mapping_size_ = 0;
    size_t capacity_;
    uint64_t recorded_ = 0;
    bool on_ = false;
    std::vector<std::string> device_names_;
    std::vector<std::string> routine_names_;
};

}  // namespace pc
