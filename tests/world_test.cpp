// The World: boards stepped in any order give the same run, line for line, event for
// event and VCD byte for VCD byte; boards running ahead of each other give the run of
// lockstep, edge for edge and bit for bit, and the air refuses a question about a bit not
// yet known; a board powered on late is held in reset until then and then runs as if its
// time had started there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <chrono>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "firmware_fixture.h"
#include "sim/app/linksim.h"
#include "sim/board/world.h"
#include "sim/core/fault.h"
#include "sim/firmware/this_firmware.h"
#include "tests/linksim_support.h"

namespace {

using sim::Time;
constexpr Time kMs = 1000 * sim::kPicosPerMicro;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What differs between two runs for reasons outside the simulation: the VCD's $date (and
// the summary's wall-clock figures, linksim_support::without_wall_clock).
std::string without_date(const std::string& vcd) {
  const auto end = vcd.find("$end");
  return vcd.starts_with("$date") && end != std::string::npos ? vcd.substr(end) : vcd;
}

struct RunOutput {
  int code;
  std::string out, err, vcd, events;
};

// linksim with `args`, its VCD and events files in the scratch folder, named after the test
// that runs it: ctest runs the tests side by side, and every run of one test takes the same
// paths, as the summary names them.
RunOutput linksim_with_files(std::vector<std::string> args, const sim::app::RunHooks& hooks = {}) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string stem = std::string("world_test.") + test->test_suite_name() + "." + test->name();
  const auto vcd = linksim_support::scratch_dir() / (stem + ".vcd");
  const auto events = linksim_support::scratch_dir() / (stem + ".jsonl");
  args.insert(args.end(), {"--vcd", vcd.string(), "--events", events.string()});
  std::ostringstream out, err;
  const int code = sim::app::run_linksim(args, out, err, hooks);
  RunOutput r{code, out.str(), err.str(), read_file(vcd), read_file(events)};
  std::filesystem::remove(vcd);
  std::filesystem::remove(events);
  return r;
}

void expect_same_run(const RunOutput& r, const RunOutput& reference, const std::string& label) {
  EXPECT_EQ(r.code, reference.code) << label;
  EXPECT_EQ(r.err, reference.err) << label;
  EXPECT_EQ(linksim_support::without_wall_clock(r.out), linksim_support::without_wall_clock(reference.out)) << label;
  EXPECT_TRUE(without_date(r.vcd) == without_date(reference.vcd)) << label << ": the VCD files differ";
  EXPECT_TRUE(r.events == reference.events) << label << ": the events files differ";
}

// Three boards (a transmitter, two receivers), every kind of line (console, SPI log,
// configuration, frames), the events file, the VCD: long enough for the first frame to be received and
// reported on both receivers.
RunOutput linksim_with_order(sim::World::StepOrder order) {
  return linksim_with_files({"run", "--tx", FIRMWARE_DIR "/transmitter.elf", "--rx", FIRMWARE_DIR "/receiver.elf",
                             "--rx", FIRMWARE_DIR "/receiver.elf", "--seconds", "0.7", "--spi-log", "--ber", "0.01",
                             "--threads", "1"},
                            {.before_run = [&](sim::World& w) {
                              if (order) w.set_step_order(order);
                            }});
}

TEST(WorldStepOrder, ChangesNoLineNoEventAndNoVcdByte) {
  const RunOutput reference = linksim_with_order(nullptr);
  ASSERT_EQ(reference.code, 0) << reference.err;
  // The run is worth comparing: every receiver reported the frame, with bit errors about.
  for (const char* rx : {"rx0 | ", "rx1 | "})
    ASSERT_NE(reference.out.find(rx + std::string(sim::firmware::kCountPrefix)), std::string::npos) << reference.out;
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
  for (const auto& [label, order] : orders) expect_same_run(linksim_with_order(order), reference, label);
}

