// A program's peak resident size in a process of its own (see peak_memory.h).
#include "bench/peak_memory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace bench {

PeakRun run_for_peak(const std::vector<std::string>& argv) {
  static std::atomic<unsigned> runs{0};
  const auto figures = std::filesystem::temp_directory_path() /
                       fmt::format("linkbench-peak-{}-{}.txt", ::getpid(), runs++);
  // %M: the child's maximum resident set size in KiB, the last line of the file (time
  // puts a line about a failed or killed command before it).
  std::vector<std::string> args = {"/usr/bin/time", "--format=%M", "--output=" + figures.string()};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(fmt::format("cannot start {}", c_args[0]));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error(fmt::format("lost {}", c_args[0]));

  std::ifstream in(figures);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  std::filesystem::remove(figures);
  PeakRun run;
  try {
    run.peak_kib = std::stol(last);
  } catch (const std::exception&) {
    throw std::runtime_error(fmt::format("{} gave no peak for {}", c_args[0], argv.at(0)));
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace bench
