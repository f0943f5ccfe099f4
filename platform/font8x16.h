// The video BIOS's 8 x 16 character set: 256 glyphs of 16 bytes in code
// page 437 order, byte r of a glyph is pixel row r (top first), bit 7 the
// leftmost pixel. Derived from a freely licensed console font; see
// platform/FONT-LICENSE.txt.
#pragma once

#include <cstdint>

namespace pc {

extern const uint8_t kFont8x16[256 * 16];

}  // namespace pc
