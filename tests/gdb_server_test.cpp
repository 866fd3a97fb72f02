// The GDB server over a real loopback socket, with the tiny machine of gdb_fake_target.h
// behind it. The test plays the debugger byte by byte (its own framing and checksums,
// written here rather than taken from the code under test) and turns the server's run
// loop itself, so every exchange is deterministic: no threads, no timing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/debug/gdb_server.h"
#include "sim/debug/rsp_session.h"
#include "sim/debug/target_xml.h"
#include "tests/gdb_fake_target.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using gdbtest::FakeMachine;
using sim::debug::GdbServer;
using sim::debug::GdbServerError;
using sim::debug::Register;
using M = FakeMachine;

unsigned sum(std::string_view s) {
  unsigned total = 0;
  for (char c : s) total += static_cast<unsigned char>(c);
  return total & 0xFF;
}
std::string framed(std::string_view payload) { return fmt::format("${}#{:02x}", payload, sum(payload)); }
std::string hex(std::string_view text) {
  std::string out;
  for (char c : text) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}
// A register as GDB's 'g' and 'p' packets carry it: the four bytes, low first.
std::string le(std::uint32_t v) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24); }

// The machine's program for most cases: set up, then a loop that stores, loads and
// stores a byte, forever.
const std::vector<std::uint32_t> kLoop = {
    M::mov(0, M::kDataBase),       // 0x80000
    M::mov(1, 1),                  // 0x80004
    M::add(1, 1, 1),               // 0x80008  loop:
    M::str(1, 0),                  // 0x8000c  word store to 0x10000
    M::ldr(2, 0),                  // 0x80010  word load from 0x10000
    M::strb(1, 0, 8),              // 0x80014  byte store to 0x10008
    M::branch(M::at(6), M::at(2)), // 0x80018  b loop
};
constexpr unsigned kLoopLength = 5;  // instructions per pass

// The debugger's end of one connection.
class Client {
 public:
  explicit Client(GdbServer& server) : server_(server) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    const int on = 1;  // as GDB does: an ack and the next packet must not wait for each other
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool ack_mode = true;

