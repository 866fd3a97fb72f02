#pragma once
// Small readings of event fields that the views share.
#include <string>
#include <string_view>

#include "sim/view/event_reader.h"

namespace sim::view {

// [85, 250] -> "55 FA"
std::string hex_bytes(const Json& bytes);
// "../build/firmware/receiver.elf" -> "receiver.elf"
std::string base_name(std::string_view path);
// The receiver firmware's report of what it took in: "The received data:..."
bool is_reception_report(std::string_view console_text);
// "frame: I am get the data" (the payload's printable text), for a span's name.
std::string frame_label(const Json& frame);
// Text for XML and HTML: & < > " as entities.
std::string xml_escaped(std::string_view text);
// A string field, or `otherwise` when it is missing or null.
std::string text_of(const Json& e, const char* field, std::string otherwise = {});

}  // namespace sim::view
