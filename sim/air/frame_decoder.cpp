#include "sim/air/frame_decoder.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <stdexcept>

namespace sim::air {

struct FrameDecoder::State {
  std::uint32_t sync_word;
  unsigned sync_bits;
  std::uint64_t mask;

  // Hunting for the sync word.
  std::uint64_t shift = 0;
  std::uint64_t count = 0;
  bool prev = false;
  unsigned alt_run = 0;
  // Each of the last 64 bits, by count % 64: one entry per bit, written in one place.
  struct Seen {
    unsigned run = 0;       // alt_run after the bit
    Time start = 0;         // the bit's start
    Time run_start = 0;     // where the alternating run ending at the bit began
    Time run_second = 0;    // and its second bit
  };
  std::array<Seen, 64> seen{};
  Time current_run_start = 0;
  Time current_run_second = 0;
  bool have_last = false;
  Time last_end = 0;

  // Inside a frame.
  bool in_frame = false;
  Frame frame;
  unsigned byte_bits = 0;
  std::uint8_t byte = 0;

  KeptLog<Frame> frames;
  std::vector<std::function<void(const Frame&)>> listeners;

  void report() {
    in_frame = false;
    const Frame* kept = frames.add(Frame(frame));
    for (auto& l : listeners) l(kept ? *kept : frame);
    reset_hunt();
  }
  std::optional<Time> earliest_pending() const;
  void reset_hunt() {
    shift = count = 0;
    alt_run = 0;
  }
  void push(const Channel& channel, const AirBit& bit);
  void push_run(const Channel& channel, std::span<const Time> bounds, bool value);
};

void FrameDecoder::State::push(const Channel& channel, const AirBit& bit) {
  // A gap in the transmitter's bits: whatever was under way stops there.
  if (have_last && bit.start != last_end) {
    if (in_frame) report();
    reset_hunt();
  }
  have_last = true;
  last_end = bit.end;

  if (in_frame) {
    byte = static_cast<std::uint8_t>(byte << 1 | (bit.value ? 1 : 0));
    frame.end = bit.end;
    if (++byte_bits < 8) return;
    byte_bits = 0;
    if (byte == 0xFF) {
      frame.terminated = true;
      report();
    } else {
      frame.payload.push_back(byte);
      if (frame.payload.size() >= kMaxPayload) report();
    }
    return;
  }

  if (count == 0 || bit.value == prev) {
    alt_run = 1;
    current_run_start = bit.start;
  } else if (++alt_run == 2) {
    current_run_second = bit.start;
  }
  prev = bit.value;
  shift = shift << 1 | (bit.value ? 1u : 0u);
  seen[count % seen.size()] = {alt_run, bit.start, current_run_start, current_run_second};
  ++count;
  if (count < sync_bits || (shift & mask) != sync_word) return;

  frame = {};
  frame.channel = channel;
  frame.sync_word = sync_word;
  frame.sync_bits = sync_bits;
  frame.end = bit.end;
  const std::uint64_t first_sync = count - sync_bits;  // index of the sync word's first bit
  if (first_sync > 0) {
    const Seen& last = seen[(first_sync - 1) % seen.size()];
    frame.preamble_bits = last.run;
    frame.start = last.run_start;
    // Preambles are whole bytes. A run one bit longer began on the idle line's last bit
    // (a 0x55 preamble after a line idling high: 1 | 0101...), which is not preamble.
    if (frame.preamble_bits % 8 == 1 && frame.preamble_bits > 1) {
      --frame.preamble_bits;
      frame.start = last.run_second;
    }
  } else {
    frame.start = seen[first_sync % seen.size()].start;
  }
  in_frame = true;
  byte_bits = 0;
  byte = 0;
}

// A run of one level, bit by bit as push does, but for the stretch where the hunt can
// only move along: not in a frame, no gap, the run's level the last bit's, and the last
// sync_bits bits all of that level while the sync word is not. Each further bit of the
// level leaves the window as it is (no sync word can complete inside the run) and is
// a bit of its own alternating run, so the rest of the run is taken at once: the shift,
// the count, the entries of its last 64 bits, the run start and the end, as push leaves
// them bit by bit.
void FrameDecoder::State::push_run(const Channel& channel, std::span<const Time> bounds, bool value) {
  const std::size_t n = bounds.size() < 2 ? 0 : bounds.size() - 1;
  const std::uint64_t level = value ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool idle = !in_frame && have_last && bounds[i] == last_end && count >= sync_bits && value == prev &&
                      (shift & mask) == (level & mask) && (level & mask) != sync_word;
    if (!idle) {
      push(channel, {bounds[i], bounds[i + 1], value, 0});
      continue;
    }
    const std::size_t m = n - i;
    shift = m >= 64 ? level : (shift << m) | (level & ((std::uint64_t{1} << m) - 1));
    for (std::size_t k = m > seen.size() ? m - seen.size() : 0; k < m; ++k)
      seen[(count + k) % seen.size()] = {1, bounds[i + k], bounds[i + k], current_run_second};
    count += m;
    alt_run = 1;
    current_run_start = bounds[n - 1];
    last_end = bounds[n];
    return;
  }
}

