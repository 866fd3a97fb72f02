#pragma once
// Future events of one board, in simulated time. Models schedule what happens later
// (a clock edge, a UART frame ending); the CPU runs until the earliest one is due and
// the board runs it there. Events due at the same time run in the order they were
// scheduled, so a run is deterministic.
//
// A board runs tens of thousands of events per simulated second (every data-clock edge
// is one), so an event costs no allocation once the queue has grown to its working size.
// Each action lives in place in a slot of its own; slots are reused and never move (they
// sit in fixed chunks that are only ever added), so an action may schedule more while it
// runs. The queue is a binary heap of {time, sequence, slot}, and each slot knows where
// its entry sits in the heap, so cancel() takes the entry out directly. An id names a
// slot and that slot's use: an id whose event has run, was cancelled or was cleared
// names nothing, even after the slot has been reused.
//
// Each event carries a name (what it is, for a debugger's list of pending events): a
// pointer to a literal, so naming costs nothing either.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/core/time.h"

namespace sim {

namespace detail {

// A void(Time) callable stored inside the object. Callables larger than the buffer are
// kept on the heap (one allocation per event again): keep captures small.
class InplaceAction {
 public:
  static constexpr std::size_t kCapacity = 64;  // a weak_ptr, a counter and a std::function fit

  InplaceAction() = default;
  InplaceAction(const InplaceAction&) = delete;
  InplaceAction& operator=(const InplaceAction&) = delete;
  ~InplaceAction() { reset(); }

  template <typename F>
  void emplace(F&& f) {
    using D = std::decay_t<F>;
    reset();
    if constexpr (fits<D>) {
      ::new (static_cast<void*>(buffer_)) D(std::forward<F>(f));
      ops_ = &kOps<D>;
    } else {
      emplace(Boxed<D>{std::make_unique<D>(std::forward<F>(f))});
    }
  }

  // This action as a copy of `other`'s callable (a saved queue put back); false, and
  // empty, when that callable cannot be copied.
  bool copy_from(const InplaceAction& other) {
    reset();
    if (!other.ops_) return true;
    if (!other.ops_->copy) return false;
    other.ops_->copy(buffer_, other.buffer_);
    ops_ = other.ops_;
    return true;
  }

  void operator()(Time at) { ops_->invoke(buffer_, at); }
  explicit operator bool() const { return ops_ != nullptr; }

  void reset() {
    if (!ops_) return;
    const Ops* ops = std::exchange(ops_, nullptr);
    ops->destroy(buffer_);
  }

 private:
  struct Ops {
    void (*invoke)(void* object, Time at);
    void (*destroy)(void* object);
    void (*copy)(void* to, const void* from);  // nullptr: the callable is move-only
  };
  // A callable too large for the buffer, on the heap; a copy copies the callable.
  template <typename D>
  struct Boxed {
    std::unique_ptr<D> held;
    Boxed(std::unique_ptr<D> d) : held(std::move(d)) {}
    Boxed(Boxed&&) = default;
    Boxed(const Boxed& o) requires std::is_copy_constructible_v<D> : held(std::make_unique<D>(*o.held)) {}
    void operator()(Time at) { (*held)(at); }
  };
  template <typename D>
  static constexpr bool fits = sizeof(D) <= kCapacity && alignof(D) <= alignof(std::max_align_t);
  template <typename D>
  static constexpr auto copier() -> void (*)(void*, const void*) {
    if constexpr (std::is_copy_constructible_v<D>)
      return [](void* to, const void* from) { ::new (to) D(*std::launder(static_cast<const D*>(from))); };
    else
      return nullptr;
  }
  template <typename D>
  static constexpr Ops kOps{
      [](void* object, Time at) { (*std::launder(static_cast<D*>(object)))(at); },
      [](void* object) { std::launder(static_cast<D*>(object))->~D(); },
      copier<D>(),
  };

  alignas(std::max_align_t) std::byte buffer_[kCapacity];
  const Ops* ops_ = nullptr;
};

}  // namespace detail

class Scheduler {
 public:
  using Action = std::function<void(Time at)>;  // what models hand on; any void(Time) callable is taken
  using Id = std::uint64_t;

  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // `what` names the event for a debugger's list of pending events (a string that lives
  // as long as the program: a literal).
  template <typename F>
    requires std::is_invocable_v<std::decay_t<F>&, Time>
  Id at(Time when, F&& action, const char* what = "event") {
    const std::uint32_t s = take_slot();
    Slot& slot = slot_at(s);
    slot.action.emplace(std::forward<F>(action));
    slot.what = what;
    slot.heap_index = static_cast<std::uint32_t>(queue_.heap.size());
    queue_.heap.push_back({when, queue_.next_seq++, s});
    sift_up(slot.heap_index);
    return id_of(s, slot.use);
  }

