#pragma once
// A model's log of what it saw (transactions, console bytes, decoded frames) that keeps
// its first `limit` entries and counts every one. Tests read the entries back; a long
// run (linksim, an hour's soak) keeps none and counts, listening to each entry as it is
// made instead, so its memory does not grow with simulated time.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

// What every log keeps unless told otherwise: enough for any test's run of a few
// simulated seconds, and a bound for a run that forgot to turn keeping off.
inline constexpr std::size_t kDefaultKept = 10000;

template <typename T>
class KeptLog {
 public:
  explicit KeptLog(std::size_t limit = kDefaultKept) : limit_(limit) {}

  // Counts the entry and keeps it (moved from `entry`) while fewer than the limit are
  // kept; returns the kept entry, or nullptr when it was only counted and `entry` is
  // left as it was.
  const T* add(T&& entry) {
    ++count_;
    if (kept_.size() >= limit_) return nullptr;
    kept_.push_back(std::move(entry));
    return &kept_.back();
  }
  // A lower limit drops the entries beyond it at once.
  void set_limit(std::size_t limit) {
    limit_ = limit;
    if (kept_.size() > limit_) {
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(limit_), kept_.end());
      kept_.shrink_to_fit();
    }
  }
  std::size_t limit() const { return limit_; }
  const std::vector<T>& kept() const { return kept_; }
  std::uint64_t count() const { return count_; }  // every entry added since the last clear
  void clear() {
    kept_.clear();
    count_ = 0;
  }

 private:
  std::size_t limit_;
  std::vector<T> kept_;
  std::uint64_t count_ = 0;
};

}  // namespace sim
