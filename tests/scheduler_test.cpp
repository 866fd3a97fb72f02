// The event queue every model runs on: time order with ties in scheduling order, events
// added and cancelled from inside actions, ids that die with their event, actions
// destroyed exactly once, and no allocation per event once the queue is warm.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/scheduler.h"

// Present only in the sanitizer build, where the hooks see every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*)) __attribute__((weak));

namespace {

using sim::Scheduler;
using sim::Time;

// What ran, in order: (label, the time the action was given).
struct Log {
  std::vector<std::pair<int, Time>> ran;
  auto record(int label) {
    return [this, label](Time at) { ran.emplace_back(label, at); };
  }
  std::vector<int> labels() const {
    std::vector<int> out;
    for (const auto& r : ran) out.push_back(r.first);
    return out;
  }
};

TEST(Scheduler, RunsByTimeAndSameTimesInSchedulingOrder) {
  Scheduler s;
  Log log;
  const std::array<std::pair<Time, int>, 9> events{{{30, 0}, {10, 1}, {20, 2}, {10, 3}, {30, 4}, {0, 5}, {20, 6}, {10, 7}, {5, 8}}};
  for (const auto& [t, label] : events) s.at(t, log.record(label));
  EXPECT_EQ(s.next_time(), 0u);
  s.run_due(19);
  EXPECT_EQ(log.labels(), (std::vector<int>{5, 8, 1, 3, 7}));
  EXPECT_EQ(s.next_time(), 20u);
  s.run_due(1000);
  EXPECT_EQ(log.labels(), (std::vector<int>{5, 8, 1, 3, 7, 2, 6, 0, 4}));
  EXPECT_EQ(log.ran[2].second, 10u) << "an action is given its own time, not the time run_due was called with";
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.next_time(), sim::kNever);
}

TEST(Scheduler, ActionsScheduleMoreAndWhatFallsDueRunsInTheSameCall) {
  Scheduler s;
  Log log;
  s.at(10, [&](Time at) {
    log.ran.emplace_back(0, at);
    s.at(at, log.record(1));       // same time: after the events already due then
    s.at(at - 5, log.record(2));   // in the past: runs now, before anything later
    s.at(at + 10, log.record(3));  // beyond now: left for later
  });
  s.at(10, log.record(4));
  s.at(12, log.record(5));
  s.run_due(15);
  EXPECT_EQ(log.labels(), (std::vector<int>{0, 2, 4, 1, 5}));
  EXPECT_EQ(log.ran[1].second, 5u);
  EXPECT_EQ(s.next_time(), 20u);
  s.run_due(20);
  EXPECT_EQ(log.labels().back(), 3);
  EXPECT_TRUE(s.empty());
}