// A sync word completed by a bit still to come has its first bit among the last
// sync_bits - 1 bits heard, and the frame starts no earlier than the alternating run
// that ends just before it: the run that bit count - sync_bits ends, or a later one.
std::optional<Time> FrameDecoder::State::earliest_pending() const {
  if (in_frame) return frame.start;
  if (count == 0) return std::nullopt;
  const std::uint64_t first = count > sync_bits ? count - sync_bits : 0;
  return seen[first % seen.size()].run_start;
}

FrameDecoder::FrameDecoder(std::uint32_t sync_word, unsigned sync_bits) : state_(std::make_shared<State>()) {
  if (sync_bits == 0 || sync_bits > 32)
    throw std::invalid_argument(fmt::format("a sync word of {} bits cannot be decoded (1..32)", sync_bits));
  state_->sync_bits = sync_bits;
  state_->mask = (std::uint64_t{1} << sync_bits) - 1;
  state_->sync_word = static_cast<std::uint32_t>(sync_word & state_->mask);
}

FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::listen(Air& air, int transmitter) {
  air.transmitter_name(transmitter);  // checks the id
  // The weak pointer only tells whether the decoder is still there (a load, where taking
  // a reference per bit would be two atomic updates); the air's listeners run on the
  // thread that puts the bits, as does the decoder's owner.
  air.on_runs_of(transmitter, [weak = std::weak_ptr<State>(state_), state = state_.get()](
                                 const Channel& channel, std::span<const Time> bounds, bool value) {
    if (!weak.expired()) state->push_run(channel, bounds, value);
  });
}

void FrameDecoder::push(const Channel& channel, const AirBit& bit) { state_->push(channel, bit); }

const std::vector<Frame>& FrameDecoder::frames() const { return state_->frames.kept(); }
std::uint64_t FrameDecoder::frame_count() const { return state_->frames.count(); }
void FrameDecoder::keep(std::size_t limit) { state_->frames.set_limit(limit); }
std::optional<Time> FrameDecoder::earliest_pending() const { return state_->earliest_pending(); }

void FrameDecoder::on_frame(std::function<void(const Frame&)> listener) {
  state_->listeners.push_back(std::move(listener));
}

namespace {

std::string quoted(const std::vector<std::uint8_t>& bytes) {
  std::string out = "\"";
  for (std::uint8_t b : bytes) {
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b >= 0x20 && b < 0x7F) out += static_cast<char>(b);
        else out += fmt::format("\\x{:02X}", b);
    }
  }
  return out + "\"";
}

std::string sync_hex(std::uint32_t word, unsigned bits) {
  if (bits % 8 != 0) return fmt::format("0x{:0{}X} ({} bits)", word, (bits + 3) / 4, bits);
  std::string out;
  for (unsigned shift = bits; shift > 0; shift -= 8) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", (word >> (shift - 8)) & 0xFFu);
  }
  return out;
}

}  // namespace

std::string Frame::describe() const {
  constexpr std::size_t kHexShown = 4;
  std::string hex;
  for (std::size_t i = 0; i < payload.size() && i < kHexShown; ++i)
    hex += fmt::format("{}{:02X}", i ? " " : "", payload[i]);
  if (payload.size() > kHexShown) hex += " ...";
  const std::string bytes = payload.empty() ? "" : fmt::format(" ({})", hex);
  const std::string end = terminated ? "terminator FF"
                                     : fmt::format("no terminator (ended after {} byte{})", payload.size(),
                                                   payload.size() == 1 ? "" : "s");
  return fmt::format("preamble {} bits, sync {}, payload {}{}, {}", preamble_bits, sync_hex(sync_word, sync_bits),
                     quoted(payload), bytes, end);
}

}  // namespace sim::air
