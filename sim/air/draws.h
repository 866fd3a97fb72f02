#pragma once
// Noise and bit errors on the air are a pure function of (seed, receiver's name,
// transmitter's name, time): a hash, not a generator that advances per draw, so what a
// receiver hears does not depend on how often or in which order anyone asked, nor on the
// order the nodes were listed in.
#include <cstdint>
#include <string_view>

#include "sim/core/time.h"

namespace sim::air::draws {

// splitmix64's finaliser: neighbouring inputs give unrelated outputs.
constexpr std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Separate streams for the two uses, so the noise at t is not correlated with an error
// decision for a bit starting at t.
constexpr std::uint64_t kNoiseStream = 0x6E6F697365ULL;  // "noise"
constexpr std::uint64_t kErrorStream = 0x6572726F72ULL;  // "error"

// A node's part in its draws: its name through FNV-1a and the mix. The name, not the
// node's place in the list: the same nodes listed in another order hear the same noise
// and the same bit errors.
constexpr std::uint64_t name_key(std::string_view name) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ULL;
  return mix(h);
}

// 64 random bits for (seed, receiver, stream, transmitter, time), the nodes by their
// name keys (transmitter 0 for noise, which has none): each input goes through the mix,
// so neighbouring names and neighbouring picoseconds give unrelated values. The inputs
// other than the time are mixed once into a key (a receiver's noise; its errors from one
// transmitter), and each draw mixes the time into it.
constexpr std::uint64_t key(std::uint64_t seed, std::uint64_t receiver, std::uint64_t stream,
                            std::uint64_t transmitter) {
  return mix(mix(mix(mix(seed) ^ receiver) ^ stream) ^ transmitter);
}
constexpr std::uint64_t draw(std::uint64_t key, Time t) { return mix(key ^ static_cast<std::uint64_t>(t)); }

// A uniform draw in [0, 1) from the top 53 bits (the same on every platform, unlike the
// standard distributions).
constexpr double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

constexpr bool noise_bit(std::uint64_t noise_key, Time t) { return (draw(noise_key, t) >> 63) != 0; }

// Whether a bit from a transmitter whose errors draw from `error_key` is heard flipped
// at a bit error rate `ber`. The error belongs to the bit (its transmitter and start), not
// to the moment of the sample: two samples inside one bit agree.
constexpr bool flipped(std::uint64_t error_key, double ber, Time bit_start) {
  return ber > 0.0 && unit(draw(error_key, bit_start)) < ber;
}

}  // namespace sim::air::draws
