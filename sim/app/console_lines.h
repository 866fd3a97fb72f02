#pragma once
// One board's console cut into lines, and what its receiver role reported on it.
#include <string>
#include <string_view>
#include <vector>

#include "sim/app/text_report.h"
#include "sim/board/board.h"

namespace sim::app {

// One board's console as lines, plus what its receiver role reported.
struct ConsoleLines {
  std::string line;
  Time line_start = 0;
  std::vector<std::string> received;  // payloads of "The received data:" lines
  unsigned reports = 0;               // completed reports (count line seen)
};

constexpr std::string_view kReceivedPrefix = "The received data:";
constexpr std::string_view kCountPrefix = "The number of receive data: ";

// Cuts the board's UART output into lines, each added to `report` at its first byte's time.
void watch_console(Board& board, TextReport& report, ConsoleLines& console);

}  // namespace sim::app
