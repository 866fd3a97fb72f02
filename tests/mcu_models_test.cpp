// The microcontroller's peripheral models on their own: the clock unlock sequence, the
// GPIO set/clear and read semantics the firmware's bit-banging relies on, the level
// sensitive interrupt controller and the UART's frame timing and line pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/fault.h"
#include "sim/core/net.h"
#include "sim/core/register_map.h"
#include "sim/core/scheduler.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/interrupts.h"
#include "sim/mcu/power.h"
#include "sim/mcu/uart.h"

namespace {

using sim::Time;
using sim::mcu::Gpio;
using sim::mcu::InterruptController;
using sim::mcu::PowerControl;
using sim::mcu::Uart;

// A model alone on a bus at its chip address: accesses by offset take the board's path,
// dispatched by the model's declared registers (an undeclared one is refused there).
class Mapped {
 public:
  template <typename Model>
  explicit Mapped(Model& model) : base_(Model::kBase) {
    bus_.attach(model, Model::kBase, Model::kSize);
  }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size, Time at) {
    return bus_.read(base_ + offset, size, at);
  }
  bool write(std::uint32_t offset, std::uint32_t value, unsigned size, Time at) {
    return bus_.write(base_ + offset, value, size, at);
  }

 private:
  sim::Bus bus_;
  std::uint32_t base_;
};

// ---------------------------------------------------------------------------------------
// Power control: POWKEY1 / POWCON / POWKEY2

struct Access {
  bool write;
  std::uint32_t offset;
  std::uint32_t value = 0;
};
constexpr Access key1(std::uint32_t v = PowerControl::kKey1) { return {true, PowerControl::kPOWKEY1, v}; }
constexpr Access powcon(std::uint32_t v) { return {true, PowerControl::kPOWCON, v}; }
constexpr Access key2(std::uint32_t v = PowerControl::kKey2) { return {true, PowerControl::kPOWKEY2, v}; }
constexpr Access read_powcon() { return {false, PowerControl::kPOWCON}; }

