/*
 * Sets up the memory behind a ring of bus records, keeps the names of the numbers those records
 * carry, and turns what the ring still holds into text. Recording itself is inline in the header,
 * using the ring pointer and mask that allocate() prepares; release() must run before a second
 * allocate(), or the old mapping is lost. Readers walk record numbers from first_kept() up to
 * recorded_, so the mask stays hidden from them. text() goes over that range twice, because its
 * head line names what the later lines refer to.
 */
#include "platform/trace.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace pc {

const char* trace_kind_name(TraceKind kind) {
    switch (kind) {
        case TraceKind::PortRead:
            return "port-read";
        case TraceKind::PortWrite:
            return "port-write";
        case TraceKind::IrqRaise:
            return "irq-raise";
        case TraceKind::IrqLower:
            return "irq-lower";
        case TraceKind::IrqDeliver:
            return "irq-deliver";
        case TraceKind::DmaTransfer:
            return "dma-transfer";
        case TraceKind::DmaTerminalCount:
            return "dma-terminal-count";
        case TraceKind::FarCall:
            return "far-call";
        case TraceKind::SoftwareInterrupt:
            return "int";
        case TraceKind::DeviceEvent:
            return "event";
    }
    // Reached for a value outside the enumerators. The switch has no default, so a compiler can
    // warn when a new kind is left without a name.
    return "?";
}

// A capacity of 0 becomes 1, so the ring has at least one slot.
Trace::Trace(size_t capacity) : capacity_(capacity ? capacity : 1) {
    allocate();
}

Trace::~Trace() {
    release();
}

// Resetting the count is enough: with recorded_ at 0, size() is 0 and the old slots are out of
// reach until they are overwritten.
void Trace::clear() {
    recorded_ = 0;
}

// The old records go with their mapping, so the numbering has to restart too; old numbers would
// otherwise point at slots that were not written.
void Trace::set_capacity(size_t capacity) {
    release();
    capacity_ = capacity ? capacity : 1;
    allocate();
    clear();
}

void Trace::allocate() {
    // Whole large pages, placed on a large page's boundary, and the kernel
    // asked for them; a slot is only ever written before it is read.
    constexpr size_t kLargePage = size_t(2) << 20;
    // Rounds up to a power of two so that a mask can replace a division. A capacity of 100 gives
    // 128 slots and mask 127, yet first_kept() still limits the readable records to 100.
    size_t slots = 1;
    while (slots < capacity_) slots *= 2;
    mask_ = slots - 1;
    const size_t bytes = slots * sizeof(Slot);
    const bool large = bytes >= kLargePage;
    const size_t extent = large ? (bytes + kLargePage - 1) / kLargePage * kLargePage : bytes;
    // One spare large page leaves room to move the start up to a boundary. The default 65536 slots
    // of 32 bytes make exactly 2 MiB, so 4 MiB of address space is mapped; untouched pages cost no
    // memory.
    mapping_size_ = large ? extent + kLargePage : bytes;
    void* m =
        mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    if (m == MAP_FAILED) throw std::bad_alloc();
    mapping_ = m;
    auto* start = static_cast<uint8_t*>(m);
    if (large) {
        // The outer remainder turns a full page's shift into 0 when the mapping is already
        // aligned. A mapping that begins 1 MiB past a boundary moves up by 1 MiB.
        start += (kLargePage - reinterpret_cast<uintptr_t>(m) % kLargePage) % kLargePage;
        // This is a hint, so its result is ignored: if the kernel declines, the ring works the
        // same on small pages.
        madvise(start, extent, MADV_HUGEPAGE);
    }
    ring_ = reinterpret_cast<Slot*>(start);
}

// Unmaps from mapping_, not ring_, since alignment may have moved the ring past the start of the
// mapping. Clearing the fields makes a repeated call harmless.
void Trace::release() {
    if (mapping_) munmap(mapping_, mapping_size_);
    mapping_ = nullptr;
    mapping_size_ = 0;
    ring_ = nullptr;
}

// Grows the table to reach the number. Any gap is filled with empty strings, which read back as
// "?".
void Trace::name_device(uint16_t device, std::string name) {
    if (device >= device_names_.size()) device_names_.resize(size_t(device) + 1);
    device_names_[device] = std::move(name);
}

void Trace::name_routine(uint16_t routine, std::string name) {
    if (routine >= routine_names_.size()) routine_names_.resize(size_t(routine) + 1);
    routine_names_[routine] = std::move(name);
}

namespace {

// The fallback is static so that a reference to it outlives the call. A reference to a real name
// lasts until the table grows or that name is replaced.
const std::string& name_in(const std::vector<std::string>& names, uint16_t n) {
    static const std::string unnamed = "?";
    return n < names.size() && !names[n].empty() ? names[n] : unnamed;
}

}  // namespace

const std::string& Trace::device_name(uint16_t device) const {
    return name_in(device_names_, device);
}

const std::string& Trace::routine_name(uint16_t routine) const {
    return name_in(routine_names_, routine);
}

std::vector<TraceRecord> Trace::records() const {
    std::vector<TraceRecord> out;
    out.reserve(size());
    // With 70000 records made and a capacity of 65536, this copies numbers 4464 to 69999.
    for (uint64_t n = first_kept(); n < recorded_; ++n) out.push_back(at(n));
    return out;
}

