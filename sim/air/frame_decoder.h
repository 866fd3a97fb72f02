#pragma once
// Reads one transmitter's bits off the air as a person with a scope would: the
// alternating preamble, the sync word (the one the transmitter was configured with), then
// bytes, most significant bit first, up to the first 0xFF. A frame also ends, without its
// terminator, when the transmitter's bits stop (a gap between one bit's end and the next
// one's start) or after kMaxPayload bytes. Bits before a sync word that are not part of
// its alternating run are ignored.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/core/kept_log.h"

namespace sim::air {

struct Frame {
  Time start = 0;              // first preamble bit (the sync word's first bit without one)
  Time end = 0;                // end of the last bit taken
  Channel channel;
  // The alternating run just before the sync word; a run of 8n+1 bits counts as 8n, its
  // first bit being the idle line's (preambles are whole bytes).
  unsigned preamble_bits = 0;
  std::uint32_t sync_word = 0;
  unsigned sync_bits = 0;
  std::vector<std::uint8_t> payload;  // the bytes before the terminator
  bool terminated = false;            // the 0xFF came
  // `preamble 64 bits, sync FA AA AE, payload "I am get the data" (49 20 61 6D ...), terminator FF`
  std::string describe() const;
};

class FrameDecoder {
 public:
  static constexpr std::size_t kMaxPayload = 256;

  // sync_word holds its sync_bits (1..32) bits right-aligned, the first sent highest.
  FrameDecoder(std::uint32_t sync_word, unsigned sync_bits);
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;
  ~FrameDecoder();

  // Hears every bit `transmitter` puts on `air` from now on (safe if the decoder goes first).
  void listen(Air& air, int transmitter);
  void push(const Channel& channel, const AirBit& bit);

  // The first keep() frames (kDefaultKept unless set; a long run keeps none and listens);
  // frame_count() counts every one.
  const std::vector<Frame>& frames() const;
  std::uint64_t frame_count() const;
  void keep(std::size_t limit);
  void on_frame(std::function<void(const Frame&)> listener);

  // The earliest start a frame not yet reported can have, from the bits heard so far: a
  // frame is reported at its end (or at the gap after it) but stamped with its first
  // preamble bit, so a printer in time order holds back what comes after this. nullopt:
  // no bit heard so far can belong to a frame, the next one starts with a bit to come.
  std::optional<Time> earliest_pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sim::air
