// The bus trace: a ring of small records of what happens on the machine's
// buses, kept for the newest so many of them. Port reads and writes, an
// interrupt line going up or down at the 8259 and the vector it delivers,
// each run of a DMA transfer and its terminal count, far calls and software
// interrupts. Off by default; when off, a traced path costs one test of
// `on()`.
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

class Trace {
  public:
    static constexpr size_t kDefaultCapacity = size_t(64) * 1024;

    explicit Trace(size_t capacity = kDefaultCapacity);

    bool on() const { return on_; }
    void start() { on_ = true; }
    void stop() { on_ = false; }
    // Forgets every record and numbers from 0 again.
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
    const TraceRecord& at(uint64_t n) const { return ring_[size_t(n % capacity_)]; }
    // The records kept, oldest first.
    std::vector<TraceRecord> records() const;

    // Adds a record whether or not the trace is on; returns its number.
    uint64_t add(const TraceRecord& record);
    // Sets the value of record `n` (a read whose value is known only once
    // the device has answered) if it is still kept.
    void set_value(uint64_t n, uint32_t value);

    // One record as a line of text without its line end: the time in
    // microseconds, the kind and the fields in hex, e.g.
    //   "1234.567 port-write port=0021 value=FD".
    static std::string format(const TraceRecord& record);
    // A first line that says how many records there are and how many were
    // dropped, then the records kept, oldest first, one a line (the host
    // writes it to a file: platform/host/whole_file.h).
    std::string text() const;

  private:
    // Allocated at the first record: most runs never make one, and a
    // default ring is over a megabyte of pages to touch at start-up.
    std::vector<TraceRecord> ring_;
    size_t capacity_;
    uint64_t recorded_ = 0;
    bool on_ = false;
};

}  // namespace pc