  // Removes a pending event; false if it already ran (or is running), was cancelled or
  // cleared, or never existed.
  bool cancel(Id id) {
    const auto s = static_cast<std::uint32_t>(id & kSlotMask);
    if (s >= queue_.slot_count) return false;
    Slot& slot = slot_at(s);
    if (slot.heap_index == kNotQueued || (slot.use & kUseMask) != id >> kSlotBits) return false;
    remove_entry(slot.heap_index);
    release(s);
    return true;
  }

  Time next_time() const { return queue_.heap.empty() ? kNever : queue_.heap.front().when; }
  // The earliest pending event but one: the first found due at `when` and named `what`
  // (the same literal it was scheduled with) does not count. A walk over the queue.
  Time next_time_except(Time when, const char* what) const {
    Time next = kNever;
    bool skipped = false;
    for (const Entry& e : queue_.heap) {
      if (!skipped && e.when == when && slot_at(e.slot).what == what) {
        skipped = true;
        continue;
      }
      next = std::min(next, e.when);
    }
    return next;
  }

  // Runs every event due at or before `now`, earliest first; actions may schedule more.
  void run_due(Time now) {
    while (!queue_.heap.empty() && queue_.heap.front().when <= now) {
      const Entry due = queue_.heap.front();
      remove_entry(0);
      Slot& slot = slot_at(due.slot);
      ++slot.use;  // its id is spent before the action runs: cancelling it from there fails
      // The slot goes back to the free list only after the action, even if it throws:
      // until then nothing can be placed over the action that is running.
      struct Release {
        Scheduler& scheduler;
        std::uint32_t s;
        ~Release() { scheduler.free_slot(s); }
      } release{*this, due.slot};
      quiet_ = false;
      slot.action(due.when);
      if (!quiet_) ++queue_.loud_runs;
    }
  }

  // Called by a running action that changed nothing anyone else can see (no net driven,
  // no register value changed, only the model's own bookkeeping): the loop fast-forward
  // keeps its comparison of loop passes across such an event. Any other event counts as
  // a change.
  void quiet() { quiet_ = true; }
  // Events run so far that did not call quiet().
  std::uint64_t loud_runs() const { return queue_.loud_runs; }

  bool empty() const { return queue_.heap.empty(); }
  // Events scheduled since the scheduler was made (cleared ones too).
  std::uint64_t scheduled() const { return queue_.next_seq; }
  std::size_t size() const { return queue_.heap.size(); }

