// A board's console as lines (see console_lines.h).
#include "sim/app/console_lines.h"

namespace sim::app {

void watch_console(Board& board, TextReport& report, ConsoleLines& console) {
  board.uart().on_byte([&report, &console, &board](const mcu::ConsoleByte& b) {
    if (console.line.empty()) console.line_start = b.at;
    if (b.byte != '\n') {
      console.line += static_cast<char>(b.byte);
      return;
    }
    const std::string& line = console.line;
    if (line.starts_with(kReceivedPrefix)) console.received.push_back(line.substr(kReceivedPrefix.size()));
    if (line.starts_with(kCountPrefix)) ++console.reports;
    report.add(console.line_start, board.name(), printable(line));
    console.line.clear();
  });
}

}  // namespace sim::app
