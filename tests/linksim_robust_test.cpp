// linksim as a person at the bench relies on it: memory that does not grow with the
// length of a run, a run ended by a signal or by its reader ending as cleanly as one that
// reached --seconds, every line in simulated-time order whatever order the boards are
// stepped in, a flood of one diagnostic counted instead of printed, and the receiver's
// report read up to its count line, line feeds and all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/app/console_lines.h"
#include "sim/app/text_report.h"
#include "sim/board/world.h"
#include "sim/cli/exit_codes.h"
#include "sim/core/kept_log.h"
#include "sim/firmware/this_firmware.h"
#include "sim/mcu/uart.h"
#include "tests/linksim_support.h"

extern char** environ;

namespace {

using linksim_support::kFirstLine;
using linksim_support::kRx;
using linksim_support::kTx;
using linksim_support::linksim;
using linksim_support::lines;
using sim::app::ExitCode;
using sim::app::exit_status;
using sim::firmware::received_report;
namespace fw = sim::firmware;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "[   1.234567 s] tx  | text": a stamp, a column and a bar.
bool stamped_line(const std::string& line) {
  const auto close = line.find(" s] ");
  const auto bar = line.find("| ");
  return line.starts_with("[") && close != std::string::npos && bar != std::string::npos && bar > close + 4 &&
         line.find_first_not_of(" 0123456789.", 1) == close + 1;
}

// The figure after `label` in the summary ("frames on the air: 42").
std::uint64_t summary_figure(const std::string& out, const std::string& label) {
  const auto at = out.find(label);
  if (at == std::string::npos) return 0;
  return std::stoull(out.substr(at + label.size()));
}

// ---- memory: every history a run keeps is bounded, however long the run ----

TEST(LinksimMemory, HistoriesStayBoundedOverAMinuteOfTheLink) {
  sim::app::HeldHistories held;
  const auto r = linksim({"run", "--tx", kTx, "--rx", kRx, "--seconds", "60", "--spi-log"},
                         {.after_run = [&held](sim::World&, const sim::app::HeldHistories& h) { held = h; }});
  ASSERT_EQ(r.code, 0) << r.err;
  // The run did what makes histories grow: hundreds of frames and transactions, and more
  // console bytes than a model keeps for a test (kDefaultKept).
  EXPECT_GT(summary_figure(r.out, "frames on the air: "), 300u);
  EXPECT_GT(summary_figure(r.out, "tx   transmitter console 9600 8N2 ("), sim::kDefaultKept);
  EXPECT_GT(lines(r.out), 500);
  ASSERT_FALSE(held.empty());
  std::set<std::string> named;
  for (const auto& [what, entries] : held) {
    named.insert(what);
    // A line in progress and the distinct payloads are all a minute leaves behind.
    EXPECT_LE(entries, 64u) << what;
  }
  for (const char* what : {"tx transactions kept", "rx console bytes kept", "tx frames kept", "sent payloads",
                           "rx late bits kept", "tx UART overruns kept", "records waiting", "repeat counters"})
    EXPECT_TRUE(named.contains(what)) << what;
}

// ---- a run ended from outside: SIGINT, SIGTERM, a full disk, a reader gone ----

struct ChildRun {
  int status = 0;
  std::string out, err;
};

// What the test does to a running linksim once it has printed its first line (nothing
// when its stdout is not a pipe): send it a signal, or close the pipe it writes to.
enum class Act { Nothing, Sigint, Sigterm, ClosePipe };

ChildRun run_child(const std::vector<std::string>& args, bool stdout_to_dev_full, Act act) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_to_dev_full)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<std::string> full = {LINKSIM_PATH};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, LINKSIM_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " LINKSIM_PATH);

  ChildRun run;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  bool acted = act == Act::Nothing;
  // A guard against a child that never ends (the signal ignored): the run asked for is
  // an hour of simulated time, minutes of wall clock.
  for (int idle = 0; (out_fd >= 0 || err_fd >= 0) && idle < 600;) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (::poll(fds, 2, 1000) == 0) {
      ++idle;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
    }
    if (!acted && run.out.find('\n') != std::string::npos) {
      acted = true;
      if (act == Act::Sigint) ::kill(pid, SIGINT);
      if (act == Act::Sigterm) ::kill(pid, SIGTERM);
      if (act == Act::ClosePipe) {
        ::close(out_fd);
        out_fd = -1;
      }
    }
  }
  if (out_fd >= 0 || err_fd >= 0) ::kill(pid, SIGKILL);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  ::waitpid(pid, &run.status, 0);
  return run;
}

