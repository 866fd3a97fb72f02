// Register declarations and what is derived from them: the bus dispatches by them (banks
// included), refuses and names what they do not declare, and counts the accesses with an
// effect the loop fast-forward must see; unusable declarations are refused when a block
// is attached. Every firmware image, run on the bench through start-up, frames and
// receptions, makes only declared accesses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/board/world.h"
#include "sim/core/bus.h"
#include "sim/core/register_map.h"
#include "sim/mcu/gpio.h"
#include "tests/firmware_fixture.h"

namespace {

using ::testing::HasSubstr;
using sim::Access;
using sim::Effect;
using sim::Register;
using sim::Time;

// A block with one register of each kind, and two sharing offset 0x10 by bank.
class Block final : public sim::Peripheral {
 public:
  // The block spans 16 words, offsets 0x00 to 0x3C, so 0x40 is the first offset outside it. The
  // table below leaves gaps such as 0x20, which lie inside the block but have no register.
  static constexpr std::uint32_t kBase = 0xFFFF0C00, kSize = 0x40;
  // Each id doubles as the index into `values`, so ids must stay within 0 to 5. LOW and HIGH stand
  // next to each other because attaching refuses a map whose registers share an offset but are
  // listed apart. The entries that name no bank answer whichever bank is selected.
  static constexpr Register kMap[] = {
      // offset name      width access             reset read                  write                 id  bank
      {0x00, "PLAIN",    32,   Access::ReadWrite, 0x5, Effect::None,         Effect::ChangesState, 0},
      {0x04, "LOOKED",   8,    Access::Read,      0,   Effect::Observed,     Effect::None,         1},
      {0x08, "POPPED",   8,    Access::Read,      0,   Effect::ChangesState, Effect::None,         2},
      {0x0C, "COMMAND",  8,    Access::Write,     0,   Effect::None,         Effect::ChangesState, 3},
      {0x10, "LOW",      8,    Access::ReadWrite, 0,   Effect::None,         Effect::ChangesState, 4,  0},
      {0x10, "HIGH",     8,    Access::ReadWrite, 0,   Effect::None,         Effect::ChangesState, 5,  1},
  };
  std::string_view name() const override { return "block"; }
  // The map is a view over the static table, so the Register pointers the bus reports point into
  // kMap itself.
  sim::RegisterMap registers() const override { return kMap; }
  unsigned bank() const override { return bank_; }
  std::uint32_t read(const Register& r, Time) override {
    heard.push_back(fmt::format("read {}", r.name));
    return values[r.id];
  }
  void write(const Register& r, std::uint32_t value, Time) override {
    heard.push_back(fmt::format("write {}", r.name));
    values[r.id] = value;
  }
  // A refusal goes into the same list as reads and writes, so one comparison of `heard` shows both
  // which handler ran and that no other did.
  void refused(std::uint32_t offset, Time) override { heard.push_back(fmt::format("refused 0x{:X}", offset)); }

