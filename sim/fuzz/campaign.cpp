// The campaign's cases, each on a board in the state a fresh boot gives it: restored from
// one saved boot (BootedBench), or, with --boot-each-case and for a case run alone, on a
// board built and booted for it (run_case).
#include "sim/fuzz/campaign.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>

#include "sim/air/channel.h"
#include "sim/cli/command_line.h"
#include "sim/cli/exit_codes.h"
#include "sim/cli/printable.h"
#include "sim/cli/stop_signals.h"
#include "sim/core/fault.h"
#include "sim/fuzz/coverage_report.h"
#include "sim/profile/lcov.h"
#include "sim/profile/recorder.h"

namespace sim::fuzz {
namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

constexpr std::uint32_t kIRQEN = 0xFFFF0008, kIrq0 = 1u << 15;
// After a report the loop waits 10 000 000 delay iterations (about 1.3 s here) before
// it re-arms; a receiver that has not re-armed well past that is stuck.
const Time kRearmLimit = from_seconds(5.0);
// The probe's report is complete some 60 ms after its frame (two console lines at 9600
// baud and the delay between them).
const Time kProbeReportLimit = from_seconds(0.5);
const Time kPoll = from_seconds(1e-3);

bool irq0_enabled(Board& b) { return (b.read_register(kIRQEN) & kIrq0) != 0; }

// The receiver waits for a frame: IRQ0 enabled, the transceiver hunting in PHY_RX (its
// interrupt line low: nothing detected), the loop's flag clear, and the last command
// the firmware sent the one that armed it.
bool armed_and_idle(Board& b, std::uint32_t receive_sign) {
  auto& radio = b.transceiver();
  if (radio.busy() || radio.state() != radio::PhyState::Rx || b.net(signal::kIrq0).level()) return false;
  if (!irq0_enabled(b) || b.read_memory(receive_sign, 1)[0] != 0) return false;
  const auto& ts = radio.transactions();
  const auto last = std::find_if(ts.rbegin(), ts.rend(), [](const auto& t) { return t.meaning.starts_with("CMD_"); });
  return last != ts.rend() && last->meaning == "CMD_PHY_RX";
}

struct Senders {
  air::Air air;
  int id[2];
  explicit Senders(std::uint64_t seed) : air(seed, 0.0) { attach(); }
  void attach() {
    id[0] = air.attach_transmitter("fuzz-a");  // first attached: heard where both carry
    id[1] = air.attach_transmitter("fuzz-b");
  }
  // The air afresh with another seed for its noise, in place (the board keeps its
  // pointer to it), for a board that attached to it and has not listened yet: every node
  // attached again in the order it was, so each keeps its id.
  void renew(std::uint64_t seed, Board& board) {
    air = air::Air(seed, 0.0);
    attach();
    auto& radio = board.transceiver();
    const int tx = air.attach_transmitter(board.name()), rx = air.attach_receiver(board.name());
    if (tx != radio.air_transmitter() || rx != radio.air_receiver())
      throw InternalError(fmt::format("the renewed air gave {} the ends {}/{}, not its own {}/{}", board.name(), tx, rx,
                                      radio.air_transmitter(), radio.air_receiver()));
  }
  // The stream's bits in its order, each sender's back-to-back bits of one level and rate
  // as one run (the air takes a run at once, and answers across it at once).
  void put(const Stream& s) {
    for (std::size_t i = 0; i < s.bits.size();) {
      const StreamBit& first = s.bits[i];
      bounds.assign({first.start, first.end});
      for (++i; i < s.bits.size(); ++i) {
        const StreamBit& b = s.bits[i];
        if (b.sender != first.sender || b.rate_code != first.rate_code || b.value != first.value ||
            b.start != bounds.back())
          break;
        bounds.push_back(b.end);
      }
      air.put_bits(id[first.sender], {kChannel.frequency_code, first.rate_code}, bounds, first.value);
    }
  }
  std::vector<Time> bounds;  // of the run being put, kept from case to case
};

// What a case runs on: the receiving board on the air of the campaign's two senders,
// its pins' histories kept for the oracle, under the write watch from its first
// instruction (installed before it: no translation exists yet to drop).
struct CaseBench {
  Senders senders;
  Board board;
  WriteWatch writes;
  CaseBench(const Image& image, const BoardOptions& options, const std::vector<WriteRule>& rules,
            std::uint64_t air_seed)
      : senders(air_seed),
        board("rx", image, &senders.air, options),
        writes(board.cpu(), board.clock(), image, board.diagnostics(), rules) {
    // The oracle reads the deliveries off these pins afterwards (oracle.cpp).
    for (auto signal : {signal::kIrq0, signal::kTxRxClk, signal::kRxData}) board.net(signal).keep_history(true);
  }
};

// The complete reports on a console as it grows, taken apart again only once a line has
// ended since the last look: a report is complete at its last line feed, so the bytes
// after the last one add none.
class ReportCount {
 public:
  std::size_t of(const mcu::Uart& uart) {
    const auto& kept = uart.console();
    const bool line_ended = std::any_of(kept.begin() + static_cast<std::ptrdiff_t>(looked_at_), kept.end(),
                                        [](const mcu::ConsoleByte& b) { return b.byte == '\n'; });
    looked_at_ = kept.size();
    if (line_ended) reports_ = parse_console(uart.text()).reports.size();
    return reports_;
  }

