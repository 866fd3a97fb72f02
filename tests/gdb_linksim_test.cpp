// Debian's gdb-multiarch, in batch mode, against `linksim run --gdb rx:PORT` on the real
// receiver image with the transmitter on the air: what a firmware engineer does at the
// bench (stop in IRQ_Handler, watch buff[18], read the reception, step through ARM code in
// SRAM, Thumb code in flash and the veneers between them, interrupt, detach, kill), and
// the run's figures afterwards, which must be those of a run nobody debugged. linksim
// runs in this process on a thread of its own (so the sanitizers see the server too);
// gdb is a child process. Skipped, saying so, where gdb-multiarch is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sim/app/linksim.h"
#include "sim/board/world.h"
#include "sim/core/cpu.h"
#include "sim/core/image.h"
#include "sim/firmware/this_firmware.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/uart.h"
#include "tests/test_ports.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTx = FIRMWARE_DIR "/transmitter.elf";
const std::string kRx = FIRMWARE_DIR "/receiver.elf";
const fs::path kMainSource = fs::path(__FILE__).parent_path().parent_path() / "src/main.cpp";

std::string find_gdb() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "gdb-multiarch";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A debugger that connects and goes away at once.
void connect_and_hang_up(int port, std::string_view send = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && !send.empty())
    (void)!::write(fd, send.data(), send.size());
  ::close(fd);
}

// The line of `text` in src/main.cpp, at or after the line holding `after`.
int source_line(std::string_view text, std::string_view after = {}) {
  std::ifstream in(kMainSource);
  bool armed = after.empty();
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (!armed && line.find(after) != std::string::npos) armed = true;
    if (armed && line.find(text) != std::string::npos) return n;
  }
  ADD_FAILURE() << "no line '" << text << "' in " << kMainSource;
  return 0;
}

struct Linksim {
  int code = -1;
  std::string out, err;
};

std::vector<std::string> run_args(double seconds) {
  return {"run", "--tx", kTx, "--rx", kRx, "--seconds", fmt::format("{}", seconds)};
}

