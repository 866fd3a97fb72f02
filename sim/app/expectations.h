#pragma once
// What a CI job asks of a run's consoles: `--expect NODE:TEXT` (met in order, per node)
// and `--fail-on NODE:TEXT`.
//
// A TEXT is looked for in the node's console as a byte stream, not line by line: it may
// sit anywhere inside a line, and with "\n" in it, run over several lines. A node's
// expectations are met in the order given: each is looked for in the bytes after the
// end of the one before it. A fail text is looked for anywhere in the node's whole
// console, and counts once, the first time it shows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/time.h"

namespace sim {
class Board;
}

namespace sim::app {

struct ConsoleText {
  std::string node;
  std::string text;     // the bytes looked for
  std::string spelled;  // TEXT as it was given, for messages
};

// "NODE:TEXT", split at the first colon. TEXT takes the escapes \n, \r, \t, \\ and \xNN
// (two hex digits), so that line feeds and any byte can be looked for. Throws
// std::invalid_argument with a line for the user.
ConsoleText parse_console_text(std::string_view arg);

class ConsoleChecks {
 public:
  struct Entry {
    ConsoleText what;
    std::optional<Time> at;  // when it was met (or seen): the time of its last byte
  };
  enum class Kind { ExpectationMet, FailTextSeen };
  using Listener = std::function<void(Kind, const Entry&)>;

  ConsoleChecks(std::vector<ConsoleText> expect, std::vector<ConsoleText> fail_on);

  // Every node named must be one of `boards`; throws std::invalid_argument naming it.
  void check_nodes(const std::vector<std::string>& boards) const;
  // Feeds the board's console bytes to the checks, as they are sent.
  void watch(Board& board);
  void feed(const std::string& node, std::uint8_t byte, Time at);
  void on_check(Listener listener) { listeners_.push_back(std::move(listener)); }

  bool has_expectations() const { return !expect_.empty(); }
  bool all_met() const;
  bool fail_seen() const;
  std::size_t met_count() const;
  const std::vector<Entry>& expectations() const { return expect_; }
  const std::vector<Entry>& fail_on() const { return fail_on_; }

 private:
  struct NodeState {
    std::vector<std::size_t> expect;  // indices into expect_, in order
    std::size_t next = 0;             // the one being looked for
    std::string since_last;           // console bytes since the last one met (at most its length)
    std::vector<std::size_t> fail;    // indices into fail_on_
    std::string recent;               // the latest bytes, as long as the longest fail text
    std::size_t longest_fail = 0;
  };
  void tell(Kind kind, const Entry& e);

  std::vector<Entry> expect_;
  std::vector<Entry> fail_on_;
  std::map<std::string, NodeState, std::less<>> nodes_;
  std::vector<Listener> listeners_;
};

}  // namespace sim::app