  // False once the server has hung up (a send may still succeed then: TCP tells later).
  bool send_raw(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Sends what the socket takes now, without waiting.
  ssize_t send_some(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

  // Turns the server's run loop and gathers what arrives until `done` holds. A reply
  // that never comes fails the test (the guard is in turns, not time).
  void pump_until(const std::function<bool(const std::string&)>& done, int turns = 4000) {
    for (int i = 0; i < turns && !done(in_); ++i) {
      server_.service();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) > 0) {
        char buf[8192];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          eof_ = true;
          return;
        }
        in_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Turns the loop a fixed number of times, gathering what arrives.
  void pump(int turns) {
    pump_until([](const std::string&) { return false; }, turns);
  }
  const std::string& received() const { return in_; }
  std::string take_received() { return std::exchange(in_, {}); }
  bool eof() {
    pump_until([&](const std::string&) { return eof_; }, 200);
    return eof_;
  }

  // The next packet's payload (after its '+' in ack mode), acknowledged in turn.
  std::string next_packet() {
    pump_until([](const std::string& s) {
      const auto hash = s.find('#', s.find('$'));
      return s.find('$') != std::string::npos && hash != std::string::npos && hash + 2 < s.size();
    });
    const auto start = in_.find('$');
    const auto hash = in_.find('#', start);
    if (start == std::string::npos || hash == std::string::npos || hash + 2 >= in_.size()) {
      ADD_FAILURE() << "no packet; received \"" << in_ << "\"";
      return "<none>";
    }
    const std::string before = in_.substr(0, start);
    const std::string payload = in_.substr(start + 1, hash - start - 1);
    EXPECT_EQ(std::stoul(in_.substr(hash + 1, 2), nullptr, 16), sum(payload)) << payload;
    acks_ += static_cast<int>(std::count(before.begin(), before.end(), '+'));
    EXPECT_EQ(before.find_first_not_of('+'), std::string::npos) << "unexpected bytes before a packet: " << before;
    in_.erase(0, hash + 3);
    if (ack_mode) send_raw("+");
    return payload;
  }
  std::string request(std::string_view payload) {
    const int acks = acks_;
    EXPECT_TRUE(send_raw(framed(payload))) << payload;
    std::string reply = next_packet();
    if (ack_mode) {
      EXPECT_EQ(acks_, acks + 1) << "no '+' for " << payload;
    }
    return reply;
  }
  // A request whose answer comes after console output ('O' packets): the text, then the reply.
  std::pair<std::string, std::string> request_with_output(std::string_view payload) {
    std::string text;
    std::string reply = request(payload);
    while (reply.size() > 1 && reply[0] == 'O' && reply != "OK") {
      text += unhex(reply.substr(1));
      reply = next_packet();
    }
    return {text, reply};
  }

 private:
  GdbServer& server_;
  int fd_ = -1;
  std::string in_;
  int acks_ = 0;
  bool eof_ = false;
};

// A machine, its server and one debugger attached.
struct Bench {
  explicit Bench(const std::vector<std::uint32_t>& program = kLoop, GdbServer::Options options = {})
      : machine(program), server(machine, options), client(server) {}
  FakeMachine machine;
  GdbServer server;
  Client client;
};

// ---------------------------------------------------------------------------------------

TEST(GdbServerProtocol, HandshakeAdvertisesFeaturesAndServesTheTargetDescription) {
  Bench b;
  const std::string supported = b.client.request("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
  for (const char* feature : {"PacketSize=1000", "qXfer:features:read+", "QStartNoAckMode+", "swbreak+", "hwbreak+"}) {
    EXPECT_THAT(supported, HasSubstr(feature));
  }
  // The description in small pieces, as GDB may ask for it: 'm' while more follows, 'l' last.
  std::string xml;
  int pieces = 0;
  for (;;) {
    const std::string reply = b.client.request(fmt::format("qXfer:features:read:target.xml:{:x},40", xml.size()));
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(reply[0] == 'm' || reply[0] == 'l') << reply;
    xml += reply.substr(1);
    ++pieces;
    if (reply[0] == 'l') break;
    ASSERT_LT(pieces, 100);
  }
  EXPECT_EQ(xml, sim::debug::target_xml());
  EXPECT_GT(pieces, 5);
  EXPECT_EQ(b.client.request(fmt::format("qXfer:features:read:target.xml:{:x},40", xml.size() + 10)), "l");
  EXPECT_EQ(b.client.request("qXfer:features:read:other.xml:0,40"), "E00");

  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {"?", "T05thread:1;"}, {"qAttached", "1"},          {"qC", "QC1"},         {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"}, {"vCont?", "vCont;c;C;s;S"}, {"vMustReplyEmpty", ""}, {"Hg0", "OK"},
      {"Hc-1", "OK"},        {"T1", "OK"},                {"qSymbol::", "OK"},
  };
  for (const auto& [ask, answer] : exchanges) EXPECT_EQ(b.client.request(ask), answer) << ask;
  EXPECT_EQ(b.machine.resumes, 0);
}

TEST(GdbServerProtocol, RegistersInGdbsLayoutWithTheCpsrAs25) {
  Bench b;
  for (unsigned n = 0; n < 16; ++n) b.machine.write_register(static_cast<Register>(n), 0x01010101u * n + 0x10);
  b.machine.write_register(Register::Cpsr, 0x600000D3);
  std::string all;
  for (unsigned n = 0; n < 16; ++n) all += le(0x01010101u * n + 0x10);
  all += le(0x600000D3);
  EXPECT_EQ(b.client.request("g"), all);

  EXPECT_EQ(b.client.request("p19"), le(0x600000D3));
  EXPECT_EQ(b.client.request("pf"), le(0x0F0F0F1F));
  EXPECT_EQ(b.client.request("P19=" + le(0x000000F3)), "OK");  // Thumb bit set
  EXPECT_EQ(b.machine.read_register(Register::Cpsr), 0xF3u);
  EXPECT_EQ(b.client.request("Pd=" + le(0x00011FF0)), "OK");
  EXPECT_EQ(b.machine.read_register(Register::Sp), 0x11FF0u);
  for (const char* missing : {"p10", "p18", "p1a", "P10=00000000"}) EXPECT_EQ(b.client.request(missing), "E02") << missing;

  std::string written;
  for (unsigned n = 0; n < sim::debug::kRegisterCount; ++n) written += le(0xA0000000u + n);
  EXPECT_EQ(b.client.request("G" + written), "OK");
  for (unsigned n = 0; n < sim::debug::kRegisterCount; ++n) {
    EXPECT_EQ(b.machine.read_register(static_cast<Register>(n)), 0xA0000000u + n) << n;
  }
  EXPECT_EQ(b.client.request("G" + written.substr(8)), "E01");  // one register short: nothing written
  EXPECT_EQ(b.machine.read_register(Register::R0), 0xA0000000u);
}

TEST(GdbServerProtocol, MemoryReadsWritesAndRefusals) {
  Bench b;
  EXPECT_EQ(b.client.request("M10000,4:efbeadde"), "OK");
  EXPECT_EQ(b.machine.word(0x10000), 0xDEADBEEFu);
  EXPECT_EQ(b.client.request("m10000,4"), "efbeadde");

  // Binary write: the bytes that must travel escaped, and a few that need not.
  const std::string data = std::string("$#}*\x03", 5) + std::string(1, '\0') + "\xff";
  const std::string escaped = std::string("}\x04}\x03}]}\x0a\x03", 9) + std::string(1, '\0') + "\xff";
  EXPECT_EQ(b.client.request(fmt::format("X10010,{:x}:", data.size()) + escaped), "OK");
  EXPECT_EQ(b.client.request(fmt::format("m10010,{:x}", data.size())), hex(data));
  EXPECT_EQ(b.client.request("X10000,0:"), "OK");  // GDB's probe for binary writes

  // Unmapped memory is an error; a read that runs off the end gets what there is.
  EXPECT_EQ(b.client.request("m0,4"), "E0e");
  EXPECT_EQ(b.client.request("M0,1:00"), "E0e");
  EXPECT_EQ(b.client.request("X20000,1:a"), "E0e");
  EXPECT_EQ(b.client.request("M103fe,4:01020304"), "E0e");
  EXPECT_EQ(b.client.request("m103fc,10"), "00000000");
  // A long read is cut to what fits in one packet.
  const std::string big = b.client.request("m80000,4000");
  EXPECT_EQ(big.size(), sim::debug::RspSession::kPacketSize);
  EXPECT_EQ(big.substr(0, 8), le(kLoop[0]));
}

TEST(GdbServerRun, BreakpointsStopBeforeTheInstructionAndAResumeLeavesIt) {
  Bench b;
  b.client.request("qSupported:swbreak+;hwbreak+");
  EXPECT_EQ(b.client.request("Z0,80010,4"), "OK");
  EXPECT_EQ(b.client.request("c"), "T05thread:1;swbreak:;");
  EXPECT_EQ(b.machine.read_register(Register::Pc), 0x80010u);
  EXPECT_EQ(b.machine.steps, 4u);  // the instructions before it, not the one at it
  EXPECT_EQ(b.machine.word(0x10000), 2u);
  // Continuing from the breakpoint runs it and comes round to it again after one pass.
  EXPECT_EQ(b.client.request("c"), "T05thread:1;swbreak:;");
  EXPECT_EQ(b.machine.steps, 4u + kLoopLength);
  EXPECT_EQ(b.client.request("z0,80010,4"), "OK");
  EXPECT_EQ(b.client.request("Z1,80018,4"), "OK");
  EXPECT_EQ(b.client.request("c"), "T05thread:1;hwbreak:;");
  EXPECT_EQ(b.machine.read_register(Register::Pc), 0x80018u);
  EXPECT_EQ(b.client.request("Z0,40000,4"), "E16");  // nothing there to break on
}

TEST(GdbServerRun, StopRepliesLeaveOutReasonsTheDebuggerDidNotAskFor) {
  Bench b;  // no qSupported: swbreak/hwbreak are not understood
  b.client.request("Z0,80008,4");
  EXPECT_EQ(b.client.request("c"), "T05thread:1;");
}

TEST(GdbServerRun, WatchpointsStopBeforeTheAccessAndNameTheWatchedAddress) {
  struct Case {
    const char* insert;
    const char* reply;
    std::uint32_t pc;  // the accessing instruction, not yet executed
    std::function<std::uint32_t(FakeMachine&)> result;  // what the access changes: 0 before, 2 after
  };
  const auto word_at = [](std::uint32_t a) { return [a](FakeMachine& m) { return m.word(a); }; };
  const std::vector<Case> cases = {
      {"Z2,10000,4", "T05thread:1;watch:10000;", 0x8000c, word_at(0x10000)},
      {"Z3,10000,4", "T05thread:1;rwatch:10000;", 0x80010, [](FakeMachine& m) { return m.read_register(Register{2}); }},
      {"Z4,10008,1", "T05thread:1;awatch:10008;", 0x80014, word_at(0x10008)},
      {"Z2,10001,1", "T05thread:1;watch:10001;", 0x8000c, word_at(0x10000)},  // a word store over one watched byte
  };
  for (const auto& c : cases) {
    Bench b;
    ASSERT_EQ(b.client.request(c.insert), "OK") << c.insert;
    EXPECT_EQ(b.client.request("c"), c.reply) << c.insert;
    EXPECT_EQ(b.machine.read_register(Register::Pc), c.pc) << c.insert;
    EXPECT_EQ(c.result(b.machine), 0u) << c.insert << ": the access must not have happened yet";
    // What GDB does next: remove the watchpoint, step over the access, put it back.
    std::string remove = c.insert;
    remove[0] = 'z';
    EXPECT_EQ(b.client.request(remove), "OK");
    EXPECT_EQ(b.client.request("s"), "T05thread:1;");
    EXPECT_EQ(b.machine.read_register(Register::Pc), c.pc + 4) << c.insert;
    EXPECT_EQ(c.result(b.machine), 2u) << c.insert << ": the step did the access";
    EXPECT_EQ(b.client.request(c.insert), "OK");
    EXPECT_EQ(b.client.request("c"), c.reply) << c.insert << " (next pass)";
    EXPECT_EQ(b.machine.read_register(Register::Pc), c.pc);
  }
}

TEST(GdbServerRun, StepsRunOneInstructionEach) {
  Bench b;
  EXPECT_EQ(b.client.request("s"), "T05thread:1;");
  EXPECT_EQ(b.machine.read_register(Register::Pc), 0x80004u);
  EXPECT_EQ(b.client.request("vCont;s:1;c"), "T05thread:1;");
  EXPECT_EQ(b.machine.read_register(Register::Pc), 0x80008u);
  EXPECT_EQ(b.client.request("S05"), "T05thread:1;");
  EXPECT_EQ(b.machine.read_register(Register::Pc), 0x8000cu);
  EXPECT_EQ(b.client.request("s80000"), "T05thread:1;");  // from an address given
  EXPECT_EQ(b.machine.read_register(Register::Pc), 0x80004u);
  EXPECT_EQ(b.machine.steps, 4u);
  // A step that ends on a breakpoint's address reports the step.
  b.client.request("Z0,80008,4");
  EXPECT_EQ(b.client.request("vCont;s"), "T05thread:1;");
  EXPECT_EQ(b.machine.read_register(Register::Pc), 0x80008u);
}

TEST(GdbServerRun, TheInterruptByteStopsARunningTarget) {
  Bench b;
  b.client.send_raw(framed("vCont;c"));
  b.client.pump(30);
  EXPECT_EQ(b.client.received(), "+");  // running: acknowledged, no reply yet
  EXPECT_GT(b.machine.steps, 100u);
  b.client.take_received();
  b.client.send_raw("\x03");
  EXPECT_EQ(b.client.next_packet(), "T02thread:1;");
  const auto steps = b.machine.steps;
  b.client.pump(20);
  EXPECT_EQ(b.machine.steps, steps) << "an interrupted target must stay stopped";
  EXPECT_EQ(b.client.request("?"), "T02thread:1;");
  // The byte means nothing to a stopped target.
  b.client.send_raw("\x03");
  b.client.pump(20);
  EXPECT_EQ(b.client.received(), "");
  EXPECT_EQ(b.machine.steps, steps);
}

TEST(GdbServerRun, FaultsAndExitsAreReported) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> program;
    std::string console;  // text before the stop reply
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"undefined instruction", {M::mov(1, 1), 0xE7F000F0}, "undefined instruction 0xe7f000f0 at 0x00080004\n", "T04thread:1;"},
      {"store to unmapped memory", {M::mov(0, 0x20000), M::str(1, 0)}, "store of 0x00020000 at 0x00080004\n", "T0bthread:1;"},
      {"exit", {M::mov(0, 7), M::swi()}, "", "W07"},
  };
  for (const auto& c : cases) {
    Bench b(c.program);
    const auto [text, reply] = b.client.request_with_output("c");
    EXPECT_EQ(text, c.console) << c.name;
    EXPECT_EQ(reply, c.reply) << c.name;
  }
}