 private:
  std::size_t looked_at_ = 0;  // console bytes looked at so far
  std::size_t reports_ = 0;
};

// From where the bench stands (before the stream's first bit and the first arming) to
// the case's end, and what the oracle makes of it.
CaseOutcome finish_case(CaseBench& bench, const Reference& reference, const Case& c, const Oracle& oracle,
                        Clock::time_point t0) {
  Board& board = bench.board;
  // Every bit of the case but the probe frame is on the air before the case runs, and
  // the probe goes on only after a run, from a poll ahead of where it ended: a run to t
  // may take the air's answers ahead of time for every bit latched before t.
  const auto run_to = [&](Time t) {
    bench.senders.air.set_complete_before(t);
    board.run_until(t);
  };
  CaseRun run{c, reference, board, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &bench.writes};
  CaseOutcome out;
  try {
    const std::uint32_t receive_sign = board.address_of("Receive_Sign");
    // The part every case shares: a board built and run to the first arming or to the
    // case's first bit, whichever comes first.
    run_to(std::min(c.stream.start(), reference.landmarks.first_armed));
    out.boot_ms = ms_since(t0);
    // The receiver hears each bit the air's latency after it was put, and samples it at
    // its centre: the stream is over for the receiver only a latency and a bit time after
    // its last bit. A sync word in the stream's last bits is detected after the stream's
    // own end; a receiver looked at before that still seems armed and idle, and the probe
    // frame would be sent into the reception the detection starts.
    const Time heard_end = c.stream.bits.empty() ? 0 : c.stream.end() + bench.senders.air.model().latency + kBit;
    const Time stream_end = std::max(heard_end, reference.landmarks.first_armed);
    run_to(stream_end);
    for (const Time limit = stream_end + kRearmLimit; board.now() <= limit; run_to(board.now() + kPoll)) {
      if (armed_and_idle(board, receive_sign)) {
        run.rearmed_at = board.now();
        break;
      }
    }
    if (run.rearmed_at) {
      ReportCount reports;
      const std::size_t before = reports.of(board.uart());
      const Stream probe = probe_frame(board.now() + kPoll);
      run.probe_start = probe.bits.front().start;
      bench.senders.put(probe);
      for (const Time limit = probe.end() + kProbeReportLimit; board.now() <= limit;
           run_to(board.now() + kPoll)) {
        if (reports.of(board.uart()) > before) {
          run.probe_reported_at = board.now();
          break;
        }
      }
    }
  } catch (const Fault& e) {
    run.fault = e.what();
  } catch (const std::exception& e) {
    run.bench_error = e.what();
  }
  out.result.index = c.index;
  out.result.family = c.family;
  out.result.detail = c.detail;
  out.result.clean = c.clean;
  out.result.findings = oracle.judge(run);
  out.console = board.uart().text();
  out.result.reports = parse_console(out.console).reports.size();
  out.result.sim_seconds = to_seconds(board.now());
  out.wall_ms = ms_since(t0);
  return out;
}

void print_case(std::ostream& out, const CampaignHeader& h, const Case& c, const CaseOutcome& o) {
  fmt::print(out, "case {} of seed {}: {}: {}\n", c.index, c.seed, family_name(c.family), c.detail);
  const Time first = c.stream.bits.empty() ? 0 : c.stream.start();
  fmt::print(out, "  {} bits on the air from {:.6f} s to {:.6f} s; {}; noise seed {}\n", c.stream.bits.size(),
             to_seconds(first), to_seconds(c.stream.end()), c.clean ? "clean" : "not clean", c.air_seed);
  fmt::print(out, "receiver console ({:.6f} s simulated):\n", o.result.sim_seconds);
  std::string_view rest = o.console;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    fmt::print(out, "  | {}\n", app::printable(rest.substr(0, lf)));
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  }
  if (o.result.passed()) fmt::print(out, "findings: none\n");
  for (const auto& f : o.result.findings) fmt::print(out, "{}: {}\n", f.check, f.text);
  fmt::print(out, "replay: {}\n", replay_command(h, c.index));
}

