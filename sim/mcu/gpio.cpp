// GPIO ports 0, 1 and 4: the function select (GPxCON), the data register (GPxDAT: direction,
// output level, input level) and the write-only set and clear registers (GPxSET, GPxCLR).
// An output pin drives its net only while its function is 0 (general purpose):
//  - a GPxDAT write drives the pins whose direction or output level it changes (a pin
//    that becomes an output is driven with its stored level);
//  - a GPxSET / GPxCLR write drives every pin it names (a 1 in bits 23:16) that is a
//    general-purpose output, even when the level does not change: the transceiver tells a
//    new bit from an old one by the write, not by the level;
//  - a GPxCON write that gives an output pin back to general purpose drives it.
// Reading GPxDAT samples every connected net (listeners hear the read). A pin that turns
// into an input stops driving, and its net keeps the last level driven on it (the other
// side is expected to drive it). Left out: ports 2 and 3, GPxPAR (pull-ups, drive
// strength), the pads' analogue behaviour, byte and halfword accesses (only whole 32-bit
// accesses are modelled). GPxSET and GPxCLR are write-only: reading them is an unmodelled
// access (nullopt), as is any offset not listed in kRegisters.
#include "sim/mcu/gpio.h"

#include <fmt/format.h>

#include <stdexcept>

namespace sim::mcu {
namespace {

enum class Kind { Con, Dat, Set, Clr };

struct Register {
  std::uint32_t offset;
  unsigned port;
  Kind kind;
};

// Every register of the block, by offset from Gpio::kBase.
constexpr Register kRegisters[] = {
    {Gpio::kGP0CON, 0, Kind::Con},
    {Gpio::kGP1CON, 1, Kind::Con},
    {Gpio::kGP4CON, 4, Kind::Con},
    {Gpio::kGP0DAT, 0, Kind::Dat},
    {Gpio::kGP0DAT + Gpio::kSetOffset, 0, Kind::Set},
    {Gpio::kGP0DAT + Gpio::kClrOffset, 0, Kind::Clr},
    {Gpio::kGP1DAT, 1, Kind::Dat},
    {Gpio::kGP1DAT + Gpio::kSetOffset, 1, Kind::Set},
    {Gpio::kGP1DAT + Gpio::kClrOffset, 1, Kind::Clr},
    {Gpio::kGP4DAT, 4, Kind::Dat},
    {Gpio::kGP4DAT + Gpio::kSetOffset, 4, Kind::Set},
    {Gpio::kGP4DAT + Gpio::kClrOffset, 4, Kind::Clr},
};

const Register* find_register(std::uint32_t offset) {
  for (const auto& r : kRegisters)
    if (r.offset == offset) return &r;
  return nullptr;
}

constexpr unsigned kPins = 8;
constexpr std::uint32_t kWritableDat = 0xFFFF0000;  // direction and output level
constexpr std::uint32_t kOutputBits = 0x00FF0000;
constexpr unsigned kDirShift = 24, kOutShift = 16;

bool is_output(std::uint32_t dat, unsigned pin) { return (dat >> (kDirShift + pin)) & 1; }
bool out_level(std::uint32_t dat, unsigned pin) { return (dat >> (kOutShift + pin)) & 1; }
unsigned pin_function(std::uint32_t con, unsigned pin) { return (con >> (4 * pin)) & 3; }

[[noreturn]] void bad_port(unsigned port) {
  throw std::out_of_range(fmt::format("GPIO: port {} is not modelled (ports 0, 1 and 4 are)", port));
}

}  // namespace

Gpio::Gpio() { reset(); }

Gpio::Port* Gpio::port_at(unsigned port) {
  if (port != 0 && port != 1 && port != 4) return nullptr;
  return &ports_[port];
}

void Gpio::connect(unsigned port, unsigned pin, Net& net) {
  Port* p = port_at(port);
  if (!p) bad_port(port);
  if (pin >= kPins) throw std::out_of_range(fmt::format("GPIO: P{}.{} does not exist (pins 0 to 7)", port, pin));
  p->nets[pin] = &net;
}

unsigned Gpio::function(unsigned port, unsigned pin) const {
  if (pin >= kPins) throw std::out_of_range(fmt::format("GPIO: P{}.{} does not exist (pins 0 to 7)", port, pin));
  return pin_function(con(port), pin);
}

std::uint32_t Gpio::con(unsigned port) const {
  if (port != 0 && port != 1 && port != 4) bad_port(port);
  return ports_[port].con;
}

std::uint32_t Gpio::dat(unsigned port) const {
  if (port != 0 && port != 1 && port != 4) bad_port(port);
  return ports_[port].dat;
}

void Gpio::on_function_change(std::function<void(unsigned port, Time at)> listener) {
  function_listeners_.push_back(std::move(listener));
}

void Gpio::reset() {
  // Every pin general purpose and an input; the nets stay wired and keep their levels.
  for (auto& p : ports_) {
    p.con = 0;
    p.dat = 0;
  }
}

void Gpio::drive_outputs(Port& p, std::uint32_t pins, Time at) {
  for (unsigned n = 0; n < kPins; ++n) {
    if (!((pins >> n) & 1) || !p.nets[n]) continue;
    if (is_output(p.dat, n) && pin_function(p.con, n) == 0) p.nets[n]->drive(out_level(p.dat, n), at);
  }
}

std::optional<std::uint32_t> Gpio::read(std::uint32_t offset, unsigned size, Time at) {
  const Register* r = find_register(offset);
  if (!r || size != 4) return std::nullopt;
  Port& p = *port_at(r->port);
  switch (r->kind) {
    case Kind::Con:
      return p.con;
    case Kind::Dat: {
      std::uint32_t value = p.dat;
      for (unsigned n = 0; n < kPins; ++n) {
        bool level = true;  // pull-up
        if (p.nets[n])
          level = p.nets[n]->sample(at);
        else if (is_output(p.dat, n) && pin_function(p.con, n) == 0)
          level = out_level(p.dat, n);
        value |= static_cast<std::uint32_t>(level) << n;
      }
      return value;
    }
    case Kind::Set:
    case Kind::Clr:
      return std::nullopt;
  }
  return std::nullopt;
}

bool Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned size, Time at) {
  const Register* r = find_register(offset);
  if (!r || size != 4) return false;
  Port& p = *port_at(r->port);
  switch (r->kind) {
    case Kind::Con: {
      std::uint32_t regained = 0;  // pins handed back to general purpose by this write
      for (unsigned n = 0; n < kPins; ++n)
        if (pin_function(p.con, n) != 0 && pin_function(value, n) == 0) regained |= 1u << n;
      p.con = value;
      drive_outputs(p, regained, at);
      for (auto& listener : function_listeners_) listener(r->port, at);
      return true;
    }
    case Kind::Dat: {
      const std::uint32_t old = p.dat;
      p.dat = value & kWritableDat;
      std::uint32_t touched = 0;
      for (unsigned n = 0; n < kPins; ++n)
        if (is_output(old, n) != is_output(p.dat, n) || out_level(old, n) != out_level(p.dat, n)) touched |= 1u << n;
      drive_outputs(p, touched, at);
      return true;
    }
    case Kind::Set:
      p.dat |= value & kOutputBits;
      drive_outputs(p, (value & kOutputBits) >> kOutShift, at);
      return true;
    case Kind::Clr:
      p.dat &= ~(value & kOutputBits);
      drive_outputs(p, (value & kOutputBits) >> kOutShift, at);
      return true;
  }
  return false;
}

}  // namespace sim::mcu