TEST(GdbServerRun, MonitorCommandsPrintThroughConsoleOutput) {
  Bench b;
  b.client.request("s");
  b.client.request("s");
  const auto [steps, steps_ok] = b.client.request_with_output("qRcmd," + hex("steps"));
  EXPECT_EQ(steps, "steps: 2\n");
  EXPECT_EQ(steps_ok, "OK");
  EXPECT_EQ(b.client.request_with_output("qRcmd," + hex("  echo hello there ")).first, "hello there\n");
  const auto [help, ok] = b.client.request_with_output("qRcmd," + hex("help"));
  EXPECT_EQ(ok, "OK");
  for (const char* line : {"steps - ", "echo TEXT - ", "reset - ", "help - "}) EXPECT_THAT(help, HasSubstr(line));

  const int resets = b.machine.resets;
  EXPECT_EQ(b.client.request_with_output("qRcmd," + hex("reset")).second, "OK");
  EXPECT_EQ(b.machine.resets, resets + 1);
  EXPECT_EQ(b.machine.read_register(Register::Pc), M::kCodeBase);
  EXPECT_EQ(b.machine.steps, 0u);

  // An unknown or empty command is answered with the list, not a protocol error.
  for (const char* command : {"frobnicate", "", "  "}) {
    const auto [text, reply] = b.client.request_with_output("qRcmd," + hex(command));
    EXPECT_EQ(reply, "OK") << "'" << command << "'";
    EXPECT_THAT(text, HasSubstr("reset halt - ")) << "'" << command << "'";
    EXPECT_THAT(text, HasSubstr("steps - ")) << "'" << command << "'";
    if (*command == 'f') {
      EXPECT_THAT(text, HasSubstr("unknown monitor command 'frobnicate'"));
    }
  }
}