std::string fixture_path(const std::string& dir, const Case& c) {
  return (std::filesystem::path(dir) / fmt::format("fuzz-seed{}-case{}.json", c.seed, c.index)).string();
}

using app::ExitCode;
using app::exit_status;

int fail(std::ostream& err, std::string_view what) {
  fmt::print(err, "linksim fuzz: error: {}\n", what);
  return exit_status(ExitCode::Usage);
}

// Where the JSON lines go: nowhere, standard output ("-") or a file.
class Lines {
 public:
  Lines(const std::string& path, std::ostream& out) {
    if (path == "-") {
      to_ = &out;
    } else if (!path.empty()) {
      file_.open(path);
      if (!file_) throw ResultsError(fmt::format("{}: cannot write it", path));
      to_ = &file_;
    }
    path_ = path;
  }
  bool on_out() const { return path_ == "-"; }
  // Each line flushed: a shard that is killed keeps the cases it finished.
  void put(const std::string& line) {
    if (to_ && !(*to_ << line << std::endl)) throw ResultsError(fmt::format("{}: cannot write it", path_));
  }

 private:
  std::ofstream file_;
  std::ostream* to_ = nullptr;
  std::string path_;
};

// The campaign's coverage as a tracefile, and the receiver's branches by family in the report.
void write_coverage(const std::string& path, const std::string& image_path,
                    const std::map<Family, profile::ExecutionCounts>& by_family, std::ostream& report) {
  const profile::ExecutionCounts all = all_families(by_family);
  const profile::LineCoverage lines = profile::line_coverage(profile::SourceLines::load(image_path), all);
  std::ofstream file(path);
  if (file) profile::write_lcov(file, lines);
  file.close();
  if (!file) throw ResultsError(fmt::format("{}: cannot write it", path));
  report << render_branch_coverage(image_path, by_family);
  fmt::print(report, "coverage written to {} (lcov tracefile)\n", path);
}

int run_merge(const FuzzOptions& o, std::ostream& out, std::ostream& err) {
  std::vector<ResultsFile> shards;
  for (const auto& path : o.merge) shards.push_back(read_results(path));
  const ResultsFile all = merge(shards);
  Lines lines(o.results, out);
  if (!o.coverage.empty() && !all.has_coverage)
    throw ResultsError("--coverage: the shards carry no coverage (run each with --coverage)");
  lines.put(header_line(all.header));
  for (const auto& r : all.results) lines.put(result_line(r));
  for (const auto& [family, counts] : all.coverage) lines.put(coverage_line(family, counts));
  lines.put(end_line(""));
  (lines.on_out() ? err : out) << render_report(all.header, all.results);
  if (!o.coverage.empty()) write_coverage(o.coverage, all.header.image, all.coverage, lines.on_out() ? err : out);
  return campaign_verdict(all.results);
}