struct KeyCase {
  const char* what;
  std::vector<Access> accesses;
  unsigned divider;  // CD afterwards (3 = unchanged from reset)
  unsigned ignored;  // POWCON writes that never reached the clock
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

class PowerKeySequence : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PowerKeySequence, DividerChangesOnlyForTheExactSequence) {
  sim::CoreClock clock;
  PowerControl power(clock);
  Mapped regs(power);
  sim::Diagnostics diagnostics("node");
  power.attach(diagnostics);
  Time at = 0;
  for (const auto& a : GetParam().accesses) {
    if (a.write)
      ASSERT_TRUE(regs.write(a.offset, a.value, 4, at));
    else
      ASSERT_TRUE(regs.read(a.offset, 4, at).has_value());
    at += 1000;
  }
  EXPECT_EQ(clock.divider(), GetParam().divider);
  EXPECT_DOUBLE_EQ(clock.hz(), 41.78e6 / (1u << GetParam().divider));
  EXPECT_EQ(power.ignored_powcon_writes(), GetParam().ignored);
  // Each ignored write is a warning on the channel, at the access that made it so.
  EXPECT_EQ(diagnostics.count_kind("ignored-key-write"), GetParam().ignored);
  EXPECT_EQ(diagnostics.count(), GetParam().ignored);
  for (const auto& d : diagnostics.kept()) {
    EXPECT_EQ(std::tie(d.model, d.reg, d.severity), std::tuple("power control", "POWCON", sim::Severity::Warning));
    EXPECT_LT(d.at, at);
    EXPECT_EQ(d.at % 1000, 0u);
  }
  EXPECT_EQ(regs.read(PowerControl::kPOWCON, 4, at), power.powcon());
  EXPECT_EQ(power.powcon() & 7, GetParam().divider);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerKeySequence,
    ::testing::Values(
        KeyCase{"valid_cd0", {key1(), powcon(0x00), key2()}, 0, 0},
        KeyCase{"valid_cd5", {key1(), powcon(0x05), key2()}, 5, 0},
        KeyCase{"wrong_key1", {key1(0x02), powcon(0x00), key2()}, 3, 1},
        KeyCase{"wrong_key2", {key1(), powcon(0x00), key2(0xF5)}, 3, 1},
        KeyCase{"missing_key1", {powcon(0x00), key2()}, 3, 1},
        KeyCase{"missing_key2", {key1(), powcon(0x00)}, 3, 0},
        KeyCase{"keys_swapped", {key2(), powcon(0x00), key1()}, 3, 1},
        KeyCase{"key1_value_in_key2", {key1(), powcon(0x00), key2(PowerControl::kKey1)}, 3, 1},
        KeyCase{"read_after_key1", {key1(), read_powcon(), powcon(0x00), key2()}, 3, 1},
        KeyCase{"read_before_key2", {key1(), powcon(0x00), read_powcon(), key2()}, 3, 1},
        KeyCase{"second_powcon_write", {key1(), powcon(0x00), powcon(0x01), key2()}, 3, 2},
        KeyCase{"key1_restarts", {key1(), key1(), powcon(0x01), key2()}, 1, 0},
        KeyCase{"broken_then_valid", {key1(), powcon(0x00), key1(0), key1(), powcon(0x02), key2()}, 2, 1}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(PowerControl, SequenceBrokenByAnUnmodelledAccessAndKeysAreWriteOnly) {
  sim::CoreClock clock;
  PowerControl power(clock);
  Mapped regs(power);
  EXPECT_EQ(regs.read(PowerControl::kPOWKEY1, 4, 0), std::nullopt);
  EXPECT_EQ(regs.read(PowerControl::kPOWKEY2, 4, 0), std::nullopt);
  EXPECT_FALSE(regs.write(0x10, 0, 4, 0));

  ASSERT_TRUE(regs.write(PowerControl::kPOWKEY1, PowerControl::kKey1, 4, 0));
  ASSERT_TRUE(regs.write(PowerControl::kPOWCON, 0, 4, 0));
  EXPECT_FALSE(regs.write(PowerControl::kPOWKEY2, PowerControl::kKey2, 1, 0));  // a byte store is not the key
  ASSERT_TRUE(regs.write(PowerControl::kPOWKEY2, PowerControl::kKey2, 4, 0));
  EXPECT_EQ(clock.divider(), 3u);
}

TEST(PowerControl, NewDividerAppliesFromTheCycleOfTheSecondKey) {
  sim::CoreClock clock;
  PowerControl power(clock);
  Mapped regs(power);
  clock.advance(1000);
  const Time before = clock.now();
  regs.write(PowerControl::kPOWKEY1, PowerControl::kKey1, 4, before);
  regs.write(PowerControl::kPOWCON, 0, 4, before);
  regs.write(PowerControl::kPOWKEY2, PowerControl::kKey2, 4, before);
  clock.advance(41'780);  // 1 ms at the undivided clock
  EXPECT_EQ(clock.now() - before, 1'000'000'000u);

  power.reset();
  EXPECT_EQ(power.powcon(), PowerControl::kResetPOWCON);
  EXPECT_EQ(clock.divider(), 3u);
}

// ---------------------------------------------------------------------------------------
// GPIO

struct Drive {
  std::string net;
  bool level;
  bool changed;
  Time at;
  bool operator==(const Drive&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Drive& d) {
  return os << d.net << '=' << d.level << (d.changed ? " (edge)" : " (re-drive)") << " @" << d.at;
}

constexpr std::uint32_t kGP1SET = Gpio::kGP1DAT + Gpio::kSetOffset;
constexpr std::uint32_t kGP1CLR = Gpio::kGP1DAT + Gpio::kClrOffset;
constexpr std::uint32_t kGP4SET = Gpio::kGP4DAT + Gpio::kSetOffset;

// Port 1 wired as on the board: SCLK P1.4, MISO P1.5, MOSI P1.6, CS P1.7; TxDATA on P4.4.
// Pins 1.0 to 1.3 have no net.
class GpioPort : public ::testing::Test {
 protected:
  GpioPort() {
    wire(1, 4, "SCLK", false);
    wire(1, 5, "MISO", true);
    wire(1, 6, "MOSI", false);
    wire(1, 7, "CS", false);
    wire(4, 4, "TxDATA", false);
  }
  void wire(unsigned port, unsigned pin, const char* name, bool initial) {
    sim::Net& net = nets_.add(name, initial);
    gpio_.connect(port, pin, net);
    net.on_drive([this, name](bool level, bool changed, Time at) { drives_.push_back({name, level, changed, at}); });
  }
  std::uint32_t read(std::uint32_t offset) {
    auto v = regs_.read(offset, 4, now_);
    EXPECT_TRUE(v.has_value()) << std::hex << offset;
    return v.value_or(0xDEADBEEF);
  }
  void write(std::uint32_t offset, std::uint32_t value) {
    EXPECT_TRUE(regs_.write(offset, value, 4, ++now_)) << std::hex << offset;
  }
  std::vector<Drive> take_drives() { return std::exchange(drives_, {}); }

  Gpio gpio_;
  Mapped regs_{gpio_};
  sim::NetList nets_;
  std::vector<Drive> drives_;
  Time now_ = 0;
};

TEST_F(GpioPort, SetAndClearChangeOnlyTheNamedOutputBits) {
  struct Case {
    std::uint32_t dat;     // GP1DAT before
    std::uint32_t offset;  // GP1SET or GP1CLR
    std::uint32_t value;
    std::uint32_t after;   // bits 31:16 of GP1DAT after
  };
  const Case cases[] = {
      {0xFF000000, kGP1SET, 0x00A50000, 0xFFA50000},
      {0xFFA50000, kGP1SET, 0x005A0000, 0xFFFF0000},
      {0xFFFF0000, kGP1CLR, 0x000F0000, 0xFFF00000},
      {0xF0330000, kGP1SET, 0x00000000, 0xF0330000},  // zeros change nothing
      {0xF0330000, kGP1CLR, 0x00000000, 0xF0330000},
      {0xF0330000, kGP1SET, 0xFF00FFFF, 0xF0330000},  // only bits 23:16 count
      {0xF0330000, kGP1CLR, 0xFF00FFFF, 0xF0330000},
      {0x00000000, kGP1SET, 0x00800000, 0x00800000},  // an input keeps the level for later
  };
  for (const auto& c : cases) {
    write(Gpio::kGP1DAT, c.dat);
    write(c.offset, c.value);
    EXPECT_EQ(read(Gpio::kGP1DAT) & 0xFFFF0000u, c.after) << std::hex << c.dat << ' ' << c.offset << ' ' << c.value;
    EXPECT_EQ(gpio_.dat(1), c.after);
  }
}

TEST_F(GpioPort, SetAndClearDriveEveryNamedOutputEvenAtTheSameLevel) {
  write(Gpio::kGP1DAT, 0xD0000000);  // SCLK, MOSI, CS outputs, MISO input, all levels 0
  take_drives();                     // (direction changes drive the new outputs)

  write(kGP1SET, 0x00800000);  // CS high
  write(kGP1SET, 0x00800000);  // CS high again: heard, but no edge
  write(kGP1CLR, 0x00500000);  // SCLK and MOSI low: both already low
  write(kGP1SET, 0x00200000);  // MISO is an input: stored, not driven
  EXPECT_EQ(take_drives(), (std::vector<Drive>{{"CS", true, true, 2},
                                               {"CS", true, false, 3},
                                               {"SCLK", false, false, 4},
                                               {"MOSI", false, false, 4}}));
  EXPECT_TRUE(nets_.get("MISO").level());  // the transceiver's level, untouched
}

TEST_F(GpioPort, DataWriteDrivesOnlyPinsWhoseDirectionOrLevelChanged) {
  write(Gpio::kGP1DAT, 0x80800000);  // CS an output, high
  EXPECT_EQ(take_drives(), (std::vector<Drive>{{"CS", true, true, 1}}));
  write(Gpio::kGP1DAT, 0x80800000);  // nothing changed
  EXPECT_TRUE(take_drives().empty());
  write(Gpio::kGP1DAT, 0x80C00000);  // MOSI level set while MOSI is an input
  EXPECT_TRUE(take_drives().empty());
  write(Gpio::kGP1DAT, 0xC0C00000);  // MOSI becomes an output with its stored level
  EXPECT_EQ(take_drives(), (std::vector<Drive>{{"MOSI", true, true, 4}}));
  write(Gpio::kGP1DAT, 0x40C00000);  // CS back to an input: released, not driven
  EXPECT_TRUE(take_drives().empty());
  EXPECT_TRUE(nets_.get("CS").level());
}

TEST_F(GpioPort, PinsGivenToAPeripheralAreNotDrivenUntilGivenBack) {
  write(Gpio::kGP1CON, 0x00010000);  // P1.4 to function 1
  write(Gpio::kGP1DAT, 0x10100000);  // SCLK an output, high: not ours to drive
  write(kGP1SET, 0x00100000);
  EXPECT_TRUE(take_drives().empty());
  EXPECT_EQ(gpio_.function(1, 4), 1u);
  write(Gpio::kGP1CON, 0x00000000);  // back to general purpose: the pin takes its level
  EXPECT_EQ(take_drives(), (std::vector<Drive>{{"SCLK", true, true, 4}}));
}

TEST_F(GpioPort, DataReadShowsNetLevelsAndPullUpsAndIsHeardByTheNets) {
  std::vector<Time> miso_reads;
  nets_.get("MISO").on_read([&](Time at) { miso_reads.push_back(at); });
  write(Gpio::kGP1DAT, 0xD8400000);  // P1.3 an unconnected output, low; P1.6 MOSI high

  // P1.0-P1.2 unconnected inputs: pulled up. P1.3: reads its own low output.
  // P1.4 SCLK low (driven 0), P1.5 MISO from the net, P1.6 MOSI high, P1.7 CS low.
  EXPECT_EQ(read(Gpio::kGP1DAT), 0xD8400000u | 0x67u);
  nets_.get("MISO").drive(false, now_);
  EXPECT_EQ(read(Gpio::kGP1DAT), 0xD8400000u | 0x47u);
  EXPECT_EQ(miso_reads, (std::vector<Time>{1, 1}));

  EXPECT_EQ(read(Gpio::kGP0DAT), 0xFFu);  // nothing wired on port 0: all pulled up
  write(Gpio::kGP4DAT, 0x10100000);       // TxDATA high
  EXPECT_EQ(read(Gpio::kGP4DAT), 0x10100000u | 0xFFu);
}

TEST_F(GpioPort, FunctionRegistersReadBackAndTellListeners) {
  std::vector<std::pair<unsigned, Time>> heard;
  gpio_.on_function_change([&](unsigned port, Time at) { heard.emplace_back(port, at); });
  const std::tuple<std::uint32_t, unsigned, std::uint32_t> regs[] = {
      {Gpio::kGP0CON, 0, 0x00030000}, {Gpio::kGP1CON, 1, 0x00000011}, {Gpio::kGP4CON, 4, 0x12345678}};
  for (const auto& [offset, port, value] : regs) {
    write(offset, value);
    EXPECT_EQ(read(offset), value);
    EXPECT_EQ(gpio_.con(port), value);
  }
  EXPECT_EQ(gpio_.function(0, 4), 3u);
  EXPECT_EQ(gpio_.function(1, 1), 1u);
  EXPECT_EQ(heard, (std::vector<std::pair<unsigned, Time>>{{0, 1}, {1, 2}, {4, 3}}));
  gpio_.reset();
  EXPECT_EQ(gpio_.con(1), 0u);
}

TEST_F(GpioPort, UnmodelledRegistersAndAccessSizesAreRefused) {
  // GP2CON, GP3CON, GP0PAR, GP2DAT, GP3DAT, GP1PAR, past GP4CLR.
  for (std::uint32_t offset : {0x08u, 0x0Cu, 0x2Cu, 0x40u, 0x50u, 0x3Cu, 0x6Cu, 0x70u}) {
    EXPECT_EQ(regs_.read(offset, 4, 0), std::nullopt) << std::hex << offset;
    EXPECT_FALSE(regs_.write(offset, 0, 4, 0)) << std::hex << offset;
  }
  EXPECT_EQ(regs_.read(kGP1SET, 4, 0), std::nullopt);  // write-only
  EXPECT_EQ(regs_.read(kGP4SET, 4, 0), std::nullopt);
  EXPECT_EQ(regs_.read(Gpio::kGP1DAT, 1, 0), std::nullopt);
  EXPECT_FALSE(regs_.write(kGP1SET, 0x00800000, 2, 0));
  EXPECT_TRUE(take_drives().empty());
  EXPECT_THROW(gpio_.connect(2, 0, nets_.get("CS")), std::out_of_range);
  EXPECT_THROW(gpio_.connect(1, 8, nets_.get("CS")), std::out_of_range);
  EXPECT_THROW(gpio_.connect(4, 3, nets_.get("CS")), std::invalid_argument);  // CS is P1.7's
}

// Port 4 wired as on the board (RxDATA P4.3, TxDATA P4.4, TxRxCLK P4.5) and MISO on P1.5,
// every pin an input unless a step says otherwise. The data clock may be computed from
// time as the transceiver's is: low from 0, an edge every half period, driven only when
// something asks (a read, or its owner).
struct PortPins {
  class Clock final : public sim::Net::Source {
   public:
    static constexpr Time kHalf = 1000;
    explicit Clock(sim::Net& net) : net_(net) { set_settle_due(next_); }
    void settle(Time at) override {
      for (; next_ <= at; next_ += kHalf) net_.drive(!net_.level(), next_);
      set_settle_due(next_);
    }
    Time next_change() const override { return next_; }
    static bool law(Time t) { return (t / kHalf) % 2 == 1; }
    // The next edge is all its state; the bound of the reads follows it.
    void restore(Time next) {
      next_ = next;
      set_settle_due(next_);
    }

   private:
    sim::Net& net_;
    Time next_ = kHalf;
  };
  struct Saved {
    std::vector<sim::Net::State> nets;
    Gpio::State gpio;
    Time clock_next;
    bool clock_on;
  };

  PortPins() {
    gpio.connect(4, 3, rxdata);
    gpio.connect(4, 4, txdata);
    gpio.connect(4, 5, clk);
    gpio.connect(1, 5, miso);
  }
  std::uint32_t read(std::uint32_t dat, Time at) { return bus.read(Gpio::kBase + dat, 4, at).value(); }
  Saved save() const { return {nets.save(), gpio.save(), clock.next_change(), clk.source() != nullptr}; }
  void restore(const Saved& s) {
    nets.restore(s.nets);
    gpio.restore(s.gpio);
    clock.restore(s.clock_next);
    clk.set_source(s.clock_on ? &clock : nullptr);
  }

  sim::NetList nets;
  sim::Net& rxdata = nets.add("RxDATA", false);
  sim::Net& txdata = nets.add("TxDATA", false);
  sim::Net& clk = nets.add("TxRxCLK", false);
  sim::Net& miso = nets.add("MISO", true);
  sim::Net& spare = nets.add("spare", true);
  Clock clock{clk};
  Gpio gpio;
  sim::Bus bus;
};

struct PinStep {
  enum class Kind { Read, Peek, Drive, ClockOn, ClockOff, Listen, Save, Restore, Rewire, PortDrives } kind;
  Time at;
  const char* net = "";  // Drive, Listen: the net; Rewire: the net P1.5 takes
  bool level = false;    // Drive
};

// Every read of a port gives each wired pin its net's level at the read's own time, and
// the data clock's level by its law while it is computed, whatever came between: a drive
// by another model (an edge or a re-drive), edges of a computed pin that nobody drove, a
// source or a read listener that came after the wiring, a restore to an earlier moment,
// a pin wired to another net, the port's own output, a debugger's look. A read of the
// computed clock holds until its next edge and no longer; the listeners hear each of the
// firmware's reads and none of the debugger's.
TEST(GpioPortRead, EveryReadTakesEachPinsLevelAtItsOwnTime) {
  using K = PinStep::Kind;
  constexpr Time h = PortPins::Clock::kHalf;
  const std::pair<const char*, std::vector<PinStep>> cases[] = {
      {"another model drives the input between reads",
       {{K::Read, 10}, {K::Drive, 20, "MISO", false}, {K::Read, 20}, {K::Drive, 30, "MISO", false}, {K::Read, 31},
        {K::Drive, 40, "RxDATA", true}, {K::Drive, 40, "MISO", true}, {K::Read, 40}}},
      {"edges of the computed clock between reads, nothing driven",
       {{K::ClockOn, 0}, {K::Read, h / 5}, {K::Read, h - 1}, {K::Read, h}, {K::Read, 2 * h - 1}, {K::Read, 5 * h + 7},
        {K::Read, 5 * h + 8}, {K::ClockOff, 6 * h + 3}, {K::Read, 8 * h + 500}}},
      {"a clock computed from after the first reads, then left",
       {{K::Read, 10}, {K::ClockOn, 20}, {K::Read, 3 * h + 1}, {K::Read, 4 * h}, {K::ClockOff, 4 * h + 1},
        {K::Drive, 5 * h, "TxRxCLK", true}, {K::Read, 6 * h}}},
      {"a read listener that came after the wiring",
       {{K::Read, 5}, {K::Listen, 6, "RxDATA"}, {K::Read, 7}, {K::Drive, 8, "RxDATA", true}, {K::Read, 9},
        {K::Peek, 10}, {K::Read, 11}}},
      {"a restore to an earlier moment",
       {{K::ClockOn, 0}, {K::Read, h + 300}, {K::Save, h + 300}, {K::Drive, h + 400, "MISO", false},
        {K::Drive, h + 400, "RxDATA", true}, {K::Read, 3 * h + 1}, {K::ClockOff, 3 * h + 2}, {K::Restore, h + 300},
        {K::Read, h + 301}, {K::Read, 2 * h}}},
      {"P1.5 wired to another net",
       {{K::Read, 1}, {K::Rewire, 2, "spare"}, {K::Drive, 3, "MISO", false}, {K::Read, 4},
        {K::Drive, 5, "spare", false}, {K::Read, 6}}},
      {"the port's own output and a debugger's look between reads",
       {{K::ClockOn, 0}, {K::PortDrives, 10}, {K::Read, h / 2}, {K::Peek, h + 1}, {K::Read, h + 2},
        {K::Peek, 3 * h}, {K::Read, 3 * h + 1}}},
  };
  for (const auto& [what, steps] : cases) {
    SCOPED_TRACE(what);
    PortPins pins;
    pins.bus.attach(pins.gpio, Gpio::kBase, Gpio::kSize);
    std::optional<PortPins::Saved> saved;
    unsigned heard = 0, to_hear = 0;
    bool listened = false;
    sim::Net* p15 = &pins.miso;
    for (const auto& s : steps) {
      SCOPED_TRACE(::testing::Message() << "step at " << s.at);
      switch (s.kind) {
        case K::Drive: pins.nets.get(s.net).drive(s.level, s.at); break;
        case K::ClockOn: pins.clk.set_source(&pins.clock); break;
        case K::ClockOff:
          pins.clock.settle(s.at);  // as the transceiver does when its clock stops
          pins.clk.set_source(nullptr);
          break;
        case K::Listen:
          pins.nets.get(s.net).on_read([&](Time) { ++heard; });
          listened = true;
          break;
        case K::Save: saved = pins.save(); break;
        case K::Restore: pins.restore(*saved); break;
        case K::Rewire:
          p15 = &pins.nets.get(s.net);
          pins.gpio.connect(1, 5, *p15);
          break;
        case K::PortDrives:
          ASSERT_TRUE(pins.bus.write(Gpio::kBase + Gpio::kGP4DAT, 0x10100000, 4, s.at));  // TxDATA out, high
          break;
        case K::Read:
        case K::Peek: {
          const Time stable_before = pins.bus.last_read_stable_until();
          const std::uint32_t p4 = s.kind == K::Read ? pins.read(Gpio::kGP4DAT, s.at)
                                                     : *pins.bus.peek(Gpio::kBase + Gpio::kGP4DAT, s.at);
          if (s.kind == K::Read) {
            to_hear += listened;
            // The clock's read holds until its next edge; a plain pin's until a drive.
            EXPECT_EQ(pins.bus.last_read_stable_until(),
                      pins.clk.source() ? pins.clock.next_change() : sim::kNever);
          } else {
            EXPECT_EQ(pins.bus.last_read_stable_until(), stable_before) << "a look moves no bound";
          }
          // Each pin's level as its net has it now, settled to this time (a read that
          // left a computed edge out would find it here).
          const bool clk = pins.clk.settled_level(s.at);
          EXPECT_EQ((p4 >> 5) & 1, clk);
          if (pins.clk.source()) {
            EXPECT_EQ(clk, PortPins::Clock::law(s.at));
          }
          EXPECT_EQ((p4 >> 4) & 1, pins.txdata.level());
          EXPECT_EQ((p4 >> 3) & 1, pins.rxdata.level());
          EXPECT_EQ(p4 & 0xC7u, 0xC7u) << "unwired inputs read their pull-ups";
          if (s.kind == K::Read) {
            EXPECT_EQ((pins.read(Gpio::kGP1DAT, s.at) >> 5) & 1, p15->level());
          }
          break;
        }
      }
    }
    EXPECT_EQ(heard, to_hear) << "every read since the listener came, and no look";
  }
}

// ---------------------------------------------------------------------------------------
// Interrupt controller

class Interrupts : public ::testing::Test {
 protected:
  std::uint32_t reg(std::uint32_t offset) { return regs_.read(offset, 4, 0).value(); }
  void write(std::uint32_t offset, std::uint32_t value) { ASSERT_TRUE(regs_.write(offset, value, 4, 0)); }

  std::vector<bool> line_;
  InterruptController irq_{[this](bool level) { line_.push_back(level); }};
  Mapped regs_{irq_};
  static constexpr std::uint32_t kIrq0 = InterruptController::kIrq0Bit;
};

TEST_F(Interrupts, LevelSensitiveSourceRaisesTheCoreLineOnlyWhileHighAndEnabled) {
  irq_.set_input(kIrq0, true);  // signalled, not enabled
  EXPECT_EQ(reg(InterruptController::kIRQSIG), kIrq0);
  EXPECT_EQ(reg(InterruptController::kIRQSTA), 0u);
  EXPECT_TRUE(line_.empty());

  write(InterruptController::kIRQEN, kIrq0);  // enabling a pending level fires at once
  EXPECT_EQ(reg(InterruptController::kIRQSTA), kIrq0);
  irq_.set_input(kIrq0, true);  // no change, no callback
  irq_.set_input(kIrq0, false);
  EXPECT_EQ(reg(InterruptController::kIRQSTA), 0u);
  EXPECT_EQ(reg(InterruptController::kIRQSIG), 0u);
  irq_.set_input(kIrq0, true);
  EXPECT_EQ(line_, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(irq_.core_line());
}

TEST_F(Interrupts, EnableBitsAreSetByIrqenAndClearedOnlyByIrqclr) {
  write(InterruptController::kIRQEN, kIrq0);
  write(InterruptController::kIRQEN, 0);  // zeros change nothing
  EXPECT_EQ(reg(InterruptController::kIRQEN), kIrq0);
  write(InterruptController::kIRQEN, 0x8);  // adds a source, keeps the other
  EXPECT_EQ(reg(InterruptController::kIRQEN), kIrq0 | 0x8);

  irq_.set_input(kIrq0, true);
  write(InterruptController::kIRQCLR, 0);
  EXPECT_EQ(reg(InterruptController::kIRQEN), kIrq0 | 0x8);
  write(InterruptController::kIRQCLR, kIrq0);  // disabling drops the line, the input stays
  EXPECT_EQ(reg(InterruptController::kIRQEN), 0x8u);
  EXPECT_EQ(reg(InterruptController::kIRQSIG), kIrq0);
  EXPECT_EQ(line_, (std::vector<bool>{true, false}));

  write(InterruptController::kIRQEN, kIrq0);
  irq_.reset();  // enables cleared, the input level kept
  EXPECT_EQ(line_, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(irq_.signalled(), kIrq0);
}

TEST_F(Interrupts, ReadOnlyAndWriteOnlyRegistersRefuseTheOtherDirection) {
  EXPECT_FALSE(regs_.write(InterruptController::kIRQSTA, kIrq0, 4, 0));
  EXPECT_FALSE(regs_.write(InterruptController::kIRQSIG, kIrq0, 4, 0));
  EXPECT_EQ(regs_.read(InterruptController::kIRQCLR, 4, 0), std::nullopt);
  EXPECT_EQ(regs_.read(0x100, 4, 0), std::nullopt);  // FIQ side
  EXPECT_FALSE(regs_.write(InterruptController::kIRQEN, kIrq0, 1, 0));
  EXPECT_EQ(irq_.enabled(), 0u);
}

// ---------------------------------------------------------------------------------------
// UART

class UartLine : public ::testing::Test {
 protected:
  UartLine() { tx_.keep_history(true); }  // the tests read the line back by time
  // COMCON0 with DLAB, the divisor, COMCON0 again: as a driver sets a line up.
  void configure(std::uint32_t comcon0, std::uint32_t dl) {
    write(Uart::kCOMCON0, Uart::kDLAB);
    write(Uart::kCOMDIV0, dl & 0xFF);
    write(Uart::kCOMDIV1, dl >> 8);
    write(Uart::kCOMCON0, comcon0);
  }
  void write(std::uint32_t offset, std::uint32_t value, Time at = 0) { ASSERT_TRUE(regs_.write(offset, value, 4, at)); }
  std::uint32_t status() { return regs_.read(Uart::kCOMSTA0, 4, 0).value(); }

  sim::CoreClock clock_{0};
  sim::Scheduler scheduler_;
  sim::NetList nets_;
  sim::Net& tx_ = nets_.add("UART_TX", true);
  bool pin_is_uart_ = true;
  // The line by an event per edge; the line computed where it is read is held against
  // this one in UartLineOnRead.
  Uart uart_{clock_, scheduler_, tx_, [this] { return pin_is_uart_; }, false};
  Mapped regs_{uart_};
};

struct FrameCase {
  unsigned cd;
  std::uint32_t dl;
  std::uint32_t comcon0;
  const char* describe;
  Time frame_ps;  // worked out by hand from 2^CD x 32 x DL periods of 41.78 MHz per bit
};

TEST_F(UartLine, FrameTimeAndDescriptionFollowTheRegisters) {
  const FrameCase cases[] = {
      {0, 136, 0x07, "9600 8N2", 1'145'811'393},   // 11 bits, the console's setting
      {0, 136, 0x03, "9600 8N1", 1'041'646'721},   // 10 bits
      {0, 136, 0x1A, "9600 7E1", 1'041'646'721},   // start, 7 data, parity, stop
      {0, 136, 0x0E, "9600 7O2", 1'145'811'393},   // 11 bits
      {0, 136, 0x04, "9600 5N1.5", 781'235'041},   // 7.5 bits
      {0, 136, 0x29, "9600 6M1", 937'482'049},     // stick parity, odd selected: stuck at 1
      {0, 136, 0x3B, "9600 8S1", 1'145'811'393},   // stick parity, even selected: stuck at 0
      {2, 136, 0x03, "2400 8N1", 4'166'586'884},   // the core divider slows the UART too
      {3, 17, 0x03, "9600 8N1", 1'041'646'721},    // CD 3 with DL 17 is 9600 again
      {0, 11, 0x03, "118693 8N1", 84'250'838},
  };
  for (const auto& c : cases) {
    clock_.set_divider(c.cd);
    configure(c.comcon0, c.dl);
    const auto line = uart_.line();
    EXPECT_EQ(line.describe(), c.describe);
    EXPECT_EQ(uart_.frame_time(line), c.frame_ps) << c.describe;
  }
  clock_.set_divider(0);
  configure(0x07, 136);
  EXPECT_NEAR(sim::to_seconds(uart_.frame_time(uart_.line())), 1.1458e-3, 1e-7);
}

// A character passes from COMTX to an idle shift register at once, so THRE is back at
// once; the next one waits in COMTX for the frame before it, and its frame follows with
// no idle time between. TEMT waits for both.
TEST_F(UartLine, HoldingRegisterEmptiesIntoTheShiftRegister) {
  configure(0x07, 136);
  const Time start = 5'000'000;
  constexpr std::uint32_t kBoth = Uart::kTHRE | Uart::kTEMT;
  EXPECT_EQ(status(), kBoth);
  write(Uart::kCOMTX, 'A', start);
  const Time frame = uart_.frame_time(uart_.line());
  EXPECT_EQ(status(), Uart::kTHRE) << "'A' is on the line, COMTX empty again";
  write(Uart::kCOMTX, 'B', start + 1000);
  EXPECT_EQ(status(), 0u) << "'B' waits in COMTX";
  scheduler_.run_due(start + frame - 1);
  EXPECT_EQ(status(), 0u);
  scheduler_.run_due(start + frame);
  EXPECT_EQ(status(), Uart::kTHRE) << "'A' has left, 'B' is on the line";
  scheduler_.run_due(start + 2 * frame - 1);
  EXPECT_EQ(status(), Uart::kTHRE);
  EXPECT_EQ(scheduler_.next_time(), start + 2 * frame);
  scheduler_.run_due(start + 2 * frame);
  EXPECT_EQ(status(), kBoth);
  EXPECT_TRUE(scheduler_.empty());

  ASSERT_EQ(uart_.console().size(), 2u);
  EXPECT_EQ(std::tuple(uart_.console()[0].at, uart_.console()[0].byte), std::tuple(start, std::uint8_t{'A'}));
  EXPECT_EQ(std::tuple(uart_.console()[1].at, uart_.console()[1].byte), std::tuple(start + frame, std::uint8_t{'B'}));
  EXPECT_EQ(uart_.console()[1].line.describe(), "9600 8N2");
  // 'A''s second stop bit, then straight into 'B''s start bit.
  const Time bit = frame / 11;
  EXPECT_TRUE(tx_.level_at(start + frame - bit / 2));
  EXPECT_FALSE(tx_.level_at(start + frame + bit / 2));
}

TEST_F(UartLine, FrameBitsAppearOnTheLineLeastSignificantFirst) {
  struct Case {
    std::uint32_t comcon0;
    std::uint8_t byte;
    std::vector<int> bits;  // start, data, parity, stop(s)
  };
  const Case cases[] = {
      {0x07, 0x4B, {0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1}},  // 8N2
      {0x1A, 0x07, {0, 1, 1, 1, 0, 0, 0, 0, 1, 1}},     // 7E1: three ones, parity 1
      {0x0A, 0x07, {0, 1, 1, 1, 0, 0, 0, 0, 0, 1}},     // 7O1: parity 0
      {0x00, 0xF0, {0, 0, 0, 0, 0, 1, 1}},              // 5N1: bits above the word are not sent
  };
  Time start = 1'000'000;
  for (const auto& c : cases) {
    configure(c.comcon0, 136);
    write(Uart::kCOMTX, c.byte, start);
    const Time frame = uart_.frame_time(uart_.line());
    scheduler_.run_due(start + frame);
    const Time bit = frame / c.bits.size();
    std::vector<int> seen;
    for (std::size_t i = 0; i < c.bits.size(); ++i) seen.push_back(tx_.level_at(start + bit / 2 + i * bit));
    EXPECT_EQ(seen, c.bits) << std::hex << c.comcon0;
    EXPECT_TRUE(tx_.level_at(start - 1));  // idle high before
    EXPECT_TRUE(tx_.level());              // and after
    EXPECT_LE(tx_.edges().back().at, start + frame);
    start += 2 * frame;
  }
}

TEST_F(UartLine, FirmwareFaultsAreVisible) {
  // No divisor: the character can never leave.
  EXPECT_THROW(write(Uart::kCOMTX, 'x'), sim::Fault);
  EXPECT_TRUE(uart_.console().empty());

  // Overrun: a third character while the second still waits in COMTX is lost; the two
  // before it keep their frames.
  sim::Diagnostics diagnostics("node");
  uart_.attach(diagnostics);
  configure(0x07, 136);
  write(Uart::kCOMTX, 'a', 100);
  write(Uart::kCOMTX, 'b', 200);
  write(Uart::kCOMTX, 'c', 300);
  ASSERT_EQ(uart_.overruns().size(), 1u);
  EXPECT_EQ(uart_.overruns()[0].byte, 'c');
  EXPECT_EQ(uart_.overruns()[0].at, 300u);
  ASSERT_EQ(diagnostics.kept().size(), 1u);
  const sim::Diagnostic& d = diagnostics.kept()[0];
  EXPECT_EQ(std::tie(d.model, d.reg, d.kind, d.severity, d.at),
            std::tuple("UART", "COMTX", "overrun", sim::Severity::Warning, 300u));
  EXPECT_NE(d.text.find("0x63"), std::string::npos) << d.text;
  const Time frame = uart_.frame_time(uart_.line());
  scheduler_.run_due(100 + frame - 1);
  EXPECT_EQ(status() & Uart::kTHRE, 0u);
  scheduler_.run_due(100 + 2 * frame);
  EXPECT_EQ(status(), Uart::kTHRE | Uart::kTEMT);
  EXPECT_EQ(uart_.text(), "ab");
  EXPECT_EQ(uart_.console()[1].at, 100 + frame);
}

TEST_F(UartLine, SettingsAreTakenAtTheStartBitAndThePinMustBeTheUarts) {
  configure(0x07, 136);
  std::vector<char> heard;
  uart_.on_byte([&](const sim::mcu::ConsoleByte& b) { heard.push_back(static_cast<char>(b.byte)); });
  write(Uart::kCOMTX, 'H', 0);
  write(Uart::kCOMTX, 'e', 10);  // waits in COMTX
  const Time frame = uart_.frame_time(uart_.line());
  write(Uart::kCOMCON0, 0x03, 20);  // mid-frame: for the frames that start from now on
  scheduler_.run_due(frame - 1);
  EXPECT_EQ(status(), 0u);
  EXPECT_EQ(heard, std::vector<char>{'H'}) << "'e' is heard when its frame starts";
  scheduler_.run_due(frame);
  ASSERT_EQ(uart_.console().size(), 2u);
  EXPECT_EQ(uart_.console()[0].line.describe(), "9600 8N2");
  EXPECT_EQ(uart_.console()[1].line.describe(), "9600 8N1");
  const Time end = frame + uart_.frame_time(uart_.console()[1].line);
  scheduler_.run_due(end);
  EXPECT_EQ(status(), Uart::kTHRE | Uart::kTEMT);

  pin_is_uart_ = false;  // P1.1 a general-purpose pin: paced, recorded, not on the line
  const std::size_t edges = tx_.edges().size();
  write(Uart::kCOMTX, 'i', end);
  scheduler_.run_due(end + frame);
  EXPECT_EQ(tx_.edges().size(), edges);
  EXPECT_EQ(status(), Uart::kTHRE | Uart::kTEMT);
  EXPECT_EQ(uart_.console()[2].line.describe(), "9600 8N1");
  EXPECT_EQ(heard, (std::vector<char>{'H', 'e', 'i'}));
}

// One UART with P1.1 behind GPIO port 1, as on the board (GP1CON gives the pin to the
// UART), the frames' edges driven by an event each or computed where they are looked at;
// every drive of the line logged.
struct UartNode {
  static constexpr std::uint32_t kPinIsUart = 0x10, kPinIsGpio = 0x00;  // GP1CON: P1.1's function
  explicit UartNode(bool computed)
      : uart(clock, scheduler, tx, [this] { return gpio.function(1, 1) == 1; }, computed) {
    tx.keep_history(true);
    tx.on_drive([this](bool level, bool changed, Time at) { drives.emplace_back(at, level, changed); });
    uart.on_byte([this](const sim::mcu::ConsoleByte& b) {  // a reset keeps listeners
      starts.push_back(b.at);
      last_frame_end = b.at + uart.frame_time(b.line);
    });
    gpio.connect(1, 1, tx);
    bus.attach(uart, Uart::kBase, Uart::kSize);
    bus.attach(gpio, Gpio::kBase, Gpio::kSize);
  }
  void write(std::uint32_t address, std::uint32_t value, Time at) { ASSERT_TRUE(bus.write(address, value, 4, at)); }

  sim::CoreClock clock{0};
  sim::Scheduler scheduler;
  sim::NetList nets;
  sim::Net& tx = nets.add("UART_TX", true);
  Gpio gpio;
  Uart uart;
  sim::Bus bus;
  std::vector<std::tuple<Time, bool, bool>> drives;
  std::vector<Time> starts;  // of the frames sent
  Time last_frame_end = 0;
};

struct LineStep {
  enum class Kind { Send, Look, Con, Dat, Reset } kind;
  // When: frames of the case's line after the start (whole frames are exact), or, with
  // `edge` set, that change of the line in a per-event run of the case's other steps (0:
  // the first start bit's), plus `offset` picoseconds.
  double frames = 0;
  int edge = -1;
  std::int64_t offset = 0;
  std::uint32_t value = 0;  // the character, GP1CON or GP1DAT
};

struct OnReadCase {
  const char* what;
  unsigned cd;
  std::uint32_t dl, comcon0;
  std::vector<LineStep> steps;  // in time order
};

using K = LineStep::Kind;

// The line computed where it is looked at is the line of an event per edge: the same
// drives, each at its own time and in order, whatever looks in between (a GPIO read in
// the middle of a character or at the very time of an edge), a character starting right
// as the one before ends with none of its edges driven yet, GPIO taking the pin in the
// middle of a frame, and a reset in the middle of one. A read of the pin holds until the
// frame's next change as the per-event line has it scheduled then, and no longer; after
// the frame's last change until an event (the next frame's start) moves it. The computed
// line schedules only the frames' ends.
TEST(UartLineOnRead, DrivesTheEdgesAnEventPerEdgeDrives) {
  const OnReadCase cases[] = {
      {"8N2, reads mid-character and at edges, a character written as the one before ends",
       0, 136, 0x07,
       {{K::Send, 0, -1, 0, 0x55},
        {K::Send, 0.01, -1, 0, 0xA5},  // waits in COMTX, starts at the first frame's end
        {K::Look, 0.2},
        {K::Look, 0, 3},               // at the very time of a change
        {K::Look, 0, 4, -1},           // a picosecond before one
        {K::Look, 0.41},
        {K::Look, 1.5},
        {K::Send, 2.0, -1, 0, 0x00},   // at the second frame's end: on the line at once
        {K::Look, 2.0},
        {K::Look, 2.95},               // after the last change, before the frame's end
        {K::Look, 3.5}}},
      {"7E1 at CD 2, back to back with nothing looking", 2, 136, 0x1A,
       {{K::Send, 0, -1, 0, 0x07}, {K::Send, 0.1, -1, 0, 0x5A}, {K::Send, 1.2, -1, 0, 0x33}}},
      // 0x15 in 5N1.5: changes at 1, 2, 3, 4 and 5 bits of 7.5 (edges 1 to 5).
      {"5N1.5, GPIO takes the pin mid-frame and drives it, a character while it has it", 0, 11, 0x04,
       {{K::Send, 0, -1, 0, 0x15},
        {K::Con, 0.45, -1, 0, UartNode::kPinIsGpio},  // an input: nothing driven yet
        {K::Dat, 0.5, -1, 0, 0x02020000},  // P1.1 an output, high; the frame goes on driving it too
        {K::Look, 0.6},
        {K::Dat, 0, 5, 0, 0x02000000},     // low, at the very time the frame drives it high
        {K::Look, 0.8},
        {K::Send, 1.5, -1, 0, 0x0A},       // paced, not on the line
        {K::Con, 3.0, -1, 0, UartNode::kPinIsUart},
        {K::Send, 3.0, -1, 0, 0x1F},
        {K::Look, 3.3}}},
      {"8O1, reset in the middle of a character", 0, 136, 0x0B,
       {{K::Send, 0, -1, 0, 0xC3}, {K::Look, 0.3}, {K::Reset, 0.45}, {K::Look, 0.8}}},
  };
  constexpr Time kStart = 1'000'000;
  const Time end_after = sim::from_seconds(0.05);

  struct Run {
    std::vector<std::tuple<Time, bool, bool>> drives;
    std::vector<sim::Net::Edge> edges;
    std::vector<std::tuple<Time, bool, Time>> looks;  // time, level read, held until (see above)
    std::vector<Time> starts;                         // of the frames sent
    std::uint64_t events = 0;
    bool source_left = false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = [&](bool computed, std::span<const sim::Net::Edge> reference) {
      UartNode node(computed);
      node.clock.set_divider(c.cd);
      node.write(Gpio::kBase + Gpio::kGP1CON, UartNode::kPinIsUart, 0);
      node.write(Uart::kBase + Uart::kCOMCON0, Uart::kDLAB, 0);
      node.write(Uart::kBase + Uart::kCOMDIV0, c.dl & 0xFF, 0);
      node.write(Uart::kBase + Uart::kCOMDIV1, c.dl >> 8, 0);
      node.write(Uart::kBase + Uart::kCOMCON0, c.comcon0, 0);
      const Time frame = node.uart.frame_time(node.uart.line());
      Run out;
      Time previous = 0;
      for (const auto& step : c.steps) {
        // Steps at a change of the per-event line are left out of the run that finds them.
        if (step.edge >= 0 && reference.empty()) continue;
        const Time at = (step.edge >= 0 ? reference[static_cast<std::size_t>(step.edge)].at
                                        : kStart + static_cast<Time>(step.frames * static_cast<double>(frame))) +
                        static_cast<Time>(step.offset);
        EXPECT_GE(at, previous) << "the case's steps must be in time order";
        previous = at;
        // Whatever is due by then has happened, as before any access of the core.
        node.scheduler.run_due(at);
        switch (step.kind) {
          case K::Send: node.write(Uart::kBase + Uart::kCOMTX, step.value, at); break;
          case K::Con: node.write(Gpio::kBase + Gpio::kGP1CON, step.value, at); break;
          case K::Dat: node.write(Gpio::kBase + Gpio::kGP1DAT, step.value, at); break;
          case K::Look: {
            const std::uint32_t dat = node.bus.read(Gpio::kBase + Gpio::kGP1DAT, 4, at).value();
            // Per event: the next event, if it comes before the frame's end, is the line's.
            const Time next = node.scheduler.next_time();
            const Time held = computed ? node.bus.last_read_stable_until()
                                       : next < node.last_frame_end ? next : sim::kNever;
            out.looks.emplace_back(at, (dat >> 1) & 1, held);
            break;
          }
          case K::Reset:
            node.uart.settle(at);  // as the board does at the end of each run, before a reset
            node.uart.reset();
            break;
        }
      }
      const Time end = kStart + end_after;
      node.scheduler.run_due(end);
      node.uart.settle(end);  // the end of the run
      out.drives = node.drives;
      out.edges.assign(node.tx.edges().begin(), node.tx.edges().end());
      out.starts = node.starts;
      out.events = node.scheduler.scheduled();
      out.source_left = node.tx.source() != nullptr;
      return out;
    };
    const Run reference = run(false, {});
    const Run per_event = run(false, reference.edges);
    const Run on_read = run(true, reference.edges);
    ASSERT_FALSE(per_event.drives.empty());
    EXPECT_EQ(on_read.drives, per_event.drives);
    EXPECT_FALSE(on_read.source_left) << "the line is computed only while a frame has changes to drive";
    EXPECT_EQ(on_read.starts, per_event.starts);
    EXPECT_EQ(on_read.events, per_event.starts.size()) << "one event per frame: its end";
    EXPECT_LT(on_read.events, per_event.events);

    ASSERT_EQ(on_read.looks.size(),
              static_cast<std::size_t>(std::count_if(c.steps.begin(), c.steps.end(),
                                                     [](const LineStep& st) { return st.kind == K::Look; })));
    EXPECT_EQ(on_read.looks, per_event.looks);
    // The per-event reads against the line's history: the level there, and a hold that
    // ends no later than the next change unless a frame's start (an event) comes first.
    for (const auto& [at, level, held] : per_event.looks) {
      SCOPED_TRACE(::testing::Message() << "read at " << at);
      bool expected_level = true;  // the line's power-on level
      Time next = sim::kNever;
      for (const auto& e : per_event.edges) {
        if (e.at > at) {
          next = e.at;
          break;
        }
        expected_level = e.level;
      }
      const auto next_start = std::upper_bound(per_event.starts.begin(), per_event.starts.end(), at);
      EXPECT_EQ(level, expected_level);
      if (next_start == per_event.starts.end() || *next_start > next) {
        EXPECT_LE(held, next);
      }
      EXPECT_GT(held, at);
    }
  }
}

TEST_F(UartLine, DlabSwitchesTheLowOffsetsBetweenDataAndDivisor) {
  configure(0x07, 0x1234);
  write(Uart::kCOMIEN0, 0x05);
  EXPECT_EQ(regs_.read(Uart::kCOMIEN0, 4, 0), 0x05u);
  EXPECT_EQ(regs_.read(Uart::kCOMTX, 4, 0), std::nullopt);  // COMRX: no receiver
  write(Uart::kCOMCON0, Uart::kDLAB | 0x07);
  EXPECT_EQ(regs_.read(Uart::kCOMDIV0, 4, 0), 0x34u);
  EXPECT_EQ(regs_.read(Uart::kCOMDIV1, 4, 0), 0x12u);
  EXPECT_EQ(regs_.read(Uart::kCOMCON0, 4, 0), Uart::kDLAB | 0x07);
  EXPECT_TRUE(uart_.console().empty());  // divisor writes sent nothing
  EXPECT_FALSE(regs_.write(Uart::kCOMSTA0, 0, 4, 0));
  EXPECT_EQ(regs_.read(0x10, 4, 0), std::nullopt);  // COMCON1
  EXPECT_FALSE(regs_.write(Uart::kCOMTX, 'x', 1, 0));

  uart_.reset();
  EXPECT_EQ(regs_.read(Uart::kCOMCON0, 4, 0), 0u);
  EXPECT_EQ(uart_.line().baud, 0.0);
}

// ---------------------------------------------------------------------------------------
// The declarations against the models

// Reads every readable register of `block` in `bank` and compares it with its declared
// reset value.
void expect_reset_values(sim::Bus& bus, const sim::Peripheral& block, std::uint32_t base, unsigned bank) {
  for (const auto& r : block.registers()) {
    if (!r.readable() || !r.in_bank(bank) || (bank != 0 && r.bank == sim::Register::kAnyBank)) continue;
    EXPECT_EQ(bus.read(base + r.offset, 4, 0), r.reset) << block.name() << ' ' << r.name;
  }
}

// Put through their paces and reset, the models read as their declarations say a fresh
// chip does: reset() forgets nothing a register shows, and no declared value is wrong.
TEST(Declarations, EveryReadableRegisterReadsItsResetValueAfterReset) {
  sim::CoreClock clock;
  sim::Scheduler scheduler;
  sim::NetList nets;
  PowerControl power(clock);
  Gpio gpio;
  InterruptController irq([](bool) {});
  Uart uart(clock, scheduler, nets.add("UART_TX", true), nullptr);
  sim::Bus bus;
  bus.attach(power, PowerControl::kBase, PowerControl::kSize);
  bus.attach(gpio, Gpio::kBase, Gpio::kSize);
  bus.attach(irq, InterruptController::kBase, InterruptController::kSize);
  bus.attach(uart, Uart::kBase, Uart::kSize);
  auto write = [&](std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(bus.write(address, value, 4, 0)); };

  write(PowerControl::kBase + PowerControl::kPOWKEY1, PowerControl::kKey1);
  write(PowerControl::kBase + PowerControl::kPOWCON, 0x00);
  write(PowerControl::kBase + PowerControl::kPOWKEY2, PowerControl::kKey2);
  for (auto offset : {Gpio::kGP0CON, Gpio::kGP1CON, Gpio::kGP4CON}) write(Gpio::kBase + offset, 0x12345678);
  for (auto offset : {Gpio::kGP0DAT, Gpio::kGP1DAT, Gpio::kGP4DAT}) write(Gpio::kBase + offset, 0xFF5A0000);
  write(InterruptController::kBase + InterruptController::kIRQEN, 0xFFFFFFFF);
  write(Uart::kBase + Uart::kCOMCON0, Uart::kDLAB);
  write(Uart::kBase + Uart::kCOMDIV0, 0x11);
  write(Uart::kBase + Uart::kCOMDIV1, 0x22);
  write(Uart::kBase + Uart::kCOMCON0, 0x07);
  write(Uart::kBase + Uart::kCOMIEN0, 0x0F);
  write(Uart::kBase + Uart::kCOMTX, 'x');
  write(Uart::kBase + Uart::kCOMTX, 'y');
  ASSERT_EQ(bus.read(Uart::kBase + Uart::kCOMSTA0, 4, 0), 0u) << "a character on the line, one waiting";

  power.reset();
  gpio.reset();
  irq.reset();
  uart.reset();
  expect_reset_values(bus, power, PowerControl::kBase, 0);
  expect_reset_values(bus, gpio, Gpio::kBase, 0);  // no nets: every input pulled up
  expect_reset_values(bus, irq, InterruptController::kBase, 0);
  expect_reset_values(bus, uart, Uart::kBase, 0);
  write(Uart::kBase + Uart::kCOMCON0, Uart::kDLAB);  // the divisor latches' bank
  expect_reset_values(bus, uart, Uart::kBase, 1);
  EXPECT_EQ(clock.divider(), PowerControl::kResetPOWCON & 7);
  EXPECT_TRUE(scheduler.empty()) << "the frame in flight is forgotten";
}

}  // namespace