// A dump a viewer opens: a header, then only timestamps (rising) and changes of declared
// wires; the last timestamp is where the run ended. Returns that timestamp.
std::uint64_t check_vcd(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> ids;
  std::string line;
  bool body = false;
  std::uint64_t last = 0;
  bool any_stamp = false;
  while (std::getline(in, line)) {
    if (!body) {
      std::istringstream words(line);
      std::string word, size, id;
      if (words >> word && word == "$var" && words >> word >> size >> id) ids.insert(id);
      body = line.starts_with("$enddefinitions");
      continue;
    }
    if (line == "$dumpvars" || line == "$end") continue;
    if (line.starts_with("#")) {
      const std::uint64_t t = std::stoull(line.substr(1));
      EXPECT_TRUE(!any_stamp || t > last) << line;
      last = t;
      any_stamp = true;
      continue;
    }
    EXPECT_TRUE(line.size() >= 2 && (line[0] == '0' || line[0] == '1') && ids.contains(line.substr(1))) << line;
  }
  EXPECT_TRUE(body) << "no $enddefinitions in " << path;
  EXPECT_FALSE(ids.empty());
  return last;
}

struct EndedCase {
  const char* label;
  Act act;
  bool dev_full;
  int code;
  const char* err;  // stderr's one line holds this; nullptr: stderr stays empty
  bool summary;
};

class LinksimEndedFromOutside : public ::testing::TestWithParam<EndedCase> {};

TEST_P(LinksimEndedFromOutside, EndsCleanlyWithItsOwnCode) {
  const EndedCase& c = GetParam();
  const auto vcd = linksim_support::scratch_dir() / fmt::format("linksim_ended_{}_{}.vcd", c.label, ::getpid());
  const auto run =
      run_child({"run", "--tx", kTx, "--rx", kRx, "--seconds", "3600", "--vcd", vcd.string()}, c.dev_full, c.act);
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
  EXPECT_EQ(WEXITSTATUS(run.status), c.code) << run.err;
  if (c.err) {
    EXPECT_EQ(lines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  } else {
    EXPECT_EQ(run.err, "");
  }
  const auto summary = run.out.find("\nSummary after ");
  EXPECT_EQ(summary != std::string::npos, c.summary) << run.out;
  // The dump is whole however the run ended: it ends where the boards stopped, which the
  // summary names when there is one.
  const std::uint64_t end_ns = check_vcd(vcd.string());
  EXPECT_GT(end_ns, 0u);
  if (summary != std::string::npos) {
    const double seconds = std::stod(run.out.substr(summary + 15));
    EXPECT_NEAR(static_cast<double>(end_ns) * 1e-9, seconds, 1e-6);
    EXPECT_LT(seconds, 3600.0);
    EXPECT_NE(run.out.find("pins written to "), std::string::npos);
    // Everything before the summary is whole lines, each with its stamp and board.
    for (const auto& line : split_lines(run.out.substr(0, summary)))
      EXPECT_TRUE(stamped_line(line)) << line;
  }
  std::filesystem::remove(vcd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinksimEndedFromOutside,
    ::testing::Values(
        EndedCase{"sigint", Act::Sigint, false, exit_status(ExitCode::Interrupted), "linksim run: SIGINT ended the run at ",
                  true},
        EndedCase{"sigterm", Act::Sigterm, false, exit_status(ExitCode::Terminated),
                  "linksim run: SIGTERM ended the run at ", true},
        // `linksim run ... | head`: the reader went away, the run ends without a word.
        EndedCase{"closed_pipe", Act::ClosePipe, false, exit_status(ExitCode::PipeClosed), nullptr, false},
        // `linksim run ... > /dev/full` exited 0 having written nothing.
        EndedCase{"dev_full", Act::Nothing, true, exit_status(ExitCode::OutputFailed),
                  "linksim run: error: cannot write the output: No space left on device", false}),
    [](const auto& info) { return info.param.label; });

struct SignalCase {
  const char* label;
  Act act;
  const char* name;   // as the summary says it
  const char* ended;  // the events file's "ended"
  int code;
};

class LinksimEndedBySignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(LinksimEndedBySignal, SummaryVerdictAndEventsSayWhichSignal) {
  const SignalCase& c = GetParam();
  const auto events = linksim_support::scratch_dir() / fmt::format("linksim_signal_{}_{}.jsonl", c.label, ::getpid());
  const auto run = run_child({"run", "--tx", kTx, "--seconds", "3600", "--events", events.string()}, false, c.act);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), c.code);
  EXPECT_NE(run.out.find(fmt::format(" s simulated (ended by {}; ", c.name)), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(fmt::format("verdict: {}", sim::app::exit_code_meaning(static_cast<ExitCode>(c.code)))),
            std::string::npos)
      << run.out;
  // The events file is finished too: its last line is the summary, saying how the run ended.
  std::ifstream in(events);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  std::filesystem::remove(events);
  EXPECT_TRUE(last.starts_with("{\"type\":\"summary\"")) << last;
  EXPECT_NE(last.find(fmt::format("\"ended\":\"{}\",\"exit\":{},", c.ended, c.code)), std::string::npos) << last;
}