// Every rule names a function and objects the image has (WriteWatch throws a line
// naming the one it lacks); the board is never run.
void check_rules(const Image& image, const BoardOptions& options, const std::vector<WriteRule>& rules) {
  Senders quiet(1);
  Board b("rx", image, &quiet.air, options);
  const WriteWatch watch(b.cpu(), b.clock(), image, b.diagnostics(), rules);
}

struct Setup {
  Image image;
  BoardOptions board;
  std::vector<WriteRule> rules;
  Oracle oracle = Oracle::standard();
  CampaignHeader header;
};

// --case K or --fixture FILE: one case, told in full.
int run_one(const FuzzOptions& o, Setup& s, std::ostream& out) {
  if (o.only_case && o.cases && *o.only_case >= o.cases)
    throw ResultsError(fmt::format("case {} is outside the campaign's {} cases", *o.only_case, o.cases));
  const Reference ref = measure_reference(s.image, s.board);
  const Case c = o.fixture.empty() ? make_case(o.seed, *o.only_case, ref.landmarks) : read_fixture(o.fixture);
  s.header.seed = c.seed;
  std::map<Family, profile::ExecutionCounts> coverage;
  const CaseOutcome outcome =
      run_case(s.image, ref, c, s.oracle, s.board, s.rules, o.coverage.empty() ? nullptr : &coverage[c.family]);
  print_case(out, s.header, c, outcome);
  if (!o.coverage.empty()) write_coverage(o.coverage, s.header.image, coverage, out);
  if (!o.fixtures.empty()) {
    std::filesystem::create_directories(o.fixtures);
    write_fixture(fixture_path(o.fixtures, c), s.header, c);
  }
  return campaign_verdict({outcome.result});
}

int run_campaign(const FuzzOptions& o, const Setup& s, std::ostream& out, std::ostream& err) {
  if (o.cases == 0) throw ResultsError("--cases N is needed, N at least 1");
  Lines lines(o.results, out);
  if (!o.fixtures.empty()) std::filesystem::create_directories(o.fixtures);
  const auto t0 = Clock::now();
  const Reference ref = measure_reference(s.image, s.board);
  lines.put(header_line(s.header));
  Tally tally;
  std::map<Family, profile::ExecutionCounts> coverage;
  double case_ms = 0, boot_ms = 0;
  std::optional<BootedBench> booted;
  // Coverage counts each case's boot too: a board of its own for every case, as
  // --boot-each-case (a restored board's counts would hold the one boot only once).
  if (o.boot_once && o.coverage.empty()) {
    booted.emplace(s.image, ref, s.oracle, s.board, s.rules);
    boot_ms = booted->boot_ms();
  }
  // A stop signal ends the campaign after the case under way, as it ends a run.
  for (std::uint64_t k = s.header.shard.k - 1; k < o.cases && app::stop_signal() == 0; k += s.header.shard.m) {
    const Case c = make_case(o.seed, k, ref.landmarks);
    CaseOutcome outcome = booted ? booted->run(c)
                                 : run_case(s.image, ref, c, s.oracle, s.board, s.rules,
                                            o.coverage.empty() ? nullptr : &coverage[c.family]);
    case_ms += outcome.wall_ms;
    boot_ms += outcome.boot_ms;
    lines.put(result_line(outcome.result));
    if (!outcome.result.passed() && !o.fixtures.empty()) write_fixture(fixture_path(o.fixtures, c), s.header, c);
    tally.add(outcome.result);
  }
  const int signal = app::stop_signal();
  for (const auto& [family, counts] : coverage) lines.put(coverage_line(family, counts));
  lines.put(end_line(signal == 0 ? "" : app::signal_name(signal)));
  // With the JSON lines on standard output the report goes with the timing, to `err`.
  (lines.on_out() ? err : out) << render_report(s.header, tally);
  if (!o.coverage.empty()) write_coverage(o.coverage, s.header.image, coverage, lines.on_out() ? err : out);
  const std::uint64_t ran = tally.total();
  if (signal != 0)
    fmt::print(err, "linksim fuzz: {} ended the campaign after {} of its cases: the results are marked incomplete\n",
               app::signal_name(signal), ran);
  const double seconds = ms_since(t0) / 1000.0;
  const double n = static_cast<double>(std::max<std::uint64_t>(ran, 1));
  fmt::print(err, "fuzz: {} cases in {:.1f} s ({:.1f} cases/s); ", ran, seconds, static_cast<double>(ran) / seconds);
  if (booted)
    fmt::print(err, "a case {:.2f} ms, restored from one boot of {:.1f} ms\n", case_ms / n, boot_ms);
  else
    fmt::print(err, "a case {:.1f} ms, of which {:.1f} ms boot to the first arming\n", case_ms / n, boot_ms / n);
  if (signal != 0) return exit_status(signal == SIGTERM ? ExitCode::Terminated : ExitCode::Interrupted);
  return campaign_verdict(tally.failures);  // a passing case changes no verdict
}

}  // namespace

