// Readings of event fields (see event_fields.h).
#include "sim/view/event_fields.h"

#include <fmt/format.h>

namespace sim::view {

std::string hex_bytes(const Json& bytes) {
  std::string out;
  if (!bytes.is_array()) return out;
  for (const auto& b : bytes) {
    if (!out.empty()) out += ' ';
    // An element that is not an unsigned number prints as 00, so the later bytes keep their
    // positions.
    out += fmt::format("{:02X}", b.is_number_unsigned() ? b.get<unsigned>() : 0u);
  }
  return out;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  // A path ending in a slash gives an empty name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_reception_report(std::string_view console_text) { return console_text.starts_with("The received data:"); }

std::string frame_label(const Json& frame) {
  std::string text;
  for (const auto& b : frame.value("payload", Json::array())) {
    const unsigned c = b.is_number_unsigned() ? b.get<unsigned>() : 0u;
    // 0xFF ends the text only in a terminated frame: [72, 105, 255, 7] gives "Hi" there, and
    // "Hi.." otherwise.
    if (c == 0xFF && frame.value("terminated", false)) break;
    text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  return "frame: " + text;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  // One pass over the input, so the & of an entity just added is not escaped again. Apostrophes
  // pass unchanged, so attribute values must stand in double quotes.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string text_of(const Json& e, const char* field, std::string otherwise) {
  const auto it = e.find(field);
  // A field of another type, such as a number, also gives `otherwise`.
  return it != e.end() && it->is_string() ? it->get<std::string>() : otherwise;
}

}  // namespace sim::view