// OpenOCD's spellings: reset halt stops at the first instruction, reset run and resume
// let the target go without a stop reply (GDB believes it stopped, as with the board's
// probe), halt stops it again and says where.
TEST(GdbServerRun, MonitorSpeaksOpenOcdsResetHaltRunAndResume) {
  Bench b;
  b.client.request("s");
  const int resets = b.machine.resets;
  EXPECT_EQ(b.client.request_with_output("qRcmd," + hex("reset halt")).second, "OK");
  EXPECT_EQ(b.machine.resets, resets + 1);
  b.client.pump(20);
  EXPECT_EQ(b.machine.steps, 0u) << "reset halt let the target run";

  EXPECT_EQ(b.client.request_with_output("qRcmd," + hex("reset run")).second, "OK");
  EXPECT_EQ(b.machine.resets, resets + 2);
  b.client.pump(20);
  EXPECT_GT(b.machine.steps, 100u) << "reset run did not let the target go";
  EXPECT_EQ(b.client.received(), "") << "a stop reply nobody asked for";
  const auto [where, ok] = b.client.request_with_output("qRcmd," + hex("halt"));
  EXPECT_EQ(ok, "OK");
  EXPECT_THAT(where, HasSubstr(fmt::format("halted at pc 0x{:08x}", b.machine.read_register(Register::Pc))));
  const auto steps = b.machine.steps;
  b.client.pump(20);
  EXPECT_EQ(b.machine.steps, steps) << "halt did not stop it";

  EXPECT_EQ(b.client.request_with_output("qRcmd," + hex("resume")).second, "OK");
  b.client.pump(20);
  EXPECT_GT(b.machine.steps, steps);
  // A stop while GDB is not waiting is kept, not sent: a breakpoint planted meanwhile
  // stops the target quietly, and '?' tells.
  EXPECT_EQ(b.client.request("Z0,80010,4"), "OK");
  b.client.pump(20);
  EXPECT_EQ(b.client.received(), "");
  EXPECT_EQ(b.machine.read_register(Register::Pc), 0x80010u);
  EXPECT_EQ(b.client.request("?"), "T05thread:1;");
}