// A case the bench itself failed on outranks one that found a fault of the firmware: its
// verdict says nothing about the firmware, and the bench needs mending first.
int campaign_verdict(const std::vector<CaseResult>& results) {
  const auto bench_failed = [](const CaseResult& r) {
    return std::any_of(r.findings.begin(), r.findings.end(), [](const Finding& f) { return f.check == "bench"; });
  };
  if (std::any_of(results.begin(), results.end(), bench_failed)) return exit_status(ExitCode::InternalError);
  const bool failed = std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.passed(); });
  return exit_status(failed ? ExitCode::FirmwareFault : ExitCode::Success);
}

Reference measure_reference(const Image& image, const BoardOptions& options) {
  Reference ref;
  ref.map = ImageMap::of(image);
  const Time limit = from_seconds(1.0);  // the start arms at about 0.24 s
  const auto never_armed = [&] {
    return std::runtime_error(fmt::format("{}: IRQ0 is not enabled within {:.1f} s of simulated time: not a receiving "
                                          "image", image.path(), to_seconds(limit)));
  };
  Time lo = 0;
  {
    Senders quiet(1);
    Board b("rx", image, &quiet.air, options);
    ref.fill = b.read_memory(MemoryMap::kSramBase, 1)[0];
    constexpr Time kCoarse = 100 * kPicosPerMicro;
    while (!irq0_enabled(b)) {
      if (b.now() > limit) throw never_armed();
      lo = b.now();
      b.run_until(b.now() + kCoarse);
    }
    for (const auto& t : b.transceiver().transactions())
      if (t.meaning == "CMD_PHY_RX") {
        ref.listens_from = t.start;
        ref.landmarks.rx_on = t.end;
        break;
      }
  }
  {
    // The run is deterministic: a second board to just before, then in 1 µs steps.
    Senders quiet(1);
    Board b("rx", image, &quiet.air, options);
    b.run_until(lo);
    while (!irq0_enabled(b)) b.run_until(b.now() + kPicosPerMicro);
    ref.landmarks.first_armed = b.now();
    ref.sram = b.read_memory(MemoryMap::kSramBase, MemoryMap::kSramSize);
  }
  {
    Senders air(1);
    air.put(reference_frame(ref.landmarks));
    Board b("rx", image, &air.air, options);
    int seen = 0;
    std::size_t next = 0;
    while (ref.landmarks.rearm == 0) {
      if (b.now() > ref.landmarks.first_armed + kRearmLimit)
        throw std::runtime_error(fmt::format("{}: the receiver does not re-arm after a clean frame", image.path()));
      b.run_until(b.now() + kPoll);
      const auto& ts = b.transceiver().transactions();
      for (; next < ts.size(); ++next)
        if (ts[next].meaning == "CMD_PHY_RX" && ++seen == 2) ref.landmarks.rearm = ts[next].end;
    }
  }
  return ref;
}

std::vector<WriteRule> default_write_rules() {
  std::vector<WriteRule> rules;
  for (const auto& r : kDefaultWriteRules) rules.push_back(WriteRule::parse(r));
  return rules;
}

