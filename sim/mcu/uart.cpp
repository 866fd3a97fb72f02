// UART transmitter: the line settings of COMCON0 and the divisor latches, the transmit
// holding register (COMTX) and shift register with THRE and TEMT, and each frame on the
// UART_TX net: start bit low, data bits least significant first, the parity bit if
// enabled, stop bits high, idle high. Frame and bit times are exact integers of
// picoseconds computed from the divisor and CD, each edge from the frame's start, so no
// rounding accumulates along a frame or a line of text.
// Left out: the receiver (COMRX, COMSTA0 receive and error bits), the modem lines and
// scratch register, COMCON1, the fractional divider, the UART interrupts (COMIEN0 is
// stored and read back, nothing is raised), the break bit (COMCON0 bit 6: stored, the
// line is not forced low), and byte or halfword accesses (only whole 32-bit accesses are
// modelled). A COMTX write while THRE is clear is an overrun (see overruns()); a COMTX
// write with a divisor of 0 is a firmware fault (reported as one in the board's channel),
// because such a UART would never send the character.
#include "sim/mcu/uart.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <stdexcept>

#include "sim/core/fault.h"

namespace sim::mcu {
namespace {

// COMCON0 fields.
constexpr std::uint32_t kWordLength = 0x03;  // 00 = 5 bits ... 11 = 8 bits
constexpr std::uint32_t kStop = 0x04;        // 2 stop bits (1.5 with 5-bit words)
constexpr std::uint32_t kParityEnable = 0x08;
constexpr std::uint32_t kEvenParity = 0x10;
constexpr std::uint32_t kStickParity = 0x20;  // parity bit fixed: 0 if even selected, else 1
constexpr std::uint32_t kByteMask = 0xFF;

enum Id : std::uint8_t { kTx, kDiv0, kIen0, kDiv1, kCon0, kSta0 };

constexpr auto R = Access::Read, W = Access::Write, RW = Access::ReadWrite;
constexpr auto None = Effect::None, Changes = Effect::ChangesState;
constexpr std::uint8_t kData = 0, kLatch = 1;  // banks: COMCON0.DLAB clear, set

constexpr std::uint32_t kStatusReset = Uart::kTHRE | Uart::kTEMT;

// Every register of the block. No read has a side effect: the receiver (COMRX, the
// read at 0x00 with DLAB clear, whose read would take a character) is not modelled.
constexpr Register kRegisters[] = {
    // offset        name       width access reset         read  write    id     bank
    {Uart::kCOMTX,   "COMTX",   8,    W,     0,            None, Changes, kTx,   kData},
    {Uart::kCOMDIV0, "COMDIV0", 8,    RW,    0,            None, Changes, kDiv0, kLatch},
    {Uart::kCOMIEN0, "COMIEN0", 8,    RW,    0,            None, Changes, kIen0, kData},
    {Uart::kCOMDIV1, "COMDIV1", 8,    RW,    0,            None, Changes, kDiv1, kLatch},
    {Uart::kCOMCON0, "COMCON0", 8,    RW,    0,            None, Changes, kCon0},
    {Uart::kCOMSTA0, "COMSTA0", 8,    R,     kStatusReset, None, None,    kSta0},
};

unsigned half_bits_per_frame(const LineSettings& l) {
  const unsigned body = 1 + l.data_bits + (l.parity == 'N' ? 0 : 1);  // start, data, parity
  return 2 * body + static_cast<unsigned>(std::lround(2 * l.stop_bits));
}

// Time from a frame's start to the given number of half bits, to the nearest picosecond.
Time span(const LineSettings& l, unsigned half_bits) {
  if (l.clocks_per_bit != 0) {
    const unsigned __int128 num = static_cast<unsigned __int128>(half_bits) * l.clocks_per_bit * kPicosPerSecond;
    const unsigned __int128 den = 2 * static_cast<unsigned __int128>(CoreClock::kBaseHz);
    return static_cast<Time>((num + den / 2) / den);
  }
  if (!(l.baud > 0)) throw std::invalid_argument("UART: frame time asked for a line with no baud rate");
  return static_cast<Time>(std::llround(half_bits * static_cast<double>(kPicosPerSecond) / (2 * l.baud)));
}

bool parity_bit(std::uint8_t data, char parity) {
  const bool odd_ones = std::popcount(data) % 2 != 0;
  switch (parity) {
    case 'E': return odd_ones;
    case 'O': return !odd_ones;
    case '1': return true;
    default: return false;  // '0'
  }
}

}  // namespace

std::string LineSettings::describe() const {
  const std::string stop = stop_bits == 1.5 ? "1.5" : fmt::format("{}", std::lround(stop_bits));
  const char shown = parity == '1' ? 'M' : parity == '0' ? 'S' : parity;  // mark, space
  return fmt::format("{} {}{}{}", std::llround(baud), data_bits, shown, stop);
}

Uart::Uart(const CoreClock& clock, Scheduler& scheduler, Net& tx_pin, std::function<bool()> tx_enabled,
           bool computed_line)
    : clock_(clock),
      scheduler_(scheduler),
      tx_pin_(tx_pin),
      tx_enabled_(std::move(tx_enabled)),
      computed_line_(computed_line) {}

Uart::~Uart() { drop_line(); }

LineSettings Uart::line() const {
  LineSettings l;
  l.clocks_per_bit = (std::uint64_t{32} * state_.divisor) << clock_.divider();
  l.baud = state_.divisor == 0 ? 0.0 : static_cast<double>(CoreClock::kBaseHz) / static_cast<double>(l.clocks_per_bit);
  l.data_bits = 5 + (state_.comcon0 & kWordLength);
  l.stop_bits = (state_.comcon0 & kStop) == 0 ? 1.0 : l.data_bits == 5 ? 1.5 : 2.0;
  if (state_.comcon0 & kParityEnable) {
    const bool even = state_.comcon0 & kEvenParity;
    l.parity = (state_.comcon0 & kStickParity) ? (even ? '0' : '1') : (even ? 'E' : 'O');
  }
  return l;
}

Time Uart::frame_time(const LineSettings& l) const { return span(l, half_bits_per_frame(l)); }

std::string Uart::text() const {
  std::string out;
  out.reserve(console().size());
  for (const auto& b : console()) out += static_cast<char>(b.byte);
  return out;
}

void Uart::on_byte(std::function<void(const ConsoleByte&)> listener) { listeners_.push_back(std::move(listener)); }

void Uart::reset() {
  for (auto id : state_.pending) scheduler_.cancel(id);
  state_.pending.clear();
  drop_line();
  state_.comcon0 = 0;
  state_.divisor = 0;
  state_.comien0 = 0;
  state_.holding.reset();
  state_.shifting = false;
  state_.console.clear();
  state_.overruns.clear();
}

void Uart::restore(const State& s) {
  state_ = s;
  // TX's level is this UART's to compute exactly while the frame has edges to drive.
  if (state_.edge_count != 0)
    tx_pin_.set_source(this);
  else if (tx_pin_.source() == this)
    tx_pin_.set_source(nullptr);
}

RegisterMap Uart::registers() const { return kRegisters; }

std::uint32_t Uart::read(const Register& r, Time) {
  switch (static_cast<Id>(r.id)) {
    case kDiv0: return state_.divisor & kByteMask;
    case kDiv1: return state_.divisor >> 8;
    case kIen0: return state_.comien0;
    case kCon0: return state_.comcon0;
    case kSta0: return (state_.holding ? 0u : kTHRE) | (state_.holding || state_.shifting ? 0u : kTEMT);
    case kTx: break;  // write-only: the bus never reads it
  }
  return 0;
}

void Uart::write(const Register& r, std::uint32_t value, Time at) {
  const std::uint32_t v = value & r.mask();
  switch (static_cast<Id>(r.id)) {
    case kTx: write_holding(static_cast<std::uint8_t>(v), at); return;
    case kDiv0: state_.divisor = (state_.divisor & 0xFF00) | v; return;
    case kDiv1: state_.divisor = (state_.divisor & 0x00FF) | (v << 8); return;
    case kIen0: state_.comien0 = v; return;
    case kCon0: state_.comcon0 = v; return;
    case kSta0: return;  // read-only: the bus never writes it
  }
}

void Uart::write_holding(std::uint8_t byte, Time at) {
  if (state_.holding) {
    state_.overruns.add({at, byte, line()});
    if (diagnostics_)
      diagnostics_->report({.model = std::string(name()),
                            .reg = std::string(find_register(kRegisters, kCOMTX, kData)->name),
                            .kind = "overrun",
                            .text = fmt::format("character 0x{:02X} written to COMTX while THRE was clear: lost, the "
                                                "character waiting there stays",
                                                byte),
                            .severity = Severity::Warning,
                            .at = at});
    return;
  }
  if (state_.divisor == 0) {
    // The firmware's fault, not the bench's: such a UART never sends the character.
    const std::string text = fmt::format(
        "character 0x{:02X} written to COMTX while the baud-rate divisor COMDIV1:COMDIV0 is 0", byte);
    if (!diagnostics_) throw Fault("UART: " + text);
    diagnostics_->report({.model = std::string(name()),
                          .reg = std::string(find_register(kRegisters, kCOMTX, kData)->name),
                          .kind = "no-baud-rate",
                          .text = text,
                          .severity = Severity::Fault,
                          .at = at});
    return;
  }
  state_.holding = byte;
  if (!state_.shifting) hand_over(at);
}

// The shift register takes COMTX's character and starts its frame.
void Uart::hand_over(Time at) {
  const std::uint8_t byte = *state_.holding;
  state_.holding.reset();
  state_.shifting = true;
  const LineSettings l = line();
  const ConsoleByte sent{at, byte, l};
  state_.console.add(ConsoleByte(sent));
  state_.pending.clear();  // the previous frame's events have all run
  // P1.1 is checked once, at the start bit: the frame in progress finishes as it began.
  if (!tx_enabled_ || tx_enabled_()) put_on_line(byte, l, at);
  state_.pending.push_back(
      scheduler_.at(at + frame_time(l), [this](Time t) { frame_end(t); }, "UART: frame ends"));
  for (auto& listener : listeners_) listener(sent);
}

void Uart::frame_end(Time at) {
  state_.shifting = false;
  if (state_.holding) hand_over(at);
}

void Uart::put_on_line(std::uint8_t byte, const LineSettings& l, Time at) {
  // Levels of the start bit, the data bits and the parity bit; the stop bits are high.
  std::array<bool, 1 + kMaxEdges> bits{};  // bits[0], the start bit, is low
  std::size_t count = 1;
  for (unsigned i = 0; i < l.data_bits; ++i) bits[count++] = (byte >> i) & 1;
  if (l.parity != 'N') bits[count++] = parity_bit(byte & ((1u << l.data_bits) - 1), l.parity);
  bits[count++] = true;

  // The previous frame's computed changes, all before this start, go first.
  settle(at);
  state_.edge_count = state_.next_edge = 0;
  tx_pin_.drive(false, at);
  bool level = false;
  for (unsigned i = 1; i < count; ++i) {
    if (bits[i] == level) continue;
    level = bits[i];
    const Time t = at + span(l, 2 * i);
    if (computed_line_)
      state_.edges[state_.edge_count++] = {t, level};
    else
      state_.pending.push_back(
          scheduler_.at(t, [this, level](Time when) { tx_pin_.drive(level, when); }, "UART: TX pin edge"));
  }
  if (state_.edge_count == 0) return;
  // One source per net: the UART's line has no other model computing it.
  if (tx_pin_.source() && tx_pin_.source() != this)
    throw std::logic_error("UART: " + tx_pin_.name() + " already has a model computing its level");
  tx_pin_.set_source(this);
}

void Uart::settle(Time at) {
  if (state_.next_edge == state_.edge_count) return;
  for (; state_.next_edge < state_.edge_count && state_.edges[state_.next_edge].at <= at; ++state_.next_edge)
    tx_pin_.drive(state_.edges[state_.next_edge].level, state_.edges[state_.next_edge].at);
  // The last change of the frame driven: the line stands high until the next frame.
  if (state_.next_edge == state_.edge_count) drop_line();
}

// The UART is the line's source exactly while it holds edges to drive.
void Uart::drop_line() {
  if (state_.edge_count == 0) return;
  state_.edge_count = state_.next_edge = 0;
  if (tx_pin_.source() == this) tx_pin_.set_source(nullptr);
}

}  // namespace sim::mcu
