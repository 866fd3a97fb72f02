// GPIO ports 0, 1 and 4: the function select (GPxCON), the data register (GPxDAT: direction,
// output level, input level) and the write-only set and clear registers (GPxSET, GPxCLR).
// An output pin drives its net only while its function is 0 (general purpose):
//  - a GPxDAT write drives the pins whose direction or output level it changes (a pin
//    that becomes an output is driven with its stored level);
//  - a GPxSET / GPxCLR write drives every pin it names (a 1 in bits 23:16) that is a
//    general-purpose output, even when the level does not change: the transceiver tells a
//    new bit from an old one by the write, not by the level;
//  - a GPxCON write that gives an output pin back to general purpose drives it.
// Reading GPxDAT samples every connected net (listeners hear the read); a net whose level
// a model computes from time is settled to the read's time first (Net::Source), and the
// read's value holds until that net's next edge (read_stable_until). A pin that turns
// into an input stops driving, and its net keeps the last level driven on it (the other
// side is expected to drive it). A drive of a net whose level a model computes settles
// that model first, so its edges up to the drive come before it. Left out: ports 2 and
// 3, GPxPAR (pull-ups, drive strength), the pads' analogue behaviour, byte and halfword
// accesses (only whole 32-bit accesses are modelled). GPxSET and GPxCLR are write-only:
// reading them is an unmodelled access, as is any offset not declared in kRegisters.
#include "sim/mcu/gpio.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace sim::mcu {
namespace {

enum class Kind : std::uint8_t { Con, Dat, Set, Clr };

// A register's id: its port and its kind.
constexpr std::uint8_t id(unsigned port, Kind kind) {
  return static_cast<std::uint8_t>(port << 2 | static_cast<unsigned>(kind));
}
constexpr unsigned port_of(const Register& r) { return r.id >> 2; }
constexpr Kind kind_of(const Register& r) { return static_cast<Kind>(r.id & 3); }

constexpr std::uint32_t set_of(std::uint32_t dat) { return dat + Gpio::kSetOffset; }
constexpr std::uint32_t clr_of(std::uint32_t dat) { return dat + Gpio::kClrOffset; }
constexpr std::uint32_t kDatReset = 0x000000FF;  // every pin an input, pulled up
constexpr auto RW = Access::ReadWrite, W = Access::Write;
constexpr auto None = Effect::None, Observed = Effect::Observed, Changes = Effect::ChangesState;

// Every register of the block. A GPxDAT read samples the connected nets, and the
// transceiver hears that (Observed); GPxCON is storage. Every write drives pins or tells
// the listeners of a function change.
constexpr Register kRegisters[] = {
    // offset                name      width access reset      read      write    id
    {Gpio::kGP0CON,          "GP0CON", 32,   RW,    0,         None,     Changes, id(0, Kind::Con)},
    {Gpio::kGP1CON,          "GP1CON", 32,   RW,    0,         None,     Changes, id(1, Kind::Con)},
    {Gpio::kGP4CON,          "GP4CON", 32,   RW,    0,         None,     Changes, id(4, Kind::Con)},
    {Gpio::kGP0DAT,          "GP0DAT", 32,   RW,    kDatReset, Observed, Changes, id(0, Kind::Dat)},
    {set_of(Gpio::kGP0DAT),  "GP0SET", 32,   W,     0,         None,     Changes, id(0, Kind::Set)},
    {clr_of(Gpio::kGP0DAT),  "GP0CLR", 32,   W,     0,         None,     Changes, id(0, Kind::Clr)},
    {Gpio::kGP1DAT,          "GP1DAT", 32,   RW,    kDatReset, Observed, Changes, id(1, Kind::Dat)},
    {set_of(Gpio::kGP1DAT),  "GP1SET", 32,   W,     0,         None,     Changes, id(1, Kind::Set)},
    {clr_of(Gpio::kGP1DAT),  "GP1CLR", 32,   W,     0,         None,     Changes, id(1, Kind::Clr)},
    {Gpio::kGP4DAT,          "GP4DAT", 32,   RW,    kDatReset, Observed, Changes, id(4, Kind::Dat)},
    {set_of(Gpio::kGP4DAT),  "GP4SET", 32,   W,     0,         None,     Changes, id(4, Kind::Set)},
    {clr_of(Gpio::kGP4DAT),  "GP4CLR", 32,   W,     0,         None,     Changes, id(4, Kind::Clr)},
};

constexpr unsigned kPins = 8;
constexpr std::uint32_t kWritableDat = 0xFFFF0000;  // direction and output level
constexpr std::uint32_t kOutputBits = 0x00FF0000;
constexpr unsigned kDirShift = 24, kOutShift = 16;

bool is_output(std::uint32_t dat, unsigned pin) { return (dat >> (kDirShift + pin)) & 1; }
bool out_level(std::uint32_t dat, unsigned pin) { return (dat >> (kOutShift + pin)) & 1; }
unsigned pin_function(std::uint32_t con, unsigned pin) { return (con >> (4 * pin)) & 3; }
// Bit n set: pin n has function 0 (general purpose).
std::uint32_t general_purpose(std::uint32_t con) {
  std::uint32_t out = 0;
  for (unsigned n = 0; n < kPins; ++n)
    if (pin_function(con, n) == 0) out |= 1u << n;
  return out;
}

[[noreturn]] void bad_port(unsigned port) {
  throw std::out_of_range(fmt::format("GPIO: port {} is not modelled (ports 0, 1 and 4 are)", port));
}

}  // namespace

