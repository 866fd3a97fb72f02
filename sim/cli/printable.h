#pragma once
// How linksim shows a firmware's bytes on a terminal: the text report, the console checks
// and the fault campaign's case stories print them alike.
#include <string>
#include <string_view>

namespace sim::app {

// Bytes as text: printable ASCII as is, anything else (and the backslash) as \xNN.
std::string printable(std::string_view bytes);

}  // namespace sim::app
