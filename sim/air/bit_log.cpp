// A transmitter's bits as runs (channel.h, Air::BitLog).
#include <algorithm>

#include "sim/air/channel.h"

namespace sim::air {
namespace {

// A question this many runs or bits past the cursor is searched for instead of walked to.
constexpr std::size_t kWalk = 4;

}  // namespace

void Air::BitLog::append(const Channel& channel, std::span<const Time> bounds, bool value) {
  compact();
  runs_.push_back({channel, value, dropped_bounds_ + bounds_.size(), bounds.size() - 1});
  bounds_.insert(bounds_.end(), bounds.begin(), bounds.end());
}

// Once the runs forgotten are the larger part, they and their bounds move out at once.
void Air::BitLog::compact() {
  if (front_run_ < kCompactAt || 2 * front_run_ < runs_.size()) return;
  const std::size_t dead_bounds = (empty() ? dropped_bounds_ + bounds_.size() : runs_[front_run_].first) - dropped_bounds_;
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(front_run_));
  bounds_.erase(bounds_.begin(), bounds_.begin() + static_cast<std::ptrdiff_t>(dead_bounds));
  dropped_runs_ += front_run_;
  dropped_bounds_ += dead_bounds;
  front_run_ = 0;
}

std::size_t Air::BitLog::find_run(Time t, std::size_t hint) const {
  std::size_t r = std::max(hint, oldest_run());
  if (r < end_run() && run_start(r) <= t) {
    for (std::size_t steps = 0; steps < kWalk; ++steps, ++r)
      if (r + 1 == end_run() || run_start(r + 1) > t) return r;
  }
  // The runs from the oldest kept, by start: the last one starting at or before t.
  const auto from = runs_.begin() + static_cast<std::ptrdiff_t>(front_run_);
  const auto it = std::upper_bound(from, runs_.end(), t, [this](Time time, const Run& run) {
    return time < bound(run.first);
  });
  return dropped_runs_ + static_cast<std::size_t>(it - runs_.begin()) - 1;
}

std::size_t Air::BitLog::find_bit(std::size_t r, Time t, std::size_t hint) const {
  const Run& in = run(r);
  std::size_t b = hint < in.bits && bound(in.first + hint) <= t ? hint : 0;
  for (std::size_t steps = 0; steps < kWalk; ++steps, ++b)
    if (b + 1 == in.bits || bound(in.first + b + 1) > t) return b;
  // Bit starts are the run's bounds but its last: the last one at or before t.
  const auto first = bounds_.begin() + static_cast<std::ptrdiff_t>(in.first - dropped_bounds_);
  const auto it = std::upper_bound(first + static_cast<std::ptrdiff_t>(b), first + static_cast<std::ptrdiff_t>(in.bits), t);
  return static_cast<std::size_t>(it - first) - 1;
}

std::optional<Air::BitLog::Bit> Air::BitLog::last_starting_by(Time t, Cursor& cursor) const {
  if (empty() || t < bound(runs_[front_run_].first + front_bit_)) return std::nullopt;
  const std::size_t r = find_run(t, cursor.run);
  const std::size_t b = find_bit(r, t, r == cursor.run ? cursor.bit : 0);
  cursor = {r, b};
  const Run& in = run(r);
  return Bit{bound(in.first + b), bound(in.first + b + 1), in.value, &in.channel};
}

std::optional<Air::BitLog::Place> Air::BitLog::place_by(Time t, Cursor& cursor) const {
  const auto bit = last_starting_by(t, cursor);
  if (!bit) return std::nullopt;
  const Run& in = run(cursor.run);
  const Time* bounds = &bounds_[in.first + cursor.bit - dropped_bounds_];
  const Time next_run = cursor.run + 1 < end_run() ? run_start(cursor.run + 1) : kNever;
  const Time next_start = cursor.bit + 1 < in.bits ? bounds[1] : next_run;
  return Place{*bit, bounds, std::min(bound(in.first + in.bits), next_run), next_start};
}

void Air::BitLog::take(BitLog& from) {
  for (std::size_t r = from.oldest_run(); r < from.end_run(); ++r) {
    const Run& in = from.run(r);
    const auto first = from.bounds_.begin() + static_cast<std::ptrdiff_t>(in.first - from.dropped_bounds_);
    append(in.channel, std::span(first, first + static_cast<std::ptrdiff_t>(in.bits + 1)), in.value);
  }
  from.runs_.clear();
  from.bounds_.clear();
  from.dropped_runs_ = from.dropped_bounds_ = from.front_run_ = from.front_bit_ = 0;
}

void Air::BitLog::forget_ending_by(Time t) {
  while (!empty()) {
    const Run& oldest = runs_[front_run_];
    // Bit i ends at bound i + 1, rising within the run: the bits ending by t come first.
    const auto ends = bounds_.begin() + static_cast<std::ptrdiff_t>(oldest.first - dropped_bounds_) + 1;
    const auto past = std::upper_bound(ends + static_cast<std::ptrdiff_t>(front_bit_),
                                       ends + static_cast<std::ptrdiff_t>(oldest.bits), t);
    front_bit_ = static_cast<std::size_t>(past - ends);
    if (front_bit_ < oldest.bits) return;
    ++front_run_;
    front_bit_ = 0;
  }
}

}  // namespace sim::air
