// Drawing the cases. Every draw comes from one splitmix64 stream seeded from (seed,
// index) and reduced by multiply-high, never through the standard distributions, whose
// results differ between library implementations: a case list is the same on every
// machine a campaign is sharded over.
#include "sim/fuzz/families.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace sim::fuzz {
namespace {

constexpr std::array<std::string_view, kFamilyCount> kNames = {
    "bit_errors", "no_terminator", "terminator_at", "false_sync",   "damaged_sync", "sync_then_silence",
    "sync_then_stuck", "jitter",   "wrong_rate",    "drop_out",     "back_to_back", "arming_phase",
    "first_arming", "overlap"};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

class Draw {
 public:
  Draw(std::uint64_t seed, std::uint64_t index) : state_(mix(seed) ^ mix(index ^ 0xC0FFEE5EEDULL)) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    return mix(state_);
  }
  // Uniform in [lo, hi].
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
    const unsigned __int128 span = static_cast<unsigned __int128>(hi - lo) + 1;
    return lo + static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * span) >> 64);
  }
  int between(int lo, int hi) {
    return lo + static_cast<int>(between(std::uint64_t{0}, static_cast<std::uint64_t>(hi - lo)));
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double real(double lo, double hi) { return lo + (hi - lo) * unit(); }
  bool chance(double p) { return unit() < p; }
  Time time(Time lo, Time hi) { return between(std::uint64_t{lo}, std::uint64_t{hi}); }
  std::uint8_t byte_not_ff() { return static_cast<std::uint8_t>(between(0, 0xFE)); }
  std::uint8_t printable() { return static_cast<std::uint8_t>(between(0x20, 0x7E)); }

 private:
  std::uint64_t state_;
};

using Bits = std::vector<bool>;

Bits to_bits(const std::vector<std::uint8_t>& bytes) {
  Bits out;
  for (auto b : bytes)
    for (int i = 7; i >= 0; --i) out.push_back((b >> i) & 1);
  return out;
}
void append(Bits& bits, const Bits& more) { bits.insert(bits.end(), more.begin(), more.end()); }

constexpr std::uint32_t kPreambleBits = 64, kSyncBits = 24, kHeaderBits = kPreambleBits + kSyncBits;
const std::vector<std::uint8_t> kSync = {0xFA, 0xAA, 0xAE};

std::string with_ff(std::string_view text) { return std::string(text) + '\xFF'; }
Bits frame_bits(std::string_view payload) { return to_bits(frame_bytes(payload)); }