// The summary's figures: every line after its head (which has the wall time).
std::vector<std::string> figures(const std::string& out) {
  std::vector<std::string> lines;
  const auto at = out.find("\nSummary after ");
  if (at == std::string::npos) return lines;
  std::istringstream in(out.substr(out.find('\n', at + 1) + 1));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Linksim undebugged(double seconds) {
  std::ostringstream out, err;
  Linksim r;
  r.code = sim::app::run_linksim(run_args(seconds), out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

struct Session {
  Linksim linksim;
  int gdb_status = -1;
  std::string gdb;  // what gdb printed
};

// linksim run with --gdb NODE:PORT for each of `nodes` on a thread of its own, listening
// on every port once start() returned true. Ports that another process took meanwhile are
// given up for the next ones.
class ServedRun {
 public:
  ServedRun(double seconds, sim::app::RunHooks hooks, std::vector<std::string> nodes = {"rx"},
            std::vector<std::string> options = {})
      : seconds_(seconds), hooks_(std::move(hooks)), nodes_(std::move(nodes)), options_(std::move(options)) {}
  // A board that no debugger reached is freed by one that hangs up at once, so the run
  // ends on its own and the thread can be joined.
  ~ServedRun() {
    if (thread_.joinable() && !ended_)
      for (int port : ports_) connect_and_hang_up(port);
    join();
  }

  bool start() {
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto args = run_args(seconds_);
      args.insert(args.end(), options_.begin(), options_.end());
      ports_.clear();
      for (const std::string& node : nodes_) {
        ports_.push_back(testports::next_port());
        if (ports_.back() == 0) return false;
        args.insert(args.end(), {"--gdb", fmt::format("{}:{}", node, ports_.back())});
      }
      out_.str({});
      err_.str({});
      ended_ = false;
      thread_ = std::thread([this, args] {
        result_.code = sim::app::run_linksim(args, out_, err_, hooks_);
        ended_ = true;
      });
      // The guard only bounds a broken start; listening comes within milliseconds.
      for (int i = 0; i < 3000 && !ended_ && !all_listening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!ended_) {
        if (all_listening()) return true;
        for (int port : ports_) connect_and_hang_up(port);
        join();
        return false;
      }
      join();
      if (result_.code != 2 || result_.err.find("already in use") == std::string::npos) return false;
    }
    return false;
  }
  int port(std::size_t board = 0) const { return ports_.at(board); }
  // Waits for the run's end; what it printed.
  const Linksim& join() {
    if (thread_.joinable()) {
      thread_.join();
      result_.out = out_.str();
      result_.err = err_.str();
    }
    return result_;
  }

 private:
  bool all_listening() const {
    return std::all_of(ports_.begin(), ports_.end(), [](int port) { return testports::listening(port); });
  }

  double seconds_;
  sim::app::RunHooks hooks_;
  std::vector<std::string> nodes_;
  std::vector<std::string> options_;  // linksim run's, besides the images, seconds and --gdb
  std::vector<int> ports_;
  std::ostringstream out_, err_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
  Linksim result_;
};

struct Gdb {
  int status = -1;
  std::string output;
};

// gdb-multiarch on `script` ("PORT" replaced by `port`) with `elf`. `on_turn(gdb's pid)`
// runs while gdb runs; a gdb that outlives the guard is killed and the test fails.
Gdb run_gdb(const std::string& gdb, int port, std::string script, const std::string& elf,
            const std::function<void(pid_t)>& on_turn = {}) {
  Gdb g;
  const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("gdb_linksim_test_{}_{}", ::getpid(), port);
  fs::create_directories(dir);
  for (std::size_t at; (at = script.find("PORT")) != std::string::npos;) script.replace(at, 4, std::to_string(port));
  const fs::path commands = dir / "commands.gdb", log = dir / "gdb.log";
  std::ofstream(commands) << script;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> gdb_args = {gdb, "--batch", "-nx", "-x", commands.string(), elf};
  std::vector<char*> argv;
  for (auto& a : gdb_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, gdb.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << gdb;
  } else {
    for (int turn = 0;; ++turn) {
      if (::waitpid(pid, &g.status, WNOHANG) == pid) break;
      if (turn == 9000) {  // 90 s and more; a whole session takes a few seconds
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &g.status, 0);
        ADD_FAILURE() << "gdb did not finish";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (on_turn) on_turn(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(log);
  g.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  return g;
}

// The board a session debugs, and its image.
struct Debugged {
  std::string node, elf;
};
const Debugged kReceiver{"rx", kRx};

// linksim with --gdb NODE:PORT on a thread, and gdb-multiarch on `script` with the board's
// ELF (see run_gdb). When gdb has gone, a debugger that connects and hangs up at once
// frees a board that gdb never reached, so the run always ends.
Session debug_session(const std::string& gdb, double seconds, const std::string& script,
                      const std::function<void(pid_t)>& on_turn = {}, const sim::app::RunHooks& hooks = {},
                      const Debugged& board = kReceiver, const std::vector<std::string>& options = {}) {
  Session s;
  ServedRun run(seconds, hooks, {board.node}, options);
  if (!run.start()) {
    ADD_FAILURE() << "linksim did not listen: " << run.join().err;
    return s;
  }
  const Gdb g = run_gdb(gdb, run.port(), script, board.elf, on_turn);
  s.gdb_status = g.status;
  s.gdb = g.output;
  connect_and_hang_up(run.port());
  s.linksim = run.join();
  return s;
}

class GdbOnTheBench : public ::testing::Test {
 protected:
  void SetUp() override {
    gdb_ = find_gdb();
    if (gdb_.empty()) GTEST_SKIP() << "gdb-multiarch is not installed (tools/setup.sh installs it): skipped";
  }
  std::string gdb_;
};

// The first reception debugged, the rest of the run free.
constexpr double kSeconds = 0.8;

TEST_F(GdbOnTheBench, DebugsTheReceiverAndTheRunEndsAsAnUndebuggedOne) {
  const int report_line = source_line("put_string(\"The received data:\");");
  const int bit_line = source_line("temp = static_cast<uint8_t>(static_cast<uint8_t>(temp << 1)");
  const int command_line = source_line("my_sent_cmd(CMD_PHY_ON);", "void IRQ_Handler(void) {");
  const std::string script = fmt::format(R"(set pagination off
set confirm off
target remote 127.0.0.1:PORT
printf "START pc=%#x cpsr=%#x\n", $pc, $cpsr
monitor time
break IRQ_Handler
continue
printf "IRQ mode=%#x thumb=%d\n", $cpsr & 0x1f, ($cpsr >> 5) & 1
info symbol $pc
delete
break main.cpp:{bit}
continue
printf "ARM-LOOP thumb=%d\n", ($cpsr >> 5) & 1
set $before = $pc
stepi
printf "ARM-STEPI %d\n", $pc - $before
next
info line *$pc
delete
watch buff[18]
continue
printf "WATCH-STOP\n"
info symbol $pc
delete
break main.cpp:{command}
continue
step
printf "VENEER-IN thumb=%d\n", ($cpsr >> 5) & 1
info symbol $pc
next
info line *$pc
finish
printf "VENEER-OUT thumb=%d\n", ($cpsr >> 5) & 1
info symbol $pc
delete
hbreak main.cpp:{report}
continue
printf "RECEPTION thumb=%d\n", ($cpsr >> 5) & 1
x/s &buff[1]
p Receive_bytes
step
info symbol $pc
set $before = $pc
stepi
printf "THUMB-STEPI %d\n", $pc - $before
next
finish
printf "FINISHED thumb=%d\n", ($cpsr >> 5) & 1
info symbol $pc
monitor time
monitor events
detach
)",
                                         fmt::arg("bit", bit_line), fmt::arg("command", command_line),
                                         fmt::arg("report", report_line));
  const Session s = debug_session(gdb_, kSeconds, script);
  const std::string& g = s.gdb;
  EXPECT_EQ(s.gdb_status, 0) << g;
  EXPECT_THAT(g, Not(HasSubstr("rror"))) << g;
  EXPECT_THAT(g, HasSubstr("START pc=0 cpsr=0xd3\n")) << "held before the first instruction\n" << g;
  EXPECT_THAT(g, HasSubstr("rx: 0.000000000 s, 0 cycles")) << g;
  EXPECT_THAT(g, HasSubstr(fmt::format("tx: {:.6f}", sim::to_seconds(sim::World().quantum()))))
      << "the transmitter ran its first quantum\n" << g;
  // The handler: IRQ mode, ARM, in SRAM.
  EXPECT_THAT(g, HasSubstr("Breakpoint 1, IRQ_Handler ()")) << g;
  EXPECT_THAT(g, HasSubstr("IRQ mode=0x12 thumb=0\nIRQ_Handler in section .ramfunc")) << g;
  // Its bit loop: one ARM instruction per stepi, then a source line with next.
  EXPECT_THAT(g, HasSubstr("ARM-LOOP thumb=0\n")) << g;
  EXPECT_THAT(g, HasSubstr("ARM-STEPI 4\n")) << g;
  // The frame's 0xFF, caught at its store in the handler, reported once gdb stepped it.
  EXPECT_THAT(g, HasSubstr("Old value = 0 '\\000'\nNew value = 255 '\\377'")) << g;
  EXPECT_THAT(g, HasSubstr("WATCH-STOP\nIRQ_Handler + ")) << g;
  // From the handler (ARM, SRAM) through the veneer into Thumb code in flash, a line
  // there, and back out to the handler.
  EXPECT_THAT(g, HasSubstr("VENEER-IN thumb=1\nADF7023_frame_begin in section .text")) << g;
  EXPECT_THAT(g, HasSubstr("VENEER-OUT thumb=0\nIRQ_Handler + ")) << g;
  // The reception as the report loop sees it; Thumb steps in flash.
  // A hardware breakpoint in flash code: the report loop, Thumb.
  EXPECT_THAT(g, ::testing::ContainsRegex("Hardware assisted breakpoint ([0-9]+) at 0x[0-9a-f]+: file [^\n]*main.cpp")) << g;
  EXPECT_THAT(g, ::testing::ContainsRegex("\nBreakpoint [0-9]+, RECEIVER \\(\\)")) << g;
  EXPECT_THAT(g, HasSubstr("RECEPTION thumb=1\n")) << g;
  EXPECT_THAT(g, HasSubstr("<buff+1>:\t\"" + std::string(sim::firmware::kFrameText) + "\\377\"")) << g;
  EXPECT_THAT(g, HasSubstr("= 19\n")) << g;
  EXPECT_THAT(g, HasSubstr("put_string in section .text")) << g;
  EXPECT_THAT(g, HasSubstr("THUMB-STEPI 2\n")) << g;
  EXPECT_THAT(g, HasSubstr("FINISHED thumb=1\nRECEIVER + ")) << g;
  EXPECT_THAT(g, HasSubstr("pending events at 0.")) << "monitor events\n" << g;
  EXPECT_THAT(g, HasSubstr("UART: frame ends")) << "the report line being sent\n" << g;
  EXPECT_THAT(g, HasSubstr("[Inferior 1 (Remote target) detached]")) << g;

  // Detached, the board ran to the end: exactly as if nobody had looked.
  EXPECT_EQ(s.linksim.code, 0) << s.linksim.err;
  EXPECT_THAT(s.linksim.err, HasSubstr("rx waits for its debugger on 127.0.0.1:")) << s.linksim.err;
  const Linksim plain = undebugged(kSeconds);
  ASSERT_EQ(plain.code, 0) << plain.err;
  ASSERT_FALSE(figures(plain.out).empty()) << plain.out;
  EXPECT_EQ(figures(s.linksim.out), figures(plain.out)) << s.linksim.out;
  EXPECT_THAT(s.linksim.out, HasSubstr("receptions reported 1, matching a sent payload 1")) << s.linksim.out;
}

// The other way across the veneers: Thumb code in flash (main) calling the ARM role in
// SRAM, which calls Thumb flash functions and gets their returns. step and finish must
// land in the callee and back in the caller, with the Thumb state each side has.
TEST_F(GdbOnTheBench, StepsAndFinishesBetweenThumbCallersAndTheArmRoleInSram) {
  const int call_line = source_line("  TRANSMITTER();");
  const int first_command = source_line("my_sent_cmd(CMD_PHY_TX);", "void TRANSMITTER(void) {");
  const std::string script = fmt::format(R"(set pagination off
set confirm off
target remote 127.0.0.1:PORT
break main.cpp:{call}
continue
printf "CALLER thumb=%d\n", ($cpsr >> 5) & 1
delete
step
printf "ROLE thumb=%d\n", ($cpsr >> 5) & 1
info symbol $pc
bt
next
info line *$pc
step
printf "CALLEE thumb=%d\n", ($cpsr >> 5) & 1
info symbol $pc
bt
finish
printf "RETURNED thumb=%d\n", ($cpsr >> 5) & 1
info symbol $pc
detach
)",
                                         fmt::arg("call", call_line));
  const Session s = debug_session(gdb_, kSeconds, script, {}, {}, Debugged{"tx", kTx});
  const std::string& g = s.gdb;
  EXPECT_EQ(s.gdb_status, 0) << g;
  EXPECT_THAT(g, Not(HasSubstr("rror"))) << g;
  EXPECT_THAT(g, HasSubstr("CALLER thumb=1\n")) << g;
  // Into the role through the Thumb-to-ARM veneer: ARM, in SRAM, called from main.
  EXPECT_THAT(g, HasSubstr("ROLE thumb=0\nTRANSMITTER in section .ramfunc\n#0  TRANSMITTER () at ")) << g;
  EXPECT_THAT(g, ::testing::ContainsRegex("\n#1  0x[0-9a-f]+ in main \\(\\) at [^\n]*main.cpp:" +
                                          std::to_string(call_line)))
      << g;
  // next runs the delay (a Thumb call through a veneer) as one line.
  EXPECT_THAT(g, HasSubstr(fmt::format("Line {} of \"", first_command))) << g;
  // Into Thumb code in flash and back out to the ARM caller with its value.
  EXPECT_THAT(g, HasSubstr("CALLEE thumb=1\nmy_sent_cmd in section .text\n#0  my_sent_cmd (cmd=")) << g;
  EXPECT_THAT(g, ::testing::ContainsRegex("\n#1  0x[0-9a-f]+ in TRANSMITTER \\(\\)")) << g;
  EXPECT_THAT(g, HasSubstr("Value returned is")) << g;
  EXPECT_THAT(g, HasSubstr("RETURNED thumb=0\nTRANSMITTER + ")) << g;
  EXPECT_THAT(g, HasSubstr("[Inferior 1 (Remote target) detached]")) << g;

  EXPECT_EQ(s.linksim.code, 0) << s.linksim.err;
  const Linksim plain = undebugged(kSeconds);
  ASSERT_FALSE(figures(plain.out).empty()) << plain.out;
  EXPECT_EQ(figures(s.linksim.out), figures(plain.out)) << s.linksim.out;
}

// Two boards, each with its own debugger at once: each stops where its debugger asked,
// the stopped one holds the other, and the run ends as an undebugged one.
// The board's two comparators with GDB's plain commands: a breakpoint in the SRAM code
// (software: one comparator for all of them) and two in flash (hardware ones, from the
// memory map) need three. GDB plants them at the resume, which fails and leaves the
// board where it was; with one of them gone the session goes on. --gdb-unlimited takes
// them all.
TEST_F(GdbOnTheBench, AThirdComparatorIsRefusedAtTheResumeUnlessTheBenchIsUnlimited) {
  const std::string script = R"(set pagination off
set confirm off
target remote 127.0.0.1:PORT
info mem
break IRQ_Handler
break RECEIVER
break main
python
try:
    gdb.execute("continue")
except gdb.error as e:
    print("REFUSED:", e)
end
printf "AFTER-REFUSAL pc=%#x\n", $pc
delete 3
continue
kill
)";
  const Session s = debug_session(gdb_, kSeconds, script);
  EXPECT_THAT(s.gdb, HasSubstr("0x00080000 0x0008f800 flash blocksize 0x200")) << s.gdb;
  EXPECT_THAT(s.gdb, HasSubstr("Cannot insert hardware breakpoint 3.")) << s.gdb;
  EXPECT_THAT(s.gdb, HasSubstr("You may have requested too many hardware breakpoints/watchpoints")) << s.gdb;
  EXPECT_THAT(s.gdb, HasSubstr("REFUSED: Command aborted.")) << s.gdb;
  EXPECT_THAT(s.gdb, HasSubstr("AFTER-REFUSAL pc=0\n")) << "the refused resume moved the board\n" << s.gdb;
  EXPECT_THAT(s.gdb, HasSubstr("Breakpoint 2, RECEIVER")) << s.gdb;

  const Session unlimited = debug_session(gdb_, kSeconds, script, {}, {}, kReceiver, {"--gdb-unlimited"});
  EXPECT_THAT(unlimited.gdb, Not(HasSubstr("Cannot insert"))) << unlimited.gdb;
  EXPECT_THAT(unlimited.gdb, HasSubstr("Breakpoint 3, main")) << unlimited.gdb;
}

TEST_F(GdbOnTheBench, TwoDebuggersEachDebugTheirOwnBoard) {
  ServedRun run(kSeconds, {}, {"rx", "tx"});
  ASSERT_TRUE(run.start()) << run.join().err;
  Gdb rx, tx;
  std::thread rx_debugger([&] {
    rx = run_gdb(gdb_, run.port(0), R"(set pagination off
set confirm off
target remote 127.0.0.1:PORT
break IRQ_Handler
continue
monitor time
detach
)",
                 kRx);
  });
  tx = run_gdb(gdb_, run.port(1), R"(set pagination off
set confirm off
target remote 127.0.0.1:PORT
break put_string
continue
continue
monitor time
detach
)",
               kTx);
  rx_debugger.join();
  for (int port : {run.port(0), run.port(1)}) connect_and_hang_up(port);
  const Linksim& debugged = run.join();

  EXPECT_EQ(rx.status, 0) << rx.output;
  EXPECT_THAT(rx.output, HasSubstr("Breakpoint 1, IRQ_Handler ()")) << rx.output;
  EXPECT_THAT(rx.output, HasSubstr("[Inferior 1 (Remote target) detached]")) << rx.output;
  EXPECT_EQ(tx.status, 0) << tx.output;
  EXPECT_THAT(tx.output, HasSubstr("put_string (str=0x")) << tx.output;
  // GDB shows put_string's argument as C source would spell it.
  const std::string_view start = sim::firmware::kTransmitterStartLines;
  EXPECT_THAT(tx.output, HasSubstr("\"" + std::string(start.substr(0, start.find('\n'))) + "\\n\"")) << tx.output;
  EXPECT_THAT(tx.output, HasSubstr("\"" + std::string(sim::firmware::kStatusPrefix) + "\""))
      << "the second stop is the next call\n" << tx.output;
  EXPECT_THAT(tx.output, HasSubstr("[Inferior 1 (Remote target) detached]")) << tx.output;
  // Each monitor shows the other board within a quantum of its own.
  EXPECT_THAT(rx.output, ::testing::ContainsRegex("\ntx: 0\\.[0-9]+ s, [0-9]+ cycles\n")) << rx.output;
  EXPECT_THAT(tx.output, ::testing::ContainsRegex("\nrx: 0\\.[0-9]+ s, [0-9]+ cycles\n")) << tx.output;

  EXPECT_EQ(debugged.code, 0) << debugged.err;
  const Linksim plain = undebugged(kSeconds);
  ASSERT_FALSE(figures(plain.out).empty()) << plain.out;
  EXPECT_EQ(figures(debugged.out), figures(plain.out)) << debugged.out;
}