Gpio::Gpio() { reset(); }

void Gpio::connect(unsigned port, unsigned pin, Net& net) {
  if (!modelled(port)) bad_port(port);
  if (pin >= kPins) throw std::out_of_range(fmt::format("GPIO: P{}.{} does not exist (pins 0 to 7)", port, pin));
  PortWiring& w = wiring_[port];
  if (w.nets[pin] == &net) return;
  // A net keeps its level in one port's word: wired to a second pin it would leave the first.
  for (unsigned p = 0; p < wiring_.size(); ++p)
    for (unsigned n = 0; n < kPins; ++n)
      if (wiring_[p].nets[n] == &net)
        throw std::invalid_argument(fmt::format("GPIO: {} is already wired to P{}.{}", net.name(), p, n));
  if (w.nets[pin]) w.nets[pin]->join(nullptr, 0);
  w.nets[pin] = &net;
  w.wired_mask |= 1u << pin;
  net.join(w.word, pin);
}

unsigned Gpio::function(unsigned port, unsigned pin) const {
  if (pin >= kPins) throw std::out_of_range(fmt::format("GPIO: P{}.{} does not exist (pins 0 to 7)", port, pin));
  return pin_function(con(port), pin);
}

std::uint32_t Gpio::con(unsigned port) const {
  if (!modelled(port)) bad_port(port);
  return state_.ports[port].con;
}

std::uint32_t Gpio::dat(unsigned port) const {
  if (!modelled(port)) bad_port(port);
  return state_.ports[port].dat;
}

void Gpio::on_function_change(std::function<void(unsigned port, Time at)> listener) {
  function_listeners_.push_back(std::move(listener));
}

void Gpio::reset() {
  // Every pin general purpose and an input; the nets stay wired and keep their levels.
  for (auto& p : state_.ports) p = {.con = 0, .dat = 0, .general = general_purpose(0)};
}

void Gpio::drive_outputs(unsigned port, std::uint32_t pins, Time at) {
  const PortState& p = state_.ports[port];
  const PortWiring& w = wiring_[port];
  for (unsigned n = 0; n < kPins; ++n) {
    if (!((pins >> n) & 1) || !w.nets[n]) continue;
    if (!is_output(p.dat, n) || pin_function(p.con, n) != 0) continue;
    Net& net = *w.nets[n];
    // A model that computes the net's level from time (the UART's line of a frame still in
    // progress) has its edges up to now driven first: the last drive wins, in time order.
    if (net.source()) net.settled_level(at);
    net.drive(out_level(p.dat, n), at);
  }
}

