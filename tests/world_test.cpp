// The World: boards stepped in any order give the same run, line for line, event for
// event and VCD byte for VCD byte; a board powered on late is held in reset until then and then runs as if
// its time had started there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include "firmware_fixture.h"
#include "sim/app/linksim.h"
#include "sim/board/world.h"

namespace {

using sim::Time;
constexpr Time kMs = 1000 * sim::kPicosPerMicro;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What differs between two runs for reasons outside the simulation: the wall-clock
// figures of the summary and the VCD's $date.
std::string without_wall_clock(std::string out) {
  const auto at = out.find(" s wall, ");
  if (at == std::string::npos) return out;
  const auto open = out.rfind('(', at), close = out.find(')', at);
  return out.replace(open, close - open + 1, "(wall)");
}
std::string without_date(const std::string& vcd) {
  const auto end = vcd.find("$end");
  return vcd.starts_with("$date") && end != std::string::npos ? vcd.substr(end) : vcd;
}

struct RunOutput {
  int code;
  std::string out, err, vcd, events;
};

// Three boards (a transmitter, two receivers), every kind of line (console, SPI log,
// configuration, frames), the events file, the VCD: long enough for the first frame to be received and
// reported on both receivers.
RunOutput linksim_with_order(sim::World::StepOrder order) {
  // One path for every run: the summary names it.
  const auto vcd = std::filesystem::temp_directory_path() / "world_test_order.vcd";
  const auto events = std::filesystem::temp_directory_path() / "world_test_order.jsonl";
  std::ostringstream out, err;
  const std::vector<std::string> args{"run",   "--tx",      FIRMWARE_DIR "/transmitter.elf",
                                      "--rx",  FIRMWARE_DIR "/receiver.elf",
                                      "--rx",  FIRMWARE_DIR "/receiver.elf",
                                      "--seconds", "0.7", "--spi-log", "--ber", "0.01", "--vcd", vcd.string(),
                                      "--events", events.string()};
  const int code = sim::app::run_linksim(args, out, err, {.before_run = [&](sim::World& w) {
                                                            if (order) w.set_step_order(order);
                                                          }});
  RunOutput r{code, out.str(), err.str(), read_file(vcd), read_file(events)};
  std::filesystem::remove(vcd);
  std::filesystem::remove(events);
  return r;
}

TEST(WorldStepOrder, ChangesNoLineNoEventAndNoVcdByte) {
  const RunOutput reference = linksim_with_order(nullptr);
  ASSERT_EQ(reference.code, 0) << reference.err;
  // The run is worth comparing: every receiver reported the frame, with bit errors about.
  ASSERT_NE(reference.out.find("rx0 | The number of receive data:"), std::string::npos) << reference.out;
  ASSERT_NE(reference.out.find("rx1 | The number of receive data:"), std::string::npos) << reference.out;
  ASSERT_GT(reference.vcd.size(), 100'000u);
  ASSERT_NE(reference.events.find("\"type\":\"frame\""), std::string::npos) << "the events hold the frames";

  const std::vector<std::pair<std::string, sim::World::StepOrder>> orders{
      {"reversed", [](std::uint64_t) { return std::vector<std::size_t>{2, 1, 0}; }},
      {"receivers_first", [](std::uint64_t) { return std::vector<std::size_t>{1, 2, 0}; }},
      {"shuffled_each_quantum",
       [](std::uint64_t q) {
         std::vector<std::size_t> order{0, 1, 2};
         std::mt19937_64 rng(q);
         std::shuffle(order.begin(), order.end(), rng);
         return order;
       }},
  };
  for (const auto& [label, order] : orders) {
    const RunOutput r = linksim_with_order(order);
    EXPECT_EQ(r.code, reference.code) << label;
    EXPECT_EQ(r.err, reference.err) << label;
    EXPECT_EQ(without_wall_clock(r.out), without_wall_clock(reference.out)) << label;
    EXPECT_TRUE(without_date(r.vcd) == without_date(reference.vcd)) << label << ": the VCD files differ";
    EXPECT_TRUE(r.events == reference.events) << label << ": the events files differ";
  }
}

TEST(WorldStepOrder, MustBeAPermutationOfTheBoards) {
  sim::World world;
  world.add_board("a", fwtest::transmitter_image());
  world.add_board("b", fwtest::receiver_image());
  for (auto bad : {std::vector<std::size_t>{0}, std::vector<std::size_t>{0, 0}, std::vector<std::size_t>{0, 2}}) {
    world.set_step_order([bad](std::uint64_t) { return bad; });
    EXPECT_THROW(world.run_until(world.now() + world.quantum()), std::invalid_argument);
  }
}

TEST(WorldStepOrder, QuantumLeavesRoomInsideTheLookahead) {
  sim::World world;
  EXPECT_GT(world.quantum(), 0u);
  EXPECT_LE(2 * world.quantum(), world.air().lookahead());
}

// Two transmitters, one powered on 3.5 ms after the other: until then it is held in
// reset (no instruction, no pin change); from then on it does exactly what the first did,
// 3.5 ms later, to the picosecond.
TEST(WorldPowerOn, BoardHeldInResetThenRunsFromItsOwnOffset) {
  constexpr Time kOffset = 3 * kMs + kMs / 2;
  sim::World world;
  sim::Board& early = world.add_board("early", fwtest::transmitter_image());
  sim::BoardOptions held;
  held.power_on = kOffset;
  sim::Board& late = world.add_board("late", fwtest::transmitter_image(), held);
  late.nets().keep_history(true);

  world.run_until(3 * kMs);
  EXPECT_GT(early.instructions(), 0u);
  EXPECT_EQ(late.instructions(), 0u);
  EXPECT_EQ(late.cycles(), 0u);

  world.run_until(120 * kMs);
  for (const auto& net : late.nets().all())
    for (const auto& e : net.edges()) EXPECT_GE(e.at, kOffset) << net.name() << " changed before power-on";

  const auto& a = early.uart().console();
  const auto& b = late.uart().console();
  ASSERT_GT(b.size(), 30u) << "the late board printed its first lines";
  ASSERT_GE(a.size(), b.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(b[i].byte, a[i].byte) << i;
    EXPECT_EQ(b[i].at, a[i].at + kOffset) << i;
  }
}

}  // namespace