// The user's Ctrl-C is a SIGINT to gdb, which sends the interrupt byte. It is sent once
// the receiver's console shows that the board runs under gdb's continue.
TEST_F(GdbOnTheBench, CtrlCStopsTheRunningBoardAndKillEndsTheRun) {
  std::atomic<bool> running{false};
  sim::app::RunHooks hooks;
  hooks.before_run = [&](sim::World& world) {
    world.boards().back()->uart().on_byte([&](const sim::mcu::ConsoleByte&) { running = true; });
  };
  bool sent = false;
  const Session s = debug_session(gdb_, 30.0, R"(set pagination off
set confirm off
target remote 127.0.0.1:PORT
continue
printf "INTERRUPTED\n"
info symbol $pc
printf "=A=\n"
monitor time
printf "=B=\n"
x/30xb &buff
p Receive_bytes
stepi
printf "=C=\n"
monitor time
printf "=D=\n"
set var buff[0] = 0x41
set var buff[1] = 0x42
x/2xb &buff
monitor reset
maintenance flush register-cache
printf "RESET pc=%#x cpsr=%#x\n", $pc, $cpsr
monitor time
kill
printf "KILLED\n"
)",
                                  [&](pid_t gdb) {
                                    if (!sent && running) {
                                      ::kill(gdb, SIGINT);
                                      sent = true;
                                    }
                                  },
                                  hooks);
  ASSERT_TRUE(sent) << s.gdb;
  const std::string& g = s.gdb;
  EXPECT_THAT(g, HasSubstr("received signal SIGINT")) << g;
  EXPECT_THAT(g, HasSubstr("INTERRUPTED\n")) << g;
  EXPECT_THAT(g, HasSubstr("in section .text")) << "stopped in the image's code\n" << g;
  // Held, every board waits: reads change no time; one stepi moves the receiver by one
  // instruction and the transmitter not at all (it waits at the quantum's end).
  const auto between = [&](std::string_view from, std::string_view to) {
    const auto a = g.find(from), b = g.find(to);
    return a == std::string::npos || b == std::string::npos || b < a ? std::string() : g.substr(a + from.size(), b - a - from.size());
  };
  const std::string held = between("=A=\n", "=B=\n"), stepped = between("=C=\n", "=D=\n");
  const auto line_of = [](const std::string& block, std::string_view board) {
    const auto at = block.find(board);
    return at == std::string::npos ? std::string() : block.substr(at, block.find('\n', at) - at);
  };
  const auto instructions = [](const std::string& line) {
    const auto at = line.find(" cycles, ");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + 9));
  };
  ASSERT_FALSE(line_of(held, "tx: ").empty()) << g;
  EXPECT_EQ(line_of(held, "tx: "), line_of(stepped, "tx: ")) << g;
  EXPECT_EQ(instructions(line_of(stepped, "rx: ")), instructions(line_of(held, "rx: ")) + 1) << g;
  // The debugger's writes reach SRAM.
  EXPECT_THAT(g, HasSubstr("<buff>:\t0x41\t0x42\n")) << g;
  // monitor reset: power-on again, before the first instruction, at the same time.
  EXPECT_THAT(g, HasSubstr("reset: stopped before the first instruction")) << g;
  EXPECT_THAT(g, HasSubstr("RESET pc=0 cpsr=0xd3\n")) << g;
  // The cycle count goes on (it is the board's time base); the core's count starts again.
  EXPECT_THAT(g, ::testing::ContainsRegex("RESET pc=0 cpsr=0xd3\nrx: [0-9.]+ s, [0-9]+ cycles, 0 instructions")) << g;
  EXPECT_THAT(g, HasSubstr("KILLED\n")) << g;
  // The kill ended the run long before its 30 s, with the summary.
  EXPECT_EQ(s.linksim.code, 0) << s.linksim.err;
  // Its time is the boards' own, as the last monitor time gave them: the kill at the
  // receiver's, the summary at the furthest board's, and each board that stopped short
  // of that says where.
  const auto time_of = [&](std::string_view board) {
    const auto at = g.rfind(fmt::format("\n{}: ", board));
    return at == std::string::npos ? -1.0 : std::stod(g.substr(at + board.size() + 3));
  };
  const double rx = time_of("rx"), tx = time_of("tx");
  ASSERT_GT(rx, 0) << g;
  ASSERT_GT(tx, 0) << g;
  EXPECT_THAT(s.linksim.err, HasSubstr(fmt::format("linksim run: the debugger of rx killed the run at {:.6f} s", rx)))
      << s.linksim.err;
  EXPECT_THAT(s.linksim.out, HasSubstr(fmt::format("\nSummary after {:.6f} s simulated", std::max(rx, tx)))) << s.linksim.out;
  if (rx < tx) {
    EXPECT_THAT(s.linksim.out, HasSubstr(fmt::format("stopped at {:.6f} s", rx))) << s.linksim.out;
  }
}

