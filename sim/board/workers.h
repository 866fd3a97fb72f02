#pragma once
// A fixed set of threads for the World's rounds: run(homes, job) calls job(i) once for
// each job i, and returns when every call has returned. Job i goes first to thread
// homes[i] (the World gives a board the same one every round, so its core and memory stay
// in that core's caches); a thread done with its own jobs takes those another has not
// begun. So no job runs on two threads at once, and a thread the machine has put aside
// for a while (it is shared) holds up only the job it is in, never the others.
//
// A round is short (tens of microseconds of host time with many boards), so a thread
// waiting for the next one spins for a little while before it sleeps: a wake-up through
// the kernel costs about as much as a round.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace sim {

class Workers {
 public:
  // `count` threads in all, the caller's included (1: run() calls every job itself).
  explicit Workers(unsigned count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned count() const { return count_; }
  // job(i) for each i below homes.size(), each once, at once on the threads, job i first
  // offered to thread homes[i] % count() (0: the caller's). An exception must not leave a
  // job: the caller catches inside it (one leaving a worker ends the process). At most
  // kMaxJobs jobs.
  void run(std::span<const unsigned> homes, const std::function<void(std::size_t)>& job);
  static constexpr std::size_t kMaxJobs = 0xFFFF;

  // The threads this process may run on (its CPU affinity: taskset, a batch scheduler's
  // allotment), at least 1.
  static unsigned available();

 private:
  // One thread's jobs of the round, and which of them have been taken: the round, the
  // next to take and their number in one word, so that a thread late for a round takes
  // no job of the next one by mistake. A cache line each: the threads take from their
  // own at once.
  struct alignas(64) Queue {
    std::vector<std::size_t> jobs;
    std::atomic<std::uint64_t> claims{0};
  };
  void serve(unsigned self, std::stop_token stop);
  bool claim(Queue& q, std::uint32_t round, std::size_t& job);
  // Runs what it can take of round `round`: its own queue first, then the others'.
  void run_claimed(unsigned self, std::uint32_t round);

  unsigned count_;
  std::unique_ptr<Queue[]> queues_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t jobs_ = 0;                 // in this round
  std::atomic<std::uint32_t> round_{0};  // bumped to start a round; threads wait on it
  std::atomic<std::uint32_t> done_{0};   // jobs of this round that have returned
  std::vector<std::jthread> threads_;
};

}  // namespace sim