// The boards of a round on one thread or on many: the same text, events and VCD byte for
// byte. The runs: a noisy air with six nodes (every kind of line, bit errors, receptions
// on every receiver), a shipped scenario (a late transmitter over another: collisions,
// capture, expectations met), and two boards that fault at the same instant among others
// that run on (the fault named and the lines around it the same however the round was
// shared out).
TEST(WorldThreads, GiveTheRunOfOneThread) {
  const auto dir = linksim_support::scratch_dir() / "world_threads";
  std::filesystem::create_directories(dir);
  const auto faulty = dir / "faults-at-reset.elf";
  linksim_support::write_faulting_at_reset(faulty);
  const auto faults = dir / "faults.toml";
  std::ofstream(faults) << fmt::format(
      "seconds = 0.3\n"
      "[[nodes]]\nname = \"tx\"\nimage = \"{0}\"\n"
      "[[nodes]]\nname = \"rx\"\nimage = \"{1}\"\n"
      "[[nodes]]\nname = \"bad_b\"\nimage = \"{2}\"\npower_on_ms = 40.0\n"
      "[[nodes]]\nname = \"bad_a\"\nimage = \"{2}\"\npower_on_ms = 40.0\n",
      linksim_support::kTx, linksim_support::kRx, faulty.string());
  struct Case {
    std::string label;
    std::vector<std::string> args;
    sim::app::ExitCode code;
    std::string shows;  // in the text or on stderr: the run is worth comparing
  };
  std::vector<std::string> noisy{"run", "--tx", linksim_support::kTx, "--seconds", "0.7", "--spi-log", "--ber", "0.01"};
  for (int i = 0; i < 5; ++i) noisy.insert(noisy.end(), {"--rx", linksim_support::kRx});
  const std::vector<Case> cases{
      {"noisy air, six nodes", noisy, sim::app::ExitCode::Success, "rx4 | The number of receive data:"},
      {"shipped collision scenario", {"scenario", SOURCE_DIR "/scenarios/collision.toml", "--seconds", "0.6"},
       sim::app::ExitCode::Success, "collision at rx_mid"},
      {"two boards fault at once", {"scenario", faults.string()}, sim::app::ExitCode::FirmwareFault,
       "fault at 0.040000 s on bad_b"},
  };
  for (const auto& c : cases) {
    auto with_threads = [&c](const char* threads) {
      auto args = c.args;
      if (threads) args.insert(args.end(), {"--threads", threads});
      return linksim_with_files(args);
    };
    const RunOutput reference = with_threads("1");
    ASSERT_EQ(reference.code, static_cast<int>(c.code)) << c.label << "\n" << reference.err;
    ASSERT_NE((reference.out + reference.err).find(c.shows), std::string::npos) << c.label << "\n" << reference.out;
    for (const char* threads : {"2", "3", "16", static_cast<const char*>(nullptr)})
      expect_same_run(with_threads(threads), reference,
                      c.label + ", threads " + (threads ? threads : "by default"));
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

// The quantum leaves room inside the lookahead for a board's overshoot past its end (a
// few microseconds at the start-up clock), and is not needlessly short: every quantum
// costs each board a stop and a start.
TEST(WorldStepOrder, QuantumLeavesRoomForTheOvershootInsideTheLookahead) {
  constexpr sim::Time us = sim::kPicosPerMicro;
  for (const sim::Time latency : {10 * us, 50 * us, 100 * us}) {
    sim::air::AirSettings settings;
    settings.model.latency = latency;
    sim::World world(settings);
    EXPECT_GE(world.air().lookahead() - world.quantum(), 5 * us) << latency;
    EXPECT_GE(2 * world.quantum(), world.air().lookahead()) << latency;
  }
}

// Everything a run shows of a world: every board's console, cycles, instructions, every
// net's edges, the transceivers' late and missed bits, and every bit on the air.
struct WorldRecord {
  struct Board {
    std::vector<std::pair<Time, std::uint8_t>> console;
    std::uint64_t cycles, instructions, late, missed, clocked_out;
    std::vector<std::vector<std::pair<Time, bool>>> nets;
    bool operator==(const Board&) const = default;
  };
  std::vector<Board> boards;
  std::vector<std::tuple<int, Time, Time, bool>> air_bits;
  std::size_t collisions = 0;
  std::uint64_t rounds = 0;
  // Per board: the steps at whose start it was waiting (Board::waiting) and in which it
  // put bits on the air.
  std::vector<unsigned> waited_then_sent;
};

// Everything a run leaves but its number of rounds: the air's bits, the collisions and
// each board's console, counts and net edges.
void expect_same_record(const WorldRecord& got, const WorldRecord& want, const std::string& label) {
  EXPECT_TRUE(got.air_bits == want.air_bits) << label << ": the bits on the air differ";
  EXPECT_EQ(got.collisions, want.collisions) << label;
  ASSERT_EQ(got.boards.size(), want.boards.size()) << label;
  for (std::size_t i = 0; i < got.boards.size(); ++i)
    EXPECT_TRUE(got.boards[i] == want.boards[i]) << label << ": board " << i << " differs";
}

struct WorldCase {
  std::string label;
  std::uint64_t seed;
  double ber;
  struct Node {
    const sim::Image* image;
    Time power_on;
    std::optional<double> data_rate = std::nullopt;  // bps, over the configured rate
  };
  std::vector<Node> boards;
  Time transition_time = 50 * sim::kPicosPerMicro;
  bool apart = true;  // the boards may run apart (not with state changes quicker than a run's overshoot)
};

WorldRecord run_world(const WorldCase& c, bool lockstep, bool reversed, Time until, unsigned threads = 1,
                      bool promise_ahead = true) {
  sim::World world(c.seed, c.ber);
  world.set_lockstep(lockstep);
  world.set_threads(threads);
  world.set_promise_ahead(promise_ahead);
  WorldRecord record;
  std::mutex bits;  // transmitters on several threads put their bits at once
  world.air().on_bit([&](const sim::air::Channel&, const sim::air::AirBit& b) {
    const std::lock_guard lock(bits);
    record.air_bits.emplace_back(b.transmitter, b.start, b.end, b.value);
  });
  for (std::size_t i = 0; i < c.boards.size(); ++i) {
    sim::BoardOptions options;
    options.power_on = c.boards[i].power_on;
    options.radio.transition_time = c.transition_time;
    options.radio.data_rate_override = c.boards[i].data_rate;
    world.add_board("b" + std::to_string(i), *c.boards[i].image, options).nets().keep_history(true);
  }
  if (reversed) world.reverse_step_order();
  const auto boards = world.boards();
  record.waited_then_sent.assign(boards.size(), 0);
  std::vector<bool> was_waiting(boards.size());
  std::vector<std::uint64_t> bits_sent(boards.size());
  const auto look = [&](Time) {
    for (std::size_t i = 0; i < boards.size(); ++i) {
      const std::uint64_t sent = boards[i]->transceiver().bits_sent();
      if (was_waiting[i] && sent > bits_sent[i]) ++record.waited_then_sent[i];
      bits_sent[i] = sent;
      was_waiting[i] = boards[i]->waiting().has_value();
    }
  };
  look(0);
  world.run_until(until, look);
  for (sim::Board* b : world.boards()) {
    WorldRecord::Board r{{}, b->cycles(), b->instructions(), b->transceiver().late_bit_count(),
                         b->transceiver().missed_bit_count(), b->transceiver().bits_clocked_out(), {}};
    for (const auto& ch : b->uart().console()) r.console.emplace_back(ch.at, ch.byte);
    for (const auto& net : b->nets().all()) {
      auto& edges = r.nets.emplace_back();
      for (const auto& e : net.edges()) edges.emplace_back(e.at, e.level);
    }
    record.boards.push_back(std::move(r));
  }
  record.collisions = world.air().collisions().size();
  record.rounds = world.rounds();
  // Transmitters that step apart put their bits in another interleaving; each one's own
  // bits come in time order either way (the air refuses any other).
  std::stable_sort(record.air_bits.begin(), record.air_bits.end());
  return record;
}

// Running ahead changes nothing: each set-up gives, in either step order and on one
// thread or three, exactly the record of lockstep. The set-ups cover a receiver that comes to listen while it runs
// ahead (reversed order: the receivers run first, and start up deaf), noise, a second
// transmitter powered on late over the first (collisions), transceivers whose state
// changes are too quick for a board to stop before it listens (always bounded), and a
// responder that answers each frame of a sender at once (collisions at the receiver).
TEST(WorldRunAhead, GivesTheRecordOfLockstep) {
  constexpr Time us = sim::kPicosPerMicro;
  const sim::Image& tx = fwtest::transmitter_image();
  const sim::Image& rx = fwtest::receiver_image();
  const std::vector<WorldCase> cases{
      {"link", 1, 0.0, {{&tx, 0}, {&rx, 0}}},
      {"noisy, two receivers", 7, 0.01, {{&tx, 0}, {&rx, 0}, {&rx, 3 * kMs}}},
      {"two transmitters, one late", 5, 0.0, {{&tx, 0}, {&rx, 0}, {&tx, 21 * kMs}}},
      {"quick state changes", 1, 0.0, {{&tx, 0}, {&rx, 0}}, 2 * us, false},
      {"a waiting sender and a responder", 1, 0.0,
       {{&fwtest::waiting_sender_image(), 0}, {&fwtest::waiting_responder_image(), 0}, {&rx, 0}}},
  };
  for (const auto& c : cases) {
    const WorldRecord lockstep = run_world(c, true, false, 300 * kMs);
    ASSERT_GT(lockstep.air_bits.size(), 1000u) << c.label;
    // Worth comparing: the receiver took a frame in, or the transmitters collided.
    ASSERT_TRUE(lockstep.boards[1].clocked_out > 100 || lockstep.collisions > 0) << c.label;
    ASSERT_GT(lockstep.boards[1].console.size(), 100u) << c.label;
    for (const auto& [reversed, threads] : {std::pair{false, 1u}, std::pair{true, 1u}, std::pair{false, 3u}}) {
      const WorldRecord ahead = run_world(c, false, reversed, 300 * kMs, threads);
      const std::string label = c.label + (reversed ? ", reversed" : "") + (threads > 1 ? ", on three threads" : "");
      // It did run apart: far fewer turns than quanta.
      if (c.apart) {
        EXPECT_LT(ahead.rounds * 5, lockstep.rounds) << label;
      }
      expect_same_record(ahead, lockstep, label);
    }
  }
}

// A board whose firmware waits (its core going round a poll loop, its transceiver able to
// transmit only once commanded) promises as far as its state lets it: the record is the
// one of promising only its own time and a state change, in either step order and on one
// thread or three, with fewer rounds where receivers wait for frames side by side. The
// set-ups: receivers waiting together, noise with bit errors, a transmitter powered on
// late over another at twice the rate (bits shorter than the receivers' own, collisions),
// receivers that keep a faster clock than the transmitter they hear; then boards whose
// wait ends in a transmit at once, so that a promise past their next bit is refused by the
// air (InternalError): a sender whose wait only its own UART ends and a responder whose
// wait only its sync-word detection ends, together (beside a receiver), a responder to
// the shipped transmitter, which never waits, and a responder on half the rate of the
// sender it answers (its samples lock to bits shorter than its own clock's).
TEST(WorldRunAhead, WaitingBoardsPromiseFurtherWithTheSameRecord) {
  const sim::Image& tx = fwtest::transmitter_image();
  const sim::Image& rx = fwtest::receiver_image();
  const sim::Image& sender = fwtest::waiting_sender_image();
  const sim::Image& responder = fwtest::waiting_responder_image();
  struct Case {
    WorldCase world;
    double fewer_rounds;  // at least this many times fewer
    std::vector<std::size_t> wait_then_send = {};  // boards seen waiting, then sending
    Time until = 300 * kMs;
  };
  const std::vector<Case> cases{
      {{"four receivers", 1, 0.0, {{&tx, 0}, {&rx, 0}, {&rx, 0}, {&rx, 2 * kMs}, {&rx, 5 * kMs}}}, 1.5},
      {{"noisy, three receivers", 3, 0.02, {{&tx, 0}, {&rx, 0}, {&rx, 1 * kMs}, {&rx, 0}}}, 1.5},
      {{"a late transmitter at twice the rate", 5, 0.0, {{&tx, 0}, {&rx, 0}, {&rx, 0}, {&tx, 21 * kMs, 80e3}}}, 1.0},
      {{"receivers on a faster clock", 2, 0.0, {{&tx, 0}, {&rx, 0, 57.6e3}, {&rx, 0, 57.6e3}}}, 1.0},
      {{"a waiting sender and a responder", 1, 0.0, {{&sender, 0}, {&responder, 0}, {&rx, 0}}}, 1.0, {0, 1}},
      {{"a responder to the shipped transmitter", 1, 0.0, {{&tx, 0}, {&rx, 0}, {&responder, 0}}}, 1.0, {2}, 900 * kMs},
      {{"a responder on half the sender's rate", 4, 0.0, {{&sender, 0, 80e3}, {&responder, 0}}}, 1.0, {0, 1}},
  };
  for (const auto& c : cases) {
    const WorldRecord near = run_world(c.world, false, false, c.until, 1, false);
    ASSERT_GT(near.air_bits.size(), 1000u) << c.world.label;
    ASSERT_GT(near.boards[1].console.size(), 100u) << c.world.label;
    for (const auto& [reversed, threads] : {std::pair{false, 1u}, std::pair{true, 1u}, std::pair{false, 3u}}) {
      const std::string label =
          c.world.label + (reversed ? ", reversed" : "") + (threads > 1 ? ", on three threads" : "");
      // A bit put before its board's promise throws (InternalError): name the set-up and go on.
      std::optional<WorldRecord> ran;
      EXPECT_NO_THROW(ran = run_world(c.world, false, reversed, c.until, threads, true)) << label;
      if (!ran) continue;
      const WorldRecord& far = *ran;
      EXPECT_LE(static_cast<double>(far.rounds) * c.fewer_rounds, static_cast<double>(near.rounds)) << label;
      for (std::size_t i : c.wait_then_send)
        EXPECT_GE(far.waited_then_sent[i], 5u) << label << ": board " << i << " waited, then sent";
      expect_same_record(far, near, label);
    }
  }
}

// What a board counts as waiting: a firmware going round a proven poll loop (the receiver
// waiting for its interrupt's flag in SRAM) with a transceiver that needs a command to
// transmit; not one in a delay loop, nor one polling the data clock, nor one whose loops
// are emulated pass by pass. A receiver alone hears only noise: its search is the only
// thing that can wake it, and needs a whole preamble and sync word at least.
TEST(WorldRunAhead, OnlyAFirmwareInAProvenPollLoopWaits) {
  struct Case {
    const char* label;
    bool transmitter;
    bool fast_forward;
    Time at;
    bool waiting;
  };
  const Case cases[] = {
      {"receiver waiting for its flag", false, true, 600 * kMs, true},
      {"receiver in a delay loop after its status report", false, true, 140 * kMs, false},
      {"receiver with every loop emulated", false, false, 600 * kMs, false},
      {"transmitter polling its data clock", true, true, 600 * kMs, false},
  };
  for (const Case& c : cases) {
    sim::World world;
    sim::BoardOptions options;
    options.fast_forward = c.fast_forward;
    sim::Board& board =
        world.add_board("b", c.transmitter ? fwtest::transmitter_image() : fwtest::receiver_image(), options);
    world.run_until(c.at);
    const auto waiting = board.waiting();
    ASSERT_EQ(waiting.has_value(), c.waiting) << c.label << " at PC " << board.function_at(board.pc());
    if (!waiting) continue;
    ASSERT_TRUE(waiting->search) << c.label;
    EXPECT_EQ(waiting->wake, sim::kNever) << c.label << ": nothing else is due";
    EXPECT_GE(waiting->search->samples, 24u) << c.label << ": at least the sync word";
    EXPECT_EQ(waiting->search->noise_bit, 25 * sim::kPicosPerMicro) << c.label << ": a bit at 40 kbps";
  }
}

// A waiting receiver's search taken ahead over the bits already on the air
// (Transceiver::search_ahead) is the search as it stands once it has taken those samples
// itself: the same pending sample and count of bits still needed, or the same detection;
// asking changes nothing. Looked at every 1 ms, the transmitter's bits put 3 ms ahead of
// the receiver, so some looks come before a sync word the air already holds.
TEST(WorldRunAhead, ASearchTakenAheadIsTheSearchToCome) {
  sim::air::Air air(1, 0.0);
  sim::Board tx("tx", fwtest::transmitter_image(), &air);
  sim::Board rx("rx", fwtest::receiver_image(), &air);
  sim::Net& irq = rx.net(sim::signal::kIrq0);
  irq.keep_history(true);
  const int receiver = rx.transceiver().air_receiver();
  const auto as_tuple = [](const sim::radio::SyncSearch& s) { return std::tuple{s.event, s.detection, s.samples}; };
  int looks = 0, detections = 0;
  for (Time t = 1 * kMs; t < 1500 * kMs; t += 1 * kMs) {
    // The receiver's search has taken what the air knew; then the air learns 1 ms more.
    rx.run_until(t);
    tx.run_until(t + 3 * kMs);
    air.set_complete_before(receiver, tx.transceiver().quiet_until(tx.now()));
    const auto waits = rx.transceiver().waiting();
    if (!waits || !waits->search || waits->search->detection) continue;
    const auto ahead = rx.transceiver().search_ahead();
    ASSERT_TRUE(ahead) << "at " << t;
    EXPECT_EQ(as_tuple(*rx.transceiver().waiting()->search), as_tuple(*waits->search)) << "asking changed it, at " << t;
    ++looks;
    detections += ahead->detection;
    // The pending sample is due: the search takes what the air answers from there on.
    rx.run_until(waits->search->event + 1);
    const auto after = rx.transceiver().waiting();
    if (after && after->search) {
      EXPECT_EQ(as_tuple(*after->search), as_tuple(*ahead)) << "at " << t;
    } else {  // it detected the word before the board stopped: the interrupt rose then
      ASSERT_TRUE(ahead->detection) << "at " << t;
      ASSERT_FALSE(irq.edges().empty()) << "at " << t;
      EXPECT_EQ(irq.edges().back().at, ahead->event) << "at " << t;
    }
  }
  EXPECT_GT(looks, 20);
  EXPECT_GT(detections, 0);
}

// The air answers only what the stepping has promised is known: a question about a bit
// latched at or after the promise is a bench error, not noise.
TEST(WorldRunAhead, AirRefusesAQuestionBeyondWhatIsKnown) {
  sim::air::Air air(1, 0.0);
  const int tx = air.attach_transmitter("tx");
  const int rx = air.attach_receiver("rx");
  const sim::air::Channel ch{0x8CCCCD, 400};
  air.put_bit(tx, ch, 0, 25 * sim::kPicosPerMicro, true);
  const Time latency = air.lookahead();
  air.set_complete_before(25 * sim::kPicosPerMicro);
  EXPECT_TRUE(air.hear(rx, ch, latency + 10 * sim::kPicosPerMicro).carrier);
  EXPECT_THROW(air.hear(rx, ch, latency + 25 * sim::kPicosPerMicro), sim::InternalError);
  air.set_complete_before(sim::kNever);
  EXPECT_NO_THROW(air.hear(rx, ch, latency + 25 * sim::kPicosPerMicro));
}

// The threads of a round: every job once per round, and run() returns only when all have
// returned; with jobs that take a while the caller is not left alone with them.
TEST(Workers, RunEveryJobOncePerRound) {
  struct Case {
    unsigned threads;
    std::size_t jobs;
    int rounds;
    std::chrono::milliseconds each;
  };
  for (const Case& c : {Case{1, 7, 50, {}}, Case{3, 1, 50, {}}, Case{4, 100, 300, {}},
                        Case{3, 8, 2, std::chrono::milliseconds(20)}}) {
    sim::Workers workers(c.threads);
    ASSERT_EQ(workers.count(), c.threads);
    std::set<std::thread::id> threads;
    for (int round = 0; round < c.rounds; ++round) {
      std::vector<int> runs(c.jobs, 0);  // each job writes its own
      std::vector<std::thread::id> on(c.jobs);
      std::vector<unsigned> homes(c.jobs);
      std::iota(homes.begin(), homes.end(), 0u);
      workers.run(homes, [&](std::size_t job) {
        std::this_thread::sleep_for(c.each);
        on[job] = std::this_thread::get_id();
        ++runs[job];
      });
      EXPECT_EQ(runs, std::vector<int>(c.jobs, 1)) << c.threads << " threads, round " << round;
      threads.insert(on.begin(), on.end());
    }
    if (c.each.count() > 0) {
      EXPECT_GT(threads.size(), 1u) << c.threads << " threads";
    }
    if (c.threads == 1) {
      EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
    }
  }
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