// A fault stops the board where gdb can look at it; once gdb has gone the run ends with
// the fault, as an undebugged one does at once.
TEST_F(GdbOnTheBench, AFaultIsASignalAndEndsTheRunWhenTheDebuggerLeaves) {
  sim::app::RunHooks hooks;
  hooks.before_run = [](sim::World& world) {
    sim::Board& rx = *world.boards().back();
    const std::uint8_t undefined[] = {0xF0, 0x00, 0xF0, 0xE7};  // an undefined ARM word at the reset vector
    rx.write_memory(0, undefined);
  };
  const Session s = debug_session(gdb_, kSeconds, R"(set pagination off
set confirm off
target remote 127.0.0.1:PORT
continue
printf "FAULT pc=%#x\n", $pc
detach
)",
                                  {}, hooks);
  EXPECT_THAT(s.gdb, HasSubstr("SIGILL")) << s.gdb;
  EXPECT_THAT(s.gdb, HasSubstr("undefined instruction 0xE7F000F0")) << s.gdb;
  EXPECT_THAT(s.gdb, HasSubstr("FAULT pc=0\n")) << s.gdb;
  EXPECT_EQ(s.linksim.code, 1) << s.linksim.err;
  EXPECT_THAT(s.linksim.err, HasSubstr("linksim run: fault at 0.000000 s on rx: undefined instruction")) << s.linksim.err;
}

