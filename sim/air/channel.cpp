// The air: bits kept per transmitter in time order, so a receiver's question "what is on
// this channel at t" is a binary search per transmitter. Noise and bit errors are a pure
// function of (seed, receiver, time): a hash, not a generator that advances per draw, so
// what a receiver hears does not depend on how often or in which order anyone asked.
#include "sim/air/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace sim::air {
namespace {

// splitmix64's finaliser: neighbouring (seed, id) pairs give unrelated generator seeds.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Separate streams for the two uses, so the noise at t is not correlated with an error
// decision for a bit starting at t.
constexpr std::uint64_t kNoiseStream = 0x6E6F697365ULL;  // "noise"
constexpr std::uint64_t kErrorStream = 0x6572726F72ULL;  // "error"

// 64 random bits for (seed, receiver, stream, time): each input goes through the mix, so
// neighbouring receivers and neighbouring picoseconds give unrelated values.
std::uint64_t draw(std::uint64_t seed, int receiver, std::uint64_t stream, Time t) {
  std::uint64_t h = mix(seed);
  h = mix(h ^ static_cast<std::uint64_t>(receiver + 1));
  h = mix(h ^ stream);
  return mix(h ^ static_cast<std::uint64_t>(t));
}

// A uniform draw in [0, 1) from the top 53 bits (the same on every platform, unlike the
// standard distributions).
double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

}  // namespace

Air::Air(std::uint64_t seed, double bit_error_rate) : seed_(seed), ber_(bit_error_rate) {
  if (!(bit_error_rate >= 0.0 && bit_error_rate <= 1.0))
    throw std::invalid_argument(fmt::format("bit error rate {} is outside 0..1", bit_error_rate));
}

int Air::attach_transmitter(std::string node) {
  transmitters_.push_back(std::move(node));
  recent_.emplace_back();
  return static_cast<int>(transmitters_.size() - 1);
}

int Air::attach_receiver(std::string) { return receivers_++; }

const std::string& Air::transmitter_name(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= transmitters_.size())
    throw std::out_of_range(fmt::format("no transmitter {} on the air", id));
  return transmitters_[static_cast<std::size_t>(id)];
}

void Air::put_bit(int transmitter, const Channel& channel, Time start, Time end, bool value) {
  transmitter_name(transmitter);  // checks the id
  if (end <= start)
    throw std::invalid_argument(fmt::format("bit of transmitter {} is empty ({} ps to {} ps)", transmitter, start, end));
  auto& bits = recent_[static_cast<std::size_t>(transmitter)];
  if (!bits.empty() && start < bits.back().bit.start)
    throw std::invalid_argument(fmt::format("bit of transmitter {} at {} ps comes before its bit at {} ps",
                                            transmitter, start, bits.back().bit.start));
  bits.push_back({channel, {start, end, value, transmitter}});
  for (auto& listener : listeners_) listener(channel, bits.back().bit);
}

Heard Air::hear(int receiver, const Channel& channel, Time t) {
  if (receiver < 0 || receiver >= receivers_)
    throw std::out_of_range(fmt::format("no receiver {} on the air", receiver));
  for (const auto& bits : recent_) {
    // The last bit starting at or before t is the only one of this transmitter that can cover it.
    auto it = std::upper_bound(bits.begin(), bits.end(), t,
                               [](Time time, const Transmission& tr) { return time < tr.bit.start; });
    if (it == bits.begin()) continue;
    const Transmission& tr = *std::prev(it);
    if (t >= tr.bit.end || !(tr.channel == channel)) continue;
    bool value = tr.bit.value;
    // The error belongs to the bit (its transmitter and start), not to the moment of the
    // sample: two samples inside one bit agree.
    const std::uint64_t stream = kErrorStream + static_cast<std::uint64_t>(tr.bit.transmitter);
    if (ber_ > 0.0 && unit(draw(seed_, receiver, stream, tr.bit.start)) < ber_) value = !value;
    return {value, true, tr.bit};
  }
  return {(draw(seed_, receiver, kNoiseStream, t) >> 63) != 0, false, std::nullopt};
}

void Air::on_bit(std::function<void(const Channel&, const AirBit&)> listener) {
  listeners_.push_back(std::move(listener));
}

void Air::forget_before(Time t) {
  for (auto& bits : recent_)
    while (!bits.empty() && bits.front().bit.end <= t) bits.pop_front();
}

}  // namespace sim::air
