// Debian's gdb-multiarch, in batch mode, against the server and the tiny machine of
// gdb_fake_target.h: the real debugger must accept the target description and do with
// it what a user does (registers, memory, breakpoints, watchpoints, stepi, monitor,
// detach, kill). The test turns the server's run loop while gdb runs as a child process,
// and reads what gdb printed afterwards. Skipped, saying so, where gdb-multiarch is
// missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/debug/gdb_server.h"
#include "tests/gdb_fake_target.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using gdbtest::FakeMachine;
using sim::debug::GdbServer;
using sim::debug::Register;
using M = FakeMachine;

std::string find_gdb() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "gdb-multiarch";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

struct GdbRun {
  int status = -1;     // gdb's exit status
  std::string output;  // stdout and stderr together
};

// Runs gdb-multiarch on `script` (its port written in for "PORT") while turning the
// server's loop. The guard is a number of turns (each waits at most 5 ms for the socket)
// far beyond what the session needs; a gdb that outlives it is killed and the test fails.
// `on_turn` runs after each turn with gdb's process id.
GdbRun run_gdb(const std::string& gdb, GdbServer& server, std::string script,
               const std::function<void(pid_t)>& on_turn = {}, int guard_turns = 12000) {
  const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("gdb_multiarch_test_{}", ::getpid());
  fs::create_directories(dir);
  for (std::size_t at; (at = script.find("PORT")) != std::string::npos;) script.replace(at, 4, std::to_string(server.port()));
  const fs::path commands = dir / "commands.gdb";
  const fs::path log = dir / "gdb.log";
  std::ofstream(commands) << script;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = {gdb, "--batch", "-nx", "-x", commands.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, gdb.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  GdbRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << gdb;
    return run;
  }
  for (int turn = 0;; ++turn) {
    if (::waitpid(pid, &run.status, WNOHANG) == pid) break;
    if (turn == guard_turns) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      ADD_FAILURE() << "gdb did not finish";
      break;
    }
    server.service(std::chrono::milliseconds{5});
    if (on_turn) on_turn(pid);
  }
  std::ifstream in(log);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  return run;
}

// The loop of the socket tests: stores, loads and a byte store, forever.
const std::vector<std::uint32_t> kLoop = {
    M::mov(0, M::kDataBase),        // 0x80000
    M::mov(1, 1),                   // 0x80004
    M::add(1, 1, 1),                // 0x80008  loop:
    M::str(1, 0),                   // 0x8000c  word store to 0x10000
    M::ldr(2, 0),                   // 0x80010  word load from 0x10000
    M::strb(1, 0, 8),               // 0x80014  byte store to 0x10008
    M::branch(M::at(6), M::at(2)),  // 0x80018  b loop
};

// Each command's result printed as one marked line, so the checks below do not depend
// on how gdb words its own messages.
const char* kSession = R"(set pagination off
set confirm off
set architecture armv4t
target remote 127.0.0.1:PORT
printf "START pc=%#x cpsr=%#x sp=%#x\n", $pc, $cpsr, $sp
x/1i $pc
break *0x80010
continue
printf "BREAK pc=%#x r1=%u\n", $pc, $r1
continue
printf "AGAIN pc=%#x r1=%u\n", $pc, $r1
delete
watch *(unsigned int*)0x10000
continue
printf "WATCH pc=%#x value=%u\n", $pc, *(unsigned int*)0x10000
delete
rwatch *(unsigned int*)0x10000
continue
printf "RWATCH pc=%#x\n", $pc
delete
awatch *(unsigned char*)0x10008
continue
printf "AWATCH pc=%#x\n", $pc
delete
hbreak *0x80008
continue
printf "HBREAK pc=%#x\n", $pc
delete
stepi
printf "STEPI pc=%#x\n", $pc
stepi
printf "STEPI pc=%#x\n", $pc
monitor steps
monitor reset
maintenance flush register-cache
printf "RESET pc=%#x r1=%u\n", $pc, $r1
set $r5 = 0x12345678
set $sp = 0x10400
printf "REGS r5=%#x sp=%#x\n", $r5, $sp
set {unsigned int}0x10020 = 0xcafef00d
printf "MEM %#x\n", *(unsigned int*)0x10020
set $cpsr = $cpsr | 0x20
printf "THUMB %d\n", ($cpsr >> 5) & 1
set $cpsr = $cpsr & ~0x20
printf "DONE\n"
detach
)";

class GdbMultiarch : public ::testing::Test {
 protected:
  void SetUp() override {
    gdb_ = find_gdb();
    if (gdb_.empty()) GTEST_SKIP() << "gdb-multiarch is not installed (tools/setup.sh installs it): skipped";
  }
  std::string gdb_;
};