INSTANTIATE_TEST_SUITE_P(Cases, LinksimEndedBySignal,
                         ::testing::Values(SignalCase{"sigint", Act::Sigint, "SIGINT", "sigint",
                                                      exit_status(ExitCode::Interrupted)},
                                           SignalCase{"sigterm", Act::Sigterm, "SIGTERM", "sigterm",
                                                      exit_status(ExitCode::Terminated)}),
                         [](const auto& info) { return info.param.label; });

// ---- an output file that fails during the run: said on stderr, exit 74 ----

struct FailedFileCase {
  const char* label;
  std::vector<std::string> args;  // after the two boards
  const char* err;                // stderr's line holds this
};

class LinksimOutputFails : public ::testing::TestWithParam<FailedFileCase> {};

TEST_P(LinksimOutputFails, SaysSoAndExits74) {
  const FailedFileCase& c = GetParam();
  // /dev/full opens for writing as any file would, so the check before the run passes;
  // every write then fails with ENOSPC, as on a disk that fills during the run.
  std::vector<std::string> args = {"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.2"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto r = linksim(args);
  EXPECT_EQ(r.code, exit_status(ExitCode::OutputFailed)) << r.err;
  EXPECT_EQ(lines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  // The run itself went to its end: the console and the summary are all there.
  EXPECT_NE(r.out.find("\nSummary after 0.200000 s simulated"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("verdict: output failed (exit 74)\n")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinksimOutputFails,
    ::testing::Values(FailedFileCase{"vcd", {"--vcd", "/dev/full"}, "linksim run: error: cannot write VCD file /dev/full"},
                      // The dump fails, the events file does not: the failure is still the run's.
                      FailedFileCase{"vcd_beside_good_events",
                                     {"--vcd", "/dev/full", "--events", "/dev/null"},
                                     "cannot write VCD file /dev/full"}),
    [](const auto& info) { return info.param.label; });

// ---- lines in simulated-time order, whatever order the boards run in ----

// The output with the one figure that varies from run to run (the wall clock) taken out.
std::string without_wall_clock(const std::string& out) {
  std::string text = out;
  const auto wall = text.find(" s wall, ");
  const auto open = text.rfind('(', wall);
  const auto close = text.find(')', wall);
  if (wall != std::string::npos) text.replace(open, close + 1 - open, "(wall clock)");
  return text;
}

// With --spi-log and without: the events file records every transaction either way.
class LinksimOrder : public ::testing::TestWithParam<bool> {};

TEST_P(LinksimOrder, SameOutputWhateverOrderTheBoardsAreSteppedIn) {
  const bool spi_log = GetParam();
  // Two of each role: twin boards print the same lines at the same picosecond, the case
  // a tie-break by arrival would put in stepping order.
  std::vector<std::string> args = {"run", "--tx", kTx, "--tx", kTx, "--rx", kRx, "--rx", kRx, "--seconds", "0.4"};
  if (spi_log) args.push_back("--spi-log");
  const auto tmp = linksim_support::scratch_dir();
  const auto forward_events = tmp / fmt::format("linksim_order_{}_{}_forward.jsonl", ::getpid(), spi_log);
  const auto reversed_events = tmp / fmt::format("linksim_order_{}_{}_reversed.jsonl", ::getpid(), spi_log);
  auto with_events = [&args](const std::filesystem::path& events) {
    auto a = args;
    a.insert(a.end(), {"--events", events.string()});
    return a;
  };
  const auto forward = linksim(with_events(forward_events));
  const auto reversed =
      linksim(with_events(reversed_events), {.before_run = [](sim::World& w) { w.reverse_step_order(); }});
  ASSERT_EQ(forward.code, 0) << forward.err;
  ASSERT_EQ(reversed.code, 0) << reversed.err;
  EXPECT_EQ(without_wall_clock(forward.out), without_wall_clock(reversed.out));

  // The events file too: the same bytes, and every event's time at or after the one before.
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string events = read(forward_events);
  EXPECT_EQ(events, read(reversed_events));
  std::uint64_t previous_ps = 0;
  int events_seen = 0;
  for (const auto& line : split_lines(events)) {
    const auto at = line.find("\"t_ps\":");
    ASSERT_NE(at, std::string::npos) << line;
    const std::uint64_t t = std::stoull(line.substr(at + 7));
    EXPECT_GE(t, previous_ps) << line;
    previous_ps = t;
    ++events_seen;
  }
  EXPECT_GT(events_seen, 50);
  EXPECT_NE(events.find("{\"type\":\"spi\""), std::string::npos);
  std::filesystem::remove(forward_events);
  std::filesystem::remove(reversed_events);

  // Every kind of line is there, and the stamps never go back.
  for (const std::string& seen : {"tx1 | " + kFirstLine, std::string("air | tx0 frame:"), std::string("air | tx1 frame:"),
                                  std::string("rx0 | ~ transceiver configured")})
    EXPECT_NE(forward.out.find(seen), std::string::npos) << seen;
  for (const char* seen : {"tx0 | spi ", "rx1 | spi "}) EXPECT_EQ(forward.out.find(seen) != std::string::npos, spi_log) << seen;
  double previous = 0;
  int stamped = 0;
  for (const auto& line : split_lines(forward.out)) {
    if (!line.starts_with("[")) continue;
    const double t = std::stod(line.substr(1));
    EXPECT_GE(t, previous) << line;
    previous = t;
    ++stamped;
  }
  EXPECT_GT(stamped, 25);
  // Lines of one time: by board name, then kind (console before SPI).
  const auto tx0 = forward.out.find("tx0 | " + kFirstLine);
  const auto tx1 = forward.out.find("tx1 | " + kFirstLine);
  EXPECT_LT(tx0, tx1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinksimOrder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "spi_log" : "no_spi_log"; });

// ---- a diagnostic repeated thousands of times: the first few shown, the rest counted ----

constexpr int kPlanted = 2000;

// A model of rx reporting the same note every 10 us from 1 ms on.
void plant_flood(sim::World& world) {
  for (auto* b : world.boards()) {
    if (b->name() != "rx") continue;
    for (int k = 0; k < kPlanted; ++k)
      b->scheduler().at(sim::kPicosPerSecond / 1000 + k * 10 * sim::kPicosPerMicro, [b](sim::Time) {
        b->diagnostics().report({.model = "power control", .kind = "planted", .text = "again",
                                 .severity = sim::Severity::Note});
      });
  }
}

struct FloodCase {
  const char* board;
  const char* model;
  const char* kind;
  const char* severity;  // as the line shows it
  const char* figure;    // the summary's count of every one, or nullptr: kPlanted of them
};

class LinksimFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LinksimFlood, ShowsTheFirstFiveThenCounts) {
  const FloodCase& c = GetParam();
  // A data clock of 2 Mbps: the transmitter is late on bit after bit; at the same time
  // a planted model on rx says the same thing thousands of times. Each is counted on
  // its own.
  const auto r = linksim({"run", "--tx", kTx, "--rx", kRx, "--seconds", "0.4", "--data-rate", "2000000"},
                         {.before_run = plant_flood});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto out_lines = split_lines(r.out);
  auto count = [&out_lines](const std::string& part) {
    return std::count_if(out_lines.begin(), out_lines.end(),
                         [&part](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  const std::string shown = fmt::format("{:<4}| ! {}: {} {}: ", c.board, c.model, c.severity, c.kind);
  const std::string starts = fmt::format("{:<4}| ! {}: further {} {}s on {} are counted, not shown", c.board, c.model,
                                         c.kind, c.severity, c.board);
  EXPECT_EQ(count(shown), 5) << shown;
  EXPECT_EQ(count(starts), 1) << starts;
  // The line that says so comes after the five shown, in time order too.
  std::size_t last_shown = 0;
  for (std::size_t i = 0; i < out_lines.size(); ++i)
    if (out_lines[i].find(shown) != std::string::npos) last_shown = i;
  for (std::size_t i = 0; i < out_lines.size(); ++i)
    if (out_lines[i].find(starts) != std::string::npos) {
      EXPECT_GT(i, last_shown);
    }

  const std::uint64_t all = c.figure ? summary_figure(r.out, c.figure) : kPlanted;
  ASSERT_GT(all, 100u) << r.out;
  const std::string counted = fmt::format("  ... and {} more {} {}s on {}\n", sim::app::grouped(all - 5), c.kind,
                                          c.severity, c.board);
  EXPECT_NE(r.out.find(counted), std::string::npos) << counted << " not in the summary:\n"
                                                    << r.out.substr(r.out.find("Summary"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinksimFlood,
                         ::testing::Values(FloodCase{"tx", "transceiver", "late-bit", "warning", "late bits "},
                                           FloodCase{"rx", "power control", "planted", "note", nullptr}),
                         [](const auto& info) { return std::string(info.param.board); });

// ---- a console line without its line feed is shown, marked ----

TEST(LinksimConsole, UnterminatedLineShownMarkedAtTheEnd) {
  // 50 ms in, the transmitter has begun its second line and not finished it.
  const auto r = linksim({"run", "--tx", kTx, "--seconds", "0.05"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string marker = " [no line feed]\n\nSummary";
  const auto end = r.out.find(marker);
  ASSERT_NE(end, std::string::npos) << r.out;
  const auto start = r.out.rfind("tx  | ", end) + 6;
  const std::string partial = r.out.substr(start, end - start);
  const std::string full = linksim_support::lines_of(fw::kTransmitterStartLines).at(1);
  EXPECT_FALSE(partial.empty());
  EXPECT_LT(partial.size(), full.size());
  EXPECT_TRUE(full.starts_with(partial)) << partial;
}

TEST(LinksimConsole, ALineWithoutLineFeedIsCutInTheTextAndTheEvents) {
  // The receiver alone goes quiet once it listens (0.2 s in); then 600 'x' go into its
  // COMTX one character time apart, with no line feed after them.
  constexpr int kBytes = 600;
  auto plant = [](sim::World& world) {
    sim::Board& rx = *world.boards().front();
    for (int k = 0; k < kBytes; ++k)
      rx.scheduler().at(3 * sim::kPicosPerSecond / 10 + k * 1500 * sim::kPicosPerMicro,
                        [&rx](sim::Time) { rx.write_register(sim::mcu::Uart::kBase, 'x'); });
  };
  const auto events = linksim_support::scratch_dir() / fmt::format("linksim_cut_{}.jsonl", ::getpid());
  const auto r = linksim({"run", "--rx", kRx, "--seconds", "1.3", "--events", events.string()}, {.before_run = plant});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::size_t max = sim::app::ConsoleLines::kMaxLine;
  EXPECT_NE(r.out.find("rx  | " + std::string(max, 'x') + " [line cut at 512 bytes]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rx  | " + std::string(kBytes - max, 'x') + " [no line feed]\n"), std::string::npos) << r.out;

  std::ifstream in(events);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(events);
  EXPECT_NE(file.find("\"text\":\"" + std::string(max, 'x') + "\",\"complete\":false,\"cut\":true}"), std::string::npos);
  EXPECT_NE(file.find("\"text\":\"" + std::string(kBytes - max, 'x') + "\",\"complete\":false}"), std::string::npos);
}

// ---- how a console line ends: its line feed, cut at its bound, or the run's end ----

struct LineEndCase {
  const char* label;
  std::string console;
  bool finished;                    // the run ended after these bytes
  std::vector<std::string> shown;   // what the report shows, in order
  std::vector<sim::Time> starts;    // each line's stamp: the time of its first byte
};

class ConsoleLineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(ConsoleLineEnds, EachLineShownOnceWithHowItEnded) {
  const LineEndCase& c = GetParam();
  sim::app::SentPayloads sent;
  std::vector<std::string> shown;
  std::vector<sim::Time> starts;
  sim::app::ConsoleLines console(sent, [&](sim::Time start, std::string_view line, sim::app::LineEnd end) {
    shown.push_back(sim::app::shown(line, end));
    starts.push_back(start);
  });
  sim::Time t = 0;
  for (char ch : c.console) console.byte(static_cast<std::uint8_t>(ch), ++t);
  if (c.finished) console.finish();
  EXPECT_EQ(shown, c.shown);
  EXPECT_EQ(starts, c.starts);
  // Nothing is held once the run has ended.
  if (c.finished) {
    EXPECT_FALSE(console.open_since().has_value());
  }
}

const std::size_t kMax = sim::app::ConsoleLines::kMaxLine;
const std::string kCut = " [line cut at 512 bytes]";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleLineEnds,
    ::testing::Values(
        LineEndCase{"line_feed", "ab\ncd\n", false, {"ab", "cd"}, {1, 4}},
        LineEndCase{"unterminated_at_the_end", "ab\ncd", true, {"ab", "cd [no line feed]"}, {1, 4}},
        LineEndCase{"nothing_open_at_the_end", "ab\n", true, {"ab"}, {1}},
        // A firmware that never sends a line feed must not hold the output (or memory)
        // for ever: the line is cut at its bound and goes on as a line of its own.
        LineEndCase{"cut_then_line_feed", std::string(kMax + 3, 'x') + "\n", false,
                    {std::string(kMax, 'x') + kCut, "xxx"}, {1, kMax + 1}},
        LineEndCase{"cut_twice_then_the_end", std::string(2 * kMax + 1, 'y'), true,
                    {std::string(kMax, 'y') + kCut, std::string(kMax, 'y') + kCut, "y [no line feed]"},
                    {1, kMax + 1, 2 * kMax + 1}},
        // The bound itself is a whole line: its line feed ends it, no cut, no empty line.
        LineEndCase{"exactly_the_bound", std::string(kMax, 'z') + "\nq\n", false,
                    {std::string(kMax, 'z'), "q"}, {1, kMax + 2}}),
    [](const auto& info) { return info.param.label; });

// ---- the receiver's report: its text runs to the count line ----

struct ReportCase {
  const char* label;
  std::string console;
  std::vector<std::string> sent;
  std::uint64_t reports, matched;
};

class ReceiverReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReceiverReports, TextRunsUpToTheCountLine) {
  const ReportCase& c = GetParam();
  sim::app::SentPayloads sent;
  for (const auto& s : c.sent) sent.add(s);
  std::vector<std::string> shown;
  sim::app::ConsoleLines console(sent, [&shown](sim::Time, std::string_view line, sim::app::LineEnd end) {
    shown.push_back(sim::app::shown(line, end));
  });
  sim::Time t = 0;
  for (char ch : c.console) console.byte(static_cast<std::uint8_t>(ch), t += 1000);
  EXPECT_EQ(console.reports(), c.reports);
  EXPECT_EQ(console.matched(), c.matched);
  // Each line of the console is still a line of its own on the output.
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(std::count(c.console.begin(), c.console.end(), '\n')));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverReports,
    ::testing::Values(
        ReportCase{"one_line", received_report(fw::kFrameText, fw::kFrameCount), {std::string(fw::kFrameText)}, 1, 1},
        // The firmware prints what it received unchanged, a line feed included.
        ReportCase{"line_feed_inside", received_report("I am\nget the data", "017"), {"I am\nget the data"}, 1, 1},
        ReportCase{"line_feed_last", received_report("abc\n", "004"), {"abc\n"}, 1, 1},
        ReportCase{"two_line_feeds", received_report("\n\nx", "003"), {"\n\nx"}, 1, 1},
        // Only the first line of such a report is not what was sent.
        ReportCase{"first_line_is_not_the_text", received_report("I am\nget the data", "017"), {"I am"}, 1, 0},
        ReportCase{"corrupted", received_report("I am got the data", "017"), {std::string(fw::kFrameText)}, 1, 0},
        ReportCase{"count_without_text", "Come to the RECEIVER: \n" + std::string(fw::kCountPrefix) + "000\n", {""}, 1, 0},
        ReportCase{"two_reports", received_report("a", "001") + received_report("b\nc", "003"), {"a", "b\nc"}, 2, 2}),
    [](const auto& info) { return info.param.label; });

// The real pair: the transmitter's payload with line feeds in it, as flash holds it
// before the first instruction; the receiver prints the bytes it got unchanged, so its
// report spans lines, and each still matches the frame that was sent.
struct PayloadLineFeedCase {
  const char* label;
  std::vector<std::size_t> at;  // the payload's bytes made line feeds
};

class LinksimPayloadLineFeeds : public ::testing::TestWithParam<PayloadLineFeedCase> {};

TEST_P(LinksimPayloadLineFeeds, EveryReportMatchesItsFrame) {
  const PayloadLineFeedCase& c = GetParam();
  const std::string payload{fw::kFrameText};
  std::string sent = payload;
  for (std::size_t i : c.at) sent[i] = '\n';
  auto plant = [&](sim::World& world) {
    for (auto* b : world.boards()) {
      if (b->name() != "tx") continue;
      const auto& flash = b->image().flash();
      const auto found = std::search(flash.begin(), flash.end(), payload.begin(), payload.end());
      ASSERT_NE(found, flash.end()) << "no payload in the transmitter's flash";
      const auto address = b->image().memory().flash_base + static_cast<std::uint32_t>(found - flash.begin());
      b->write_memory(address, std::vector<std::uint8_t>(sent.begin(), sent.end()));
    }
  };
  const auto r = linksim({"run", "--tx", kTx, "--rx", kRx, "--seconds", "3"}, {.before_run = plant});
  ASSERT_EQ(r.code, 0) << r.err;
  // The frames carried the changed payload, and the receiver printed it over several lines.
  EXPECT_NE(r.out.find("rx  | " + std::string(fw::kReceivedPrefix) + sent.substr(0, sent.find('\n')) + "\n"), std::string::npos) << r.out;
  const std::uint64_t reported = summary_figure(r.out, "receptions reported ");
  EXPECT_GE(reported, 2u) << r.out;
  EXPECT_NE(r.out.find(fmt::format("receptions reported {}, matching a sent payload {},", reported, reported)),
            std::string::npos)
      << r.out.substr(r.out.find("Summary"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinksimPayloadLineFeeds,
                         ::testing::Values(PayloadLineFeedCase{"inside", {4}}, PayloadLineFeedCase{"last", {16}},
                                           PayloadLineFeedCase{"first", {0}}, PayloadLineFeedCase{"two", {4, 12}}),
                         [](const auto& info) { return info.param.label; });

TEST(ReceiverReports, SentPayloadsForgetTheOldestPastTheirBound) {
  sim::app::SentPayloads sent;
  for (std::size_t i = 0; i < sim::app::SentPayloads::kMaxKept + 10; ++i) sent.add(fmt::format("payload {}", i));
  sent.add("payload 20");  // already there: nothing changes
  EXPECT_EQ(sent.size(), sim::app::SentPayloads::kMaxKept);
  EXPECT_FALSE(sent.contains("payload 9"));
  EXPECT_TRUE(sent.contains("payload 10"));
  EXPECT_TRUE(sent.contains(fmt::format("payload {}", sim::app::SentPayloads::kMaxKept + 9)));
}

}  // namespace
