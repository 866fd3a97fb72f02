/*
 * Reads bytes as unsigned, so 0xFF becomes \xFF, and escapes the backslash to keep output
 * unambiguous.
 */
#include "sim/cli/printable.h"

#include <fmt/format.h>

namespace sim::app {

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02X}", c);
  }
  return out;
}

}  // namespace sim::app