// n different positions in [lo, hi], in order (two flips of one bit would undo each other).
std::vector<std::size_t> distinct(Draw& d, int n, std::size_t lo, std::size_t hi) {
  std::vector<std::size_t> out;
  while (out.size() < static_cast<std::size_t>(n)) {
    const auto k = static_cast<std::size_t>(d.between(std::uint64_t{lo}, std::uint64_t{hi}));
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Lays bits out from `start`, each `length(i)` long, on one sender; returns the end.
Time lay_out(Stream& s, const Bits& bits, Time start, int sender, const std::function<Time(std::size_t)>& length,
             std::uint32_t rate_code = kChannel.rate_code) {
  Time t = start;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const Time end = t + length(i);
    s.bits.push_back({sender, t, end, bits[i], rate_code});
    t = end;
  }
  return t;
}
Time lay_out(Stream& s, const Bits& bits, Time start, int sender = 0) {
  return lay_out(s, bits, start, sender, [](std::size_t) { return kBit; });
}

// Where most families begin: a little after the receiver is armed.
Time after_armed(Draw& d, const Landmarks& l) {
  return l.first_armed + d.time(200 * kPicosPerMicro, 30'000 * kPicosPerMicro);
}

std::string ms(Time t) { return fmt::format("{:.3f} ms", to_seconds(t) * 1e3); }

// ---- the families --------------------------------------------------------------------

void bit_errors(Case& c, Draw& d, const Landmarks& l) {
  Bits bits = frame_bits(with_ff(kProbeText));
  const int flips = d.between(1, 4);
  const std::vector<std::size_t> at = distinct(d, flips, 0, bits.size() - 1);
  for (auto k : at) bits[k] = !bits[k];
  c.detail = fmt::format("usual frame, bit{} {} flipped", flips > 1 ? "s" : "", fmt::join(at, ", "));
  lay_out(c.stream, bits, after_armed(d, l));
}

void no_terminator(Case& c, Draw& d, const Landmarks& l) {
  const int n = d.between(29, 60);
  std::string payload;
  for (int i = 0; i < n; ++i) payload += static_cast<char>(d.byte_not_ff());
  c.detail = fmt::format("sync word, then {} bytes without 0xFF", n);
  lay_out(c.stream, frame_bits(payload), after_armed(d, l));
}

void terminator_at(Case& c, Draw& d, const Landmarks& l) {
  // The sweep: position (k / families) mod 34, so 34 x 14 cases visit each twice.
  const auto p = static_cast<int>((c.index / kFamilyCount) % 34);
  std::string payload;
  for (int i = 0; i < p; ++i) payload += static_cast<char>(d.byte_not_ff());
  payload += '\xFF';
  for (int i = 0; i < 8; ++i) payload += static_cast<char>(d.byte_not_ff());
  c.detail = fmt::format("0xFF after {} payload byte{}", p, p == 1 ? "" : "s");
  lay_out(c.stream, frame_bits(payload), after_armed(d, l));
}

void false_sync(Case& c, Draw& d, const Landmarks& l) {
  const Bits text = to_bits(std::vector<std::uint8_t>(kProbeText.begin(), kProbeText.end()));
  Bits bits;
  switch (d.between(0, 3)) {
    case 0: {  // too short a preamble: fewer alternating bits than the detector wants
      // Random bits first; the last of them repeats the preamble's first bit, so the
      // alternating run before the sync word is the short preamble and no longer.
      const int pre = d.between(1, 14);
      for (int i = 0; i < 23; ++i) bits.push_back(d.chance(0.5));
      bits.push_back(true);
      for (int i = 0; i < pre; ++i) bits.push_back(i % 2 == 0);
      append(bits, to_bits(kSync));
      c.detail = fmt::format("sync word after only {} preamble bits", pre);
      break;
    }
    case 1: {  // a full preamble broken by a doubled bit right before the sync word
      bits = to_bits(std::vector<std::uint8_t>(8, 0x55));
      const auto cut = static_cast<std::size_t>(d.between(1, 12));
      bits[bits.size() - cut] = bits[bits.size() - cut - 1];
      append(bits, to_bits(kSync));
      c.detail = fmt::format("preamble broken {} bit{} before the sync word", cut, cut == 1 ? "" : "s");
      break;
    }
    case 2: {  // preamble and half a sync word
      bits = to_bits(std::vector<std::uint8_t>(8, 0x55));
      const int keep = d.between(8, 16);
      const Bits sync = to_bits(kSync);
      bits.insert(bits.end(), sync.begin(), sync.begin() + keep);
      for (int i = 0; i < 8; ++i) bits.push_back(!sync[static_cast<std::size_t>(keep)]);
      c.detail = fmt::format("preamble and the first {} bits of the sync word", keep);
      break;
    }
    default: {  // the sync word inverted or with its bytes swapped
      bits = to_bits(std::vector<std::uint8_t>(8, 0x55));
      if (d.chance(0.5)) {
        append(bits, to_bits({0x05, 0x55, 0x51}));
        c.detail = "preamble and the sync word inverted";
      } else {
        append(bits, to_bits({0xAE, 0xAA, 0xFA}));
        c.detail = "preamble and the sync word's bytes swapped";
      }
      break;
    }
  }
  append(bits, text);
  append(bits, to_bits({0xFF}));
  lay_out(c.stream, bits, after_armed(d, l));
}

void damaged_sync(Case& c, Draw& d, const Landmarks& l) {
  Bits bits = frame_bits(with_ff(kProbeText));
  const int flips = d.between(1, 3);
  const std::vector<std::size_t> at = distinct(d, flips, 0, kSyncBits - 1);
  for (auto k : at) bits[kPreambleBits + k] = !bits[kPreambleBits + k];
  c.detail = fmt::format("sync word bit{} {} flipped", flips > 1 ? "s" : "", fmt::join(at, ", "));
  lay_out(c.stream, bits, after_armed(d, l));
}

void sync_then_silence(Case& c, Draw& d, const Landmarks& l) {
  Bits bits = frame_bits("");
  const int extra = d.between(0, 15);
  for (int i = 0; i < extra; ++i) bits.push_back(d.chance(0.5));
  c.detail = fmt::format("sync word and {} bit{}, then no carrier", extra, extra == 1 ? "" : "s");
  lay_out(c.stream, bits, after_armed(d, l));
}

void sync_then_stuck(Case& c, Draw& d, const Landmarks& l) {
  Bits bits = frame_bits("");
  const bool level = d.chance(0.5);
  const int n = d.between(16, 400);
  bits.insert(bits.end(), static_cast<std::size_t>(n), level);
  c.detail = fmt::format("sync word, then the carrier stuck at {} for {} bits", level ? 1 : 0, n);
  lay_out(c.stream, bits, after_armed(d, l));
}

void jitter(Case& c, Draw& d, const Landmarks& l) {
  const double j = d.real(0.02, 0.35);
  std::vector<Time> lengths;
  const Bits bits = frame_bits(with_ff(kProbeText));
  for (std::size_t i = 0; i < bits.size(); ++i)
    lengths.push_back(static_cast<Time>(std::llround(static_cast<double>(kBit) * (1.0 + d.real(-j, j)))));
  c.clean = false;
  c.detail = fmt::format("usual frame, each bit's length off by up to {:.0f} %", j * 100);
  lay_out(c.stream, bits, after_armed(d, l), 0, [&](std::size_t i) { return lengths[i]; });
}

void wrong_rate(Case& c, Draw& d, const Landmarks& l) {
  const Bits bits = frame_bits(with_ff(kProbeText));
  c.clean = false;
  if (d.chance(0.75)) {
    const double kbps = d.real(20.0, 80.0);
    const auto length = static_cast<Time>(std::llround(1e9 / kbps));  // ps per bit
    c.detail = fmt::format("usual frame at {:.2f} kbps on the receiver's channel", kbps);
    lay_out(c.stream, bits, after_armed(d, l), 0, [length](std::size_t) { return length; });
  } else {
    static constexpr std::array<std::uint32_t, 4> kOther = {96, 200, 1000, 2000};  // units of 100 bps
    const std::uint32_t code = kOther[static_cast<std::size_t>(d.between(0, 3))];
    const auto length = static_cast<Time>(kPicosPerSecond / (code * 100ULL));
    c.detail = fmt::format("usual frame at {:.1f} kbps on that rate's channel", code / 10.0);
    lay_out(c.stream, bits, after_armed(d, l), 0, [length](std::size_t) { return length; }, code);
  }
}

void drop_out(Case& c, Draw& d, const Landmarks& l) {
  const Bits bits = frame_bits(with_ff(kProbeText));
  // A delayed gap holds the sender back (the bits after it come later); a lost gap is
  // the carrier fading while the sender goes on: the bits under it are not heard, and
  // a bit the gap cuts keeps only the parts outside it.
  struct Gap {
    std::size_t at;  // bit index the gap starts in
    Time offset;     // into that bit
    Time length;
    bool lost;
  };
  const int gaps = d.between(1, 3);
  std::vector<Gap> list;
  for (int i = 0; i < gaps; ++i)
    list.push_back({static_cast<std::size_t>(d.between(std::uint64_t{1}, bits.size() - 1)), d.time(0, kBit - 1),
                    d.time(kBit / 4, 40 * kBit), d.chance(0.5)});
  std::sort(list.begin(), list.end(), [](const Gap& a, const Gap& b) { return a.at < b.at; });
  std::vector<Time> starts;
  std::vector<std::pair<Time, Time>> holes;
  std::vector<std::string> what;
  Time t = after_armed(d, l);
  std::size_t g = 0;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    for (; g < list.size() && list[g].at == i; ++g) {
      const Gap& gap = list[g];
      what.push_back(fmt::format("{:.2f} bit times in bit {} ({})", static_cast<double>(gap.length) / kBit, i,
                                 gap.lost ? "bits lost" : "bits delayed"));
      if (gap.lost)
        holes.emplace_back(t + gap.offset, t + gap.offset + gap.length);
      else
        t += gap.length;
    }
    starts.push_back(t);
    t += kBit;
  }
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // What is left of [start, start + kBit) outside every hole, in time order.
    std::vector<std::pair<Time, Time>> parts = {{starts[i], starts[i] + kBit}};
    for (const auto& [h0, h1] : holes) {
      std::vector<std::pair<Time, Time>> kept;
      for (const auto& [p0, p1] : parts) {
        if (h1 <= p0 || h0 >= p1) {
          kept.emplace_back(p0, p1);
          continue;
        }
        if (p0 < h0) kept.emplace_back(p0, h0);
        if (h1 < p1) kept.emplace_back(h1, p1);
      }
      parts = std::move(kept);
    }
    for (const auto& [p0, p1] : parts) c.stream.bits.push_back({0, p0, p1, bits[i]});
  }
  c.clean = false;
  c.detail = fmt::format("usual frame, carrier gaps of {}", fmt::join(what, ", "));
}

