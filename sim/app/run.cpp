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
#include "sim/app/console_lines.h"
#include "sim/app/firmware_watch.h"
#include "sim/app/fd_output.h"
#include "sim/app/gdb_serving.h"
#include "sim/app/run_watch.h"
#include "sim/app/stop_signals.h"
#include "sim/app/summary.h"
#include "sim/app/text_report.h"
#include "sim/board/world.h"
#include "sim/core/board_description.h"
#include "sim/core/diagnostics.h"
#include "sim/core/fault.h"
#include "sim/core/vcd.h"

namespace sim::app {
namespace {

constexpr std::string_view kLateBit = "late-bit", kMissedBit = "missed-bit";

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

// Diagnostics of one (model, kind) on one board, past the ones shown.
struct Repeats {
  std::uint64_t count = 0;
  Severity severity = Severity::Warning;
  Time last_shown = 0;  // the latest stamp of the ones shown
};

struct Node {
  Board* board = nullptr;
  std::string name;
  bool transmitter = false;
  std::unique_ptr<ConsoleLines> console;
  std::unique_ptr<air::FrameDecoder> frames;
  std::optional<Time> cs_low_since;  // a transaction in progress (--spi-log)
  std::map<std::pair<std::string, std::string>, Repeats> repeats;

  // The earliest stamp this board may still give a line it has not made yet.
  std::optional<Time> holds_from() const {
    std::optional<Time> from = console->open_since();
    auto earlier = [&from](std::optional<Time> t) {
      if (t && (!from || *t < *from)) from = t;
    };
    earlier(cs_low_since);
    if (frames) earlier(frames->earliest_pending());
    return from;
  }
};

std::vector<std::string> node_names(std::string_view base, std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i)
    names.push_back(count == 1 ? std::string(base) : fmt::format("{}{}", base, i));
  return names;
}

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
void watch_diagnostics(Node& node, TextReport& report, std::optional<FaultSeen>& fault) {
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

// What the channel counted apart from late and missed bits, which have their own figures.
std::uint64_t other_diagnostics(const Diagnostics& d) {
  return d.count() - d.count_kind(kLateBit) - d.count_kind(kMissedBit);
}

void watch_transceiver(Node& node, TextReport& report, bool spi_log) {
  auto& radio = node.board->transceiver();
  const std::string& name = node.name;
  radio.on_config([&report, &name](const radio::Config& c, Time at) {
    report.add(at, name, LineKind::Config, "~ transceiver configured: " + c.describe());
  });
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

void watch_console(Node& node, TextReport& report, const SentPayloads& sent) {
  const std::string& name = node.name;
  node.console = std::make_unique<ConsoleLines>(sent, [&report, &name](Time start, std::string_view line, LineEnd end) {
    report.add(start, name, LineKind::Console, shown(line, end));
  });
  node.board->uart().on_byte([console = node.console.get()](const mcu::ConsoleByte& b) { console->byte(b.byte, b.at); });
}

// The decoder follows the sync word the transmitter's transceiver was configured with.
void watch_air(Node& node, World& world, TextReport& report, RunWatch& extra, SentPayloads& sent,
               std::uint64_t& frames_on_air) {
  node.board->transceiver().on_config([&node, &world, &report, &extra, &sent, &frames_on_air](const radio::Config& c, Time) {
    if (c.sync_bits == 0) return;  // nothing a decoder could look for
    node.frames = std::make_unique<air::FrameDecoder>(c.sync_word, c.sync_bits);
    node.frames->keep(0);
    node.frames->on_frame([&node, &report, &extra, &sent, &frames_on_air](const air::Frame& frame) {
      ++frames_on_air;
      sent.add(std::string(frame.payload.begin(), frame.payload.end()));
      report.add(frame.start, "air", LineKind::Frame, fmt::format("{} frame: {}", node.name, frame.describe()),
                 node.name);
      extra.frame(node.name, frame);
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

HeldHistories held_histories(const std::vector<std::unique_ptr<Node>>& nodes, const TextReport& report,
                             const SentPayloads& sent) {
  HeldHistories held{{"text lines waiting", report.pending()}, {"sent payloads", sent.size()}};
  for (auto& node : nodes) {
    Board& b = *node->board;
    auto add = [&](std::string_view what, std::size_t n) { held.emplace_back(fmt::format("{} {}", node->name, what), n); };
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

RunFigures run_figures(const std::vector<std::unique_ptr<Node>>& nodes, Time end, double wall,
                       std::uint64_t frames_on_air) {
  RunFigures figures{end, wall, frames_on_air, {}, {}};
  for (auto& node : nodes) {
    Board& b = *node->board;
    const Diagnostics& d = b.diagnostics();
    figures.nodes.push_back({.name = node->name,
                             .transmitter = node->transmitter,
                             .line = b.uart().line().describe(),
                             .console_bytes = b.uart().bytes_sent(),
                             .instructions = b.instructions(),
                             .cycles = b.cycles(),
                             .bits_sent = b.transceiver().bits_sent(),
                             .receptions = node->console->reports(),
                             .matched = node->transmitter ? 0 : node->console->matched(),
                             .late_bits = d.count_kind(kLateBit),
                             .missed_bits = d.count_kind(kMissedBit),
                             .diagnostics = other_diagnostics(d)});
  }
  return figures;
}

// The reports counted and not shown, one summary line per board, model and kind.
void print_repeats(std::ostream& out, const std::vector<std::unique_ptr<Node>>& nodes) {
  for (auto& node : nodes)
    for (const auto& [key, r] : node->repeats)
      if (r.count > kShownRepeats)
        fmt::print(out, "  ... and {} more {} {} on {}\n", grouped(r.count - kShownRepeats), key.second,
                   plural(r.severity), node->name);
}

// Whether stdout took everything written so far; a failure ends the run.
enum class OutputState { Fine, PipeClosed, Failed };
OutputState output_state(std::ostream& out) {
  if (out.good()) return OutputState::Fine;
  return write_error(out) == EPIPE ? OutputState::PipeClosed : OutputState::Failed;
}

ExitCode run_boards_impl(const RunOptions& o, const RunHooks& hooks, std::ostream& out, std::ostream& err) {
  if (o.tx_images.empty() && o.rx_images.empty()) {
    fmt::print(err, "linksim: error: give at least one board (--tx IMAGE or --rx IMAGE)\n");
    return ExitCode::Usage;
  }
  if (auto why = check_outputs(o)) {
    fmt::print(err, "linksim: error: {}\n", *why);
    return ExitCode::Usage;
  }
  World world(o.seed, o.ber);
  BoardOptions board_options;
  board_options.radio.data_rate_override = o.data_rate;
  board_options.radio.rx_lead_bytes = o.rx_lead;
  // The run listens to every log as it goes: the models keep nothing, so memory stays
  // flat however long the run.
  board_options.radio.keep_logs = 0;
  board_options.fast_forward = !(o.no_fast_forward || o.no_loop_skip);
  board_options.radio.computed_data_clock = !(o.no_fast_forward || o.no_clock_on_read);

  std::vector<std::unique_ptr<Node>> nodes;
  auto add = [&](const std::string& path, const std::string& name, Role role) -> bool {
    try {
      const Image image = Image::load(path);
      auto node = std::make_unique<Node>();
      node->board = &world.add_board(name, role, image, board_options);
      node->board->uart().keep(0);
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

  SentPayloads sent;
  std::uint64_t frames_on_air = 0;
  std::optional<FaultSeen> fault;
  for (auto& node : nodes) {
    watch_console(*node, report, sent);
    watch_diagnostics(*node, report, fault);
    watch_transceiver(*node, report, o.spi_log);
    if (node->transmitter) watch_air(*node, world, report, *extra, sent, frames_on_air);
  }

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
    // One quantum at a time, to stop early once the console checks have their answer, a
    // stop signal came, stdout failed or a debugger killed the run.
    const Time end = from_seconds(o.seconds);
    bool done = false;
    while (world.now() < end && !done) {
      const bool reached = world.run_until(std::min(end, world.now() + World::kDefaultQuantum), [&](Time t) {
        const Time settled = flush_report(t);
        if (vcd) vcd->flush(t);
        for (auto& w : inside) w->after_quantum(t);
        if (gdb) extra->held(gdb->take_held());
        done = extra->after_quantum(t, settled) || stop_signal() != 0 || output != OutputState::Fine;
      });
      done = done || !reached;
    }
    if (gdb) {
      gdb->finish();
      if (const auto node = gdb->killed_by())
        fmt::print(err, "linksim: the debugger of {} killed the run at {:.6f} s\n", *node, to_seconds(world.now()));
    }
  } catch (const Fault& e) {
    // The firmware's doing: what ran until then is shown, the faulting board's registers
    // after it, and the summary follows. Any other exception is the bench's own and leaves
    // this function (run_linksim).
    const auto at = fault ? fault->at : world.now();
    const auto faulted = std::find_if(nodes.begin(), nodes.end(), [&](auto& n) { return fault && n->name == fault->board; });
    std::string mode;
    if (faulted != nodes.end()) {
      const Board& b = *(*faulted)->board;
      const auto regs = b.registers();
      report.add(at, b.name(), LineKind::Diagnostic, register_dump(regs, b));
      mode = fmt::format(" ({} mode, {})", regs.mode(), regs.thumb() ? "Thumb" : "ARM");
    }
    flush_rest();
    if (fault)
      fmt::print(err, "linksim: fault at {:.6f} s on {}: {}{}\n", to_seconds(at), fault->board, e.what(), mode);
    else
      fmt::print(err, "linksim: fault at {:.6f} s: {}\n", to_seconds(at), e.what());
    extra->fault(fault ? fault->board : "", at, e.what());
    extra->after_quantum(world.now(), kNever);
    status = ExitCode::FirmwareFault;
  } catch (...) {
    flush_rest();  // what the boards did before the bench failed is still worth seeing
    throw;
  }
  if (status == ExitCode::Success) flush_rest();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  if (hooks.after_run) hooks.after_run(world, held_histories(nodes, report, sent));

  const int signal = stop_signal();
  if (status == ExitCode::Success && signal != 0) {
    status = signal == SIGTERM ? ExitCode::Terminated : ExitCode::Interrupted;
    fmt::print(err, "linksim: {} ended the run at {:.6f} s simulated\n", signal_name(signal), to_seconds(world.now()));
  }

  RunFigures figures = run_figures(nodes, world.now(), wall, frames_on_air);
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
      vcd->finish(world.now());
      if (output == OutputState::Fine) fmt::print(out, "  pins written to {}\n", o.vcd);
    } catch (const VcdError& e) {
      fmt::print(err, "linksim: error: {}\n", e.what());
      status = ExitCode::OutputFailed;
    }
  }
  try {
    status = extra->finish(status, world.now(), figures, found, out);
  } catch (const RunOutputError& e) {
    fmt::print(err, "linksim: error: {}\n", e.what());
    status = ExitCode::OutputFailed;
  }
  out.flush();
  if (output == OutputState::Fine) output = output_state(out);
  switch (output) {
    case OutputState::Fine: break;
    case OutputState::PipeClosed: return ExitCode::PipeClosed;  // quietly: the reader chose to stop
    case OutputState::Failed: {
      const int cause = write_error(out);
      fmt::print(err, "linksim: error: cannot write the output: {}\n", cause ? std::strerror(cause) : "write failed");
      return ExitCode::OutputFailed;
    }
  }
  return status;
}

}  // namespace

ExitCode run_boards(const RunOptions& o, const RunHooks& hooks, std::ostream& out, std::ostream& err) {
  return run_boards_impl(o, hooks, out, err);
}

}  // namespace sim::app
