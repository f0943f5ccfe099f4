#include "platform/trace.h"

#include <cstdio>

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
    }
    return "?";
}

Trace::Trace(size_t capacity) : capacity_(capacity ? capacity : 1) {}

void Trace::clear() {
    recorded_ = 0;
}

void Trace::set_capacity(size_t capacity) {
    ring_.clear();
    ring_.shrink_to_fit();
    capacity_ = capacity ? capacity : 1;
    clear();
}

uint64_t Trace::add(const TraceRecord& record) {
    if (ring_.empty()) [[unlikely]]
        ring_.resize(capacity_);
    const uint64_t n = recorded_++;
    ring_[size_t(n % capacity_)] = record;
    return n;
}

void Trace::set_value(uint64_t n, uint32_t value) {
    if (n >= first_kept() && n < recorded_) ring_[size_t(n % capacity_)].value = value;
}

std::vector<TraceRecord> Trace::records() const {
    std::vector<TraceRecord> out;
    out.reserve(size());
    for (uint64_t n = first_kept(); n < recorded_; ++n) out.push_back(at(n));
    return out;
}

std::string Trace::format(const TraceRecord& r) {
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
            std::snprintf(fields, sizeof fields, "target=%04X:%04X ax=%04X", r.where >> 16,
                          r.where & 0xFFFF, r.value);
            break;
        case TraceKind::SoftwareInterrupt:
            std::snprintf(fields, sizeof fields, "vector=%02X ax=%04X", r.where, r.value);
            break;
        default:
            fields[0] = '\0';
            break;
    }
    // Virtual time is kept in nanoseconds: microseconds with three decimals.
    char line[160];
    std::snprintf(line, sizeof line, "%lld.%03lld %s %s", (long long)(r.time / kMicrosecond),
                  (long long)(r.time % kMicrosecond), trace_kind_name(r.kind), fields);
    return line;
}

std::string Trace::text() const {
    char head[160];
    std::snprintf(head, sizeof head,
                  "# freqtide bus trace: %llu records of %llu (a ring of the newest %llu);"
                  " time in microseconds, fields in hex\n",
                  (unsigned long long)size(), (unsigned long long)recorded_,
                  (unsigned long long)capacity());
    std::string out = head;
    out.reserve(out.size() + size() * 48);
    for (uint64_t n = first_kept(); n < recorded_; ++n) {
        out += format(at(n));
        out += '\n';
    }
    return out;
}

}  // namespace pc
