// linksim: boots each image on its own board, all boards on one air, and prints every
// console line, every frame on the air, and every report of each board's diagnostics
// channel, in simulated-time order, then a summary. Exit codes: exit_codes.h.
#include "sim/app/linksim.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

#include "sim/air/frame_decoder.h"
#include "sim/board/world.h"
#include "sim/core/diagnostics.h"
#include "sim/core/fault.h"
#include "sim/core/vcd.h"

namespace sim::app {
namespace {

struct Options {
  std::vector<std::string> tx_images;
  std::vector<std::string> rx_images;
  double seconds = 5.0;
  double ber = 0.0;
  std::uint64_t seed = 1;
  bool spi_log = false;
  std::string vcd;
  std::string vcd_timescale = VcdTimescale().text();
  std::optional<double> data_rate;
  unsigned rx_lead = 1;
  bool no_fast_forward = false;
};

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02X}", c);
  }
  return out;
}

std::string stamp(Time t) { return fmt::format("[{:11.6f} s]", to_seconds(t)); }

// Collects what happens during a quantum and prints it in time order once every board
// has passed that time.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  void add(Time at, std::string_view node, std::string text) {
    pending_.push_back({at, seq_++, std::string(node), std::move(text)});
  }
  void flush() {
    std::sort(pending_.begin(), pending_.end(),
              [](const Entry& a, const Entry& b) { return std::tie(a.at, a.seq) < std::tie(b.at, b.seq); });
    for (const auto& e : pending_) fmt::print(out_, "{} {:<4}| {}\n", stamp(e.at), e.node, e.text);
    pending_.clear();
  }

 private:
  struct Entry {
    Time at;
    std::uint64_t seq;
    std::string node;
    std::string text;
  };
  std::ostream& out_;
  std::vector<Entry> pending_;
  std::uint64_t seq_ = 0;
};

// One board's console as lines, plus what its receiver role reported.
struct ConsoleLines {
  std::string line;
  Time line_start = 0;
  std::vector<std::string> received;  // payloads of "The received data:" lines
  unsigned reports = 0;               // completed reports (count line seen)
};

constexpr std::string_view kReceivedPrefix = "The received data:";
constexpr std::string_view kCountPrefix = "The number of receive data: ";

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