  // The pending events, earliest first (in the order they will run), for a debugger to
  // look at. Sorts a copy of the heap: only a debugger's request pays for it.
  struct Pending {
    Time at;
    const char* what;
  };
  template <typename F>
  void for_each_pending(F&& f) const {
    std::vector<Entry> order = queue_.heap;
    std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) { return a.before(b); });
    for (const Entry& e : order) f(Pending{e.when, slot_at(e.slot).what});
  }

  // The queue as it stands, each pending action copied, to put this same scheduler back
  // there later (restore). The actions still refer to the models that scheduled them, so
  // a copy belongs to this scheduler's board alone. Throws std::logic_error naming an
  // event whose action cannot be copied.
  class Saved;
  Saved save() const {
    Saved s;
    copy_slots(chunks_, s.chunks_, queue_.slot_count);
    s.queue_ = queue_;
    return s;
  }
  // Not while an action runs.
  void restore(const Saved& s) {
    copy_slots(s.chunks_, chunks_, s.queue_.slot_count);
    queue_ = s.queue_;
    quiet_ = false;
  }

  // Drops every pending event (an action that is running finishes).
  void clear() {
    for (const Entry& e : queue_.heap) {
      ++slot_at(e.slot).use;
      free_slot(e.slot);
    }
    queue_.heap.clear();
  }

 private:
  // An id: the slot in its low bits, the slot's use count (modulo 2^40) above them.
  static constexpr unsigned kSlotBits = 24;  // live events at once: up to 16 M
  static constexpr Id kSlotMask = (Id{1} << kSlotBits) - 1;
  static constexpr Id kUseMask = ~Id{0} >> kSlotBits;
  static constexpr std::uint32_t kNotQueued = 0xFFFFFFFF;

  struct Entry {
    Time when;
    std::uint64_t seq;  // order of scheduling, for events due at the same time
    std::uint32_t slot;
    bool before(const Entry& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  struct Slot {
    detail::InplaceAction action;
    const char* what = "event";
    std::uint64_t use = 0;  // bumped whenever an event leaves the slot: old ids stop matching
    std::uint32_t heap_index = kNotQueued;
  };

  static constexpr unsigned kChunkBits = 6;  // slots per chunk: 64
  static constexpr std::uint32_t kChunkMask = (1u << kChunkBits) - 1;

  static Id id_of(std::uint32_t slot, std::uint64_t use) { return (use & kUseMask) << kSlotBits | slot; }
  Slot& slot_at(std::uint32_t s) { return chunks_[s >> kChunkBits][s & kChunkMask]; }
  const Slot& slot_at(std::uint32_t s) const { return chunks_[s >> kChunkBits][s & kChunkMask]; }

  std::uint32_t take_slot() {
    if (!queue_.free.empty()) {
      const std::uint32_t s = queue_.free.back();
      queue_.free.pop_back();
      return s;
    }
    if (queue_.slot_count > kSlotMask) throw std::length_error("scheduler: too many pending events");
    if ((queue_.slot_count & kChunkMask) == 0) chunks_.push_back(std::make_unique<Slot[]>(kChunkMask + 1));
    return queue_.slot_count++;
  }

  // A cancelled event: its id is spent and its slot free.
  void release(std::uint32_t s) {
    ++slot_at(s).use;
    free_slot(s);
  }
  void free_slot(std::uint32_t s) {
    Slot& slot = slot_at(s);
    slot.heap_index = kNotQueued;
    slot.action.reset();
    queue_.free.push_back(s);
  }

  void place(std::size_t i, const Entry& e) {
    queue_.heap[i] = e;
    slot_at(e.slot).heap_index = static_cast<std::uint32_t>(i);
  }

  // Takes the entry at heap index i out and restores the heap order.
  void remove_entry(std::size_t i) {
    slot_at(queue_.heap[i].slot).heap_index = kNotQueued;
    const Entry last = queue_.heap.back();
    queue_.heap.pop_back();
    if (i == queue_.heap.size()) return;
    place(i, last);
    if (i > 0 && last.before(queue_.heap[(i - 1) / 2]))
      sift_up(i);
    else
      sift_down(i);
  }

  void sift_up(std::size_t i) {
    const Entry e = queue_.heap[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!e.before(queue_.heap[parent])) break;
      place(i, queue_.heap[parent]);
      i = parent;
    }
    place(i, e);
  }

  void sift_down(std::size_t i) {
    const Entry e = queue_.heap[i];
    const std::size_t n = queue_.heap.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && queue_.heap[child + 1].before(queue_.heap[child])) ++child;
      if (!queue_.heap[child].before(e)) break;
      place(i, queue_.heap[child]);
      i = child;
    }
    place(i, e);
  }

  // The first `count` slots of `from` into `to`, which ends with just the chunks they need.
  static void copy_slots(const std::vector<std::unique_ptr<Slot[]>>& from, std::vector<std::unique_ptr<Slot[]>>& to,
                         std::uint32_t count) {
    const std::size_t chunks = (count + kChunkMask) >> kChunkBits;
    to.resize(chunks);
    for (std::size_t c = 0; c < chunks; ++c) {
      if (!to[c]) to[c] = std::make_unique<Slot[]>(kChunkMask + 1);
      for (std::uint32_t i = 0; i <= kChunkMask; ++i) {
        const Slot& a = from[c][i];
        Slot& b = to[c][i];
        if (!b.action.copy_from(a.action)) throw std::logic_error(std::string("scheduler: the action of event '") +
                                                                  a.what + "' cannot be copied");
        b.what = a.what;
        b.use = a.use;
        b.heap_index = a.heap_index;
      }
    }
  }

  // The queue's order and counts, copied whole by save() and put back whole by restore(),
  // so a member added here is restored with the others. The slots are not in it: each
  // holds its action in place, copied slot by slot through the action's own copy
  // (copy_slots), in chunks that never move while an action in one runs.
  struct Queue {
    std::uint32_t slot_count = 0;
    std::vector<std::uint32_t> free;
    std::vector<Entry> heap;
    std::uint64_t next_seq = 0;
    std::uint64_t loud_runs = 0;
  };
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  Queue queue_;
  bool quiet_ = false;  // of the action running now: never saved, false after a restore

 public:
  class Saved {
    friend class Scheduler;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    Queue queue_;
  };
};

}  // namespace sim
