// A card jumpered to line 2 on an AT, seen on the bus trace of a whole run:
// the card drives line 9 of the slave 8259 (never master line 2 itself),
// each interrupt is taken as vector 71h, the BIOS sends the slave its EOI
// and issues INT 0Ah, and the program's handler there ends it at the
// master.
#pragma once

#include <string>

#include "platform/trace.h"

namespace line_two_check {

// The first thing that departs from that path, or empty. `min_interrupts`
// guards against a run in which nothing happened.
inline std::string line_two_fault(const pc::Trace& trace, int min_interrupts) {
    if (trace.first_kept() != 0) return "the trace dropped records: make it longer";
    const auto records = trace.records();
    int interrupts = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const pc::TraceRecord& r = records[i];
        if ((r.kind == pc::TraceKind::IrqRaise || r.kind == pc::TraceKind::IrqDeliver) &&
            r.where == 2)
            return "master line 2 was driven or delivered by itself";
        if (r.kind != pc::TraceKind::IrqDeliver || r.where != 9) continue;
        if (r.value != 0x71) return "line 9 delivered vector " + std::to_string(r.value);
        ++interrupts;
        // Then, in this order: the slave's EOI, INT 0Ah, the master's EOI.
        bool slave_eoi = false, int0a = false, master_eoi = false;
        for (size_t j = i + 1; j < records.size() && !master_eoi; ++j) {
            const pc::TraceRecord& n = records[j];
            if (n.kind == pc::TraceKind::PortWrite && n.where == 0xA0 && n.value == 0x20)
                slave_eoi = true;
            else if (n.kind == pc::TraceKind::SoftwareInterrupt && n.where == 0x0A)
                int0a = slave_eoi;
            else if (n.kind == pc::TraceKind::PortWrite && n.where == 0x20 && n.value == 0x20)
                master_eoi = int0a;
            else if (n.kind == pc::TraceKind::IrqDeliver)
                break;
        }
        if (!master_eoi)
            return "interrupt " + std::to_string(interrupts) +
                   " on line 9 not passed on as INT 0Ah and ended at both 8259s";
    }
    if (interrupts < min_interrupts)
        return "only " + std::to_string(interrupts) + " interrupts on line 9";
    return "";
}

}  // namespace line_two_check