// What the machine holds that a packet may change.
struct Snapshot {
  std::vector<std::uint32_t> registers, data, code;
  unsigned comparators = 0;
  int resumes = 0, resets = 0;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(FakeMachine& m) {
  Snapshot s;
  for (unsigned n = 0; n < sim::debug::kRegisterCount; ++n) s.registers.push_back(m.read_register(Register{n}));
  for (std::uint32_t a = 0; a < M::kDataSize; a += 4) s.data.push_back(m.word(M::kDataBase + a));
  for (std::uint32_t a = 0; a < M::kCodeSize; a += 4) s.code.push_back(m.word(M::kCodeBase + a));
  s.comparators = m.points().comparators_in_use();
  s.resumes = m.resumes;
  s.resets = m.resets;
  return s;
}

// One packet: the packets before it (each must be answered OK), its reply, and what it
// did to the machine, against the snapshot taken just before it was sent.
struct PacketCase {
  std::vector<std::string> before;
  std::string request;
  std::string reply;
  std::function<void(FakeMachine& m, Snapshot& expected)> effect;  // edits `expected`; none: nothing changed
};

// The effects the cases name.
auto memory_word(std::uint32_t address, std::uint32_t value) {
  return [=](FakeMachine&, Snapshot& e) {
    auto& words = address >= M::kCodeBase ? e.code : e.data;
    words[(address - (address >= M::kCodeBase ? M::kCodeBase : M::kDataBase)) / 4] = value;
  };
}
auto register_value(Register r, std::uint32_t value) {
  return [=](FakeMachine&, Snapshot& e) { e.registers[static_cast<unsigned>(r)] = value; };
}
auto comparators(unsigned n) {
  return [=](FakeMachine&, Snapshot& e) { e.comparators = n; };
}
// Resumed once (`how`), as far as the stop reply said: the registers are the run's.
auto resumed(sim::debug::DebugTarget::Resume how) {
  return [=](FakeMachine& m, Snapshot& e) {
    EXPECT_EQ(m.mode, how);
    e.resumes += 1;
    e.registers = snapshot(m).registers;
    e.data = snapshot(m).data;
  };
}

// Every packet is checked before it acts: an error reply leaves the machine as it was,
// a write that cannot be done whole writes nothing, and the points planted stay planted.
// The machine has the board's two comparators and a memory map of its code as flash
// (blocks of 0x200) and its data as RAM.
TEST(GdbServerPackets, EachRequestGetsItsReplyAndOnlyItsEffect) {
  using Resume = sim::debug::DebugTarget::Resume;
  const std::string past_the_data_end = fmt::format("{:x}", M::kDataBase + M::kDataSize - 1);
  const std::vector<PacketCase> cases = {
      // Memory.
      {{}, "M10000,4:efbeadde", "OK", memory_word(0x10000, 0xDEADBEEF)},
      {{}, "X10004,2:ab", "OK", memory_word(0x10004, 0x6261)},
      {{}, "X" + past_the_data_end + ",2:ab", "E0e", {}},  // one byte would fit: none is written
      {{}, "M" + past_the_data_end + ",2:6162", "E0e", {}},
      {{}, "M0,1:00", "E0e", {}},
      {{}, "X20000,1:a", "E0e", {}},
      {{}, "m0,4", "E0e", {}},
      {{}, "m10000,0", "E16", {}},  // no bytes would be the empty reply, "not supported"
      {{}, "m0,0", "E16", {}},
      {{}, "X10000,0:", "OK", {}},  // GDB's probe for binary writes
      {{"M10000,4:01020304"}, "m10000,4", "01020304", {}},
      {{}, "m10000", "E01", {}},
      {{}, "m10000,", "E01", {}},
      {{}, "mzz,4", "E01", {}},
      {{}, "m123456789,4", "E01", {}},
      {{}, "m-1,4", "E01", {}},
      {{}, "M10000,4:abc", "E01", {}},
      {{}, "M10000,2:aabbcc", "E01", {}},
      {{}, "M10000,4", "E01", {}},
      {{}, "M10000,1:zz", "E01", {}},
      {{}, "X10000,2:a", "E01", {}},
      {{}, "X10000,1:}", "E01", {}},  // dangling escape
      {{}, "X10000", "E01", {}},
      // Flash, through the map's blocks.
      {{}, "vFlashErase:80200,200", "OK",
       [](FakeMachine&, Snapshot& e) { std::fill_n(e.code.begin() + 0x200 / 4, 0x200 / 4, 0xFFFFFFFFu); }},
      {{}, "vFlashErase:80100,200", "E16", {}},  // not on a block boundary
      {{}, "vFlashErase:80000,100", "E16", {}},
      {{}, "vFlashErase:10000,200", "E0e", {}},  // RAM, not flash
      {{}, "vFlashWrite:80004:abcd", "OK", memory_word(0x80004, 0x64636261)},
      {{}, "vFlashWrite:80ffe:abcd", "E0e", {}},  // runs past the flash
      {{}, "vFlashDone", "OK", {}},
      // Registers.
      {{}, "P19=" + le(0xF3), "OK", register_value(Register::Cpsr, 0xF3)},
      {{}, "P19=00000000", "E16", {}},  // mode 0: no mode the core has
      {{}, "P19=" + le(0x14), "E16", {}},
      {{}, "Pd=" + le(0x11FF0), "OK", register_value(Register::Sp, 0x11FF0)},
      {{}, "P10=00000000", "E02", {}},
      {{}, "p18", "E02", {}},
      {{}, "G" + std::string(8 * 16, '0') + le(0x10), "OK",
       [](FakeMachine&, Snapshot& e) { e.registers.assign(sim::debug::kRegisterCount, 0), e.registers[16] = 0x10; }},
      {{}, "G" + std::string(8 * 17, '0'), "E16", {}},  // a CPSR with no mode: nothing written
      {{}, "G00", "E01", {}},
      {{}, "p", "E01", {}},
      {{}, "pzz", "E01", {}},
      {{}, "P19=1234", "E01", {}},
      {{}, "P19", "E01", {}},
      {{}, "P=00000000", "E01", {}},
      {{}, "gx", "E01", {}},
      // Threads: there is one, thread 1.
      {{}, "T1", "OK", {}},
      {{}, "T2", "E16", {}},
      {{}, "T0", "E16", {}},
      {{}, "Tzz", "E01", {}},
      {{}, "Hg0", "OK", {}},
      {{}, "Hg1", "OK", {}},
      {{}, "Hc-1", "OK", {}},
      {{}, "Hg99", "E16", {}},
      {{}, "Hc2", "E16", {}},
      {{}, "Hx1", "E01", {}},
      {{}, "vCont;s:1", "T05thread:1;", resumed(Resume::Step)},
      {{}, "vCont;s:0;c", "T05thread:1;", resumed(Resume::Step)},  // GDB's "any thread"
      {{}, "vCont;s:2", "E16", {}},
      {{}, "vCont;s:1;c:2", "E16", {}},
      {{}, "vCont;s:zz", "E01", {}},
      {{}, "vCont;x", "E01", {}},
      {{}, "vCont;", "E01", {}},
      {{}, "vCont;r80000,80010", "E01", {}},
      {{}, "czz", "E01", {}},
      {{}, "Cxx", "E01", {}},
      {{}, "S", "E01", {}},
      // Breakpoints: the kind is the instruction's size, 2, 3 or 4, at an address aligned to it.
      {{}, "Z0,80000,4", "OK", comparators(1)},
      {{}, "Z1,80002,2", "OK", comparators(1)},
      {{}, "Z1,80002,3", "OK", comparators(1)},
      {{}, "Z0,80000,9", "E16", {}},
      {{}, "Z0,0,9", "E16", {}},
      {{}, "Z0,80002,4", "E16", {}},
      {{}, "Z1,80001,2", "E16", {}},
      {{}, "z0,80000,9", "E16", {}},
      {{}, "Z0,40000,4", "E16", {}},  // nothing there to break on
      {{}, "Z2,10000,0", "E16", {}},
      // The two comparators: one per hardware breakpoint and per watchpoint, one for all
      // software breakpoints; a third is refused as the board's probe refuses it.
      {{"Z1,80000,4", "Z2,10000,4"}, "Z1,80008,4", "E0e", {}},
      {{"Z1,80000,4", "Z1,80004,4"}, "Z3,10000,1", "E0e", {}},
      {{"Z0,80000,4", "Z1,80004,4"}, "Z4,10000,2", "E0e", {}},
      {{"Z0,80000,4", "Z1,80004,4"}, "Z0,80008,4", "OK", {}},      // software ones share theirs
      {{"Z1,80000,4", "Z1,80004,4"}, "Z1,80000,4", "OK", {}},      // the same one again is the same one
      {{"Z1,80000,4", "Z1,80004,4", "z1,80000,4"}, "Z2,10000,4", "OK", comparators(2)},  // removal frees
      {{}, "Z2,10002,4", "E0e", {}},  // a comparator matches an aligned word, halfword or byte
      {{}, "Z2,10000,8", "E0e", {}},
      {{}, "Z9,80000,4", "", {}},
      {{}, "z5,80000,4", "", {}},
      {{}, "Z", "E01", {}},
      {{}, "Z0", "E01", {}},
      {{}, "Z0,80000", "E01", {}},
      {{}, "Z0,,4", "E01", {}},
      // Queries.
      {{}, "qXfer:memory-map:read::0,0", "E16", {}},
      {{}, "qXfer:memory-map:read:x:0,10", "E00", {}},
      {{}, "qXfer:features:read:target.xml:zz,10", "E01", {}},
      {{}, "qXfer:features:read:target.xml", "E01", {}},
      {{}, "qRcmd,zzz", "E01", {}},
      {{}, "qRcmd,6", "E01", {}},
      {{}, "qUnknownThing", "", {}},
      {{}, "QUnknownThing", "", {}},
      {{}, "!", "", {}},
      {{}, "", "", {}},
      {{}, "R00", "", {}},
      {{}, "vFile:open:", "", {}},
      {{}, "a*", "E01", {}},  // a repeat with no count
  };
  for (const auto& c : cases) {
    FakeMachine machine(kLoop);
    machine.limit_comparators(2);
    machine.regions = {{sim::debug::MemoryRegion::Kind::Ram, M::kDataBase, M::kDataSize, 0},
                       {sim::debug::MemoryRegion::Kind::Flash, M::kCodeBase, M::kCodeSize, 0x200}};
    GdbServer server(machine, {});
    Client client(server);
    for (const auto& b : c.before) ASSERT_EQ(client.request(b), "OK") << b << " before " << c.request;
    Snapshot expected = snapshot(machine);
    EXPECT_EQ(client.request(c.request), c.reply) << "packet: " << c.request;
    if (c.effect) c.effect(machine, expected);
    EXPECT_TRUE(snapshot(machine) == expected) << "packet " << c.request << " did not do just what it should";
    EXPECT_EQ(client.request("?").substr(0, 3), "T05") << "the session after " << c.request;
  }
  // An overlong packet, whose checksum is right.
  Bench b;
  EXPECT_EQ(b.client.request(std::string(2 * sim::debug::RspSession::kPacketSize, 'm')), "E01");
  EXPECT_EQ(b.machine.resumes, 0);
}

// GDB's memory map as the target gives it, in the protocol's pieces.
TEST(GdbServerProtocol, TheMemoryMapIsOfferedWhenTheTargetHasOne) {
  Bench plain;
  EXPECT_THAT(plain.client.request("qSupported:swbreak+"), Not(HasSubstr("qXfer:memory-map:read+")));
  EXPECT_EQ(plain.client.request("qXfer:memory-map:read::0,400"), "");

  Bench b;
  b.machine.regions = {{sim::debug::MemoryRegion::Kind::Flash, 0, 0xF800, 0x200},
                       {sim::debug::MemoryRegion::Kind::Ram, 0xF800, 0x100000000 - 0xF800, 0}};
  EXPECT_THAT(b.client.request("qSupported:swbreak+"), HasSubstr("qXfer:memory-map:read+"));
  std::string xml;
  for (std::string reply = "m"; reply[0] == 'm';) {
    reply = b.client.request(fmt::format("qXfer:memory-map:read::{:x},20", xml.size()));
    ASSERT_FALSE(reply.empty());
    xml += reply.substr(1);
  }
  EXPECT_THAT(xml, HasSubstr("<memory type=\"flash\" start=\"0x0\" length=\"0xf800\">\n"
                             "    <property name=\"blocksize\">0x200</property>\n  </memory>"));
  EXPECT_THAT(xml, HasSubstr("<memory type=\"ram\" start=\"0xf800\" length=\"0xffff0800\"/>"));
  EXPECT_THAT(xml, StartsWith("<?xml"));
}

TEST(GdbServerRobustness, ArbitraryBytesNeverBreakTheSession) {
  // Packets built from the stub's own letters with random arguments (checksums right, so
  // they reach the handlers), between bursts of raw noise. The session must answer
  // every one with well-formed output and stay in one piece; the machine may be resumed,
  // reset or killed along the way.
  std::mt19937 rng(7);
  const std::string letters = "?gGpPmMXZzcsCSHTqQvD";
  const std::string alphabet = "0123456789abcdefABCDEF,:;=}*#$xyz-+ \x03";
  auto pick = [&](const std::string& from) { return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)]; };
  for (int round = 0; round < 100; ++round) {
    FakeMachine machine(kLoop);
    sim::debug::RspSession session(machine);
    std::string output;
    for (int i = 0; i < 40; ++i) {
      std::string payload(1, pick(letters));
      const int length = std::uniform_int_distribution<int>(0, 24)(rng);
      for (int k = 0; k < length; ++k) payload += pick(alphabet);
      std::string bytes = framed(payload);
      if (i % 5 == 0) {
        for (int k = 0; k < 16; ++k) bytes += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      }
      session.receive(bytes);
      if (session.state() == sim::debug::RspSession::State::Running) {
        for (int k = 0; k < 3 && session.state() == sim::debug::RspSession::State::Running; ++k) {
          if (auto stop = machine.run_slice()) session.report_stop(*stop);
        }
      }
      output += session.take_output();
    }
    // Everything sent is '+', '-' or a whole packet with a right checksum.
    for (std::size_t at = 0; at < output.size();) {
      if (output[at] == '+' || output[at] == '-') {
        ++at;
        continue;
      }
      ASSERT_EQ(output[at], '$') << "round " << round << " at " << at;
      const auto hash = output.find('#', at);
      ASSERT_NE(hash, std::string::npos);
      ASSERT_LE(hash + 3, output.size());
      const std::string payload = output.substr(at + 1, hash - at - 1);
      EXPECT_EQ(payload.find('$'), std::string::npos);
      EXPECT_EQ(std::stoul(output.substr(hash + 1, 2), nullptr, 16), sum(payload));
      at = hash + 3;
    }
  }
}

