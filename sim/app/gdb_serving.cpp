// linksim run --gdb (see gdb_serving.h).
#include "sim/app/gdb_serving.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <charconv>
#include <ostream>
#include <stdexcept>

#include "sim/board/world.h"
#include "sim/cli/stop_signals.h"
#include "sim/core/fault.h"
#include "sim/debug/board_target.h"
#include "sim/debug/gdb_server.h"

namespace sim::app {

// Reads NODE:PORT requests, opens a GDB server for each named board, and runs those boards in
// slices that a debugger can hold. The runner sets a horizon on the board's target, then
// alternates between polling the servers and running a slice until the target reaches it. A killed
// server makes the runner return false, whichever board's turn it is. Time spent holding gathers
// in one counter that the caller takes and resets.
std::optional<GdbRequest> parse_gdb_request(std::string_view text, std::string& error) {
  // Splits at the last colon, so "a:b:3333" gives node "a:b" and port 3333.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    error = fmt::format("'{}' is not NODE:PORT (for instance rx:3333)", text);
    return std::nullopt;
  }
  const std::string_view digits = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first character that is no digit, so "3333x" parses as 3333 and only
  // the end pointer shows the rest. The range is checked on the unsigned value, before the cast to
  // 16 bits could turn 65537 into 1.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    error = fmt::format("'{}': the port must be a number from 1 to 65535", text);
    return std::nullopt;
  }
  return GdbRequest{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

struct GdbServing::Served {
  Served(Board& b, std::uint16_t port, std::optional<unsigned> comparators)
      : board(b), target(b, comparators), server(target, {.board = b.name(), .port = port, .wait_for_client = true}) {}
  Board& board;
  debug::BoardDebugTarget target;
  debug::GdbServer server;
};

GdbServing::GdbServing(World& world, const std::vector<GdbRequest>& requests, std::ostream& err,
                       bool unlimited_comparators)
    : world_(world) {
  const std::optional<unsigned> comparators =
      unlimited_comparators ? std::nullopt : std::optional<unsigned>(debug::DebugPoints::kBoardComparators);
  const std::vector<Board*> boards = world.boards();
  std::string names;
  for (const Board* b : boards) names += (names.empty() ? "" : ", ") + b->name();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const GdbRequest& r = requests[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (requests[j].node == r.node)
        throw std::invalid_argument(fmt::format("--gdb names board {} twice (one port per board)", r.node));
      if (requests[j].port == r.port)
        throw std::invalid_argument(fmt::format("--gdb gives port {} to both {} and {}", r.port, requests[j].node, r.node));
    }
    const auto it = std::find_if(boards.begin(), boards.end(), [&](const Board* b) { return b->name() == r.node; });
    if (it == boards.end())
      throw std::invalid_argument(fmt::format("--gdb {}:{}: no board named {} (the boards are {})", r.node, r.port, r.node, names));
  }
  for (const GdbRequest& r : requests) {
    Board& board = **std::find_if(boards.begin(), boards.end(), [&](const Board* b) { return b->name() == r.node; });
    served_.push_back(std::make_unique<Served>(board, r.port, comparators));
    std::vector<const Board*> peers;
    for (const Board* b : boards)
      if (b != &board) peers.push_back(b);
    served_.back()->target.set_peers(std::move(peers));
  }
  for (const auto& s : served_)
    fmt::print(err, "linksim: {} waits for its debugger on {} (gdb-multiarch -ex 'target remote {}' {})\n",
               s->board.name(), s->server.endpoint(), s->server.endpoint(), s->board.image().path());
  err.flush();
  between_steps();
}

GdbServing::~GdbServing() { world_.set_board_runner({}); }

GdbServing::Served* GdbServing::served(const Board& board) {
  for (auto& s : served_)
    if (&s->board == &board) return s.get();
  return nullptr;
}

// Every server answers what its debugger sent; the one whose board holds the World may
// wait a little for it, the others are only looked at.
void GdbServing::poll_all(const Served* waiting) {
  for (auto& s : served_) s->server.poll(s.get() == waiting ? kHeldWait : std::chrono::milliseconds{0});
}

bool GdbServing::any_killed() const {
  return std::any_of(served_.begin(), served_.end(), [](const auto& s) { return s->server.killed(); });
}

bool GdbServing::run_board(Board& board, Time t) {
  Served* s = served(board);
  if (!s) {
    board.run_until(t);
    return !any_killed();
  }
  s->target.set_horizon(t);
  while (!s->target.reached_horizon()) {
    if (any_killed() || stop_signal() != 0) return false;
    if (!s->server.target_may_run()) {
      // Its debugger holds it, or it faulted: everyone waits, every debugger is served.
      if (s->target.fault() && !s->server.connected()) throw Fault(*s->target.fault());
      const auto from = std::chrono::steady_clock::now();
      poll_all(s);
      held_ += std::chrono::steady_clock::now() - from;
      continue;
    }
    poll_all(nullptr);  // the debugger's interrupt byte, the other debuggers
    if (!s->server.target_may_run()) continue;
    if (auto stop = s->target.run_slice()) s->server.report_stop(*stop);
  }
  poll_all(nullptr);
  return !any_killed();
}

bool GdbServing::debugging() const {
  return std::any_of(served_.begin(), served_.end(), [](const auto& s) {
    return s->server.connected() || !s->server.target_may_run() || s->target.planted() || s->target.fault();
  });
}

WallFigures::Debugged GdbServing::debugged() {
  const auto now = std::chrono::steady_clock::now();
  if (debugging_) {
    debugged_.seconds += std::chrono::duration<double>(now - since_).count();
    debugged_.simulated += world_.now() - since_simulated_;
  }
  since_ = now;
  since_simulated_ = world_.now();
  return debugged_;
}

void GdbServing::between_steps() {
  debugged();  // the step just taken counts as debugged if the one before it was
  poll_all(nullptr);
  debugging_ = debugging();
  if (!debugging_) {
    world_.set_board_runner({});
  } else if (!world_.board_runner()) {
    world_.set_board_runner([this](Board& board, Time t) { return run_board(board, t); });
  }
}

void GdbServing::finish() {
  for (auto& s : served_) {
    // A board that its debugger still holds gets no exit report, but its server is polled all the
    // same.
    if (s->server.connected() && s->server.target_may_run()) s->server.report_stop(debug::Stop::exited(0));
    s->server.poll();
  }
}

std::optional<std::string> GdbServing::killed_by() const {
  for (const auto& s : served_)
    if (s->server.killed()) return s->board.name();
  return std::nullopt;
}

}  // namespace sim::app
