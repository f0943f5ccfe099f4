#include "platform/dos_memory.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/drive.h"

namespace pc {

DosMemory::DosMemory(Machine& machine, const DosConfig& config) : machine_(machine), cfg_(config) {}

DosMemory::Mcb DosMemory::mcb_at(uint16_t seg) {
    uint32_t at = uint32_t(seg) << 4;
    return Mcb{seg, machine_.read8(at), machine_.read16(at + 1), machine_.read16(at + 3)};
}

void DosMemory::put_mcb(const Mcb& b) {
    uint32_t at = uint32_t(b.seg) << 4;
    machine_.write8(at, b.sig);
    machine_.write16(at + 1, b.owner);
    machine_.write16(at + 3, b.size);
}

void DosMemory::new_mcb(uint16_t seg, uint8_t sig, uint16_t owner, uint16_t size) {
    uint32_t at = uint32_t(seg) << 4;
    std::memset(machine_.linear_ptr(at), 0, 16);
    put_mcb(Mcb{seg, sig, owner, size});
}

bool DosMemory::arena_present() const {
    return cfg_.far_heap_end > cfg_.far_heap_segment;
}

// The block after `b`, checked; nullopt when the chain is broken.
std::optional<DosMemory::Mcb> DosMemory::next_of(const Mcb& b) {
    uint32_t next = uint32_t(b.seg) + 1 + b.size;
    if (next >= cfg_.far_heap_end) return std::nullopt;
    Mcb n = mcb_at(uint16_t(next));
    if (n.sig != 'M' && n.sig != 'Z') return std::nullopt;
    return n;
}

bool DosMemory::valid(const Mcb& b) const {
    if (b.sig != 'M' && b.sig != 'Z') return false;
    uint32_t end = uint32_t(b.seg) + 1 + b.size;
    return b.sig == 'Z' ? end == cfg_.far_heap_end : end < cfg_.far_heap_end;
}

// Joins free blocks that follow a free block `b`.
bool DosMemory::merge_free_after(Mcb& b) {
    while (b.sig == 'M') {
        auto n = next_of(b);
        if (!n || !valid(*n)) return false;
        if (n->owner != 0) break;
        b.size = uint16_t(b.size + 1 + n->size);
        b.sig = n->sig;
        put_mcb(b);
    }
    return true;
}

// Cuts `b` to `paras`, the rest becoming a free block.
void DosMemory::split(Mcb& b, uint16_t paras) {
    if (b.size <= paras) return;
    uint16_t rest = uint16_t(b.size - paras - 1);
    new_mcb(uint16_t(b.seg + 1 + paras), b.sig, 0, rest);
    b.sig = 'M';
    b.size = paras;
    put_mcb(b);
}

// Walks the chain: calls `fn` on each block until it returns true. Returns
// kArenaTrashed for a broken chain, else 0.
template <class Fn>
uint16_t DosMemory::walk(Fn fn) {
    if (!arena_present()) return 0;
    Mcb b = mcb_at(cfg_.far_heap_segment);
    for (;;) {
        if (!valid(b)) return kArenaTrashed;
        if (fn(b)) return 0;
        if (b.sig == 'Z') return 0;
        auto n = next_of(b);
        if (!n) return kArenaTrashed;
        b = *n;
    }
}

void DosMemory::init_arena() {
    if (!arena_present()) return;
    new_mcb(cfg_.far_heap_segment, 'Z', 0, uint16_t(cfg_.far_heap_end - cfg_.far_heap_segment - 1));
}

void DosMemory::free_program_blocks() {
    walk([&](Mcb& b) {
        if (b.owner == layout::kPspSeg) {
            b.owner = 0;
            put_mcb(b);
        }
        return false;
    });
}

uint16_t DosMemory::allocate(uint16_t want, uint16_t* segment, uint16_t* largest_out) {
    uint16_t largest = 0;
    std::optional<uint16_t> got;
    uint16_t err = walk([&](Mcb& b) {
        if (b.owner != 0) return false;
        if (!merge_free_after(b)) return false;  // the walk finds the break
        if (b.size >= want) {
            split(b, want);
            b.owner = layout::kPspSeg;
            put_mcb(b);
            got = uint16_t(b.seg + 1);
            return true;
        }
        largest = std::max(largest, b.size);
        return false;
    });
    if (err) return err;
    if (!got) {
        *largest_out = largest;
        return kNotEnoughMemory;
    }
    *segment = *got;
    return 0;
}

// The block whose data starts at `seg`, or an error.
uint16_t DosMemory::find_block(uint16_t seg, Mcb* out) {
    bool found = false;
    uint16_t err = walk([&](Mcb& b) {
        if (uint16_t(b.seg + 1) == seg) {
            *out = b;
            found = true;
            return true;
        }
        return false;
    });
    if (err) return err;
    return found ? 0 : kInvalidBlock;
}

uint16_t DosMemory::free(uint16_t segment) {
    Mcb b;
    if (uint16_t err = find_block(segment, &b)) return err;
    b.owner = 0;
    put_mcb(b);
    return 0;
}

uint16_t DosMemory::resize(uint16_t segment, uint16_t want, uint16_t* largest) {
    Mcb b;
    if (uint16_t err = find_block(segment, &b)) return err;
    if (want > b.size) {
        // Take in the free blocks that follow.
        uint32_t avail = b.size;
        Mcb cur = b;
        while (cur.sig == 'M') {
            auto n = next_of(cur);
            if (!n || !valid(*n)) return kArenaTrashed;
            if (n->owner != 0) break;
            avail += 1 + n->size;
            cur = *n;
        }
        if (avail < want) {
            *largest = uint16_t(avail);
            return kNotEnoughMemory;
        }
        Mcb last = cur;
        b.size = uint16_t(avail);
        b.sig = last.sig;
        put_mcb(b);
    }
    split(b, want);
    // A freed tail joins a free block behind it.
    if (auto n = next_of(b); n && n->owner == 0) {
        Mcb tail = *n;
        merge_free_after(tail);
    }
    return 0;
}

void DosMemory::build_environment() {
    constexpr uint32_t kSize = uint32_t(layout::kPspSeg - layout::kEnvironmentSeg) << 4;
    uint8_t* env = machine_.linear_ptr(uint32_t(layout::kEnvironmentSeg) << 4);
    std::memset(env, 0, kSize);
    uint32_t used = 0;
    for (const std::string& s : cfg_.environment) {
        // Leave room for the closing NUL and the word after it.
        if (s.empty() || used + s.size() + 1 + 3 > kSize) continue;
        std::memcpy(env + used, s.c_str(), s.size() + 1);
        used += uint32_t(s.size()) + 1;
    }
    // The block ends with an empty string, then a word count of 0 (no
    // program name follows).
}

void DosMemory::build_psp(FarPtr int23) {
    uint32_t at = uint32_t(layout::kPspSeg) << 4;
    std::memset(machine_.linear_ptr(at), 0, 256);
    machine_.write8(at + 0, 0xCD);  // INT 20h
    machine_.write8(at + 1, 0x20);
    machine_.write16(at + 2, cfg_.far_heap_end);  // first paragraph beyond the program's memory
    auto put_vector = [&](uint32_t off, FarPtr v) {
        machine_.write16(at + off, v.offset);
        machine_.write16(at + off + 2, v.segment);
    };
    put_vector(0x0E, int23);
    machine_.write16(at + 0x2C, layout::kEnvironmentSeg);
    machine_.write8(at + 0x81, 0x0D);  // empty command tail
}

}  // namespace pc
