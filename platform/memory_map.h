// Where things live in the emulated PC's first megabyte.
#pragma once

#include <cstdint>

namespace pc::layout {

constexpr uint32_t kConventionalSize = 0x100000;  // 1 MiB
constexpr uint32_t kMemorySize = 0x110000;  // plus the area above 1 MiB that FFFF:xxxx reaches

constexpr uint16_t kBiosDataSeg = 0x0040;
constexpr uint16_t kDosSeg = 0x0070;          // DOS kernel: natives for INT 21h, 23h, 2Fh
constexpr uint16_t kDriverSeg = 0x0C00;       // resident sound driver: code and data
constexpr uint16_t kEnvironmentSeg = 0x0F00;  // the program's environment block
constexpr uint16_t kPspSeg = 0x0F80;          // the program segment prefix
constexpr uint32_t kEnvironmentSize = uint32_t(kPspSeg - kEnvironmentSeg) << 4;  // 2 KiB
constexpr uint16_t kProgramCodeSeg = 0x1000;     // native routines of the program
constexpr uint16_t kDefaultDataSeg = 0x2000;     // the program's 64 KiB data segment
constexpr uint16_t kDefaultFarHeapSeg = 0x3000;  // first paragraph of the far heap
constexpr uint16_t kFarHeapEndSeg = 0xA000;      // the far heap ends below video memory
constexpr uint16_t kVideoWindowSeg = 0xA000;     // 64 KB window onto video memory
constexpr uint16_t kVideoBiosSeg = 0xC000;       // video BIOS: font table, window function
constexpr uint16_t kBiosSeg = 0xF000;            // system BIOS natives

constexpr uint32_t kVideoWindowLinear = uint32_t(kVideoWindowSeg) << 4;
constexpr uint32_t kVideoWindowSize = 0x10000;

}  // namespace pc::layout
