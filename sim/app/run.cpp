// `linksim run` (see run.h).
#include "sim/app/run.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <tuple>

#include "sim/air/frame_decoder.h"
#include "sim/app/command_line.h"
#include "sim/app/console_lines.h"
#include "sim/app/firmware_watch.h"
#include "sim/app/fd_output.h"
#include "sim/app/gdb_serving.h"
#include "sim/app/nodes.h"
#include "sim/app/run_watch.h"
#include "sim/app/stop_signals.h"
#include "sim/app/summary.h"
#include "sim/app/text_report.h"
#include "sim/app/verdict.h"
#include "sim/board/world.h"
#include "sim/core/board_description.h"
#include "sim/core/diagnostics.h"
#include "sim/core/fault.h"
#include "sim/core/vcd.h"

namespace sim::app {
namespace {

// Reports of one kind (same board, model and kind) shown before the rest are only counted:
// a firmware that cannot keep the data clock's pace is late on every bit.
constexpr std::uint64_t kShownRepeats = 5;

// The longest a line is held for the lines stamped before it: a source that stays open
// for longer (CS held low, an endless preamble) lets the output go on, at the price of
// its own line coming out of order.
constexpr Time kMaxHold = kPicosPerSecond;

// The fault a board's channel reported: the one that stopped the run.
struct FaultSeen {
  std::string board;
  Time at = 0;
};

const char* plural(Severity s) {
  switch (s) {
    case Severity::Note: return "notes";
    case Severity::Warning: return "warnings";
    case Severity::Fault: return "faults";
  }
  return "reports";
}

// Every report of the board's channel on a line of its own: model, register, severity,
// kind, text, PC and function (the line's stamp and column give time and board). The
// first kShownRepeats of each model and kind are shown, the rest counted for the summary;
// a fault is always shown.
void watch_diagnostics(NodeRecord& node, TextReport& report, std::optional<FaultSeen>& fault) {
  node.board->diagnostics().on_report([&node, &report, &fault](const Diagnostic& d) {
    if (d.severity == Severity::Fault) fault = FaultSeen{d.board, d.at};
    Repeats& r = node.repeats[{d.model, d.kind}];
    r.severity = d.severity;
    if (d.severity != Severity::Fault && ++r.count > kShownRepeats) {
      // Stamped after the ones shown: a model may report a bit late, with its earlier time.
      if (r.count == kShownRepeats + 1)
        report.add(std::max(d.at, r.last_shown), d.board, LineKind::Diagnostic,
                   fmt::format("! {}: further {} {} on {} are counted, not shown (the summary has their number)",
                               d.model, d.kind, plural(d.severity), d.board));
      return;
    }
    r.last_shown = std::max(r.last_shown, d.at);
    report.add(d.at, d.board, LineKind::Diagnostic, "! " + describe_at_board(d));
  });
}

void watch_transceiver(NodeRecord& node, TextReport& report, bool spi_log) {
  auto& radio = node.board->transceiver();
  const std::string& name = node.name();
  radio.on_config([&report, &name, &radio](const radio::Config& c, Time at) {
    report.add(at, name, LineKind::Config, "~ transceiver configured: " + describe_config(c, radio.image_config()));
  });
  radio.on_state([&node](radio::PhyState s, Time) { node.states |= 1u << static_cast<unsigned>(s); });
  // A transaction is reported when CS rises but stamped when it fell: hold what comes
  // after that until it is out (an SPI line, or the events file's spi event).
  node.board->net(signal::kCs).on_drive([&node](bool level, bool changed, Time at) {
    if (changed) node.cs_low_since = level ? std::nullopt : std::optional<Time>(at);
  });
  if (!spi_log) return;
  radio.on_transaction([&report, &name](const radio::Transaction& t) {
    report.add(t.start, name, LineKind::Spi, "spi " + radio::describe(t));
  });
}

void watch_console(NodeRecord& node, TextReport& report, const SentPayloads& sent) {
  const std::string& name = node.name();
  node.console = std::make_unique<ConsoleLines>(sent, [&report, &name](Time start, std::string_view line, LineEnd end) {
    report.add(start, name, LineKind::Console, shown(line, end));
  });
  node.board->uart().on_byte([console = node.console.get()](const mcu::ConsoleByte& b) { console->byte(b.byte, b.at); });
}

// Whatever a node's transceiver puts on the air is read back as frames, with the sync
// word that transceiver was configured with: a node that never transmits shows none.
void watch_air(NodeRecord& node, World& world, TextReport& report, RunWatch& extra, SentPayloads& sent,
               std::uint64_t& frames_on_air) {
  node.board->transceiver().on_config([&node, &world, &report, &extra, &sent, &frames_on_air](const radio::Config& c, Time) {
    if (c.sync_bits == 0) return;  // nothing a decoder could look for
    node.frames = std::make_unique<air::FrameDecoder>(c.sync_word, c.sync_bits);
    node.frames->keep(0);
    node.frames->on_frame([&node, &report, &extra, &sent, &frames_on_air](const air::Frame& frame) {
      ++frames_on_air;
      ++node.frames_sent;
      sent.add(std::string(frame.payload.begin(), frame.payload.end()));
      report.add(frame.start, "air", LineKind::Frame, fmt::format("{} frame: {}", node.name(), frame.describe()),
                 node.name());
      extra.frame(node.name(), frame);
    });
    node.frames->listen(world.air(), node.board->transceiver().air_transmitter());
  });
}

std::string register_dump(const Board::Registers& r, const Board& board) {
  static constexpr const char* kNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                             "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  std::string out = fmt::format("! core registers at the fault ({} mode, {}):", r.mode(), r.thumb() ? "Thumb" : "ARM");
  for (unsigned n = 0; n < 16; ++n) out += fmt::format(" {}=0x{:08X}", kNames[n], r.r[n]);
  return out + fmt::format(" cpsr=0x{:08X} (pc in {})", r.cpsr, board.function_at(r.r[15]));
}

HeldHistories held_histories(const std::vector<std::unique_ptr<NodeRecord>>& nodes, const TextReport& report,
                             const SentPayloads& sent) {
  HeldHistories held{{"text lines waiting", report.pending()}, {"sent payloads", sent.size()}};
  for (auto& node : nodes) {
    Board& b = *node->board;
    auto add = [&](std::string_view what, std::size_t n) {
      held.emplace_back(fmt::format("{} {}", node->name(), what), n);
    };
    add("console bytes held", node->console->held_bytes());
    add("console bytes kept", b.uart().console().size());
    add("UART overruns kept", b.uart().overruns().size());
    add("transactions kept", b.transceiver().transactions().size());
    add("transceiver diagnostics kept", b.transceiver().diagnostics().size());
    add("late bits kept", b.transceiver().late_bits().size());
    add("missed bits kept", b.transceiver().missed_bits().size());
    add("channel diagnostics kept", b.diagnostics().kept().size());
    add("net edges kept", b.nets().edges_kept());
    add("frames kept", node->frames ? node->frames->frames().size() : 0);
    add("repeat counters", node->repeats.size());
  }
  return held;
}

// The reports counted and not shown, one summary line per board, model and kind.
void print_repeats(std::ostream& out, const std::vector<std::unique_ptr<NodeRecord>>& nodes) {
  for (auto& node : nodes)
    for (const auto& [key, r] : node->repeats)
      if (r.count > kShownRepeats)
        fmt::print(out, "  ... and {} more {} {} on {}\n", grouped(r.count - kShownRepeats), key.second,
                   plural(r.severity), node->name());
}

// Whether stdout took everything written so far; a failure ends the run.
enum class OutputState { Fine, PipeClosed, Failed };
OutputState output_state(std::ostream& out) {
  if (out.good()) return OutputState::Fine;
  return write_error(out) == EPIPE ? OutputState::PipeClosed : OutputState::Failed;
}

air::AirSettings air_settings(const RunOptions& o, const Setup& setup) {
  return {.seed = o.seed, .ber = setup.ber, .model = setup.model};
}

// The outputs, then the boards and everything that watches them, before the first
// instruction: whatever the user got wrong throws UsageError from here.
cli::Files files_of(const RunOptions& o, const Setup& setup) {
  cli::Files files;
  if (!setup.file.empty()) files.input("the scenario file", setup.file);
  for (const NodeSetup& n : setup.nodes) files.input("the input image", n.image);
  add_output_files(o, files);
  return files;
}

ExitCode run_setup_impl(const RunOptions& o, const Setup& setup, const RunHooks& hooks, std::ostream& std_out,
                        std::ostream& err) {
  if (setup.nodes.empty()) throw UsageError("give at least one board (--node NAME=IMAGE, --tx IMAGE or --rx IMAGE)");
  const cli::Files files = files_of(o, setup);
  if (auto why = files.check()) throw UsageError(*why);
  // An output on standard output takes it; what a person reads goes to stderr then.
  std::ostream& out = files.stdout_taken() ? err : std_out;
  std::optional<World> world_storage;
  try {
    world_storage.emplace(air_settings(o, setup));
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  World& world = *world_storage;
  world.set_lockstep(o.no_fast_forward || o.lockstep);

  std::vector<std::unique_ptr<NodeRecord>> nodes;
  for (const NodeSetup& n : setup.nodes) {
    BoardOptions board_options;
    board_options.radio.data_rate_override = o.data_rate;
    board_options.radio.rx_lead_bytes = o.rx_lead;
    board_options.radio.channel_override = n.channel;
    // The run listens to every log as it goes: the models keep nothing, so memory stays
    // flat however long the run.
    board_options.radio.keep_logs = 0;
    board_options.fast_forward = !(o.no_fast_forward || o.no_loop_skip);
    board_options.radio.computed_data_clock = !(o.no_fast_forward || o.no_clock_on_read);
    board_options.computed_uart_line = board_options.radio.computed_data_clock;
    board_options.power_on = n.power_on;
    try {
      const Image image = Image::load(n.image);
      // The node's place on the air first: its transceiver attaches to it by name.
      world.air().add_node(n.name, n.air);
      auto node = std::make_unique<NodeRecord>();
      node->setup = &n;
      node->board = &world.add_board(n.name, image, board_options);
      node->board->uart().keep(0);
      nodes.push_back(std::move(node));
    } catch (const ImageError& e) {
      throw UsageError(n.where.empty() ? e.what() : fmt::format("{}: {}", n.where, e.what()));
    } catch (const std::invalid_argument& e) {
      throw UsageError(fmt::format("node {}: {}", n.name, e.what()));
    }
  }
  for (const LinkSetup& l : setup.links) {
    const auto from = world.air().find_node(l.from), to = world.air().find_node(l.to);
    if (!from || !to) throw UsageError(fmt::format("link {} -> {}: no node named {}", l.from, l.to, from ? l.to : l.from));
    try {
      world.air().set_link(*from, *to, l.settings);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }

  // The VCD file is created before the first instruction runs, so a bad path costs no run.
  std::unique_ptr<VcdWriter> vcd;
  if (!o.vcd.empty()) {
    try {
      const auto timescale = VcdTimescale::parse(o.vcd_timescale);
      vcd = o.vcd == "-" ? std::make_unique<VcdWriter>(std_out, timescale) : std::make_unique<VcdWriter>(o.vcd, timescale);
    } catch (const VcdError& e) {
      throw UsageError(e.what());
    }
    for (auto& node : nodes) vcd->add_scope(node->name(), node->board->nets());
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
    throw UsageError(e.what());
  }

  // --quiet: the run's lines go nowhere; the summary and the verdict still go to `out`.
  std::ostream nowhere(nullptr);
  TextReport report(o.quiet ? nowhere : out);
  {
    std::vector<std::string> names;
    for (auto& node : nodes) names.push_back(node->name());
    report.set_columns(names);
  }
  std::unique_ptr<RunWatch> extra;
  try {
    std::vector<BoardInfo> infos;
    for (auto& node : nodes) {
      const auto& at = node->setup->air.position;
      infos.push_back({node->name(), node->setup->given_role, node->board->image().path(), {at.x, at.y, at.z}});
    }
    extra = std::make_unique<RunWatch>(o, infos, report, std_out);
    for (auto& node : nodes) extra->watch(*node->board);
  } catch (const RunSetupError& e) {
    throw UsageError(e.what());
  }
  extra->announce(out);

  SentPayloads sent;
  std::uint64_t frames_on_air = 0;
  std::optional<FaultSeen> fault;
  for (auto& node : nodes) {
    watch_console(*node, report, sent);
    watch_diagnostics(*node, report, fault);
    watch_transceiver(*node, report, o.spi_log);
    watch_air(*node, world, report, *extra, sent, frames_on_air);
  }
  std::uint64_t collisions = 0;
  world.air().on_collision([&](const air::Collision& c) {
    ++collisions;
    const std::string& receiver = world.air().node_name(c.receiver);
    for (auto& node : nodes)
      if (node->name() == receiver) ++node->collisions;
    const std::string text = describe_collision(c, world.air());
    report.add(c.start, "air", LineKind::Frame, text, receiver);
    std::vector<std::string> transmitters;
    for (int id : c.transmitters) transmitters.push_back(world.air().node_name(id));
    extra->collision(c.start, receiver, transmitters, c.captured_by >= 0 ? world.air().node_name(c.captured_by) : "",
                     text);
  });

  if (hooks.before_run) hooks.before_run(world);

  // What is older than every board's earliest possible next line is final: print it.
  // Returns that time, for the events file.
  OutputState output = OutputState::Fine;
  auto flush_report = [&](Time upto) -> Time {
    Time before = upto;
    for (auto& node : nodes)
      if (auto from = node->holds_from()) before = std::min(before, *from);
    if (upto > kMaxHold) before = std::max(before, upto - kMaxHold);
    if (report.flush(before) > 0 && output == OutputState::Fine) {
      out.flush();
      output = output_state(out);
    }
    return before;
  };
  // The run is over: lines without their line feed go out marked, then everything held.
  auto flush_rest = [&] {
    for (auto& node : nodes) node->console->finish();
    report.flush_all();
    out.flush();
    if (output == OutputState::Fine) output = output_state(out);
  };

  std::unique_ptr<GdbServing> gdb;
  if (!o.gdb.empty()) {
    try {
      std::vector<GdbRequest> requests;
      for (const auto& text : o.gdb) {
        std::string error;
        requests.push_back(*parse_gdb_request(text, error));  // checked as the option was parsed
      }
      gdb = std::make_unique<GdbServing>(world, requests, err, o.gdb_unlimited);
    } catch (const std::exception& e) {  // a bad request, a port that cannot be opened
      throw UsageError(e.what());
    }
    world.set_board_runner([&gdb](Board& board, Time t) { return gdb->run_board(board, t); });
  }

  const auto wall_start = std::chrono::steady_clock::now();
  ExitCode status = ExitCode::Success;
  // Where the run ended: the end of the last step, or the fault that stopped it (the
  // boards step apart, so the last step's end may lie well before it).
  Time reached = 0;
  try {
    // One step at a time, to stop early once the console checks have their answer, a
    // stop signal came, stdout failed or a debugger killed the run.
    const Time end = from_seconds(o.seconds);
    bool done = false;
    while (world.now() < end && !done) {
      const bool reached = world.run_until(std::min(end, world.now() + world.step()), [&](Time t) {
        const Time settled = flush_report(t);
        if (vcd) vcd->flush(t);
        for (auto& w : inside) w->after_quantum(t);
        if (gdb) extra->held(gdb->take_held());
        // Under --strict the run goes to its end: the findings are about the whole run.
        const bool answered = extra->after_quantum(t, settled) && o.stop_when_met && !o.strict;
        done = answered || stop_signal() != 0 || output != OutputState::Fine;
      });
      done = done || !reached;
    }
    if (gdb) {
      gdb->finish();
      if (const auto node = gdb->killed_by())
        fmt::print(err, "{}: the debugger of {} killed the run at {:.6f} s\n", o.command, *node, to_seconds(world.now()));
    }
  } catch (const Fault& e) {
    // The firmware's doing: what ran until then is shown, the faulting board's registers
    // after it, and the summary follows. Any other exception is the bench's own and leaves
    // this function (run_linksim).
    const auto at = fault ? fault->at : world.now();
    reached = std::max(world.now(), at);
    const auto faulted = std::find_if(nodes.begin(), nodes.end(), [&](auto& n) { return fault && n->name() == fault->board; });
    std::string mode;
    if (faulted != nodes.end()) {
      const Board& b = *(*faulted)->board;
      const auto regs = b.registers();
      report.add(at, b.name(), LineKind::Diagnostic, register_dump(regs, b));
      mode = fmt::format(" ({} mode, {})", regs.mode(), regs.thumb() ? "Thumb" : "ARM");
    }
    flush_rest();
    if (fault)
      fmt::print(err, "{}: fault at {:.6f} s on {}: {}{}\n", o.command, to_seconds(at), fault->board, e.what(), mode);
    else
      fmt::print(err, "{}: fault at {:.6f} s: {}\n", o.command, to_seconds(at), e.what());
    extra->fault(fault ? fault->board : "", at, e.what());
    extra->after_quantum(reached, kNever);
    status = ExitCode::FirmwareFault;
  } catch (...) {
    flush_rest();  // what the boards did before the bench failed is still worth seeing
    throw;
  }
  if (status == ExitCode::Success) flush_rest();
  reached = std::max(reached, world.now());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  if (hooks.after_run) hooks.after_run(world, held_histories(nodes, report, sent));

  const int signal = stop_signal();
  if (status == ExitCode::Success && signal != 0) {
    status = signal == SIGTERM ? ExitCode::Terminated : ExitCode::Interrupted;
    fmt::print(err, "{}: {} ended the run at {:.6f} s simulated\n", o.command, signal_name(signal), to_seconds(world.now()));
  }

  RunFigures figures{.simulated = reached, .wall_seconds = wall, .frames_on_air = frames_on_air,
                     .collisions = collisions, .nodes = {}, .ended_by = {}};
  for (auto& node : nodes) figures.nodes.push_back(figures_of(*node, world.air(), nodes));
  for (std::size_t i = 0; i < nodes.size(); ++i) inside[i]->finish(figures.nodes[i]);
  if (status == ExitCode::Interrupted || status == ExitCode::Terminated) figures.ended_by = signal_name(signal);
  const auto found = findings(figures);
  // Without stdout there is no summary to give, but the VCD and the events are still
  // made whole.
  if (output == OutputState::Fine) {
    print_summary(out, figures, found);
    print_repeats(out, nodes);
  }
  if (vcd) {
    try {
      vcd->finish(reached);
      if (output == OutputState::Fine && o.vcd != "-") fmt::print(out, "  pins written to {}\n", o.vcd);
    } catch (const VcdError& e) {
      fmt::print(err, "{}: error: {}\n", o.command, e.what());
      status = ExitCode::OutputFailed;
    }
  }
  const ExitCode verdict = extra->verdict(status, found, out);
  // The code the process returns, decided before it is recorded: the events' summary and
  // the verdict line say the same, whatever stdout's reader did.
  out.flush();
  if (output == OutputState::Fine) output = output_state(out);
  status = verdict;
  switch (output) {
    case OutputState::Fine: break;
    case OutputState::PipeClosed: status = ExitCode::PipeClosed; break;  // quietly: the reader chose to stop
    case OutputState::Failed: {
      const int cause = write_error(out);
      fmt::print(err, "{}: error: cannot write the output: {}\n", o.command, cause ? std::strerror(cause) : "write failed");
      status = ExitCode::OutputFailed;
    }
  }
  if (verdict == ExitCode::OutputFailed) status = verdict;
  try {
    extra->record(status, reached, figures, found);
  } catch (const RunOutputError& e) {
    if (o.events == "-" && write_error(std_out) == EPIPE) {
      status = ExitCode::PipeClosed;
    } else {
      fmt::print(err, "{}: error: {}\n", o.command, e.what());
      status = ExitCode::OutputFailed;
    }
  }
  if (output == OutputState::Fine) print_verdict(out, status);
  out.flush();
  return status;
}

}  // namespace

ExitCode run_boards(const RunOptions& o, const RunHooks& hooks, std::ostream& out, std::ostream& err) {
  try {
    Setup setup = setup_from_options(o);
    if (o.ber != 0.0) setup.ber = o.ber;  // --ber 0 leaves the model's rate
    return run_setup_impl(o, setup, hooks, out, err);
  } catch (const SetupError& e) {
    fmt::print(err, "linksim run: error: {}\n", e.what());
  } catch (const UsageError& e) {
    fmt::print(err, "linksim run: error: {}\n", e.what());
  }
  return ExitCode::Usage;
}

ExitCode run_setup(const RunOptions& o, const Setup& setup, const RunHooks& hooks, std::ostream& out,
                   std::ostream& err) {
  return run_setup_impl(o, setup, hooks, out, err);
}

}  // namespace sim::app
