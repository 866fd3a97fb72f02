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
#include "sim/app/gdb_serving.h"
#include "sim/app/nodes.h"
#include "sim/app/run_watch.h"
#include "sim/app/summary.h"
#include "sim/app/text_report.h"
#include "sim/board/world.h"
#include "sim/core/diagnostics.h"
#include "sim/core/fault.h"
#include "sim/core/vcd.h"

namespace sim::app {
namespace {

// The latest fault a board's channel reported: the one that stopped the run.
struct FaultSeen {
  std::string board;
  Time at = 0;
};

// Every report of the board's channel on a line of its own: model, register, severity,
// kind, text, PC and function (the line's stamp and column give time and board).
void watch_diagnostics(Board& board, TextReport& report, std::optional<FaultSeen>& fault) {
  board.diagnostics().on_report([&report, &fault](const Diagnostic& d) {
    report.add(d.at, d.board, "! " + describe_at_board(d));
    if (d.severity == Severity::Fault) fault = FaultSeen{d.board, d.at};
  });
}

void watch_transceiver(NodeRecord& node, TextReport& report, bool spi_log) {
  Board& board = *node.board;
  auto& radio = board.transceiver();
  radio.on_config([&report, &board](const radio::Config& c, Time at) {
    report.add(at, board.name(), "~ transceiver configured: " + describe_config(c, board.transceiver().image_config()));
  });
  radio.on_state([&node](radio::PhyState s, Time) { node.states |= 1u << static_cast<unsigned>(s); });
  if (spi_log)
    radio.on_transaction([&report, &board](const radio::Transaction& t) {
      report.add(t.start, board.name(), "spi " + radio::describe(t));
    });
}

// Whatever a node's transceiver puts on the air is read back as frames, with the sync
// word that transceiver was configured with: a node that never transmits shows none.
void watch_frames(NodeRecord& node, air::Air& air, TextReport& report, RunWatch& extra,
                  std::set<std::string>& sent_payloads, std::uint64_t& frames_on_air) {
  NodeRecord* n = &node;
  node.board->transceiver().on_config([&, n](const radio::Config& c, Time) {
    if (c.sync_bits == 0) return;  // nothing a decoder could look for
    n->frames = std::make_unique<air::FrameDecoder>(c.sync_word, c.sync_bits);
    n->frames->on_frame([&, n](const air::Frame& frame) {
      ++frames_on_air;
      ++n->frames_sent;
      sent_payloads.insert(std::string(frame.payload.begin(), frame.payload.end()));
      report.add(frame.start, n->board->name(), "air", fmt::format("{} frame: {}", n->board->name(), frame.describe()));
      extra.frame(n->board->name(), frame);
    });
    n->frames->listen(air, n->board->transceiver().air_transmitter());
  });
}

air::AirSettings air_settings(const RunOptions& o, const Setup& setup) {
  return {.seed = o.seed, .ber = setup.ber, .model = setup.model};
}

ExitCode run_setup_impl(const RunOptions& o, const Setup& setup, const RunHooks& hooks, std::ostream& out,
                        std::ostream& err) {
  if (setup.nodes.empty()) {
    fmt::print(err, "linksim: error: give at least one board (--node NAME=IMAGE, --tx IMAGE or --rx IMAGE)\n");
    return ExitCode::Usage;
  }
  std::optional<World> world_storage;
  try {
    world_storage.emplace(air_settings(o, setup));
  } catch (const std::invalid_argument& e) {
    fmt::print(err, "linksim: error: {}\n", e.what());
    return ExitCode::Usage;
  }
  World& world = *world_storage;

  std::vector<std::unique_ptr<NodeRecord>> nodes;
  for (const NodeSetup& n : setup.nodes) {
    BoardOptions board_options;
    board_options.radio.data_rate_override = o.data_rate;
    board_options.radio.rx_lead_bytes = o.rx_lead;
    board_options.radio.channel_override = n.channel;
    board_options.fast_forward = !o.no_fast_forward;
    board_options.power_on = n.power_on;
    try {
      const Image image = Image::load(n.image);
      // The node's place on the air first: its transceiver attaches to it by name.
      world.air().add_node(n.name, n.air);
      auto node = std::make_unique<NodeRecord>();
      node->setup = &n;
      node->index = nodes.size();
      node->board = &world.add_board(n.name, image, board_options);
      nodes.push_back(std::move(node));
    } catch (const ImageError& e) {
      fmt::print(err, "linksim: error: {}\n", e.what());
      return ExitCode::Usage;
    } catch (const std::invalid_argument& e) {
      fmt::print(err, "linksim: error: node {}: {}\n", n.name, e.what());
      return ExitCode::Usage;
    }
  }
  for (const LinkSetup& l : setup.links) {
    const auto from = world.air().find_node(l.from), to = world.air().find_node(l.to);
    if (!from || !to) {
      fmt::print(err, "linksim: error: link {} -> {}: no node named {}\n", l.from, l.to, from ? l.to : l.from);
      return ExitCode::Usage;
    }
    try {
      world.air().set_link(*from, *to, l.settings);
    } catch (const std::invalid_argument& e) {
      fmt::print(err, "linksim: error: {}\n", e.what());
      return ExitCode::Usage;
    }
  }

  // The VCD file is created before the first instruction runs, so a bad path costs no run.
  std::unique_ptr<VcdWriter> vcd;
  if (!o.vcd.empty()) {
    try {
      vcd = std::make_unique<VcdWriter>(o.vcd, VcdTimescale::parse(o.vcd_timescale));
    } catch (const VcdError& e) {
      fmt::print(err, "linksim: error: {}\n", e.what());
      return ExitCode::Usage;
    }
    for (auto& node : nodes) vcd->add_scope(node->setup->name, node->board->nets());
  }

  // --quiet: the run's lines go nowhere; the summary and the verdict still go to `out`.
  std::ostream nowhere(nullptr);
  TextReport report(o.quiet ? nowhere : out);
  {
    std::vector<std::string> names;
    for (auto& node : nodes) names.push_back(node->setup->name);
    report.set_sources(std::move(names));
  }
  std::unique_ptr<RunWatch> extra;
  try {
    std::vector<BoardInfo> infos;
    for (auto& node : nodes) infos.push_back({node->setup->name, node->setup->given_role, node->board->image().path()});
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
    watch_transceiver(*node, report, o.spi_log);
    watch_frames(*node, world.air(), report, *extra, sent_payloads, frames_on_air);
  }
  std::uint64_t collisions = 0;
  world.air().on_collision([&](const air::Collision& c) {
    ++collisions;
    const std::string& receiver = world.air().node_name(c.receiver);
    for (auto& node : nodes)
      if (node->setup->name == receiver) ++node->collisions;
    const std::string text = describe_collision(c, world.air());
    report.add(c.start, receiver, "air", text);
    std::vector<std::string> transmitters;
    for (int id : c.transmitters) transmitters.push_back(world.air().node_name(id));
    extra->collision(c.start, receiver, transmitters, c.captured_by >= 0 ? world.air().node_name(c.captured_by) : "",
                     text);
  });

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
      const bool reached = world.run_until(std::min(end, world.now() + world.quantum()), [&](Time t) {
        report.flush();
        if (vcd) vcd->flush(t);
        if (gdb) extra->held(gdb->take_held());
        done = extra->after_quantum(t) && o.stop_when_met;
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

  RunFigures figures{.simulated = world.now(), .wall_seconds = wall, .frames_on_air = frames_on_air,
                     .collisions = collisions, .nodes = {}};
  for (auto& node : nodes) figures.nodes.push_back(figures_of(*node, world.air(), nodes, sent_payloads));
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
  Setup setup;
  try {
    setup = setup_from_options(o);
  } catch (const SetupError& e) {
    fmt::print(err, "linksim: error: {}\n", e.what());
    return ExitCode::Usage;
  }
  if (o.ber != 0.0) setup.ber = o.ber;  // --ber 0 leaves the model's rate
  return run_setup_impl(o, setup, hooks, out, err);
}

ExitCode run_setup(const RunOptions& o, const Setup& setup, const RunHooks& hooks, std::ostream& out,
                   std::ostream& err) {
  return run_setup_impl(o, setup, hooks, out, err);
}

}  // namespace sim::app
