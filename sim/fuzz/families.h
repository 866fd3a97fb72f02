#pragma once
// The hostile receptions of a fault campaign. A case is fully determined by the
// campaign's seed and its index (and by the receiving image's own timing, measured once
// as Landmarks), so shards are disjoint slices of one list and any case replays alone.
// The family of case k is k modulo the number of families: every family is covered by a
// campaign of a few dozen cases, and a sweep inside a family (the terminator's position)
// steps with k / the number of families.
//
// The families (each with what it aims at in the receiver):
//   bit_errors         the usual frame with 1 to 4 bits flipped anywhere (preamble, sync,
//                      text, terminator): a damaged frame is reported whole or not at all
//   no_terminator      sync word, then 29 to 60 bytes without 0xFF: the handler must stop
//                      at the end of its buffer
//   terminator_at      0xFF after 0 to 33 payload bytes, one position per sweep step:
//                      every count from 000 to 028 and the cut at the buffer's end
//   false_sync         sync-like patterns that must not be detected: no preamble before
//                      the sync word, a preamble broken just before it, half a sync word,
//                      an inverted or byte-swapped sync word
//   damaged_sync       preamble and a sync word with 1 to 3 bits flipped, then a frame
//   sync_then_silence  preamble and sync word, then the carrier stops: the handler takes
//                      noise until its buffer is full or noise makes a 0xFF
//   sync_then_stuck    preamble and sync word, then a carrier stuck at 0 or at 1
//   jitter             the usual frame, every bit's length off by up to 35 %
//   wrong_rate         the usual frame at 20 to 80 kbps on the receiver's channel, or at
//                      the right length but another channel's rate code (not heard)
//   drop_out           the usual frame with 1 to 3 carrier gaps, the bits in a gap either
//                      lost or delayed by it
//   back_to_back       2 to 4 short frames with 0 to 16 bit times between them
//   arming_phase       a frame the receiver reports, then a second one whose sync word
//                      ends at any moment from the report to shortly after the re-arm
//   first_arming       one frame whose sync word ends between the start's CMD_PHY_RX and
//                      IRQ0 being enabled (the first arming), or just after it
//                      (these two aim at moments of the receiver: "ends" is when the
//                      receiver hears the last sync bit, kLatency after it was put)
//   overlap            two senders whose frames overlap (the first sender wins where both
//                      have a carrier, as on the air)
// A case is "clean" when every bit it puts on the air has the nominal length on the
// receiver's channel from one sender with no carrier gaps inside a bit time: the data
// clock then runs at the nominal rate and the handler may miss no bit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/channel.h"
#include "sim/core/time.h"
#include "sim/firmware/this_firmware.h"

namespace sim::fuzz {

inline const air::Channel kChannel{firmware::kChannelFreqCode, firmware::kDataRateCode};  // the receiver's
constexpr Time kBit = 25'000'000;                   // one bit at 40.0 kbps, in ps
inline constexpr std::string_view kProbeText = firmware::kFrameText;
// The campaign's air is the default model: a bit put at t reaches the receiver's
// demodulator at t + kLatency. A family that aims a sync word's end at a moment of the
// receiver (its arming, its re-arm) puts the stream this much earlier.
inline const Time kLatency = air::RadioModel{}.latency;

enum class Family : std::uint8_t {
  BitErrors,
  NoTerminator,
  TerminatorAt,
  FalseSync,
  DamagedSync,
  SyncThenSilence,
  SyncThenStuck,
  Jitter,
  WrongRate,
  DropOut,
  BackToBack,
  ArmingPhase,
  FirstArming,
  Overlap,
};
constexpr unsigned kFamilyCount = 14;

std::string_view family_name(Family f);               // "bit_errors", ...
std::optional<Family> family_from_name(std::string_view name);
Family family_of_case(std::uint64_t index);

// One bit on the air from one of the campaign's two senders (0 is attached first, so
// it is the one heard where both carry).
struct StreamBit {
  int sender = 0;
  Time start = 0;
  Time end = 0;
  bool value = false;
  std::uint32_t rate_code = kChannel.rate_code;
  bool operator==(const StreamBit&) const = default;
};

// What a case puts on the air, every sender's bits in time order.
struct Stream {
  std::vector<StreamBit> bits;
  Time start() const;  // start of the first bit (kNever when empty)
  Time end() const;    // end of the last bit (0 when empty)
  bool operator==(const Stream&) const = default;
};

// Moments of the receiving image's start, measured once per image on a quiet air (the
// image runs the same path until a frame is heard, so they hold for every case).
struct Landmarks {
  Time rx_on = 0;        // the start's CMD_PHY_RX has taken effect (CS rose)
  Time first_armed = 0;  // IRQ0 enabled for the first time (to within 1 µs)
  // With the reference frame (reference_frame) on the air, the re-arm's CMD_PHY_RX
  // after its report has taken effect.
  Time rearm = 0;
};

struct Case {
  std::uint64_t seed = 0;
  std::uint64_t index = 0;
  Family family = Family::BitErrors;
  std::string detail;    // what this draw chose, for a person
  bool clean = true;     // see above
  Stream stream;
  std::uint64_t air_seed = 1;  // the noise the receiver hears where no carrier is
};

Case make_case(std::uint64_t seed, std::uint64_t index, const Landmarks& landmarks);

// The usual frame: preamble (8 x 0x55), sync word FA AA AE, `payload`.
std::vector<std::uint8_t> frame_bytes(std::string_view payload);
// The usual frame with kProbeText and the terminator, MSB first, from `start` at the
// nominal rate on sender 0: the reference frame for the re-arm landmark and the probe
// every case ends with.
Stream probe_frame(Time start);
// The frame the re-arm landmark is measured with, and that arming_phase cases send first.
Stream reference_frame(const Landmarks& landmarks);

}  // namespace sim::fuzz
