// DOS's memory: the far heap area as a chain of memory control blocks
// (INT 21h 48h allocate, 49h free, 4Ah resize), the environment block and
// the program segment prefix. Each block is preceded by a paragraph: 'M'
// (or 'Z' for the last), the owner (0 = free) and its size in paragraphs.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/machine.h"

namespace pc {

struct DosConfig;

class DosMemory {
  public:
    DosMemory(Machine& machine, const DosConfig& config);

    // One free block over the whole far heap area.
    void init_arena();
    // The environment strings that fit, then the PSP (its INT 23h vector
    // `int23`).
    void build_environment();
    void build_psp(FarPtr int23);

    // Each returns 0 or the DOS error; a block is named by the segment of
    // its data. On kNotEnoughMemory, *largest is the most there is.
    uint16_t allocate(uint16_t paragraphs, uint16_t* segment, uint16_t* largest);
    uint16_t free(uint16_t segment);
    uint16_t resize(uint16_t segment, uint16_t paragraphs, uint16_t* largest);
    // The program's blocks freed, when it ends.
    void free_program_blocks();

  private:
    struct Mcb {
        uint16_t seg;
        uint8_t sig;
        uint16_t owner;
        uint16_t size;
    };
    Mcb mcb_at(uint16_t seg);
    void put_mcb(const Mcb& b);
    void new_mcb(uint16_t seg, uint8_t sig, uint16_t owner, uint16_t size);
    bool arena_present() const;
    std::optional<Mcb> next_of(const Mcb& b);
    bool valid(const Mcb& b) const;
    bool merge_free_after(Mcb& b);
    void split(Mcb& b, uint16_t paras);
    template <class Fn>
    uint16_t walk(Fn fn);
    uint16_t find_block(uint16_t seg, Mcb* out);

    Machine& machine_;
    const DosConfig& cfg_;
};

}  // namespace pc