CaseOutcome run_case(const Image& image, const Reference& reference, const Case& c, const Oracle& oracle,
                     const BoardOptions& options, const std::vector<WriteRule>& rules,
                     profile::ExecutionCounts* coverage) {
  const auto t0 = Clock::now();
  CaseBench bench(image, options, rules, c.air_seed);
  bench.senders.put(c.stream);
  // Installed before the board's first instruction, as the write watch is.
  std::optional<profile::Recorder> recorder;
  if (coverage) recorder.emplace(bench.board.cpu(), image, profile::Recorder::Parts{.profile = false, .coverage = true});
  CaseOutcome out = finish_case(bench, reference, c, oracle, t0);
  if (recorder) coverage->add(*recorder->counts());
  return out;
}

// Every case begins with the same boot: the board built and run from reset to just
// before its transceiver first listens (Reference::listens_from), when nothing of the
// case (its noise seed, its stream) has reached it yet. That boot is made once and saved
// whole (the core with its memories, every model, the nets' histories, the scheduler's
// queue, the clock, the write watch: Board::save); each case puts the board back there
// before it starts, on an air of its own, so a case starts from exactly the state a fresh
// boot gives it and nothing a case does reaches the next one. The emulator library's
// translations stay from case to case: they follow the code, and a restore that changes
// a page of SRAM drops that page's (Cpu::restore).
struct BootedBench::Impl {
  Impl(const Image& image, const BoardOptions& options, const std::vector<WriteRule>& rules)
      : bench(image, options, rules, 0) {}
  CaseBench bench;
  std::shared_ptr<const Board::Saved> board;
  WriteWatch::State writes;
  double boot_ms = 0;
};

BootedBench::BootedBench(const Image& image, const Reference& reference, const Oracle& oracle,
                         const BoardOptions& options, const std::vector<WriteRule>& rules)
    : impl_(std::make_unique<Impl>(image, options, rules)), reference_(reference), oracle_(oracle) {
  const auto t0 = Clock::now();
  Board& board = impl_->bench.board;
  board.run_until(reference.listens_from);
  if (board.transceiver().state() == radio::PhyState::Rx)
    throw InternalError("the boot every case shares ran into the receiver's first listening");
  impl_->board = board.save();
  impl_->writes = impl_->bench.writes.save();
  impl_->boot_ms = ms_since(t0);
}

BootedBench::~BootedBench() = default;

double BootedBench::boot_ms() const { return impl_->boot_ms; }

CaseOutcome BootedBench::run(const Case& c) {
  const auto t0 = Clock::now();
  CaseBench& bench = impl_->bench;
  try {
    bench.board.restore(*impl_->board);
    bench.writes.restore(impl_->writes);
    bench.senders.renew(c.air_seed, bench.board);
    bench.senders.put(c.stream);
  } catch (const std::exception& e) {
    // The bench could not set the case up: its failure, not the firmware's.
    CaseOutcome out;
    out.result = {c.index, c.family, c.detail, c.clean, {{"bench", e.what()}}, 0, 0};
    out.wall_ms = ms_since(t0);
    return out;
  }
  CaseOutcome out = finish_case(bench, reference_, c, oracle_, t0);
  out.boot_ms = 0;  // the boot was made once, before the cases
  return out;
}

