// A fixed set of threads for the World's rounds (see workers.h).
#include "sim/board/workers.h"

#include <sched.h>

#include <algorithm>

namespace sim {
namespace {

// About 50 us of spinning at a pause instruction's 30-40 ns: longer than the gap between
// two rounds (the caller working out the next round's limits), far shorter than a step.
constexpr unsigned kSpins = 1500;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Waits until `value` differs from `old`: spinning first, then asleep in the kernel.
std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
  for (unsigned i = 0; i < kSpins; ++i) {
    const std::uint32_t now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    relax();
  }
  value.wait(old, std::memory_order_acquire);
  return value.load(std::memory_order_acquire);
}

// A queue's claims: round in the top 32 bits, next job in the middle 16, number of jobs in the low 16.
constexpr std::uint64_t pack(std::uint32_t round, std::size_t next, std::size_t jobs) {
  return std::uint64_t{round} << 32 | std::uint64_t{next} << 16 | jobs;
}
constexpr std::uint32_t round_of(std::uint64_t c) { return static_cast<std::uint32_t>(c >> 32); }
constexpr std::size_t next_of(std::uint64_t c) { return (c >> 16) & 0xFFFF; }
constexpr std::size_t jobs_of(std::uint64_t c) { return c & 0xFFFF; }

}  // namespace

Workers::Workers(unsigned count) : count_(std::max(count, 1u)), queues_(std::make_unique<Queue[]>(count_)) {
  for (unsigned w = 1; w < count_; ++w)
    threads_.emplace_back([this, w](std::stop_token stop) { serve(w, stop); });
}

Workers::~Workers() {
  for (auto& t : threads_) t.request_stop();
  round_.fetch_add(1, std::memory_order_release);
  round_.notify_all();
  // The jthreads join as they go.
}

bool Workers::claim(Queue& q, std::uint32_t round, std::size_t& job) {
  std::uint64_t c = q.claims.load(std::memory_order_acquire);
  for (;;) {
    if (round_of(c) != round || next_of(c) >= jobs_of(c)) return false;
    if (q.claims.compare_exchange_weak(c, c + (std::uint64_t{1} << 16), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      job = q.jobs[next_of(c)];
      return true;
    }
  }
}

// A round's jobs, queues and job_ stay as they are until every job has returned, and a job
// is only taken while its round is the current one.
void Workers::run_claimed(unsigned self, std::uint32_t round) {
  for (unsigned k = 0; k < count_; ++k) {
    Queue& q = queues_[(self + k) % count_];
    for (std::size_t i = 0; claim(q, round, i);) {
      const std::size_t jobs = jobs_;  // read before this job counts as done: then the next round may begin
      (*job_)(i);
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == jobs) done_.notify_all();
    }
  }
}

void Workers::run(std::span<const unsigned> homes, const std::function<void(std::size_t)>& job) {
  const std::size_t jobs = std::min(homes.size(), kMaxJobs);
  if (threads_.empty() || jobs <= 1) {
    for (std::size_t i = 0; i < jobs; ++i) job(i);
    return;
  }
  const std::uint32_t round = round_.load(std::memory_order_relaxed) + 1;
  for (unsigned w = 0; w < count_; ++w) queues_[w].jobs.clear();
  for (std::size_t i = 0; i < jobs; ++i) queues_[homes[i] % count_].jobs.push_back(i);
  job_ = &job;
  jobs_ = jobs;
  done_.store(0, std::memory_order_relaxed);
  for (unsigned w = 0; w < count_; ++w)
    queues_[w].claims.store(pack(round, 0, queues_[w].jobs.size()), std::memory_order_relaxed);
  round_.store(round, std::memory_order_release);  // publishes the queues, job_ and the caller's set-up
  round_.notify_all();
  run_claimed(0, round);
  for (std::uint32_t finished = done_.load(std::memory_order_acquire); finished < jobs;)
    finished = wait_for_change(done_, finished);
}

void Workers::serve(unsigned self, std::stop_token stop) {
  std::uint32_t seen = 0;
  for (;;) {
    seen = wait_for_change(round_, seen);
    if (stop.stop_requested()) return;
    run_claimed(self, seen);
  }
}

unsigned Workers::available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace sim
