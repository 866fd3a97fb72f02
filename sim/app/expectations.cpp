// Console expectations and fail texts (see expectations.h).
#include "sim/app/expectations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>

#include "sim/board/board.h"

namespace sim::app {
namespace {

// Returns the digit's value, 'b' and 'B' both giving 11, or -1 for anything else, which unescape
// uses to reject the escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view spelled) {
  std::string bytes;
  for (std::size_t i = 0; i < spelled.size(); ++i) {
    if (spelled[i] != '\\') {
      bytes += spelled[i];
      continue;
    }
    // Steps onto the character after the backslash; the loop's own increment then passes it.
    if (++i == spelled.size()) throw std::invalid_argument("a TEXT ends in a lone backslash (write \\\\ for one)");
    switch (spelled[i]) {
      case 'n': bytes += '\n'; break;
      case 'r': bytes += '\r'; break;
      case 't': bytes += '\t'; break;
      case '\\': bytes += '\\'; break;
      case 'x': {
        // The bounds are tested before each read, so an escape cut short by the end of the text
        // gives -1 and is refused like a bad digit.
        const int hi = i + 1 < spelled.size() ? hex_digit(spelled[i + 1]) : -1;
        const int lo = i + 2 < spelled.size() ? hex_digit(spelled[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw std::invalid_argument("\\x in a TEXT takes two hex digits");
        // Exactly two digits are taken: \x4A gives 4 * 16 + 10 = 74, and in \x41B the B is an
        // ordinary character.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        throw std::invalid_argument(fmt::format("unknown escape \\{} in a TEXT (\\n, \\r, \\t, \\\\ and \\xNN are known)",
                                                spelled[i]));
    }
  }
  return bytes;
}

// Keeps the last `n` bytes of `s`.
void keep_last(std::string& s, std::size_t n) {
  if (s.size() > n) s.erase(0, s.size() - n);
}

}  // namespace

ConsoleText parse_console_text(std::string_view arg) {
  const auto colon = arg.find(':');
  // Only the first colon splits, so "rx:a:b" looks for "a:b" on node rx.
  if (colon == std::string_view::npos || colon == 0)
    throw std::invalid_argument(fmt::format("'{}' is not NODE:TEXT", arg));
  ConsoleText t{std::string(arg.substr(0, colon)), unescape(arg.substr(colon + 1)), std::string(arg.substr(colon + 1))};
  // An empty text would match at the first byte fed, as an expectation or as a fail text.
  if (t.text.empty()) throw std::invalid_argument(fmt::format("'{}' has an empty TEXT", arg));
  return t;
}

ConsoleChecks::ConsoleChecks(std::vector<ConsoleText> expect, std::vector<ConsoleText> fail_on) {
  for (auto& e : expect) {
    // The index is taken before the push, so it is the position the entry is about to get. The
    // node is also read here, before e is moved from.
    nodes_[e.node].expect.push_back(expect_.size());
    expect_.push_back({std::move(e), std::nullopt});
  }
  for (auto& f : fail_on) {
    NodeState& n = nodes_[f.node];
    n.fail.push_back(fail_on_.size());
    n.longest_fail = std::max(n.longest_fail, f.text.size());
    fail_on_.push_back({std::move(f), std::nullopt});
  }
}

void ConsoleChecks::check_nodes(const std::vector<std::string>& boards) const {
  for (const auto& [node, state] : nodes_) {
    if (std::find(boards.begin(), boards.end(), node) != boards.end()) continue;
    // A node named by both options is reported under --expect.
    const char* option = state.expect.empty() ? "--fail-on" : "--expect";
    throw std::invalid_argument(fmt::format("{} names no board '{}' (the boards are {})", option, node,
                                            fmt::join(boards, ", ")));
  }
}

void ConsoleChecks::watch(Board& board) {
  // A board no check names gets no callback.
  if (!nodes_.contains(board.name())) return;
  board.uart().on_byte([this, name = board.name()](const mcu::ConsoleByte& b) { feed(name, b.byte, b.at); });
}

void ConsoleChecks::feed(const std::string& node, std::uint8_t byte, Time at) {
  const auto found = nodes_.find(node);
  if (found == nodes_.end()) return;
  NodeState& n = found->second;
  const char c = static_cast<char>(byte);

  if (n.next < n.expect.size()) {
    Entry& e = expect_[n.expect[n.next]];
    n.since_last += c;
    // The window is as long as the text, so equality means the console ends with it. For "aab" in
    // "aaab" it goes "aa", "aaa", "aab" and matches without restarting.
    keep_last(n.since_last, e.what.text.size());
    if (n.since_last == e.what.text) {
      e.at = at;
      // Bytes are not shared between expectations: "ab" then "bc" is not met by "abc".
      n.since_last.clear();  // the next one is looked for after this one's end
      // Advanced before the listeners are told; at most one expectation per node is met by a byte.
      ++n.next;
      tell(Kind::ExpectationMet, e);
    }
  }

  if (!n.fail.empty()) {
    n.recent += c;
    // One window serves all the node's fail texts: it is as long as the longest, and shorter ones
    // are compared with its end. It is not cleared on a match, so overlapping texts are each seen.
    keep_last(n.recent, n.longest_fail);
    for (std::size_t i : n.fail) {
      Entry& f = fail_on_[i];
      if (!f.at && n.recent.ends_with(f.what.text)) {
        f.at = at;
        tell(Kind::FailTextSeen, f);
      }
    }
  }
}

bool ConsoleChecks::all_met() const {
  // True when there are no expectations at all; has_expectations tells that case apart.
  return std::all_of(expect_.begin(), expect_.end(), [](const Entry& e) { return e.at.has_value(); });
}

bool ConsoleChecks::fail_seen() const {
  return std::any_of(fail_on_.begin(), fail_on_.end(), [](const Entry& e) { return e.at.has_value(); });
}

std::size_t ConsoleChecks::met_count() const {
  return std::count_if(expect_.begin(), expect_.end(), [](const Entry& e) { return e.at.has_value(); });
}

void ConsoleChecks::tell(Kind kind, const Entry& e) {
  // Listeners run inside feed, in the order they were added, with the entry's time already set.
  for (auto& l : listeners_) l(kind, e);
}

}  // namespace sim::app