void add_fuzz_options(CLI::App& app, FuzzOptions& o) {
  using app::cli::whole_range;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  app.add_option("--rx", o.rx_image, "The receiving image (ELF) the campaign runs against")
      ->check(app::cli::kPath)
      ->type_name("IMAGE");
  app.add_option("--cases", o.cases, "Number of cases in the campaign, at least 1")
      ->check(whole_range(1, kMax))
      ->type_name("N");
  app.add_option("--seed", o.seed, "Campaign seed, 0 to 2^64-1 (default 1): with the case index it fixes a case")
      ->check(whole_range(0, kMax))
      ->type_name("SEED");
  app.add_option("--case", o.only_case, "Run case K of the seed alone and tell it in full")
      ->check(whole_range(0, kMax))
      ->type_name("K");
  app.add_option("--shard", o.shard, "Run the K-th of M disjoint slices (index % M == K-1; default 1/1)")
      ->type_name("K/M");
  app.add_option("--out", o.results, "Write the results as JSON lines to FILE (- for standard output)")
      ->check(app::cli::kPath)
      ->type_name("FILE");
  app.add_option("--merge", o.merge, "Combine the results files of a campaign's shards into its report")
      ->expected(1, -1)
      ->check(app::cli::kPath)
      ->type_name("FILES...");
  app.add_option("--fixtures", o.fixtures, "Write each failing case as a fixture file into DIR")
      ->check(app::cli::kPath)
      ->type_name("DIR");
  app.add_option("--fixture", o.fixture, "Run the case of a fixture file alone")->check(app::cli::kPath)->type_name("FILE");
  app.add_option("--watch-writes", o.watch_writes,
                 "Rules of the write watch every case runs under, FUNCTION=OBJECT,... (repeatable; alone: the image's "
                 "map without a rule; default " + kDefaultWriteRules.front() + ")")
      ->expected(0, 1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("[FUNCTION=OBJECT,...]");
  app.add_flag_callback("--boot-each-case", [&o] { o.boot_once = false; },
                        "Build and boot a fresh board for every case instead of restoring one saved boot for each "
                        "(same results, slower; for comparison)");
  app.add_option("--coverage", o.coverage,
                 "Write the cases' line and branch coverage of the image to FILE (an lcov tracefile), and list the "
                 "receiver's branches with the families that took them (with --merge: the shards' together)")
      ->check(app::cli::kPath)
      ->type_name("FILE");
  app.add_flag_callback("--no-fast-forward", [&o] { o.fast_forward = false; },
                        "Emulate every pass of the firmware's busy loops, give the data clock and the UART's TX line "
                        "an event per edge and sample the receiver's sync-word search by an event per bit (same "
                        "results, slower; for comparison)");
}

int run_fuzz(const FuzzOptions& o, std::ostream& out, std::ostream& err) {
  try {
    app::cli::Files files;
    if (!o.rx_image.empty()) files.input("the input image", o.rx_image);
    if (!o.fixture.empty()) files.input("the fixture", o.fixture);
    for (const auto& m : o.merge) files.input("the results file", m);
    files.output("--out", o.results);
    files.output("--coverage", o.coverage);
    if (auto why = files.check()) return fail(err, *why);
    if (!o.merge.empty()) return run_merge(o, out, err);
    if (o.rx_image.empty()) return fail(err, "--rx IMAGE is needed (or --merge FILES...)");
    Setup s{Image::load(o.rx_image), {}, {}, Oracle::standard(), {}};
    s.board.fast_forward = o.fast_forward;
    s.board.radio.computed_data_clock = o.fast_forward;  // the straightforward path in full
    s.board.computed_uart_line = o.fast_forward;
    s.board.radio.sample_ahead = o.fast_forward;
    for (const auto& v : o.watch_writes)
      if (!v.empty()) s.rules.push_back(WriteRule::parse(v));
    check_rules(s.image, s.board, s.rules);
    s.header = {o.rx_image, image_id(s.image), o.seed, o.cases, parse_shard(o.shard), o.watch_writes};
    if (o.only_case || !o.fixture.empty()) return run_one(o, s, out);
    return run_campaign(o, s, out, err);
  } catch (const InternalError&) {
    throw;  // the bench's own bug: linksim reports it with its exit code
  } catch (const Fault& e) {
    // The image faulted before any case could start (in its boot, measured once): the
    // firmware's doing, as `linksim run` says of a fault.
    fmt::print(err, "linksim fuzz: fault while the image boots: {}\n", e.what());
    return exit_status(ExitCode::FirmwareFault);
  } catch (const std::exception& e) {
    // Bad input (an image, a results or fixture file, an option) and an image that
    // never arms as a receiver; a case's own faults are findings, not errors.
    return fail(err, e.what());
  }
}

}  // namespace sim::fuzz