  unsigned bank_ = 0;
  // Indexed by register id. The non-zero starting values all differ, so a value read back tells
  // which register answered: 0x33 is LOW, 0x44 is HIGH.
  std::array<std::uint32_t, 6> values{0x5, 0x11, 0x22, 0, 0x33, 0x44};
  std::vector<std::string> heard;
};

class OnTheBus : public ::testing::Test {
 protected:
  // The bus reports the block by its address, so `block_` is declared before `bus_` and is
  // destroyed after it. The observer appends to `seen_`, which lets a test compare what the bus
  // announced with what the block heard.
  OnTheBus() {
    bus_.attach(block_, Block::kBase, Block::kSize);
    bus_.on_access([this](const sim::BusAccess& a) { seen_.push_back(a); });
  }
  Block block_;
  sim::Bus bus_;
  std::vector<sim::BusAccess> seen_;
};

struct AccessCase {
  const char* what;
  bool write;
  std::uint32_t offset;
  unsigned size;
  std::optional<std::string> reaches;  // the register answering; nullopt: refused
  std::uint64_t effects;               // how far the bus's effect count moves
};

// Each case is one access checked from three sides: the bus's answer, the handler the block heard,
// and the record given to the observer. The effect count is compared as a difference because it
// keeps growing across the cases.
TEST_F(OnTheBus, DispatchAndEffectCountFollowTheDeclarations) {
  // A refused access counts as one effect whatever its direction, while a read declared Observed
  // counts none. Reading COMMAND at 0x0C is refused and still moves the count by 1; reading LOOKED
  // at 0x04 succeeds and moves it by 0.
  const AccessCase cases[] = {
      {"storage read", false, 0x00, 4, "PLAIN", 0},
      {"observed read", false, 0x04, 4, "LOOKED", 0},
      {"state-changing read", false, 0x08, 4, "POPPED", 1},
      {"write", true, 0x00, 4, "PLAIN", 1},
      {"write-only register", true, 0x0C, 4, "COMMAND", 1},
      {"read of a write-only register", false, 0x0C, 4, std::nullopt, 1},
      {"write of a read-only register", true, 0x04, 4, std::nullopt, 1},
      {"byte read", false, 0x00, 1, std::nullopt, 1},
      {"halfword write", true, 0x00, 2, std::nullopt, 1},
      {"unaligned word", false, 0x02, 4, std::nullopt, 1},
      {"no register there", false, 0x20, 4, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    block_.heard.clear();
    seen_.clear();
    const std::uint64_t before = bus_.effects();
    const bool answered = c.write ? bus_.write(Block::kBase + c.offset, 0x99, c.size, 10)
                                  : bus_.read(Block::kBase + c.offset, c.size, 10).has_value();
    EXPECT_EQ(answered, c.reaches.has_value());
    EXPECT_EQ(bus_.effects() - before, c.effects);
    const std::string expected = c.reaches ? fmt::format("{} {}", c.write ? "write" : "read", *c.reaches)
                                           : fmt::format("refused 0x{:X}", c.offset);
    EXPECT_EQ(block_.heard, std::vector<std::string>{expected});
    ASSERT_EQ(seen_.size(), 1u);
    // On a refusal the record has no register even where the offset is declared, as for a write to
    // the read-only LOOKED. The block and address are still filled in.
    EXPECT_EQ(seen_[0].reg ? std::optional<std::string>(seen_[0].reg->name) : std::nullopt, c.reaches);
    EXPECT_EQ(seen_[0].block, &block_);
    EXPECT_EQ(seen_[0].address, Block::kBase + c.offset);
  }
  // The size is an exclusive bound: 0xFFFF0C40 already belongs to no block, so the observer gets a
  // null block, unlike a refusal inside the block.
  EXPECT_FALSE(bus_.read(Block::kBase + Block::kSize, 4, 0).has_value()) << "past the block";
  EXPECT_EQ(seen_.back().block, nullptr);
}

// The bank is changed between accesses with no call to the bus, so this holds only if the bus asks
// for the bank at each access. The two writes must land in separate slots, 0x61 in HIGH and 0x60
// in LOW.
TEST_F(OnTheBus, TheBlocksBankPicksAmongRegistersSharingAnOffset) {
  const std::uint32_t shared = Block::kBase + 0x10;
  block_.bank_ = 1;
  EXPECT_EQ(bus_.read(shared, 4, 0), 0x44u);
  EXPECT_TRUE(bus_.write(shared, 0x61, 4, 0));
  block_.bank_ = 0;
  EXPECT_EQ(bus_.read(shared, 4, 0), 0x33u);
  EXPECT_TRUE(bus_.write(shared, 0x60, 4, 0));
  EXPECT_EQ(block_.heard, (std::vector<std::string>{"read HIGH", "write HIGH", "read LOW", "write LOW"}));
  EXPECT_EQ(block_.values[4], 0x60u);
  EXPECT_EQ(block_.values[5], 0x61u);
  block_.bank_ = 2;  // no register at 0x10 in this bank; the others still answer
  EXPECT_FALSE(bus_.read(shared, 4, 0).has_value());
  EXPECT_EQ(bus_.read(Block::kBase + 0x00, 4, 0), 0x5u);
}

TEST_F(OnTheBus, RefusalsAreExplainedByTheDeclaredNames) {
  // A misaligned address is explained by the register whose word contains it: offset 0x2 with 2
  // bytes is described as byte 2 of PLAIN. Offset 0x20 has no register to name, and the word
  // before the base lies in no block at all.
  const std::tuple<std::uint32_t, Access, unsigned, const char*> cases[] = {
      {Block::kBase + 0x0C, Access::Read, 4, "block does not answer at offset 0xC (COMMAND is write-only)"},
      {Block::kBase + 0x04, Access::Write, 4, "block does not answer at offset 0x4 (LOOKED is read-only)"},
      {Block::kBase + 0x00, Access::Read, 1,
       "block does not answer at offset 0x0 (PLAIN takes whole 32-bit words: a 1-byte access)"},
      {Block::kBase + 0x02, Access::Write, 2,
       "block does not answer at offset 0x2 (PLAIN takes whole 32-bit words: a 2-byte access at byte 2)"},
      {Block::kBase + 0x20, Access::Read, 4, "block does not answer at offset 0x20"},
      {Block::kBase - 4, Access::Read, 4, "in no register block"},
  };
  for (const auto& [address, access, size, text] : cases) EXPECT_EQ(bus_.why_unmodelled(address, access, size), text);
}

struct BadMap {
  const char* what;
  std::vector<Register> map;
  const char* says;
};

TEST(RegisterMap, UnusableDeclarationsAreRefusedWhenTheBlockIsAttached) {
  const Register ok{0x00, "OK", 8, Access::ReadWrite, 0, Effect::None, Effect::ChangesState, 0};
  // Puts the faulty register after a valid one, so the fault is found beyond the first entry and
  // TWIN has a register at offset 0x00 to clash with.
  auto with = [&](Register r) { return std::vector<Register>{ok, r}; };
  constexpr auto R = Access::Read, W = Access::Write;
  constexpr auto None = Effect::None, Changes = Effect::ChangesState;
  // Each map breaks one rule. BIG is 4 bits wide and holds at most 0xF, so a reset of 0x10 does
  // not fit. In the last map A and C may share offset 0x00, being in banks 0 and 1, but B stands
  // between them.
  const BadMap cases[] = {
      {"outside", with({0x40, "FAR", 8, R, 0, None, None, 1}), "FAR at offset 0x40 is not a word inside"},
      {"unaligned", with({0x06, "ODD", 8, R, 0, None, None, 1}), "ODD at offset 0x6 is not a word"},
      {"same offset", with({0x00, "TWIN", 8, R, 0, None, None, 1}), "answers in the same bank as TWIN"},
      {"wide reset", with({0x04, "BIG", 4, R, 0x10, None, None, 1}), "resets to 0x10, wider than its 4 bits"},
      {"no width", with({0x04, "NONE", 0, R, 0, None, None, 1}), "has a width of 0 bits"},
      {"read effect of a write-only register", with({0x04, "WO", 8, W, 0, Changes, Changes, 1}),
       "WO at offset 0x4 declares an effect"},
      {"banks apart",
       {{0x00, "A", 8, R, 0, None, None, 0, 0},
        {0x04, "B", 8, R, 0, None, None, 1},
        {0x00, "C", 8, R, 0, None, None, 2, 1}},
       "shares its offset with C, which is not listed next to it"},
  };
  for (const auto& c : cases) {
    class Holder final : public sim::Peripheral {
     public:
      explicit Holder(const std::vector<Register>& m) : map(m) {}
      std::string_view name() const override { return "holder"; }
      sim::RegisterMap registers() const override { return map; }
      std::uint32_t read(const Register&, Time) override { return 0; }
      void write(const Register&, std::uint32_t, Time) override {}
      // A reference to the case's own vector, which lives in `cases` for the whole loop; the view
      // returned by registers() depends on that.
      const std::vector<Register>& map;
    } holder(c.map);
    sim::Bus bus;
    try {
      // Attaching must throw std::invalid_argument. Returning normally reaches ADD_FAILURE, and
      // another exception type leaves the loop and fails the test.
      bus.attach(holder, 0xFFFF0C00, 0x40);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("register map of holder")) << c.what;
      EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.what;
    }
  }
}

// ---- every access of every image is declared ----

// Every access one board's bus sees: those that reached a declared register in a
// direction and size it takes, by block and register, and any other.
class AccessLog {
 public:
  // The observer captures this log and the board by reference, so both must stay in place while
  // the board runs. A copy of the log would receive nothing, as the callback keeps writing to the
  // original.
  explicit AccessLog(sim::Board& board) {
    board.bus().on_access([this, &board](const sim::BusAccess& a) {
      const Access direction = a.write ? Access::Write : Access::Read;
      // The declaration is checked again here instead of relying on the bus having found a
      // register, so a wrong dispatch also ends up in `undeclared`. The null checks must come
      // first, since the later conditions dereference the block and the register.
      if (a.block && a.reg && a.reg->allows(direction) && a.size == sim::Bus::kAccessSize &&
          declared_in(a.block->registers(), a.reg) && block_base(board, a) + a.reg->offset == a.address) {
        // The write flag is the index: false counts in slot 0 as a read, true in slot 1 as a
        // write. A register's first access creates its pair at zero.
        ++used[fmt::format("{} {}", a.block->name(), a.reg->name)][a.write];
        return;
      }
      // The function is looked up during the access, while the program counter still belongs to
      // the code that made it.
      undeclared.push_back(fmt::format("{} of {} bytes at 0x{:08X} by {}", a.write ? "write" : "read", a.size,
                                       a.address, board.function_at(board.pc())));
    });
  }
  std::map<std::string, std::array<std::uint64_t, 2>> used;  // reads, writes of each register
  std::vector<std::string> undeclared;