TEST(GdbServerAcks, ABadChecksumIsRefusedAndTheResendAnswered) {
  Bench b;
  b.client.send_raw("$g#00");
  b.client.pump(20);
  EXPECT_EQ(b.client.take_received(), "-");
  EXPECT_EQ(b.client.request("?"), "T05thread:1;");
  // The debugger refuses the reply: the same reply comes again.
  b.client.send_raw(framed("p19"));
  b.client.pump_until([](const std::string& s) { return s.find('#') != std::string::npos && s.size() >= s.find('#') + 3; });
  const std::string first = b.client.take_received();
  EXPECT_EQ(first, "+" + framed(le(M::kResetCpsr)));
  b.client.send_raw("-");
  b.client.pump_until([&](const std::string& s) { return s.size() >= first.size() - 1; });
  EXPECT_EQ(b.client.take_received(), framed(le(M::kResetCpsr)));
  b.client.send_raw("+");
}

TEST(GdbServerAcks, PacketsLeaveOneAtATimeUntilEachIsAcknowledged) {
  Bench b;
  b.client.send_raw(framed("qRcmd," + hex("echo hi")));
  b.client.pump(30);
  EXPECT_EQ(b.client.take_received(), "+" + framed("O" + hex("hi\n")));  // the OK waits
  b.client.send_raw("+");
  b.client.pump_until([](const std::string& s) { return s.size() >= 6; });
  EXPECT_EQ(b.client.take_received(), framed("OK"));
  b.client.send_raw("+");
}