void back_to_back(Case& c, Draw& d, const Landmarks& l) {
  const int frames = d.between(2, 4);
  Time t = after_armed(d, l);
  std::vector<std::string> what;
  for (int f = 0; f < frames; ++f) {
    std::string text;
    const int n = d.between(1, 20);
    for (int i = 0; i < n; ++i) text += static_cast<char>(d.printable());
    const int gap = d.between(0, 16);  // whole bit times: the data clock stays at its rate
    t = lay_out(c.stream, frame_bits(with_ff(text)), t) + static_cast<Time>(gap) * kBit;
    what.push_back(fmt::format("{} bytes + {} bit gap", n, gap));
  }
  c.detail = fmt::format("{} frames back to back: {}", frames, fmt::join(what, "; "));
}

// Where a frame starts on the air for its sync word to end at the receiver at `heard`.
Time start_for_sync_heard_at(Time heard) { return heard - kLatency - kHeaderBits * kBit; }

void arming_phase(Case& c, Draw& d, const Landmarks& l) {
  c.stream = reference_frame(l);
  // The receiver hears the first frame end here; the second frame starts on the air
  // after the first one ended, so the two never overlap.
  const Time first_heard_end = c.stream.end() + kLatency;
  // Half the draws close around the re-arm (the sync word heard ending from 40 bit times
  // before the CMD_PHY_RX takes effect to 80 after), half anywhere from the end of the
  // first frame (its report, the long wait) to 20 ms after the re-arm.
  Time sync_end;
  if (d.chance(0.5)) {
    sync_end = l.rearm - 40 * kBit + d.time(0, 120 * kBit);
  } else {
    sync_end = first_heard_end + kHeaderBits * kBit +
               d.time(0, l.rearm + 20'000 * kPicosPerMicro - first_heard_end);
  }
  const Time start = start_for_sync_heard_at(sync_end);
  const auto rel = static_cast<std::int64_t>(sync_end) - static_cast<std::int64_t>(l.rearm);
  c.detail = fmt::format("a reported frame, then one whose sync word ends {}{} from the re-arm",
                         rel < 0 ? "-" : "+", ms(static_cast<Time>(rel < 0 ? -rel : rel)));
  lay_out(c.stream, frame_bits(with_ff(kProbeText)), start);
}

void first_arming(Case& c, Draw& d, const Landmarks& l) {
  // From the earliest sync end a listening receiver can qualify (16 preamble bits and
  // the sync word heard after CMD_PHY_RX) to just past IRQ0 being enabled.
  const Time lo = l.rx_on + (16 + kSyncBits) * kBit;
  const Time hi = l.first_armed + 8 * kBit;
  const Time sync_end = d.time(lo, hi);
  const Time start = start_for_sync_heard_at(sync_end);
  c.detail = fmt::format("sync word ends {} into the first arming (IRQ0 enabled at {})", ms(sync_end - l.rx_on),
                         ms(l.first_armed - l.rx_on));
  lay_out(c.stream, frame_bits(with_ff(kProbeText)), start);
}

void overlap(Case& c, Draw& d, const Landmarks& l) {
  const Bits a = frame_bits(with_ff(kProbeText));
  const Bits b = frame_bits(with_ff("the other sender"));
  const Time ta = after_armed(d, l) + static_cast<Time>(b.size()) * kBit;
  const auto span = static_cast<std::int64_t>(b.size() * kBit);
  const std::int64_t offset = static_cast<std::int64_t>(d.time(0, 2 * static_cast<Time>(span))) - span;
  const Time tb = static_cast<Time>(static_cast<std::int64_t>(ta) + offset);
  lay_out(c.stream, a, ta, 0);
  lay_out(c.stream, b, tb, 1);
  c.clean = false;
  c.detail = fmt::format("two senders, the second's frame {:+.2f} bit times from the first's",
                         static_cast<double>(offset) / kBit);
}

}  // namespace