 private:
  // Compares addresses, not contents: the register must be an element of the block's own table,
  // and an equal copy elsewhere does not count.
  static bool declared_in(sim::RegisterMap map, const Register* r) {
    return r >= map.data() && r < map.data() + map.size();
  }
  static std::uint32_t block_base(sim::Board& board, const sim::BusAccess& a) {
    // Dereferences the lookup unchecked, so it may be called only for an access that has a block,
    // which the order of conditions in the observer ensures.
    return board.bus().block_at(a.address)->base;
  }
};

struct ImagePair {
  const char* name;
  const char* tx_dir;
  const char* rx_dir;
  double seconds;  // to the receiver's second report: it re-arms between the two
};
// GoogleTest finds this by its name and prints the pair's name as the parameter.
void PrintTo(const ImagePair& p, std::ostream* os) { *os << p.name; }

class EveryAccessDeclared : public ::testing::TestWithParam<ImagePair> {};

// Each image on its own board of a two-node link, from reset through start-up, several
// frames and two receptions, with the other node built the other way where that keeps
// the run short: the unoptimised receiver's delay between receptions keeps its counter
// in memory, so it is emulated pass by pass.
TEST_P(EveryAccessDeclared, ThroughStartUpFramesAndReceptions) {
  const sim::Image tx_image = sim::Image::load(std::string(GetParam().tx_dir) + "/transmitter.elf");
  const sim::Image rx_image = sim::Image::load(std::string(GetParam().rx_dir) + "/receiver.elf");
  sim::World world(5, 0.0);
  sim::Board& tx = world.add_board("tx", tx_image);
  sim::Board& rx = world.add_board("rx", rx_image);
  AccessLog tx_log(tx), rx_log(rx);
  world.run_until(sim::from_seconds(GetParam().seconds));

  EXPECT_GE(tx.transceiver().bits_sent(), 5u * 232u) << "several frames";
  std::size_t reports = 0;
  for (auto at = rx.uart().text().find(sim::firmware::kReceivedPrefix); at != std::string::npos;
       at = rx.uart().text().find(sim::firmware::kReceivedPrefix, at + 1))
    ++reports;
  EXPECT_GE(reports, 2u) << "two receptions, the receiver re-armed between them";

  for (const auto* log : {&tx_log, &rx_log}) {
    const std::string who = log == &tx_log ? "transmitter" : "receiver";
    EXPECT_THAT(log->undeclared, ::testing::IsEmpty()) << who;
    // The log hears the whole machine: the clock keys, the console, the pins.
    for (const char* reg : {"power control POWKEY1", "power control POWKEY2", "UART COMTX", "UART COMSTA0",
                            "GPIO GP1SET", "GPIO GP4DAT"})
      EXPECT_TRUE(log->used.contains(reg)) << who << " never reached " << reg;
  }
  EXPECT_GT(rx_log.used["interrupt controller IRQEN"][1], 1u) << "IRQ0 enabled at the start and at the re-arm";
}

// Each naive image is paired with a shipped partner, so the two naive builds do not run together.
// The naive receiver gets 4.2 s instead of 2.0 s to reach its second report.
INSTANTIATE_TEST_SUITE_P(Images, EveryAccessDeclared,
                         ::testing::Values(ImagePair{"Shipped", FIRMWARE_DIR, FIRMWARE_DIR, 2.0},
                                           ImagePair{"NaiveTransmitter", FIRMWARE_NAIVE_DIR, FIRMWARE_DIR, 2.0},
                                           ImagePair{"NaiveReceiver", FIRMWARE_DIR, FIRMWARE_NAIVE_DIR, 4.2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the bus's last reads ----

// What a listener hears of the firmware's reads, the plain record the bus's own table of
// last reads must match: the value of the last read that a register answered, by address.
class LastReadsHeard {
 public:
  explicit LastReadsHeard(sim::Bus& bus) {
    bus.on_access([this](const sim::BusAccess& a) {
      if (!a.write && a.reg) last[a.address] = {a.value, a.reg};
    });
  }
  std::map<std::uint32_t, std::pair<std::uint32_t, const Register*>> last;
};

struct LinkCase {
  const char* name;
  std::uint64_t seed;
  double ber;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class BusLastReads : public ::testing::TestWithParam<LinkCase> {};

// Through start-up, frames and receptions, checked between every step of the world; then
// every readable register the firmware never read is peeked (a debugger's look), which
// must leave it unread.
TEST_P(BusLastReads, MatchWhatAListenerHeard) {
  const sim::Image tx_image = sim::Image::load(FIRMWARE_DIR "/transmitter.elf");
  const sim::Image rx_image = sim::Image::load(FIRMWARE_DIR "/receiver.elf");
  sim::World world(GetParam().seed, GetParam().ber);
  std::vector<sim::Board*> boards = {&world.add_board("tx", tx_image), &world.add_board("rx", rx_image)};
  std::vector<std::unique_ptr<LastReadsHeard>> heard;
  for (auto* b : boards) heard.push_back(std::make_unique<LastReadsHeard>(b->bus()));
  constexpr Time kStep = 5 * sim::kPicosPerMicro * 1000;
  std::size_t moved = 0;  // checks that found a value other than the previous check's
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> before;
  for (Time t = kStep; t <= sim::from_seconds(2.0); t += kStep) {
    world.run_until(t);
    for (std::size_t i = 0; i < boards.size(); ++i)
      for (const auto& [address, want] : heard[i]->last) {
        const auto got = boards[i]->bus().last_read(address);
        ASSERT_TRUE(got) << boards[i]->name() << fmt::format(" 0x{:08X}", address) << " at " << t;
        ASSERT_EQ(got->value, want.first) << boards[i]->name() << fmt::format(" 0x{:08X}", address) << " at " << t;
        ASSERT_EQ(got->reg, want.second) << boards[i]->name() << fmt::format(" 0x{:08X}", address);
        const auto [it, fresh] = before.try_emplace({i, address}, got->value);
        if (!fresh && it->second != got->value) ++moved;
        it->second = got->value;
      }
  }
  EXPECT_NE(boards[1]->uart().text().find(sim::firmware::kReceivedPrefix), std::string::npos) << "a reception";
  for (std::size_t i = 0; i < boards.size(); ++i) {
    sim::Bus& bus = boards[i]->bus();
    EXPECT_TRUE(heard[i]->last.contains(sim::mcu::Gpio::kBase + sim::mcu::Gpio::kGP1DAT)) << boards[i]->name();
    std::size_t unread = 0;
    for (const auto& block : bus.blocks())
      for (const auto& r : block.registers) {
        const std::uint32_t address = block.base + r.offset;
        if (!r.readable() || heard[i]->last.contains(address)) continue;
        ++unread;
        bus.peek(address, world.now());
        EXPECT_FALSE(bus.last_read(address)) << boards[i]->name() << " " << r.name;
      }
    EXPECT_GT(unread, 0u) << boards[i]->name();
    // Write-only registers and addresses no register answers are never read.
    EXPECT_FALSE(bus.last_read(sim::mcu::Gpio::kBase + sim::mcu::Gpio::kGP1DAT + sim::mcu::Gpio::kSetOffset));
    EXPECT_FALSE(bus.last_read(sim::mcu::Gpio::kBase + 0x3FC));
    EXPECT_FALSE(bus.last_read(0xFFFF0000u - 4));
  }
  EXPECT_GT(moved, 20u) << "the pins and the console changed under the checks";
}

INSTANTIATE_TEST_SUITE_P(Links, BusLastReads,
                         ::testing::Values(LinkCase{"TwoNodeLink", 5, 0.0}, LinkCase{"NoisyLink", 11, 2e-3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