std::string Trace::format(const TraceRecord& r, TraceSource source) {
    char fields[80];
    switch (r.kind) {
        case TraceKind::PortRead:
        case TraceKind::PortWrite:
            std::snprintf(fields, sizeof fields, "port=%04X value=%02X", r.where, r.value);
            break;
        case TraceKind::IrqRaise:
        case TraceKind::IrqLower:
            std::snprintf(fields, sizeof fields, "line=%X", r.where);
            break;
        case TraceKind::IrqDeliver:
            std::snprintf(fields, sizeof fields, "line=%X vector=%02X", r.where, r.value);
            break;
        case TraceKind::DmaTransfer:
            std::snprintf(fields, sizeof fields, "channel=%X address=%06X count=%04X mode=%02X",
                          r.where, r.value, r.count, r.mode);
            break;
        case TraceKind::DmaTerminalCount:
            std::snprintf(fields, sizeof fields, "channel=%X mode=%02X", r.where, r.mode);
            break;
        case TraceKind::FarCall:
            // The segment is in the high half: 0x12340010 prints as 1234:0010.
            std::snprintf(fields, sizeof fields, "target=%04X:%04X ax=%04X", r.where >> 16,
                          r.where & 0xFFFF, r.value);
            break;
        case TraceKind::SoftwareInterrupt:
            std::snprintf(fields, sizeof fields, "vector=%02X ax=%04X", r.where, r.value);
            break;
        case TraceKind::DeviceEvent:
        default:
            // An event has no fields, but the buffer must still hold an empty string, as the code
            // below tests its first character and prints it.
            fields[0] = '\0';
            break;
    }
    // Virtual time is kept in nanoseconds: microseconds with three decimals.
    // Who comes after what happened, each number only when it is known.
    char who[40];
    // Length of the device part: the routine part is written after it, and zero means there was
    // none. The longest device part is 12 characters, so the space left in the buffer stays
    // positive.
    int n = 0;
    if (source.device)
        n = std::snprintf(who, sizeof who, "%sdevice=%X", fields[0] ? " " : "", source.device);
    // The line format already puts a space after the kind, so a separator is added only if fields
    // or a device come before. An event from device 4 thus reads "event device=4" with single
    // spaces.
    if (source.routine)
        std::snprintf(who + n, sizeof who - size_t(n), "%sroutine=%X", fields[0] || n ? " " : "",
                      source.routine);
    else if (!n)
        who[0] = '\0';
    char line[200];
    std::snprintf(line, sizeof line, "%lld.%03lld %s %s%s", (long long)(r.time / kMicrosecond),
                  (long long)(r.time % kMicrosecond), trace_kind_name(r.kind), fields, who);
    return line;
}

namespace {

// The names of the numbers in `used` (set where used[n]), as a list in
// the head line: `4 "8259 pair", 5 "8237 pair"`. A quote in a name is
// shown as an apostrophe, so that every name ends at its closing quote.
std::string legend(const std::vector<bool>& used, const std::string& (Trace::*name)(uint16_t) const,
                   const Trace& trace) {
    std::string out;
    // Starts at 1 because 0 means that no source was given. The result is empty if no other number
    // was used, and text() then drops that section.
    for (size_t n = 1; n < used.size(); ++n) {
        if (!used[n]) continue;
        char number[16];
        std::snprintf(number, sizeof number, "%s%X \"", out.empty() ? "" : ", ", unsigned(n));
        out += number;
        for (char c : (trace.*name)(uint16_t(n))) out += c == '"' ? '\'' : c;
        out += '"';
    }
    return out;
}

}  // namespace

std::string Trace::text() const {
    std::vector<bool> devices, routines;
    // Looks at kept records alone, so a device whose records have been overwritten is not listed.
    for (uint64_t n = first_kept(); n < recorded_; ++n) {
        const TraceSource& s = source(n);
        if (s.device >= devices.size()) devices.resize(size_t(s.device) + 1);
        if (s.routine >= routines.size()) routines.resize(size_t(s.routine) + 1);
        devices[s.device] = true;
        routines[s.routine] = true;
    }
    char head[200];
    std::snprintf(head, sizeof head,
                  "# freqtide bus trace: %llu records of %llu (a ring of the newest %llu);"
                  " time in microseconds, fields in hex",
                  (unsigned long long)size(), (unsigned long long)recorded_,
                  (unsigned long long)capacity());
    // The legends have no fixed length, so they are added to the string and not to the bounded
    // head buffer.
    std::string out = head;
    const std::string named_devices = legend(devices, &Trace::device_name, *this);
    const std::string named_routines = legend(routines, &Trace::routine_name, *this);
    if (!named_devices.empty()) out += "; devices: " + named_devices;
    if (!named_routines.empty()) out += "; routines: " + named_routines;
    out += '\n';
    // 56 bytes a line is an estimate that saves regrowth; longer lines still fit, as the string
    // can grow.
    out.reserve(out.size() + size() * 56);
    for (uint64_t n = first_kept(); n < recorded_; ++n) {
        out += format(at(n), source(n));
        out += '\n';
    }
    return out;
}

}  // namespace pc