RegisterMap Gpio::registers() const { return kRegisters; }

std::uint32_t Gpio::read(const Register& r, Time at) {
  if (kind_of(r) == Kind::Con) {
    state_.stable_until = kNever;
    return state_.ports[port_of(r)].con;
  }
  // GPxDAT (the set and clear registers are write-only: the bus never reads them).
  return dat_value<true>(port_of(r), at);
}

// A debugger's GPxDAT shows the pins as they stand, without the sample the listeners
// hear: the transceiver must not take a look of the debugger's for one of the firmware's.
std::optional<std::uint32_t> Gpio::peek(const Register& r, Time at) {
  if (kind_of(r) == Kind::Con) return state_.ports[port_of(r)].con;
  return dat_value<false>(port_of(r), at);
}

// A pin with no net reads its pull-up, or the level it drives as a general-purpose
// output. A wired pin reads its net's level, which the net keeps in the port's word
// (PinWord) at every change: a poll of the data clock reads this port tens of thousands
// of times a simulated second, and most of its pins are plain levels. The nets a read
// must visit come first, in pin order: a net whose level a model computes is settled to
// the read's time (its edges up to then driven, into the word too) and bounds how long
// the value holds; a net with read listeners has them told. Neither drives another pin,
// so the word then holds every pin's level at the read's own time.
template <bool kSample>
std::uint32_t Gpio::dat_value(unsigned port, Time at) {
  const PortState& p = state_.ports[port];
  const PortWiring& w = wiring_[port];
  Time stable = kNever;
  for (std::uint32_t m = w.word->looks(); m != 0; m &= m - 1) {
    Net& net = *w.nets[std::countr_zero(m)];
    if (!kSample) {
      net.settled_level(at);
      continue;
    }
    net.sample(at);
    if (net.source()) stable = std::min(stable, net.stable_until());
  }
  // Only the firmware's read bounds the fast-forward; a debugger's look leaves the bound.
  if (kSample) state_.stable_until = stable;
  const std::uint32_t unwired = ~w.wired_mask & 0xFFu;
  const std::uint32_t driving = (p.dat >> kDirShift) & p.general;
  return p.dat | (unwired & ~driving) | (unwired & driving & (p.dat >> kOutShift)) | w.word->levels();
}

void Gpio::write(const Register& r, std::uint32_t value, Time at) {
  const unsigned port = port_of(r);
  PortState& p = state_.ports[port];
  switch (kind_of(r)) {
    case Kind::Con: {
      std::uint32_t regained = 0;  // pins handed back to general purpose by this write
      for (unsigned n = 0; n < kPins; ++n)
        if (pin_function(p.con, n) != 0 && pin_function(value, n) == 0) regained |= 1u << n;
      p.con = value;
      p.general = general_purpose(value);
      drive_outputs(port, regained, at);
      for (auto& listener : function_listeners_) listener(port, at);
      return;
    }
    case Kind::Dat: {
      const std::uint32_t old = p.dat;
      p.dat = value & kWritableDat;
      std::uint32_t touched = 0;
      for (unsigned n = 0; n < kPins; ++n)
        if (is_output(old, n) != is_output(p.dat, n) || out_level(old, n) != out_level(p.dat, n)) touched |= 1u << n;
      drive_outputs(port, touched, at);
      return;
    }
    case Kind::Set:
      p.dat |= value & kOutputBits;
      drive_outputs(port, (value & kOutputBits) >> kOutShift, at);
      return;
    case Kind::Clr:
      p.dat &= ~(value & kOutputBits);
      drive_outputs(port, (value & kOutputBits) >> kOutShift, at);
      return;
  }
}

}  // namespace sim::mcu
