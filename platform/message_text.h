// Text that comes from outside (a refused value, a path, a library's or a
// sound server's words) as the host's messages show it: one line, nothing
// that a terminal would take as a control, and a refused value cut short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pc {

// How much of a refused value a message shows.
constexpr size_t kShownValueChars = 200;

// A refused value for a message: its first kShownValueChars bytes, then
// "…" when there were more; every byte outside printable ASCII as \xHH.
std::string shown_value(std::string_view value);

// A message of our own that holds other text (a library's error, a device
// name): control bytes as \xHH, so that it stays one line; the rest as it is.
std::string one_line(std::string_view message);

}  // namespace pc