TEST(Scheduler, CancelRemovesOnlyAPendingEventAndIdsDieWithTheirEvent) {
  Scheduler s;
  Log log;
  const auto a = s.at(10, log.record(0));
  const auto b = s.at(10, log.record(1));
  const auto c = s.at(20, log.record(2));
  EXPECT_TRUE(s.cancel(b));
  EXPECT_FALSE(s.cancel(b)) << "cancelled twice";
  EXPECT_FALSE(s.cancel(0xDEAD'0000'0000'0005ULL)) << "an id that was never handed out";
  Scheduler::Id self = 0;
  bool self_cancel = true, other_cancel = false;
  self = s.at(15, [&](Time) {
    self_cancel = s.cancel(self);  // running: already spent
    other_cancel = s.cancel(c);
  });
  s.run_due(100);
  EXPECT_EQ(log.labels(), (std::vector<int>{0}));
  EXPECT_FALSE(self_cancel);
  EXPECT_TRUE(other_cancel);
  EXPECT_FALSE(s.cancel(a)) << "already ran";

  // A slot freed by a run event is reused; the old id must not reach the new event.
  const auto d = s.at(30, log.record(3));
  EXPECT_FALSE(s.cancel(a));
  EXPECT_FALSE(s.cancel(self));
  s.run_due(30);
  EXPECT_EQ(log.labels(), (std::vector<int>{0, 3}));
  EXPECT_FALSE(s.cancel(d));

  // clear() drops every pending event and their ids, also once their slots are reused.
  const auto e = s.at(40, log.record(4));
  const auto f = s.at(41, log.record(5));
  s.clear();
  EXPECT_TRUE(s.empty());
  s.at(50, log.record(6));
  s.at(51, log.record(7));
  EXPECT_FALSE(s.cancel(e));
  EXPECT_FALSE(s.cancel(f));
  s.run_due(100);
  EXPECT_EQ(log.labels(), (std::vector<int>{0, 3, 6, 7}));
}

// Against a plain list that finds the earliest (time, order) by a scan: thousands of
// schedules, cancels and runs in random order, with actions that schedule and cancel.
TEST(Scheduler, AgreesWithAPlainListOverARandomWorkload) {
  struct Ref {
    Time when;
    std::uint64_t order;
    int label;
    bool live;
  };
  std::vector<Ref> ref;
  std::uint64_t order = 0;
  Scheduler s;
  std::vector<Scheduler::Id> ids;  // by label
  std::vector<int> ran, expected;
  std::mt19937_64 rng(7);
  Time now = 0;

  std::function<void(Time, int)> schedule;  // schedules `label` in both
  auto action = [&](int label) {
    return [&, label](Time at) {
      ran.push_back(label);
      // Every third action schedules another one soon, some at its own time (earlier
      // times are another test's: the plain list below cannot follow them).
      if (label % 3 == 0) schedule(at + rng() % 3, static_cast<int>(ids.size()));
    };
  };
  schedule = [&](Time when, int label) {
    ref.push_back({when, order++, label, true});
    ids.push_back(s.at(when, action(label)));
  };
  // The reference's run_due: what the scheduler must do, step by step. The actions run
  // by the real one also feed the reference (through `schedule`), in the same order.
  auto run_both = [&](Time until) {
    s.run_due(until);
    for (;;) {
      Ref* best = nullptr;
      for (auto& r : ref)
        if (r.live && r.when <= until && (!best || r.when < best->when || (r.when == best->when && r.order < best->order)))
          best = &r;
      if (!best) break;
      best->live = false;
      expected.push_back(best->label);
    }
  };

  // The queue grows to a few hundred events, so cancels take entries from deep inside
  // the heap; a cancel names a live event or, one time in four, any event ever made.
  for (int step = 0; step < 6000; ++step) {
    const auto pick = rng() % 10;
    if (pick < 6) {
      schedule(now + rng() % 1000, static_cast<int>(ids.size()));
    } else if (pick < 9 && !ids.empty()) {
      std::vector<int> live;
      for (const auto& r : ref)
        if (r.live) live.push_back(r.label);
      const int label = (rng() % 4 == 0 || live.empty()) ? static_cast<int>(rng() % ids.size()) : live[rng() % live.size()];
      bool was_live = false;
      for (auto& r : ref)
        if (r.label == label && r.live) {
          was_live = true;
          r.live = false;
        }
      ASSERT_EQ(s.cancel(ids[static_cast<std::size_t>(label)]), was_live) << "label " << label;
    } else {
      now += rng() % 40;
      run_both(now);
      ASSERT_EQ(ran, expected) << "step " << step;
    }
  }
  run_both(sim::kNever - 1);
  EXPECT_EQ(ran, expected);
  EXPECT_TRUE(s.empty());
  EXPECT_GT(ran.size(), 1000u);
}

// A debugger's list of pending events: in the order they will run (ties by scheduling
// order), each with its own name, also where a cancelled event's slot was taken again.
TEST(Scheduler, PendingEventsAreListedInRunningOrderWithTheirNames) {
  Scheduler s;
  std::vector<std::string> ran;
  const auto named = [&](const char* what) { return [&ran, what](Time) { ran.emplace_back(what); }; };
  s.at(30, named("c"), "c");
  const auto gone = s.at(10, named("gone"), "gone");
  s.at(20, named("b1"), "b1");
  s.at(20, named("b2"), "b2");
  s.at(5, named("a"), "a");
  ASSERT_TRUE(s.cancel(gone));
  s.at(20, named("b3"), "b3");  // takes the cancelled event's slot
  s.at(40, named("unnamed"));

  std::vector<std::string> listed;
  std::vector<Time> times;
  s.for_each_pending([&](const Scheduler::Pending& p) {
    listed.emplace_back(p.what);
    times.push_back(p.at);
  });
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(times, (std::vector<Time>{5, 20, 20, 20, 30, 40}));
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b1", "b2", "b3", "c", "event"}));
  s.run_due(sim::kNever - 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b1", "b2", "b3", "c", "unnamed"}));
  EXPECT_EQ(s.size(), 0u);
}

TEST(Scheduler, ActionsAreDestroyedOnceWhetherRunCancelledOrCleared) {
  auto token = std::make_shared<int>(0);
  std::array<std::uint8_t, 200> ballast{};  // larger than the in-place buffer
  {
    Scheduler s;
    s.at(1, [token](Time) { ++*token; });
    const auto cancelled = s.at(2, [token](Time) { ++*token; });
    s.at(3, [token, ballast](Time) { *token += 10 + ballast[0]; });
    s.at(9, [token](Time) { ++*token; });  // cleared
    EXPECT_EQ(token.use_count(), 5);
    EXPECT_TRUE(s.cancel(cancelled));
    EXPECT_EQ(token.use_count(), 4);
    s.run_due(3);
    EXPECT_EQ(*token, 11);
    EXPECT_EQ(token.use_count(), 2) << "each run action is destroyed after running";
    s.clear();
    EXPECT_EQ(token.use_count(), 1);
    s.at(5, [token](Time) {});
  }
  EXPECT_EQ(token.use_count(), 1) << "the scheduler destroys what is still pending";
}

// Each event counts as a change unless its own action declared itself quiet: a quiet one
// does not make the next one quiet, nor does an event it schedules inherit it.
TEST(Scheduler, OnlyEventsThatDeclareThemselvesQuietAreNotCounted) {
  sim::Scheduler s;
  s.at(10, [&s](sim::Time) { s.quiet(); });
  s.at(20, [](sim::Time) {});
  s.at(30, [&s](sim::Time at) {
    s.quiet();
    s.at(at, [](sim::Time) {});  // due now, runs in the same call, loud
  });
  s.at(40, [&s](sim::Time) { s.quiet(); });
  const std::uint64_t counts[] = {0, 1, 2, 2};
  for (int i = 0; i < 4; ++i) {
    s.run_due(10 * (i + 1));
    EXPECT_EQ(s.loud_runs(), counts[i]) << "after the event at " << 10 * (i + 1);
  }
}

TEST(Scheduler, AThrowingActionLeavesTheQueueUsable) {
  Scheduler s;
  Log log;
  auto token = std::make_shared<int>(0);
  s.at(1, [token](Time) { throw std::runtime_error("model failed"); });
  s.at(1, log.record(1));
  s.at(2, log.record(2));
  EXPECT_THROW(s.run_due(5), std::runtime_error);
  EXPECT_EQ(token.use_count(), 1) << "the action that threw is gone";
  EXPECT_EQ(s.next_time(), 1u);
  s.run_due(5);
  EXPECT_EQ(log.labels(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(s.empty());
}

// ---- no allocation per event ----

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
void on_malloc(const volatile void*, std::size_t) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
void on_free(const volatile void*) {}

// A data clock as the transceiver's timer makes it: each edge schedules the next one,
// through a capture of a weak_ptr, a generation count and a std::function; and a UART
// frame that schedules its line changes and cancels the ones still pending.
TEST(Scheduler, NoAllocationPerEventOnceWarm) {
  if (!&__sanitizer_install_malloc_and_free_hooks) GTEST_SKIP() << "allocations are counted in the sanitizer build";
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);

  Scheduler s;
  auto state = std::make_shared<std::uint64_t>(0);
  std::uint64_t edges = 0, frames = 0, line_changes = 0;
  std::function<void(Time)> edge;
  std::function<void(Time)> inner = [&](Time at) { edge(at); };
  edge = [&](Time at) {
    ++edges;
    std::weak_ptr<std::uint64_t> weak = state;
    const std::uint64_t generation = ++*state;
    s.at(at + 12'500, [weak, generation, action = inner](Time t) {
      if (auto st = weak.lock(); st && *st == generation) action(t);
    });
    // Every 16 edges a "frame": ten line changes, half of them cancelled again.
    if (edges % 16 == 0) {
      ++frames;
      std::array<Scheduler::Id, 10> ids{};
      for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = s.at(at + 1000 * (i + 1), [&line_changes](Time) { ++line_changes; });
      for (std::size_t i = 0; i < ids.size(); i += 2) s.cancel(ids[i]);
    }
  };
  s.at(0, [&](Time at) { edge(at); });
  s.run_due(100 * 12'500);  // warm: the queue and its slots have their working size

  const std::uint64_t before = edges;
  allocations = 0;
  counting = true;
  s.run_due(20'000 * 12'500);
  counting = false;
  EXPECT_EQ(edges - before, 19'900u);
  EXPECT_EQ(line_changes, 5 * frames) << "half of each frame's line changes were cancelled";
  EXPECT_EQ(allocations.load(), 0u) << "allocations over " << edges - before << " events";
}

}  // namespace
