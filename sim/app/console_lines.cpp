// A board's console as lines (see console_lines.h).
#include "sim/app/console_lines.h"

#include <fmt/format.h>

#include "sim/app/text_report.h"

namespace sim::app {

void SentPayloads::add(std::string payload) {
  const std::lock_guard lock(mutex_);
  if (set_.contains(payload)) return;
  if (order_.size() >= kMaxKept) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  set_.insert(payload);
  order_.push_back(std::move(payload));
}

bool SentPayloads::contains(std::string_view payload) const {
  const std::lock_guard lock(mutex_);
  return set_.find(payload) != set_.end();
}

std::size_t SentPayloads::size() const {
  const std::lock_guard lock(mutex_);
  return set_.size();
}

std::string shown(std::string_view line, LineEnd end) {
  std::string text = printable(line);
  switch (end) {
    case LineEnd::LineFeed: break;
    case LineEnd::Cut: text += fmt::format(" [line cut at {} bytes]", ConsoleLines::kMaxLine); break;
    case LineEnd::Unterminated: text += " [no line feed]"; break;
  }
  return text;
}

void ConsoleLines::byte(std::uint8_t b, Time at) {
  if (b == '\n') {
    if (line_.empty()) line_start_ = at;
    return end_line(LineEnd::LineFeed);
  }
  // A full line goes out when a byte beyond it comes, so a line of exactly kMaxLine
  // bytes and its line feed stay one line.
  if (line_.size() >= kMaxLine) end_line(LineEnd::Cut);
  if (line_.empty()) line_start_ = at;
  line_ += static_cast<char>(b);
}

void ConsoleLines::finish() {
  if (!line_.empty()) end_line(LineEnd::Unterminated);
}

void ConsoleLines::end_line(LineEnd end) {
  follow_report();
  sink_(line_start_, line_, end);
  line_.clear();
  continued_ = end == LineEnd::Cut;
}

// The report's text is every byte from the prefix to the line feed before the count
// line: the lines between are its own.
void ConsoleLines::follow_report() {
  const std::string_view line = line_;
  if (!continued_ && line.starts_with(kCountPrefix)) {
    ++reports_;
    if (report_ && !report_too_long_ && sent_.contains(*report_)) ++matched_;
    report_.reset();
    return;
  }
  if (!continued_ && line.starts_with(kReceivedPrefix)) {
    report_ = std::string(line.substr(kReceivedPrefix.size()));
    report_too_long_ = false;
  } else if (report_ && !report_too_long_) {
    if (!continued_) *report_ += '\n';
    *report_ += line;
  }
  if (report_ && report_->size() > kMaxReportText) {
    report_too_long_ = true;
    report_->clear();
  }
}

}  // namespace sim::app
