// `linksim run` (see run.h).
#include "sim/app/run.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

#include "sim/air/frame_decoder.h"
#include "sim/app/console_lines.h"
#include "sim/app/firmware_watch.h"
#include "sim/app/gdb_serving.h"
#include "sim/app/run_watch.h"
#include "sim/app/summary.h"
#include "sim/app/text_report.h"
#include "sim/board/world.h"
#include "sim/core/diagnostics.h"
#include "sim/core/fault.h"
#include "sim/core/vcd.h"

namespace sim::app {
namespace {

constexpr std::string_view kLateBit = "late-bit", kMissedBit = "missed-bit";

// The latest fault a board's channel reported: the one that stopped the run.
struct FaultSeen {
  std::string board;
  Time at = 0;
};

std::vector<std::string> node_names(std::string_view base, std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i)
    names.push_back(count == 1 ? std::string(base) : fmt::format("{}{}", base, i));
  return names;
}

// Every report of the board's channel on a line of its own: model, register, severity,
// kind, text, PC and function (the line's stamp and column give time and board).
void watch_diagnostics(Board& board, TextReport& report, std::optional<FaultSeen>& fault) {
  board.diagnostics().on_report([&report, &fault](const Diagnostic& d) {
    report.add(d.at, d.board, "! " + describe_at_board(d));
    if (d.severity == Severity::Fault) fault = FaultSeen{d.board, d.at};
  });
}

// What the channel counted apart from late and missed bits, which have their own figures.
std::uint64_t other_diagnostics(const Diagnostics& d) {
  return d.count() - d.count_kind(kLateBit) - d.count_kind(kMissedBit);
}

void watch_transceiver(Board& board, TextReport& report, bool spi_log) {
  auto& radio = board.transceiver();
  radio.on_config([&report, &board](const radio::Config& c, Time at) {
    report.add(at, board.name(), "~ transceiver configured: " + c.describe());
  });
  if (spi_log)
    radio.on_transaction([&report, &board](const radio::Transaction& t) {
      report.add(t.start, board.name(), "spi " + radio::describe(t));
    });
}

struct Node {
  Board* board;
  std::string name;
  bool transmitter;
  ConsoleLines console;
  std::unique_ptr<air::FrameDecoder> frames;
};

ExitCode run_boards_impl(const RunOptions& o, const RunHooks& hooks, std::ostream& out, std::ostream& err) {
  if (o.tx_images.empty() && o.rx_images.empty()) {
    fmt::print(err, "linksim: error: give at least one board (--tx IMAGE or --rx IMAGE)\n");
    return ExitCode::Usage;
  }
  World world(o.seed, o.ber);
  BoardOptions board_options;
  board_options.radio.data_rate_override = o.data_rate;
  board_options.radio.rx_lead_bytes = o.rx_lead;
  board_options.fast_forward = !o.no_fast_forward;

  std::vector<std::unique_ptr<Node>> nodes;
  auto add = [&](const std::string& path, const std::string& name, Role role) -> bool {
    try {
      const Image image = Image::load(path);
      auto node = std::make_unique<Node>();
      node->board = &world.add_board(name, role, image, board_options);
      node->name = name;
      node->transmitter = role == Role::Transmitter;
      nodes.push_back(std::move(node));
      return true;
    } catch (const ImageError& e) {
      fmt::print(err, "linksim: error: {}\n", e.what());
      return false;
    }
  };
  const auto tx_names = node_names("tx", o.tx_images.size());
  const auto rx_names = node_names("rx", o.rx_images.size());
  for (std::size_t i = 0; i < o.tx_images.size(); ++i)
    if (!add(o.tx_images[i], tx_names[i], Role::Transmitter)) return ExitCode::Usage;
  for (std::size_t i = 0; i < o.rx_images.size(); ++i)
    if (!add(o.rx_images[i], rx_names[i], Role::Receiver)) return ExitCode::Usage;

  // The VCD file is created before the first instruction runs, so a bad path costs no run.
  std::unique_ptr<VcdWriter> vcd;
  if (!o.vcd.empty()) {
    try {
      vcd = std::make_unique<VcdWriter>(o.vcd, VcdTimescale::parse(o.vcd_timescale));
    } catch (const VcdError& e) {
      fmt::print(err, "linksim: error: {}\n", e.what());
      return ExitCode::Usage;
    }
    for (auto& node : nodes) vcd->add_scope(node->name, node->board->nets());
  }

  // Inside each firmware: the write watch (when asked for) and the hang watch. Set up
  // before the events file, so a bad rule leaves no file behind.
  std::vector<std::unique_ptr<FirmwareWatch>> inside;
  try {
    const auto rules = WriteRules::parse(o.watch_writes);
    std::vector<const Image*> images;
    for (auto& node : nodes) images.push_back(&node->board->image());
    rules.check_functions(images);
    for (auto& node : nodes)
      inside.push_back(std::make_unique<FirmwareWatch>(*node->board, rules, from_seconds(o.hang_after)));
  } catch (const std::invalid_argument& e) {
    fmt::print(err, "linksim: error: {}\n", e.what());
    return ExitCode::Usage;
  }

  // --quiet: the run's lines go nowhere; the summary and the verdict still go to `out`.
  std::ostream nowhere(nullptr);
  TextReport report(o.quiet ? nowhere : out);
  std::unique_ptr<RunWatch> extra;
  try {
    std::vector<BoardInfo> infos;
    for (auto& node : nodes) infos.push_back({node->name, node->transmitter, node->board->image().path()});
    extra = std::make_unique<RunWatch>(o, infos, report);
    for (auto& node : nodes) extra->watch(*node->board);
  } catch (const RunSetupError& e) {
    fmt::print(err, "linksim: error: {}\n", e.what());
    return ExitCode::Usage;
  }
  extra->announce(out);

  std::set<std::string> sent_payloads;
  std::uint64_t frames_on_air = 0;
  std::optional<FaultSeen> fault;
  for (auto& node : nodes) {
    watch_console(*node->board, report, node->console);
    watch_diagnostics(*node->board, report, fault);
    watch_transceiver(*node->board, report, o.spi_log);
    if (node->transmitter) {
      // The decoder follows the sync word the transmitter's transceiver was configured with.
      Node* n = node.get();
      node->board->transceiver().on_config([&, n](const radio::Config& c, Time) {
        if (c.sync_bits == 0) return;  // nothing a decoder could look for
        n->frames = std::make_unique<air::FrameDecoder>(c.sync_word, c.sync_bits);
        n->frames->on_frame([&, n](const air::Frame& frame) {
          ++frames_on_air;
          sent_payloads.insert(std::string(frame.payload.begin(), frame.payload.end()));
          report.add(frame.start, "air", fmt::format("{} frame: {}", n->name, frame.describe()));
          extra->frame(n->name, frame);
        });
        n->frames->listen(world.air(), n->board->transceiver().air_transmitter());
      });
    }
  }

  if (hooks.before_run) hooks.before_run(world);

  std::unique_ptr<GdbServing> gdb;
  if (!o.gdb.empty()) {
    try {
      std::vector<GdbRequest> requests;
      for (const auto& text : o.gdb) {
        std::string error;
        requests.push_back(*parse_gdb_request(text, error));  // checked as the option was parsed
      }
      gdb = std::make_unique<GdbServing>(world, requests, err);
    } catch (const std::exception& e) {  // a bad request, a port that cannot be opened
      fmt::print(err, "linksim: error: {}\n", e.what());
      return ExitCode::Usage;
    }
    world.set_board_runner([&gdb](Board& board, Time t) { return gdb->run_board(board, t); });
  }

  const auto wall_start = std::chrono::steady_clock::now();
  ExitCode status = ExitCode::Success;
  try {
    // One quantum at a time, to stop early once the console checks have their answer
    // (or when a debugger killed the run).
    const Time end = from_seconds(o.seconds);
    bool done = false;
    while (world.now() < end && !done) {
      const bool reached = world.run_until(std::min(end, world.now() + World::kDefaultQuantum), [&](Time t) {
        report.flush();
        if (vcd) vcd->flush(t);
        for (auto& w : inside) w->after_quantum(t);
        if (gdb) extra->held(gdb->take_held());
        done = extra->after_quantum(t);
      });
      done = done || !reached;
    }
    if (gdb) {
      gdb->finish();
      if (const auto node = gdb->killed_by())
        fmt::print(err, "linksim: the debugger of {} killed the run at {:.6f} s\n", *node, to_seconds(world.now()));
    }
  } catch (const Fault& e) {
    // The firmware's doing: what ran until then is shown, and the summary follows. Any
    // other exception is the bench's own and leaves this function (run_linksim).
    report.flush();
    if (fault)
      fmt::print(err, "linksim: fault at {:.6f} s on {}: {}\n", to_seconds(fault->at), fault->board, e.what());
    else
      fmt::print(err, "linksim: fault at {:.6f} s: {}\n", to_seconds(world.now()), e.what());
    extra->fault(fault ? fault->board : "", fault ? fault->at : world.now(), e.what());
    extra->after_quantum(world.now());
    status = ExitCode::FirmwareFault;
  } catch (...) {
    report.flush();  // what the boards did before the bench failed is still worth seeing
    throw;
  }
  report.flush();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  RunFigures figures{world.now(), wall, frames_on_air, {}};
  for (auto& node : nodes) {
    Board& b = *node->board;
    const Diagnostics& d = b.diagnostics();
    NodeFigures n{.name = node->name,
                  .transmitter = node->transmitter,
                  .line = b.uart().line().describe(),
                  .console_bytes = b.uart().console().size(),
                  .instructions = b.instructions(),
                  .cycles = b.cycles(),
                  .bits_sent = b.transceiver().bits_sent(),
                  .receptions = node->console.reports,
                  .matched = 0,
                  .late_bits = d.count_kind(kLateBit),
                  .missed_bits = d.count_kind(kMissedBit),
                  .diagnostics = other_diagnostics(d),
                  .waiting = std::nullopt,
                  .hang_warned = false,
                  .write_watch = false,
                  .stores_checked = 0,
                  .write_findings = {},
                  .wrote = {}};
    if (!node->transmitter)
      n.matched = std::count_if(node->console.received.begin(), node->console.received.end(),
                                [&](const std::string& r) { return sent_payloads.contains(r); });
    inside[figures.nodes.size()]->finish(n);
    figures.nodes.push_back(std::move(n));
  }
  const auto found = findings(figures);
  print_summary(out, figures, found);
  if (vcd) {
    try {
      vcd->finish(world.now());
      fmt::print(out, "  pins written to {}\n", o.vcd);
    } catch (const VcdError& e) {
      fmt::print(err, "linksim: error: {}\n", e.what());
      return ExitCode::Usage;
    }
  }
  try {
    return extra->finish(status, world.now(), figures, found, out);
  } catch (const RunSetupError& e) {
    fmt::print(err, "linksim: error: {}\n", e.what());
    return ExitCode::Usage;
  }
}

}  // namespace

ExitCode run_boards(const RunOptions& o, const RunHooks& hooks, std::ostream& out, std::ostream& err) {
  return run_boards_impl(o, hooks, out, err);
}

}  // namespace sim::app