std::string_view family_name(Family f) { return kNames[static_cast<std::size_t>(f)]; }

std::optional<Family> family_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Family>(i);
  return std::nullopt;
}

Family family_of_case(std::uint64_t index) { return static_cast<Family>(index % kFamilyCount); }

Time Stream::start() const {
  Time t = kNever;
  for (const auto& b : bits) t = std::min(t, b.start);
  return t;
}

Time Stream::end() const {
  Time t = 0;
  for (const auto& b : bits) t = std::max(t, b.end);
  return t;
}

std::vector<std::uint8_t> frame_bytes(std::string_view payload) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + kSync.size() + payload.size());
  for (int i = 0; i < 8; ++i) out.push_back(0x55);
  for (auto b : kSync) out.push_back(b);
  for (auto c : payload) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

Stream probe_frame(Time start) {
  Stream s;
  lay_out(s, frame_bits(with_ff(kProbeText)), start);
  return s;
}

Stream reference_frame(const Landmarks& landmarks) { return probe_frame(landmarks.first_armed + 1000 * kPicosPerMicro); }

Case make_case(std::uint64_t seed, std::uint64_t index, const Landmarks& landmarks) {
  Case c;
  c.seed = seed;
  c.index = index;
  c.family = family_of_case(index);
  Draw d(seed, index);
  c.air_seed = d.next();
  using Maker = void (*)(Case&, Draw&, const Landmarks&);
  static constexpr std::array<Maker, kFamilyCount> kMakers = {
      bit_errors, no_terminator, terminator_at, false_sync, damaged_sync, sync_then_silence, sync_then_stuck,
      jitter,     wrong_rate,    drop_out,      back_to_back, arming_phase, first_arming, overlap};
  kMakers[static_cast<std::size_t>(c.family)](c, d, landmarks);
  return c;
}

}  // namespace sim::fuzz
