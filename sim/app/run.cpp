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
#include "sim/app/events.h"
#include "sim/app/fd_output.h"
#include "sim/app/firmware_watch.h"
#include "sim/app/gdb_serving.h"
#include "sim/app/nodes.h"
#include "sim/app/profile_outputs.h"
#include "sim/app/run_record.h"
#include "sim/app/run_watch.h"
#include "sim/app/summary.h"
#include "sim/app/text_report.h"
#include "sim/app/verdict.h"
#include "sim/board/world.h"
#include "sim/cli/command_line.h"
#include "sim/cli/stop_signals.h"
#include "sim/core/board_description.h"
#include "sim/core/diagnostics.h"
#include "sim/core/fault.h"
#include "sim/core/vcd.h"
#include "sim/view/air_map.h"
#include "sim/view/page.h"
#include "sim/view/trace.h"

namespace sim::app {
namespace {

// The longest a record is held for the records stamped before it: a source that stays
// open for longer (CS held low, an endless preamble) lets the output go on, at the price
// of its own line coming out of order.
constexpr Time kMaxHold = kPicosPerSecond;

// The fault a board's channel reported: the one that stopped the run.
struct FaultSeen {
  std::string board;
  Time at = 0;
};

// Every report of the board's channel is a record (the text shows the first few of each
// kind: text_report.h). A fault is kept per board, as boards may run at once: the run
// names the earliest.
void watch_diagnostics(NodeRecord& node, RunRecord& record, std::optional<FaultSeen>& fault) {
  node.board->diagnostics().on_report([&record, &fault](const Diagnostic& d) {
    if (d.severity == Severity::Fault) fault = FaultSeen{d.board, d.at};
    record.add({d.at, d.board, d});
  });
}

// The fault that stopped the run: the World throws the one of the board that stopped
// earliest, then the first added; the boards' own reports say the same.
std::optional<FaultSeen> earliest(const std::vector<std::optional<FaultSeen>>& faults) {
  std::optional<FaultSeen> first;
  for (const auto& f : faults)
    if (f && (!first || f->at < first->at)) first = f;
  return first;
}

// `transactions`: whether any reader wants each SPI transaction (--spi-log, --events).
void watch_transceiver(NodeRecord& node, RunRecord& record, bool transactions) {
  auto& radio = node.board->transceiver();
  const std::string& name = node.name();
  radio.on_config([&record, &name, &radio](const radio::Config& c, Time at) {
    record.add({at, name, ConfigApplied{c.describe(), describe_config(c, radio.image_config())}});
  });
  radio.on_state([&node](radio::PhyState s, Time) { node.states |= 1u << static_cast<unsigned>(s); });
  // A transaction is reported when CS rises but stamped when it fell: hold what comes
  // after that until it is out.
  node.board->net(signal::kCs).on_drive([&node](bool level, bool changed, Time at) {
    if (changed) node.cs_low_since = level ? std::nullopt : std::optional<Time>(at);
  });
  if (!transactions) return;
  radio.on_transaction([&record, &name](const radio::Transaction& t) { record.add({t.start, name, t}); });
}

// The one place a console is cut into lines: the record gets each line once.
void watch_console(NodeRecord& node, RunRecord& record, const SentPayloads& sent) {
  node.console = std::make_unique<ConsoleLines>(sent, [&record, &node](Time start, std::string_view line, LineEnd end) {
    // A line cut at its length ends with the byte before the one that cut it.
    const Time end_at = end == LineEnd::Cut ? node.byte_end_before : node.byte_end;
    record.add({start, node.name(), ConsoleLine{std::string(line), end, end_at}});
  });
  node.board->uart().on_byte([&node, &uart = node.board->uart()](const mcu::ConsoleByte& b) {
    node.byte_end_before = node.byte_end;
    node.byte_end = b.at + uart.frame_time(b.line);
    node.console->byte(b.byte, b.at);
  });
}

// What only the views draw: the PHY states reached (the first the power-on one), the
// receptions and each run of an interrupt handler (one the run's end or a reset cut
// short is none).
void watch_for_views(NodeRecord& node, RunRecord& record) {
  Board& board = *node.board;
  auto phy_state = [&record, &node](radio::PhyState s, Time at) { record.add({at, node.name(), PhyStateReached{s}}); };
  phy_state(board.transceiver().state(), board.power_on_time());
  board.transceiver().on_state(phy_state);
  board.transceiver().on_reception([&record, &node](const radio::Reception& r) {
    record.add({r.start, node.name(), ReceptionSeen{r.end, r.transmitter, r.bits_clocked}});
  });
  board.on_irq([&record, &node, &board](bool entered, Time at, std::uint32_t pc) {
    if (entered) {
      node.open_irq = {at, board.function_at(pc)};
      return;
    }
    if (!node.open_irq) return;
    const std::string where = board.function_at(pc);
    record.add({node.open_irq->first, node.name(), IrqRun{at, where.substr(0, where.find('+')), node.open_irq->second}});
    node.open_irq.reset();
  });
}

// Whatever a node's transceiver puts on the air is read back as frames, with the sync
// word that transceiver was configured with: a node that never transmits shows none.
void watch_air(NodeRecord& node, World& world, RunRecord& record, SentPayloads& sent) {
  node.board->transceiver().on_config([&node, &world, &record, &sent](const radio::Config& c, Time) {
    if (c.sync_bits == 0) return;  // nothing a decoder could look for
    node.frames = std::make_unique<air::FrameDecoder>(c.sync_word, c.sync_bits);
    node.frames->keep(0);
    node.frames->on_frame([&node, &record, &sent](const air::Frame& frame) {
      ++node.frames_sent;
      sent.add(std::string(frame.payload.begin(), frame.payload.end()));
      record.add({frame.start, node.name(), frame});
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

HeldHistories held_histories(const std::vector<std::unique_ptr<NodeRecord>>& nodes, const RunRecord& record,
                             const TextReport& text, const SentPayloads& sent) {
  HeldHistories held{{"records waiting", record.pending()},
                     {"sent payloads", sent.size()},
                     {"repeat counters", text.repeat_counters()}};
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
  }
  return held;
}

// Whether stdout took everything written so far; a failure ends the run.
enum class OutputState { Fine, PipeClosed, Failed };
OutputState output_state(std::ostream& out) {
  if (out.good()) return OutputState::Fine;
  return write_error(out) == EPIPE ? OutputState::PipeClosed : OutputState::Failed;
}

// --threads, or a thread per engine's worth of boards (World::kCoresPerEngine, the boards
// that run in turn on one emulator instance), at most one per core this process may use
// (taskset, a batch job's allotment). With fewer boards a round is a few microseconds of
// work, about what handing it to another thread costs: nine nodes ran slower on nine
// threads than on one. The output is the same on any number.
unsigned threads_for(const RunOptions& o, std::size_t boards) {
  if (o.threads) return *o.threads;
  return static_cast<unsigned>(std::clamp<std::size_t>(boards / World::kCoresPerEngine, 1, Workers::available()));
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
  // A debugger's board is stepped in lockstep, which is one thread's work anyway.
  world.set_threads(o.gdb.empty() ? threads_for(o, setup.nodes.size()) : 1);
  if (o.boards_per_engine) world.set_cores_per_engine(*o.boards_per_engine);
  if (hooks.before_boards) hooks.before_boards(world);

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
    board_options.radio.sample_ahead = !o.no_fast_forward;
    board_options.computed_uart_line = board_options.radio.computed_data_clock;
    board_options.power_on = n.power_on;
    // A debugger may write the board's flash: its core keeps an engine of its own.
    board_options.share_core = std::none_of(o.gdb.begin(), o.gdb.end(), [&](const std::string& text) {
      std::string error;
      const auto request = parse_gdb_request(text, error);
      return request && request->node == n.name;
    });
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

  // The profile and coverage recorders, on the cores before their first instruction.
  std::vector<Board*> boards;
  for (auto& node : nodes) boards.push_back(node->board);
  const ProfileOutputs insight(o, boards);

  // The record and its readers: the text (stdout, or stderr when an output takes
  // stdout), and the record's JSON for the events file and the views, each created here
  // and given the run's first event, before the first instruction.
  RunRecord record;
  TextReport text(out);
  RunStart start{.seconds = o.seconds, .ber = o.ber, .seed = o.seed, .boards = {}, .spi_log = o.spi_log,
                 .quiet = o.quiet};
  for (auto& node : nodes) {
    const auto& at = node->setup->air.position;
    start.boards.push_back({node->name(), node->setup->given_role, node->board->image().path(), {at.x, at.y, at.z}});
  }
  std::unique_ptr<RunWatch> extra;
  std::unique_ptr<EventReaders> events;
  try {
    extra = std::make_unique<RunWatch>(o, start.boards, record);
    for (auto& node : nodes) extra->watch(*node->board);
    std::vector<std::unique_ptr<view::EventReader>> readers;
    if (!o.events.empty()) readers.push_back(events_file(o.events, std_out));
    if (!o.trace.empty()) readers.push_back(std::make_unique<view::TraceWriter>(o.trace, std_out));
    if (!o.map.empty()) readers.push_back(std::make_unique<view::MapWriter>(o.map, std_out));
    if (!o.html.empty())
      readers.push_back(std::make_unique<view::PageWriter>(o.html, std_out, o.title.empty() ? o.command : o.title));
    if (!readers.empty()) {
      events = std::make_unique<EventReaders>(std::move(readers));
      events->begin(start);
    }
  } catch (const std::runtime_error& e) {  // RunSetupError, view::OutputError
    throw UsageError(e.what());
  }
  if (events) record.add_reader(*events);
  record.add_reader(text);
  text.begin(start);
  extra->announce(out);

  SentPayloads sent;
  std::vector<std::optional<FaultSeen>> faults(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    NodeRecord& node = *nodes[i];
    watch_console(node, record, sent);
    watch_diagnostics(node, record, faults[i]);
    watch_transceiver(node, record, o.spi_log || events);
    if (events) watch_for_views(node, record);
    watch_air(node, world, record, sent);
  }
  // On the receiving board's thread: what it touches is that node's or takes a lock.
  world.air().on_collision([&](const air::Collision& c) {
    const std::string& receiver = world.air().node_name(c.receiver);
    for (auto& node : nodes)
      if (node->name() == receiver) ++node->collisions;
    CollisionSeen seen{{}, c.captured_by >= 0 ? world.air().node_name(c.captured_by) : "", describe_collision(c, world.air())};
    for (int id : c.transmitters) seen.transmitters.push_back(world.air().node_name(id));
    record.add({c.start, receiver, std::move(seen)});
  });

  if (hooks.before_run) hooks.before_run(world);

  // What is older than every board's earliest possible next record is final: hand it to
  // the readers.
  OutputState output = OutputState::Fine;
  auto flush_record = [&](Time upto) {
    Time before = upto;
    for (auto& node : nodes)
      if (auto from = node->holds_from()) before = std::min(before, *from);
    if (upto > kMaxHold) before = std::max(before, upto - kMaxHold);
    if (record.flush(before) > 0 && output == OutputState::Fine) {
      out.flush();
      output = output_state(out);
    }
  };
  // The run is over: lines without their line feed go out marked, then everything held.
  auto flush_rest = [&] {
    for (auto& node : nodes) node->console->finish();
    record.flush_all();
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
  }

  const auto wall_start = std::chrono::steady_clock::now();
  ExitCode status = ExitCode::Success;
  // Where the run ended: the end of the last step, or the fault that stopped it (the
  // boards step apart, so the last step's end may lie well before it).
  Time reached = 0;
  Time killed_at = 0;  // a debugger's kill: its board's time (the boards then stand apart)
  try {
    // One step at a time, to stop early once the console checks have their answer, a
    // stop signal came, stdout failed or a debugger killed the run.
    const Time end = from_seconds(o.seconds);
    bool done = false;
    while (world.now() < end && !done) {
      const bool reached = world.run_until(std::min(end, world.now() + world.step()), [&](Time t) {
        flush_record(t);
        if (vcd) vcd->flush(t);
        for (auto& w : inside) w->after_quantum(t);
        if (gdb) {
          extra->held(gdb->take_held());
          gdb->between_steps();
        }
        // Under --strict the run goes to its end: the findings are about the whole run.
        const bool answered = extra->after_quantum(t) && o.stop_when_met && !o.strict;
        done = answered || stop_signal() != 0 || output != OutputState::Fine;
      });
      done = done || !reached;
    }
    if (gdb) {
      gdb->finish();
      if (const auto node = gdb->killed_by()) {
        // The kill comes inside a step: each board stands where its own run got to, past
        // the World's last boundary, and the run's time is the furthest of them.
        for (const auto& n : nodes) {
          reached = std::max(reached, n->board->now());
          if (n->name() == *node) killed_at = n->board->now();
        }
        fmt::print(err, "{}: the debugger of {} killed the run at {:.6f} s\n", o.command, *node, to_seconds(killed_at));
      }
    }
  } catch (const Fault& e) {
    // The firmware's doing: what ran until then is shown, the faulting board's registers
    // after it, and the summary follows. Any other exception is the bench's own and leaves
    // this function (run_linksim).
    const auto fault = earliest(faults);
    const auto at = fault ? fault->at : world.now();
    reached = std::max(world.now(), at);
    const auto faulted = std::find_if(nodes.begin(), nodes.end(), [&](auto& n) { return fault && n->name() == fault->board; });
    std::string mode;
    FaultStop stop{e.what(), {}};
    if (faulted != nodes.end()) {
      const Board& b = *(*faulted)->board;
      const auto regs = b.registers();
      stop.registers = register_dump(regs, b);
      mode = fmt::format(" ({} mode, {})", regs.mode(), regs.thumb() ? "Thumb" : "ARM");
    }
    record.add({at, fault ? fault->board : "", std::move(stop)});
    flush_rest();
    if (fault)
      fmt::print(err, "{}: fault at {:.6f} s on {}: {}{}\n", o.command, to_seconds(at), fault->board, e.what(), mode);
    else
      fmt::print(err, "{}: fault at {:.6f} s: {}\n", o.command, to_seconds(at), e.what());
    extra->after_quantum(reached);
    status = ExitCode::FirmwareFault;
  } catch (...) {
    flush_rest();  // what the boards did before the bench failed is still worth seeing
    throw;
  }
  if (status == ExitCode::Success) flush_rest();
  reached = std::max(reached, world.now());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  if (hooks.after_run) hooks.after_run(world, held_histories(nodes, record, text, sent));

  const int signal = stop_signal();
  if (status == ExitCode::Success && signal != 0) {
    status = signal == SIGTERM ? ExitCode::Terminated : ExitCode::Interrupted;
    fmt::print(err, "{}: {} ended the run at {:.6f} s simulated\n", o.command, signal_name(signal), to_seconds(world.now()));
  }

  RunSummary summary{.end = reached, .ended = {}, .exit = status, .figures = {}, .findings = {}, .expectations = {},
                     .fail_on = {}, .ptys = {}, .vcd = {}, .profiles = {}, .profile = {}, .coverage = {}};
  RunFigures& figures = summary.figures;
  figures = {.simulated = reached, .frames_on_air = 0, .collisions = 0, .nodes = {}, .ended_by = {}};
  for (auto& node : nodes) {
    figures.frames_on_air += node->frames_sent;
    figures.collisions += node->collisions;
    figures.nodes.push_back(figures_of(*node, world.air(), nodes));
    if (killed_at && node->board->now() != reached) figures.nodes.back().stood_at = node->board->now();
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) inside[i]->finish(figures.nodes[i]);
  if (status == ExitCode::Interrupted || status == ExitCode::Terminated) figures.ended_by = signal_name(signal);
  summary.findings = findings(figures);
  if (insight.active()) {
    try {
      insight.write(std_out);
      insight.fill(summary);
    } catch (const std::runtime_error& e) {
      fmt::print(err, "{}: error: {}\n", o.command, e.what());
      status = ExitCode::OutputFailed;
    }
  }
  if (vcd) {
    try {
      vcd->finish(reached);
      summary.vcd = o.vcd;
    } catch (const VcdError& e) {
      fmt::print(err, "{}: error: {}\n", o.command, e.what());
      status = ExitCode::OutputFailed;
    }
  }
  extra->fill(summary, status);
  // The code the process returns, decided before the summary is recorded: the events'
  // summary and the verdict line say the same, whatever stdout's reader did.
  const ExitCode verdict = extra->verdict(status, summary.figures, summary.findings);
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
  summary.exit = status;
  // The events file first: when it fails, the text's verdict line says so.
  if (events) {
    try {
      events->end(summary);
    } catch (const EventsError& e) {
      if (o.events == "-" && write_error(std_out) == EPIPE) {
        status = ExitCode::PipeClosed;
      } else {
        fmt::print(err, "{}: error: {}\n", o.command, e.what());
        status = ExitCode::OutputFailed;
      }
      summary.exit = status;
    }
  }
  // Without stdout there is no summary to give, but the VCD and the events are still
  // made whole.
  if (output == OutputState::Fine) {
    WallFigures clock{.seconds = wall, .debugged = {}};
    if (gdb) {
      clock.debugged = gdb->debugged();
      clock.debugged->seconds = std::min(clock.debugged->seconds, wall);
    }
    text.set_wall(clock);
    text.end(summary);
  }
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
