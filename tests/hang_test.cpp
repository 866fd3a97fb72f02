// Hang diagnosis: the probe names the poll loop a core sits in, what it reads and the
// pins behind a port register; the hang watch warns once about a board polling a pin
// that stood still with its console silent, and never about a receiver idly polling RAM;
// linksim's summary says what each board waits on.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/app/linksim.h"
#include "sim/board/world.h"
#include "sim/core/hang.h"
#include "tests/firmware_fixture.h"

namespace fwtest {
namespace {

using sim::Time;

const sim::Image& no_tx_image() {
  static const sim::Image image = sim::Image::load(FIRMWARE_DIR "/transmitter-no-tx.elf");
  return image;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// ---- the probe ----

struct PinSeen {
  const char* signal;
  bool level;
  bool changed;  // since power-on
};

struct ProbeCase {
  const char* label;
  const sim::Image& (*image)();
  bool transceiver_never_ready;  // MISO never goes high after CS falls
  double seconds;             // run alone for this long, then probe
  const char* loop_in;        // "" when the core is in no poll loop
  std::vector<std::string> via;
  std::vector<const char*> reads;
  std::vector<PinSeen> pins;  // the input pins of the port register read, in the board's order
  std::vector<std::string> callers{};  // the call chain, innermost first
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, NamesTheLoopWhatItReadsAndThePins) {
  const auto& c = GetParam();
  sim::BoardOptions options;
  if (c.transceiver_never_ready) options.radio.ready_latency = std::nullopt;
  sim::Board board("b", c.image(), nullptr, options);
  sim::PollProbe probe(board.cpu(), board.bus(), board.image(), board.nets());
  board.run_until(sim::from_seconds(c.seconds));
  const auto loop = probe.probe();
  if (std::string(c.loop_in).empty()) {
    EXPECT_FALSE(loop) << describe(*loop);
    return;
  }
  ASSERT_TRUE(loop) << "no poll loop at " << board.cpu().where(board.cpu().pc());
  EXPECT_EQ(loop->function, c.loop_in);
  EXPECT_EQ(loop->via, c.via);
  // The core stands in the loop, or in a function the loop calls.
  const std::uint32_t pc = board.cpu().pc();
  const std::string in = board.cpu().function_at(pc);
  EXPECT_TRUE((pc >= loop->first_pc && pc <= loop->last_pc) ||
              std::any_of(c.via.begin(), c.via.end(), [&](const std::string& v) { return in.starts_with(v + "+"); }))
      << in << " " << describe(*loop);
  EXPECT_LE(loop->last_pc - loop->first_pc, 16u) << "a few instructions, not the whole function";
  std::vector<std::string> reads;
  for (const auto& r : loop->reads) reads.push_back(r.name);
  EXPECT_EQ(reads, std::vector<std::string>(c.reads.begin(), c.reads.end())) << describe(*loop);
  ASSERT_EQ(loop->pins.size(), c.pins.size()) << describe(*loop);
  for (std::size_t i = 0; i < c.pins.size(); ++i) {
    const auto& p = loop->pins[i];
    EXPECT_EQ(p.signal, c.pins[i].signal);
    EXPECT_EQ(p.level, board.net(p.signal).level()) << p.signal;
    EXPECT_EQ(p.level, c.pins[i].level) << p.signal;
    EXPECT_EQ(p.since.has_value(), c.pins[i].changed) << p.signal;
  }
  // The chain the frames hold, and nothing a stale word on the stack suggests.
  EXPECT_EQ(loop->callers, c.callers) << describe(*loop);
  // The probe runs on a core of its own: the board's core and pins are as they were.
  EXPECT_EQ(board.cpu().pc(), pc);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    ::testing::Values(
        // No CMD_PHY_TX: the frame loop waits for a data clock that never starts.
        ProbeCase{"transmitter_without_its_data_clock", no_tx_image, false, 1.0, "TRANSMITTER", {}, {"GP4DAT"},
                  {{"TxRxCLK", false, false}, {"RxDATA", false, false}}, {"main"}},
        // A transceiver that never signals ready: the ready wait of the first
        // transaction, through the pin reader it calls (the UART's pin is not listed).
        // (The compiler put my_sent_cmd inline in Initialization.)
        ProbeCase{"transmitter_waiting_for_spi_ready", transmitter_image, true, 0.3, "ADF7023_frame_begin",
                  {"read_MISO"}, {"GP1DAT"}, {{"MISO", false, false}}, {"Initialization", "main"}},
        // The receiver's idle loop: the handler's flag in RAM.
        ProbeCase{"receiver_waiting_for_a_frame", receiver_image, false, 1.0, "RECEIVER", {}, {"Receive_Sign"}, {}, {"main"}},
        // A console line going out: the UART's status register, no port, no pins.
        ProbeCase{"transmitter_waiting_for_the_uart", transmitter_image, false, 0.010, "put_string", {}, {"COMSTA0"},
                  {}, {"main"}},
        // A delay counts down: no poll.
        ProbeCase{"transmitter_counting_a_delay", transmitter_image, false, 0.145, "", {}, {}, {}}),
    [](const auto& info) { return info.param.label; });

// Probes of several boards, other images among them, take turns on the scratch core
// they share: each board's loop is found as when it was probed first, with its own
// register values (a pass answered from another board's reads, or run on another
// image's translated code, would name another loop or none).
TEST(ProbesTakingTurns, EachBoardsLoopAsWhenProbedFirst) {
  struct Stand {
    const sim::Image& (*image)();
    bool never_ready;
    double seconds;
    const char* loop_in;
  };
  const std::vector<Stand> stands = {{no_tx_image, false, 1.0, "TRANSMITTER"},
                                     {receiver_image, false, 1.0, "RECEIVER"},
                                     {transmitter_image, true, 0.3, "ADF7023_frame_begin"},
                                     {transmitter_image, false, 0.010, "put_string"}};
  std::vector<std::unique_ptr<sim::Board>> boards;
  std::vector<std::unique_ptr<sim::PollProbe>> probes;
  std::vector<std::string> first;
  for (const auto& st : stands) {
    sim::BoardOptions options;
    if (st.never_ready) options.radio.ready_latency = std::nullopt;
    boards.push_back(std::make_unique<sim::Board>("b", st.image(), nullptr, options));
    sim::Board& b = *boards.back();
    probes.push_back(std::make_unique<sim::PollProbe>(b.cpu(), b.bus(), b.image(), b.nets()));
    b.run_until(sim::from_seconds(st.seconds));
    const auto loop = probes.back()->probe();
    ASSERT_TRUE(loop) << st.loop_in;
    EXPECT_EQ(loop->function, st.loop_in);
    first.push_back(describe(*loop));
  }
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = stands.size(); i-- > 0;) {
      const auto loop = probes[i]->probe();
      ASSERT_TRUE(loop) << stands[i].loop_in << " round " << round;
      EXPECT_EQ(describe(*loop), first[i]) << "round " << round;
    }
}

TEST(Describe, SaysLoopCallersRegisterPinsAndLevels) {
  sim::Board board("tx", no_tx_image());
  sim::PollProbe probe(board.cpu(), board.bus(), board.image(), board.nets());
  board.run_until(sim::from_seconds(0.5));
  const auto loop = probe.probe();
  ASSERT_TRUE(loop);
  const std::string text = describe(*loop);
  for (const char* part : {"waiting in TRANSMITTER (PC 0x", "called from main", "reading GP4DAT;",
                           "P4.5 (TxRxCLK) low since power-on"})
    EXPECT_TRUE(contains(text, part)) << part << " in " << text;
}

// A pin's last change: kept with the history off, moved only by a change of level, and
// gone at a power-on; the diagnosis says it as a time, or "power-on".
TEST(PinSince, LastChangeOfTheNetAsTheDiagnosisSaysIt) {
  sim::Net net("MISO", false);
  EXPECT_FALSE(net.last_change());
  net.drive(false, sim::from_seconds(0.1));
  EXPECT_FALSE(net.last_change()) << "the same level is no change";
  net.drive(true, sim::from_seconds(0.2));
  net.drive(false, sim::from_seconds(0.213));
  net.drive(false, sim::from_seconds(0.3));
  ASSERT_TRUE(net.last_change());
  EXPECT_EQ(*net.last_change(), sim::from_seconds(0.213));

  sim::PollLoop loop;
  loop.function = "ADF7023_frame_begin";
  loop.via = {"read_MISO"};
  loop.reads.push_back({});
  loop.reads.back().kind = sim::PolledRead::Kind::Register;
  loop.reads.back().name = "GP1DAT";
  loop.pins.push_back({1, 5, "MISO", net.level(), net.last_change()});
  EXPECT_TRUE(contains(describe(loop), "via read_MISO (PC ")) << describe(loop);
  EXPECT_TRUE(contains(describe(loop), "reading GP1DAT; P1.5 (MISO) low since 0.213000 s")) << describe(loop);

  net.restart_history();
  EXPECT_FALSE(net.last_change()) << "power-on again";
  loop.pins.back().since = net.last_change();
  EXPECT_TRUE(contains(describe(loop), "P1.5 (MISO) low since power-on")) << describe(loop);
}

// ---- the watch while a run goes on ----

struct WarnCase {
  const char* label;
  bool with_transmitter;    // the shipped transmitter beside the board under watch
  const sim::Image& (*image)();
  double warn_after;        // seconds; 0: off
  bool warned;
};

class HangWarning : public ::testing::TestWithParam<WarnCase> {};

TEST_P(HangWarning, OnceForAPinPollGoneQuietNeverForAnIdleReceiver) {
  const auto& c = GetParam();
  sim::World world(3, 0.0);
  if (c.with_transmitter) world.add_board("tx", transmitter_image());
  sim::Board& b = world.add_board("b", c.image());
  std::optional<Time> last_byte;
  b.uart().on_byte([&](const sim::mcu::ConsoleByte& x) { last_byte = x.at; });
  sim::HangWatch watch(b.cpu(), b.bus(), b.image(), b.nets(), b.diagnostics(), [&] { return last_byte; },
                       sim::from_seconds(c.warn_after));
  world.run_until(sim::from_seconds(3.0), [&](Time t) { watch.check(t); });
  EXPECT_EQ(watch.warned(), c.warned);
  EXPECT_EQ(b.diagnostics().count_kind("hang"), c.warned ? 1u : 0u) << "once, however long the hang";
  if (!c.warned) return;
  const auto& d = b.diagnostics().kept().back();
  EXPECT_EQ(d.model, "hang watch");
  EXPECT_TRUE(contains(d.text, "waiting in TRANSMITTER")) << d.text;
  EXPECT_TRUE(contains(d.text, "(TxRxCLK) low")) << d.text;
  // Not before the console had been silent for the set time.
  ASSERT_TRUE(last_byte);
  EXPECT_GE(d.at, *last_byte + sim::from_seconds(c.warn_after));
  EXPECT_LT(d.at, *last_byte + sim::from_seconds(2 * c.warn_after));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HangWarning,
    ::testing::Values(WarnCase{"transmitter_without_data_clock", false, no_tx_image, 0.5, true},
                      // Longer than the time since power-on at the first probes that see the loop.
                      WarnCase{"set_time_past_the_start", false, no_tx_image, 1.0, true},
                      WarnCase{"warning_off", false, no_tx_image, 0.0, false},
                      WarnCase{"idle_receiver", false, receiver_image, 0.5, false},
                      WarnCase{"receiver_on_a_live_link", true, receiver_image, 0.5, false},
                      WarnCase{"shipped_transmitter", false, transmitter_image, 0.5, false}),
    [](const auto& info) { return info.param.label; });

// ---- linksim's summary ----

struct SummaryCase {
  const char* label;
  std::vector<std::string> args;
  int code;
  std::vector<const char*> says;
  std::vector<const char*> never;
};

class WaitingInTheSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(WaitingInTheSummary, EachBoardInAPollLoopSaysWhatItWaitsOn) {
  const auto& c = GetParam();
  std::ostringstream out, err;
  std::vector<std::string> args = {"run"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const int code = sim::app::run_linksim(args, out, err, {});
  EXPECT_EQ(code, c.code) << err.str() << out.str();
  for (const char* s : c.says) EXPECT_TRUE(contains(out.str(), s)) << s << " in " << out.str();
  for (const char* s : c.never) EXPECT_FALSE(contains(out.str(), s)) << s << " in " << out.str();
}

const std::string kNoTx = FIRMWARE_DIR "/transmitter-no-tx.elf";
const std::string kRx = FIRMWARE_DIR "/receiver.elf";

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingInTheSummary,
    ::testing::Values(
        SummaryCase{"hung_transmitter",
                    {"--tx", kNoTx, "--rx", kRx, "--seconds", "2", "--hang-after", "0.5"},
                    0,
                    {"| ! hang watch: warning hang: no pin it polls has changed",
                     "\n       waiting in TRANSMITTER (PC 0x", "reading GP4DAT; P4.5 (TxRxCLK) low since power-on",
                     "\n       waiting in RECEIVER", "reading Receive_Sign in RAM\n",
                     "attention: tx polled pins that stood still"},
                    {"attention: rx polled"}},
        SummaryCase{"strict_fails_on_the_hang",
                    {"--tx", kNoTx, "--seconds", "1.5", "--hang-after", "0.5", "--strict", "--quiet"},
                    5,
                    {"attention: tx polled pins", "waiting in TRANSMITTER"},
                    {}},
        SummaryCase{"warning_off",
                    {"--tx", kNoTx, "--seconds", "1.5", "--hang-after", "0", "--quiet"},
                    0,
                    {"waiting in TRANSMITTER"},
                    {"hang watch", "attention: tx polled"}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace fwtest