// A debugger that says "continue" and disappears: the run goes on to its end, and ends
// as if it had never come.
TEST(GdbServing, ADebuggerThatDisappearsLeavesTheRunToFinish) {
  ServedRun run(kSeconds, {});
  ASSERT_TRUE(run.start()) << run.join().err;
  connect_and_hang_up(run.port(), "+$c#63");
  const Linksim& served = run.join();
  EXPECT_EQ(served.code, 0) << served.err;
  const Linksim plain = undebugged(kSeconds);
  ASSERT_FALSE(figures(plain.out).empty()) << plain.out;
  EXPECT_EQ(figures(served.out), figures(plain.out)) << served.out;
}

// What a debugger says that the board must refuse or survive, on the real receiver; then
// it says "continue" (or nothing) and disappears. Every well-formed request gets its
// reply, and the run ends as one that nobody debugged: the debugger's points went with
// it, the refused accesses changed nothing.
struct Exchange {
  std::string raw;      // bytes sent first, as they are (noise, broken packets)
  std::string request;  // a packet body, framed and checksummed here
  std::string reply;    // what the reply starts with ("" takes any reply)
};

struct HostileCase {
  const char* label;
  std::vector<Exchange> exchanges;
  bool continue_then_leave;
};

std::uint32_t rx_symbol(const char* name) {
  const auto sym = sim::Image::load(kRx).find(name);
  return sym ? sym->address & ~1u : 0;
}