// GDB's own way: a new packet means the last reply arrived (a lost one is asked for
// again with '-'), so it is answered at once, and what waited behind goes out with it.
TEST(GdbServerAcks, APacketBeforeTheAcknowledgmentIsStillAnswered) {
  Bench b;
  b.client.send_raw(framed("p19"));
  b.client.pump_until([](const std::string& s) { return s.size() >= 1 + framed(le(M::kResetCpsr)).size(); });
  EXPECT_EQ(b.client.take_received(), "+" + framed(le(M::kResetCpsr)));
  b.client.send_raw(framed("pf"));  // no '+' for the reply to p19
  b.client.pump_until([](const std::string& s) { return s.size() >= 1 + framed(le(M::kCodeBase)).size(); });
  EXPECT_EQ(b.client.take_received(), "+" + framed(le(M::kCodeBase)));
  // A monitor command's output and reply, the output never acknowledged.
  b.client.send_raw(framed("qRcmd," + hex("echo hi")));
  b.client.pump(30);
  EXPECT_EQ(b.client.take_received(), "+" + framed("O" + hex("hi\n")));
  b.client.send_raw(framed("?"));
  const std::string rest = framed("OK") + "+" + framed("T05thread:1;");
  b.client.pump_until([&](const std::string& s) { return s.size() >= rest.size(); });
  EXPECT_EQ(b.client.take_received(), rest);
  b.client.send_raw("+");
}

TEST(GdbServerAcks, NoAckModeDropsAcknowledgments) {
  Bench b;
  EXPECT_EQ(b.client.request("QStartNoAckMode"), "OK");  // acknowledged both ways, once more
  b.client.ack_mode = false;
  b.client.send_raw(framed("?"));
  b.client.pump_until([](const std::string& s) { return s.size() >= 3 && s[s.size() - 3] == '#'; });
  EXPECT_EQ(b.client.take_received(), framed("T05thread:1;"));
  b.client.send_raw("$g#00");  // nothing would resend it: it gets an error
  b.client.pump_until([](const std::string& s) { return s.size() >= 7; });
  EXPECT_EQ(b.client.take_received(), framed("E01"));
}

TEST(GdbServerRobustness, ADebuggerThatDoesNotReadIsHeldBackNotBuffered) {
  Bench b;
  EXPECT_EQ(b.client.request("QStartNoAckMode"), "OK");
  b.client.ack_mode = false;
  // 5000 reads of 2 KB: 20 MB of answers, far more than the sockets hold, sent without
  // reading any.
  constexpr int kAsks = 5000;
  const std::string ask = framed("m80000,800");
  std::string flood;
  for (int i = 0; i < kAsks; ++i) flood += ask;
  std::size_t sent = 0;
  std::size_t most_buffered = 0;
  for (int turn = 0; turn < 20000 && sent < flood.size(); ++turn) {
    const ssize_t n = b.client.send_some(std::string_view(flood).substr(sent));
    if (n > 0) sent += static_cast<std::size_t>(n);
    b.server.service();
    most_buffered = std::max(most_buffered, b.server.buffered_output());
  }
  for (int turn = 0; turn < 200; ++turn) {
    b.server.service();
    most_buffered = std::max(most_buffered, b.server.buffered_output());
  }
  // At most the server's limit plus the answers to one piece of input.
  EXPECT_LT(most_buffered, 1024u * 1024u);
  // Then every answer arrives, whole and in order.
  const std::string expected = framed(b.client.request("m80000,800"));
  b.client.pump_until([&](const std::string& s) { return s.size() >= expected.size() * kAsks; }, 100000);
  ASSERT_EQ(b.client.received().size(), expected.size() * kAsks);
  for (std::size_t at = 0; at < b.client.received().size(); at += expected.size()) {
    ASSERT_EQ(b.client.received().compare(at, expected.size(), expected), 0) << "answer " << at / expected.size();
  }
}