void watch_console(Board& board, Report& report, ConsoleLines& console) {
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

// Every report of the board's channel on a line of its own: model, register, severity,
// kind, text, PC and function (the line's stamp and column give time and board).
void watch_diagnostics(Board& board, Report& report, std::optional<FaultSeen>& fault) {
  board.diagnostics().on_report([&report, &fault](const Diagnostic& d) {
    report.add(d.at, d.board, "! " + describe_at_board(d));
    if (d.severity == Severity::Fault) fault = FaultSeen{d.board, d.at};
  });
}

// What the channel counted apart from late and missed bits, which have their own figures.
std::uint64_t other_diagnostics(const Diagnostics& d) {
  return d.count() - d.count_kind(kLateBit) - d.count_kind(kMissedBit);
}

void watch_transceiver(Board& board, Report& report, bool spi_log) {
  auto& radio = board.transceiver();
  radio.on_config([&report, &board](const radio::Config& c, Time at) {
    report.add(at, board.name(), "~ transceiver configured: " + c.describe());
  });
  if (spi_log)
    radio.on_transaction([&report, &board](const radio::Transaction& t) {
      report.add(t.start, board.name(), "spi " + radio::describe(t));
    });
}

void add_options(CLI::App& run, Options& o) {
  run.add_option("--tx", o.tx_images, "Image for a transmitting board (repeatable)")->check(CLI::ExistingFile);
  run.add_option("--rx", o.rx_images, "Image for a receiving board (repeatable)")->check(CLI::ExistingFile);
  run.add_option("--seconds", o.seconds, "Simulated seconds to run")->check(CLI::Range(1e-6, 3600.0))->capture_default_str();
  run.add_option("--ber", o.ber, "Bit error rate on the air, 0 to 1")->check(CLI::Range(0.0, 1.0))->capture_default_str();
  run.add_option("--seed", o.seed, "Seed for noise and bit errors")->capture_default_str();
  run.add_flag("--spi-log", o.spi_log, "Print every decoded SPI transaction");
  run.add_option("--vcd", o.vcd, "Write every board's pins to this Value Change Dump file");
  run.add_option("--vcd-timescale", o.vcd_timescale,
                 fmt::format("Time unit of the VCD file: {} (edges closer than one unit collapse)", VcdTimescale::kChoices))
      ->check(CLI::Validator(
          [](const std::string& text) {
            try {
              VcdTimescale::parse(text);
              return std::string();
            } catch (const std::invalid_argument& e) {
              return std::string(e.what());
            }
          },
          "TIMESCALE"))
      ->capture_default_str();
  run.add_option("--data-rate", o.data_rate, "Run the transceivers' data clock at this rate (bps) instead of the configured one")
      ->check(CLI::Range(100.0, 2e6));
  run.add_option("--rx-lead", o.rx_lead, "Bytes the receive path holds before the first byte it clocks out (0 or 1)")
      ->check(CLI::Range(0u, 1u))
      ->capture_default_str();
  run.add_flag("--no-fast-forward", o.no_fast_forward,
               "Emulate busy loops instruction by instruction (same results, slower; for comparison)");
}

// CLI11's messages can run over several lines; the bench's errors are one line.
std::string first_line(const CLI::Error& e) {
  std::string what = e.what();
  if (auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
  return what;
}

struct Node {
  Board* board;
  std::string name;
  bool transmitter;
  ConsoleLines console;
  std::unique_ptr<air::FrameDecoder> frames;
};

ExitCode run(const Options& o, const RunHooks& hooks, std::ostream& out, std::ostream& err) {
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

  Report report(out);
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
        });
        n->frames->listen(world.air(), n->board->transceiver().air_transmitter());
      });
    }
  }

  if (hooks.before_run) hooks.before_run(world);

  const auto wall_start = std::chrono::steady_clock::now();
  ExitCode status = ExitCode::Success;
  try {
    world.run_until(from_seconds(o.seconds), [&](Time t) {
      report.flush();
      if (vcd) vcd->flush(t);
    });
  } catch (const Fault& e) {
    // The firmware's doing: what ran until then is shown, and the summary follows. Any
    // other exception is the bench's own and leaves this function (run_linksim).
    report.flush();
    if (fault)
      fmt::print(err, "linksim: fault at {:.6f} s on {}: {}\n", to_seconds(fault->at), fault->board, e.what());
    else
      fmt::print(err, "linksim: fault at {:.6f} s: {}\n", to_seconds(world.now()), e.what());
    status = ExitCode::FirmwareFault;
  } catch (...) {
    report.flush();  // what the boards did before the bench failed is still worth seeing
    throw;
  }
  report.flush();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  fmt::print(out, "\nSummary after {:.6f} s simulated ({:.2f} s wall, {:.1f}x real time)\n", to_seconds(world.now()), wall,
             wall > 0 ? to_seconds(world.now()) / wall : 0.0);
  fmt::print(out, "  frames on the air: {}\n", frames_on_air);
  for (auto& node : nodes) {
    Board& b = *node->board;
    const Diagnostics& d = b.diagnostics();
    fmt::print(out, "  {:<4} {:<11} console {} ({} bytes), {} instructions, {} cycles\n", node->name,
               node->transmitter ? "transmitter" : "receiver", b.uart().line().describe(), b.uart().console().size(),
               b.instructions(), b.cycles());
    if (node->transmitter) {
      fmt::print(out, "       bits sent {}, late bits {}, diagnostics {}\n", b.transceiver().bits_sent(),
                 d.count_kind(kLateBit), other_diagnostics(d));
    } else {
      const auto matched = std::count_if(node->console.received.begin(), node->console.received.end(),
                                         [&](const std::string& r) { return sent_payloads.contains(r); });
      fmt::print(out, "       receptions reported {}, matching a sent payload {}, missed bits {}, diagnostics {}\n",
                 node->console.reports, matched, d.count_kind(kMissedBit), other_diagnostics(d));
    }
  }
  if (vcd) {
    try {
      vcd->finish(world.now());
      fmt::print(out, "  pins written to {}\n", o.vcd);
    } catch (const VcdError& e) {
      fmt::print(err, "linksim: error: {}\n", e.what());
      return ExitCode::Usage;
    }
  }
  return status;
}

}  // namespace

int run_linksim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunHooks& hooks) {
  CLI::App app{"linksim: runs firmware images on virtual boards that share a simulated radio channel"};
  app.require_subcommand(1);
  Options options;
  CLI::App* run_cmd = app.add_subcommand("run", "Boot each image on its own board and run them over one air");
  add_options(*run_cmd, options);
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << (app.got_subcommand(run_cmd) ? run_cmd->help() : app.help());
    return exit_status(ExitCode::Success);
  } catch (const CLI::ParseError& e) {
    fmt::print(err, "linksim: error: {}\n", first_line(e));
    return exit_status(ExitCode::Usage);
  }
  // A firmware fault is caught in run(); what arrives here is the bench failing.
  try {
    return exit_status(run(options, hooks, out, err));
  } catch (const std::exception& e) {
    fmt::print(err, "linksim: internal error: {}\n", e.what());
  } catch (...) {
    fmt::print(err, "linksim: internal error: an exception of unknown type\n");
  }
  return exit_status(ExitCode::InternalError);
}

}  // namespace sim::app