// A debugger played byte by byte: packets framed and acknowledged, replies read one at
// a time. A read that waits longer than the guard fails the test instead of hanging it.
class RawDebugger {
 public:
  explicit RawDebugger(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval guard{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawDebugger() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send_raw(std::string_view bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
  void send_packet(std::string_view body) {
    unsigned sum = 0;
    for (const char c : body) sum += static_cast<unsigned char>(c);
    send_raw(fmt::format("${}#{:02x}", body, sum & 0xFF));
  }
  // The next packet's body (console output packets included); nullopt when none came.
  std::optional<std::string> reply() {
    for (;;) {
      const auto start = buffer_.find('$');
      if (start != std::string::npos) {
        const auto hash = buffer_.find('#', start);
        if (hash != std::string::npos && hash + 2 < buffer_.size()) {
          std::string body = buffer_.substr(start + 1, hash - start - 1);
          buffer_.erase(0, hash + 3);
          send_raw("+");
          return body;
        }
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

class HostileDebugger : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileDebugger, GetsItsRepliesAndTheRunEndsAsAnUndebuggedOne) {
  ServedRun run(kSeconds, {});
  ASSERT_TRUE(run.start()) << run.join().err;
  {
    RawDebugger gdb(run.port());
    ASSERT_TRUE(gdb.connected());
    for (const Exchange& e : GetParam().exchanges) {
      gdb.send_raw(e.raw);
      gdb.send_packet(e.request);
      const auto reply = gdb.reply();
      ASSERT_TRUE(reply) << "no reply to " << e.request;
      EXPECT_THAT(*reply, ::testing::StartsWith(e.reply)) << "request " << e.request;
    }
    if (GetParam().continue_then_leave) gdb.send_packet("c");
  }
  const Linksim& served = run.join();
  EXPECT_EQ(served.code, 0) << served.err;
  const Linksim plain = undebugged(kSeconds);
  ASSERT_FALSE(figures(plain.out).empty()) << plain.out;
  EXPECT_EQ(figures(served.out), figures(plain.out)) << served.out;
}

HostileCase refused_memory() {
  namespace mcu = sim::mcu;
  const std::uint32_t comtx = mcu::Uart::kBase + mcu::Uart::kCOMTX;
  const std::uint32_t gp4set = mcu::Gpio::kBase + mcu::Gpio::kGP4DAT + mcu::Gpio::kSetOffset;
  return {"refused_memory",
          {{"", fmt::format("m{:x},4", comtx), "E"},           // write-only
           {"", "m200000,4", "E"},                              // unmapped
           {"", fmt::format("M{:x},2:1000", gp4set), "E"},      // half a register
           {"", "M200000,4:00000000", "E"},
           {"", "mffff0000,100000", ""},                        // far more than a packet holds
           {"", "?", "T"}},
          true};
}

HostileCase broken_packets() {
  return {"broken_packets",
          {{"\x01\xff" "noise}}}", "?", "T"},
           {"$g#00", "?", "T"},  // a bad checksum first: refused, then the next is answered
           {"$m10a58,", "?", "T"},  // a packet cut off: the next '$' starts afresh
           {"", "p99", "E"},
           {"", "P99=00000000", "E"},
           {"", "vMustReplyEmpty", ""}},
          false};
}

HostileCase points_left_behind() {
  return {"points_left_behind",
          {{"", fmt::format("Z0,{:x},4", rx_symbol("IRQ_Handler")), "OK"},
           {"", fmt::format("Z2,{:x},1", rx_symbol("buff") + 18), "OK"},
           {"", fmt::format("Z2,{:x},0", rx_symbol("buff")), "E"}},
          true};
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileDebugger,
                         ::testing::Values(refused_memory(), broken_packets(), points_left_behind()),
                         [](const auto& info) { return std::string(info.param.label); });

// Text sent through console-output packets ("O" and hex) until the final reply.
std::string monitor(RawDebugger& gdb, std::string_view command) {
  std::string hex;
  for (const unsigned char c : command) hex += fmt::format("{:02x}", c);
  gdb.send_packet("qRcmd," + hex);
  std::string text;
  for (auto r = gdb.reply(); r && *r != "OK" && r->starts_with('O'); r = gdb.reply())
    for (std::size_t i = 1; i + 1 < r->size(); i += 2) text += static_cast<char>(std::stoi(r->substr(i, 2), nullptr, 16));
  return text;
}

// Both boards served. The receiver's debugger holds its board before the first
// instruction; the transmitter's lets its board run. The transmitter, first in the
// World's order, can reach the end of the first quantum and no further, however long it
// "runs": the interrupt finds it where a World without debuggers has it after one
// quantum (at the instruction that reached the quantum's end), the receiver still at
// power-on.
TEST(GdbServing, ABoardItsDebuggerHoldsHoldsEveryOtherBoardWithinAQuantum) {
  std::vector<int> ports;
  auto args = run_args(kSeconds);
  for (const char* node : {"tx", "rx"}) {
    ports.push_back(testports::next_port());
    ASSERT_NE(ports.back(), 0);
    args.insert(args.end(), {"--gdb", fmt::format("{}:{}", node, ports.back())});
  }
  std::ostringstream out, err;
  int code = -1;
  std::thread run([&] { code = sim::app::run_linksim(args, out, err); });
  for (int i = 0; i < 3000 && !(testports::listening(ports[0]) && testports::listening(ports[1])); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string held_time;
  {
    RawDebugger tx(ports[0]), rx(ports[1]);
    EXPECT_TRUE(tx.connected() && rx.connected()) << err.str();
    rx.send_packet("?");
    EXPECT_THAT(rx.reply().value_or("none"), ::testing::StartsWith("T05"));
    tx.send_packet("c");
    for (int i = 0; i < 50; ++i) {  // the receiver's debugger keeps the World busy meanwhile
      rx.send_packet("g");
      rx.reply();
    }
    tx.send_raw("\x03");
    EXPECT_THAT(tx.reply().value_or("none"), ::testing::StartsWith("T02")) << "stopped by the interrupt";
    held_time = monitor(tx, "time");
  }
  run.join();
  sim::World one_quantum;
  one_quantum.add_board("tx", sim::Image::load(kTx));
  one_quantum.run_until(one_quantum.quantum());
  const sim::Board& tx = *one_quantum.boards().front();
  EXPECT_THAT(held_time, HasSubstr(fmt::format("tx: {:.9f} s, {} cycles, {} instructions", sim::to_seconds(tx.now()),
                                               tx.cycles(), tx.instructions())))
      << held_time;
  EXPECT_THAT(held_time, HasSubstr("rx: 0.000000000 s, 0 cycles")) << held_time;
  // Both debuggers gone, the run went on to its end as if neither had come.
  EXPECT_EQ(code, 0) << err.str();
  const Linksim plain = undebugged(kSeconds);
  ASSERT_FALSE(figures(plain.out).empty()) << plain.out;
  EXPECT_EQ(figures(out.str()), figures(plain.out)) << out.str();
}

// Once the last debugger has gone (detached, or just disconnected) with nothing planted,
// the run goes on at the speed of one nobody debugged: the boards run apart again (a
// handful of rounds per step, not one per quantum) with their loops skipped, and end
// with the figures of an undebugged run. The transmitter is stopped at its first
// put_string, a few milliseconds in, and let go.
struct LeaveCase {
  const char* label;
  bool detach;  // else: continue, then close the connection
};
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.label; }

class DebuggerLeaves : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(DebuggerLeaves, TheBoardsRunApartWithLoopsSkipped) {
  struct Seen {
    std::uint64_t rounds = 0;
    bool lockstep = true;
    std::uint64_t skipped = 0;  // instructions the transmitter's loop skipper skipped
  };
  const auto watching = [](Seen& seen) {
    sim::app::RunHooks hooks;
    hooks.after_run = [&seen](sim::World& world, const auto&) {
      seen.rounds = world.rounds();
      seen.lockstep = world.lockstep();
      seen.skipped = world.boards().front()->cpu().fast_forward_stats().instructions;
    };
    return hooks;
  };
  Seen debugged, plain;
  ServedRun run(kSeconds, watching(debugged), {"tx"});
  ASSERT_TRUE(run.start()) << run.join().err;
  const auto put_string = sim::Image::load(kTx).find("put_string");
  ASSERT_TRUE(put_string);
  const std::string point = fmt::format("0,{:x},2", put_string->address & ~1u);  // Thumb code in flash
  {
    RawDebugger gdb(run.port());
    ASSERT_TRUE(gdb.connected());
    gdb.send_packet("Z" + point);
    EXPECT_EQ(gdb.reply().value_or("none"), "OK");
    gdb.send_packet("c");
    EXPECT_THAT(gdb.reply().value_or("none"), ::testing::StartsWith("T05")) << "stopped at put_string";
    gdb.send_packet("z" + point);
    EXPECT_EQ(gdb.reply().value_or("none"), "OK");
    gdb.send_packet(GetParam().detach ? "D" : "c");
    if (GetParam().detach) {
      EXPECT_EQ(gdb.reply().value_or("none"), "OK");
    }
  }
  const Linksim& served = run.join();
  EXPECT_EQ(served.code, 0) << served.err;
  std::ostringstream out, err;
  ASSERT_EQ(sim::app::run_linksim(run_args(kSeconds), out, err, watching(plain)), 0) << err.str();
  EXPECT_EQ(figures(served.out), figures(out.str())) << served.out;

  EXPECT_FALSE(debugged.lockstep);
  const std::uint64_t quanta = sim::from_seconds(kSeconds) / sim::World().quantum();
  ASSERT_LT(plain.rounds, quanta / 20) << "an undebugged run takes far fewer rounds than quanta";
  // The debugged milliseconds took a round per quantum, the rest as many as undebugged.
  EXPECT_LT(debugged.rounds, plain.rounds + quanta / 20) << "of " << quanta << " quanta";
  EXPECT_GT(plain.skipped, 0u);
  EXPECT_GE(debugged.skipped, plain.skipped * 9 / 10) << "loops skipped again once the debugger left";
}

INSTANTIATE_TEST_SUITE_P(Cases, DebuggerLeaves,
                         ::testing::Values(LeaveCase{"detach", true}, LeaveCase{"disconnect", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A run waiting for its debugger ends on the first SIGINT or SIGTERM like any other run:
// the signal named on stderr, the summary and the verdict on stdout, its own exit code.
struct WaitingSignal {
  const char* label;
  int signal;
  int code;
};
void PrintTo(const WaitingSignal& c, std::ostream* os) { *os << c.label; }

class WaitingForItsDebugger : public ::testing::TestWithParam<WaitingSignal> {};

TEST_P(WaitingForItsDebugger, EndsOnTheFirstSignalWithItsSummary) {
  const int port = testports::next_port();
  ASSERT_NE(port, 0);
  const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("gdb_linksim_signal_{}_{}", ::getpid(), port);
  fs::create_directories(dir);
  const fs::path out = dir / "out.txt", err = dir / "err.txt";
  std::vector<std::string> args = {LINKSIM_PATH, "run", "--tx", kTx, "--rx", kRx, "--seconds", "60",
                                   "--gdb", fmt::format("rx:{}", port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, LINKSIM_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 3000 && !testports::listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(testports::listening(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well into its wait
  ::kill(pid, GetParam().signal);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {  // 10 s: the summary comes within milliseconds
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string said = text(err), shown = text(out);
  fs::remove_all(dir);
  ASSERT_TRUE(ended) << "the first signal was not enough";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), GetParam().code) << said;
  EXPECT_THAT(said, HasSubstr(fmt::format("linksim run: {} ended the run at 0.000000 s simulated", GetParam().label))) << said;
  EXPECT_THAT(shown, HasSubstr("\nSummary after 0.000000 s simulated")) << shown;
  EXPECT_THAT(shown, HasSubstr("verdict: ")) << shown;
}

INSTANTIATE_TEST_SUITE_P(Signals, WaitingForItsDebugger,
                         ::testing::Values(WaitingSignal{"SIGINT", SIGINT, 130}, WaitingSignal{"SIGTERM", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.label); });

struct BadGdb {
  const char* label;
  std::vector<std::string> gdb;
  const char* says;
};

class GdbServingRefuses : public ::testing::TestWithParam<BadGdb> {};

TEST_P(GdbServingRefuses, WithOneLineAndTheUsageCode) {
  auto args = run_args(0.01);
  for (const auto& g : GetParam().gdb) args.insert(args.end(), {"--gdb", g});
  std::ostringstream out, err;
  EXPECT_EQ(sim::app::run_linksim(args, out, err), 2);
  const std::string said = err.str();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_THAT(said, HasSubstr(GetParam().says)) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GdbServingRefuses,
    ::testing::Values(BadGdb{"no_port", {"rx"}, "is not NODE:PORT"},
                      BadGdb{"port_zero", {"rx:0"}, "from 1 to 65535"},
                      BadGdb{"port_too_big", {"rx:70000"}, "from 1 to 65535"},
                      BadGdb{"port_not_a_number", {"rx:33x"}, "from 1 to 65535"},
                      BadGdb{"unknown_board", {"rx2:3333"}, "no board named rx2 (the boards are tx, rx)"},
                      BadGdb{"board_twice", {"rx:3333", "rx:3334"}, "names board rx twice"},
                      BadGdb{"port_twice", {"tx:3333", "rx:3333"}, "gives port 3333 to both tx and rx"}),
    [](const auto& info) { return info.param.label; });

TEST(GdbServing, APortInUseIsAUsageError) {
  // Something else listens on the port already.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto args = run_args(0.01);
  args.insert(args.end(), {"--gdb", fmt::format("rx:{}", ntohs(a.sin_port))});
  std::ostringstream out, err;
  EXPECT_EQ(sim::app::run_linksim(args, out, err), 2);
  EXPECT_THAT(err.str(), HasSubstr(fmt::format("port {} on 127.0.0.1 is already in use", ntohs(a.sin_port))));
  ::close(fd);
}

}  // namespace