// ---------------------------------------------------------------------------------------

TEST(GdbServerConnection, ListensOnLoopbackOnlyAndRefusesABusyPort) {
  FakeMachine a_machine(kLoop), b_machine(kLoop);
  GdbServer a(a_machine, {.board = "tx"});
  EXPECT_EQ(a.endpoint(), fmt::format("127.0.0.1:{}", a.port()));
  try {
    GdbServer b(b_machine, {.board = "rx", .port = a.port()});
    ADD_FAILURE() << "a second server took the same port";
  } catch (const GdbServerError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("gdb server for rx: port {} on 127.0.0.1 is already in use", a.port()));
  }
}

TEST(GdbServerConnection, SeveralServersServeTheirOwnBoards) {
  FakeMachine tx(kLoop), rx(kLoop);
  tx.write_register(Register::R0, 0x7A);
  rx.write_register(Register::R0, 0x7B);
  GdbServer tx_server(tx, {.board = "tx"}), rx_server(rx, {.board = "rx"});
  ASSERT_NE(tx_server.port(), rx_server.port());
  Client tx_client(tx_server), rx_client(rx_server);
  EXPECT_EQ(tx_client.request("p0"), le(0x7A));
  EXPECT_EQ(rx_client.request("p0"), le(0x7B));
  EXPECT_EQ(tx_client.request("s"), "T05thread:1;");
  EXPECT_EQ(rx_client.request("p0"), le(0x7B));
  EXPECT_EQ(tx.steps, 1u);
  EXPECT_EQ(rx.steps, 0u);
}

TEST(GdbServerConnection, OneDebuggerAtATime) {
  Bench b;
  Client second(b.server);
  EXPECT_TRUE(second.eof()) << "a second debugger must be hung up on";
  EXPECT_EQ(b.client.request("?"), "T05thread:1;");
}

TEST(GdbServerConnection, WaitsForTheDebuggerOnlyWhenAskedTo) {
  FakeMachine held_machine(kLoop), free_machine(kLoop);
  GdbServer held(held_machine, {}), free_running(free_machine, {.wait_for_client = false});
  for (int i = 0; i < 10; ++i) {
    held.service();
    free_running.service();
  }
  EXPECT_FALSE(held.target_may_run());
  EXPECT_EQ(held_machine.steps, 0u);
  EXPECT_TRUE(free_running.target_may_run());
  EXPECT_EQ(free_machine.steps, 10u * FakeMachine::kSlice);
  // A debugger arriving at a running target stops it where it stands.
  Client c(free_running);
  EXPECT_EQ(c.request("?"), "T05thread:1;");
  const auto steps = free_machine.steps;
  c.pump(10);
  EXPECT_EQ(free_machine.steps, steps);
}

TEST(GdbServerConnection, DetachRemovesDebugPointsAndLetsTheTargetRunFree) {
  Bench b;
  b.client.request("Z0,80010,4");
  b.client.request("Z2,10000,4");
  EXPECT_EQ(b.client.request("D"), "OK");
  EXPECT_TRUE(b.client.eof());
  EXPECT_EQ(b.machine.detaches, 1);
  EXPECT_TRUE(b.machine.points().empty());
  EXPECT_FALSE(b.server.connected());
  const auto steps = b.machine.steps;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.server.service());
  EXPECT_EQ(b.machine.steps, steps + 10u * FakeMachine::kSlice);
}

TEST(GdbServerConnection, ADebuggerThatDisappearsEndsItsSessionCleanly) {
  for (const bool running : {false, true}) {
    Bench b;
    b.client.request("Z0,80040,4");
    if (running) b.client.send_raw(framed("c"));
    b.client.pump(5);
    b.client.close();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.server.service()) << running;
    EXPECT_FALSE(b.server.connected()) << running;
    EXPECT_EQ(b.machine.detaches, 1) << running;
    EXPECT_TRUE(b.machine.points().empty()) << running;
    const auto steps = b.machine.steps;
    b.server.service();
    EXPECT_EQ(b.machine.steps, steps + FakeMachine::kSlice) << running << ": the target runs free";
    // Another debugger may come and finds it stopped.
    Client again(b.server);
    EXPECT_EQ(again.request("?"), "T05thread:1;") << running;
  }
}

TEST(GdbServerConnection, KillEndsTheRun) {
  for (const char* packet : {"k", "vKill;1"}) {
    Bench b;
    b.client.send_raw(framed(packet));
    if (std::string_view(packet) == "vKill;1") {
      EXPECT_EQ(b.client.next_packet(), "OK");
    }
    EXPECT_TRUE(b.client.eof()) << packet;
    EXPECT_TRUE(b.server.killed()) << packet;
    EXPECT_EQ(b.machine.kills, 1) << packet;
    EXPECT_FALSE(b.server.target_may_run()) << packet;
    EXPECT_FALSE(b.server.service()) << packet;
  }
}

TEST(GdbServerConnection, ARunThatEndsWithNoDebuggerEndsTheLoop) {
  FakeMachine machine({M::mov(0, 3), M::swi()});
  GdbServer server(machine, {.wait_for_client = false});
  EXPECT_FALSE(server.service());
  // A debugger that comes afterwards hears how it ended.
  Client c(server);
  EXPECT_EQ(c.request("?"), "W03");
}

}  // namespace
