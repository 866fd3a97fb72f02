// One-line reports of what the transceiver model saw: transactions, diagnostics, late
// and missed bits, as text and as reports in the board's channel. Times read in µs below
// a millisecond and in ms above, to the ns/µs.
#include <fmt/format.h>

#include "sim/radio/report.h"
#include "sim/radio/transceiver.h"

namespace sim::radio {

namespace detail {

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before each byte except the first, so there is no trailing space and an
    // empty span gives an empty string.
    if (i) out += ' ';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

}  // namespace detail

std::string format_time(Time t) {
  constexpr Time kPicosPerMilli = 1000 * kPicosPerMicro;
  // A t of 1.5 * kPicosPerMicro reads 1.500 µs; exactly 1000 * kPicosPerMicro is no longer below
  // the limit and reads 1.000 ms.
  if (t < kPicosPerMilli) return fmt::format("{:.3f} µs", static_cast<double>(t) / kPicosPerMicro);
  return fmt::format("{:.3f} ms", static_cast<double>(t) / kPicosPerMilli);
}

const char* state_name(PhyState s) {
  switch (s) {
    case PhyState::Sleep: return "PHY_SLEEP";
    case PhyState::Off: return "PHY_OFF";
    case PhyState::On: return "PHY_ON";
    case PhyState::Rx: return "PHY_RX";
    case PhyState::Tx: return "PHY_TX";
  }
  // Reached by a value that has no case above. Without a default label, compilers can warn when an
  // enumerator is left unhandled.
  return "?";
}

const char* fw_state_name(std::uint8_t fw_state) {
  // Searches backwards through fw_state_code(), so the codes are not repeated here. Any byte that
  // matches no state reads as busy, not only kFwBusy.
  for (PhyState s : {PhyState::Off, PhyState::On, PhyState::Rx, PhyState::Tx, PhyState::Sleep})
    if (fw_state == fw_state_code(s)) return state_name(s);
  return "busy";
}

std::string describe(const Transaction& t) {
  return fmt::format("{} .. {}  in [{}]  out [{}]  {}", format_time(t.start), format_time(t.end),
                     detail::hex_bytes(t.in), detail::hex_bytes(t.out), t.meaning);
}

std::string describe(const Diagnostic& d) {
  return fmt::format("{}  {} (PC 0x{:08X})", format_time(d.at), d.text, d.pc);
}

std::string describe(const LateBit& b) {
  return fmt::format("{}  late bit: {} (PC 0x{:08X})", format_time(b.at), b.what, b.pc);
}

namespace {
// Shared by the text line and the channel report, so both word a missed bit alike.
constexpr const char* kMissedBitText = "RxDATA not sampled while TxRxCLK was high";
}

std::string describe(const MissedBit& b) {
  return fmt::format("{}  missed bit: {} (PC 0x{:08X})", format_time(b.at), kMissedBitText, b.pc);
}

Diagnostics::Report channel_report(const Diagnostic& d) {
  // The PC is not carried over into the channel's form; describe() is where it is shown.
  return {.model = "transceiver", .kind = d.kind, .text = d.text, .severity = Severity::Warning, .at = d.at};
}

Diagnostics::Report channel_report(const LateBit& b) {
  return {.model = "transceiver", .kind = "late-bit", .text = b.what, .severity = Severity::Warning, .at = b.at};
}

Diagnostics::Report channel_report(const MissedBit& b) {
  return {.model = "transceiver", .kind = "missed-bit", .text = kMissedBitText, .severity = Severity::Warning, .at = b.at};
}

}  // namespace sim::radio