TEST_F(GdbMultiarch, DebugsTheMachineAsAUserWould) {
  FakeMachine machine(kLoop);
  GdbServer server(machine, {.board = "fake"});
  const GdbRun run = run_gdb(gdb_, server, kSession);
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  // gdb's only complaint is that it was given no ELF: nothing about the registers,
  // the description or a packet.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("warning:")) {
      EXPECT_THAT(line, HasSubstr("No executable has been specified")) << out;
    }
    EXPECT_THAT(line, Not(HasSubstr("Remote '"))) << out;  // "Remote 'g' packet reply is too long"
    EXPECT_THAT(line, Not(HasSubstr("rror"))) << out;
  }
  EXPECT_THAT(out, HasSubstr("START pc=0x80000 cpsr=0xd3 sp=0\n")) << out;
  EXPECT_THAT(out, HasSubstr("REGS r5=0x12345678 sp=0x10400\n"));
  EXPECT_THAT(out, HasSubstr("MEM 0xcafef00d\n"));
  EXPECT_THAT(out, HasSubstr("mov\tr0, #65536")) << "gdb disassembles the ARM code at the PC";
  EXPECT_THAT(out, HasSubstr("BREAK pc=0x80010 r1=2\n"));
  EXPECT_THAT(out, HasSubstr("AGAIN pc=0x80010 r1=3\n")) << "continuing from a breakpoint comes round once";
  // A write watchpoint reports after gdb stepped over the store: the value is the new one
  // and the PC is past the store.
  EXPECT_THAT(out, HasSubstr("Old value = 3\nNew value = 4\n")) << out;
  EXPECT_THAT(out, HasSubstr("WATCH pc=0x80010 value=4\n"));
  EXPECT_THAT(out, HasSubstr("RWATCH pc=0x80014\n")) << out;
  EXPECT_THAT(out, HasSubstr("AWATCH pc=0x80018\n")) << out;
  EXPECT_THAT(out, HasSubstr("HBREAK pc=0x80008\n")) << out;
  EXPECT_THAT(out, HasSubstr("STEPI pc=0x8000c\n")) << out;
  EXPECT_THAT(out, HasSubstr("STEPI pc=0x80010\n")) << out;
  EXPECT_THAT(out, HasSubstr("steps: ")) << out;
  // gdb keeps its copy of the registers across a monitor command: the flush the reset's
  // message asks for makes it read them again.
  EXPECT_THAT(out, HasSubstr("RESET pc=0x80000 r1=0\n")) << out;
  EXPECT_THAT(out, HasSubstr("THUMB 1\n"));
  EXPECT_THAT(out, HasSubstr("DONE\n")) << out;

  // gdb's changes reached the machine, and it left it running free.
  EXPECT_EQ(machine.resets, 2);  // power-on and the monitor's
  EXPECT_EQ(machine.read_register(Register{5}), 0x12345678u);
  EXPECT_EQ(machine.read_register(Register::Sp), 0x10400u);
  EXPECT_EQ(machine.word(0x10020), 0xCAFEF00Du);
  EXPECT_EQ(machine.read_register(Register::Cpsr) & 0x20, 0u);
  EXPECT_EQ(machine.detaches, 1);
  EXPECT_EQ(machine.kills, 0);
  EXPECT_TRUE(machine.points().empty());
  EXPECT_FALSE(server.connected());
  EXPECT_TRUE(server.target_may_run());
}

TEST_F(GdbMultiarch, CtrlCStopsARunningTarget) {
  // The user's Ctrl-C is a SIGINT to gdb, which sends the interrupt byte. It is sent
  // once the machine has run for a while under gdb's continue, so it reaches a running
  // target.
  FakeMachine machine(kLoop);
  GdbServer server(machine, {.board = "fake"});
  bool sent = false;
  std::uint64_t steps_at_interrupt = 0;
  const GdbRun run = run_gdb(gdb_, server, R"(set confirm off
set architecture armv4t
target remote 127.0.0.1:PORT
continue
printf "INTERRUPTED pc=%#x\n", $pc
detach
)", [&](pid_t gdb) {
    if (!sent && machine.resumes == 1 && machine.slices > 100) {
      ::kill(gdb, SIGINT);
      sent = true;
      steps_at_interrupt = machine.steps;
    }
  });
  ASSERT_TRUE(sent) << run.output;
  EXPECT_THAT(run.output, HasSubstr("received signal SIGINT")) << run.output;
  EXPECT_THAT(run.output, HasSubstr("INTERRUPTED pc=0x800")) << run.output;
  EXPECT_GE(machine.steps, steps_at_interrupt);
  EXPECT_EQ(machine.detaches, 1);
}

TEST_F(GdbMultiarch, KillEndsTheRun) {
  FakeMachine machine(kLoop);
  GdbServer server(machine, {.board = "fake"});
  const GdbRun run = run_gdb(gdb_, server, R"(set confirm off
set architecture armv4t
target remote 127.0.0.1:PORT
stepi
kill
printf "DONE\n"
)");
  EXPECT_THAT(run.output, HasSubstr("DONE\n")) << run.output;
  EXPECT_TRUE(server.killed()) << run.output;
  EXPECT_EQ(machine.kills, 1);
  EXPECT_FALSE(server.service());
}

TEST_F(GdbMultiarch, SeesFaultsAndTheEndOfTheRun) {
  {
    FakeMachine machine({M::mov(1, 1), 0xE7F000F0});
    GdbServer server(machine, {.board = "fake"});
    const GdbRun run = run_gdb(gdb_, server, R"(set confirm off
set architecture armv4t
target remote 127.0.0.1:PORT
continue
printf "FAULT pc=%#x\n", $pc
detach
)");
    EXPECT_THAT(run.output, HasSubstr("undefined instruction 0xe7f000f0 at 0x00080004")) << run.output;
    EXPECT_THAT(run.output, HasSubstr("SIGILL")) << run.output;
    EXPECT_THAT(run.output, HasSubstr("FAULT pc=0x80004\n")) << run.output;
  }
  {
    FakeMachine machine({M::mov(0, 7), M::swi()});
    GdbServer server(machine, {.board = "fake"});
    const GdbRun run = run_gdb(gdb_, server, R"(set confirm off
set architecture armv4t
target remote 127.0.0.1:PORT
continue
)");
    EXPECT_THAT(run.output, HasSubstr("exited with code 07")) << run.output;
  }
}

}  // namespace
