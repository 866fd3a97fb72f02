/*
 * Loads firmware images, names positions in the fixed frame, places bits in simulated time and
 * runs helper programs. The describe functions take a bit index, divide it down to a byte index
 * and name that byte by comparing it with offsets that follow the layout frame_bytes builds, so
 * the layout and the offsets must change together. spawn_process returns a pid that wait_process
 * can then reap. Only progress keeps state between calls.
 */
#include "bench/common.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

ImageFile ImageFile::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw sim::ImageError(fmt::format("firmware image {}: cannot open", path));
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {sim::Image::load(path), std::move(bytes)};
}

// The cast matters: a negative char would be sign-extended and flip the upper 56 bits of h as
// well. The product wraps modulo 2^64, and an empty file gives the starting value.
std::uint64_t ImageFile::fingerprint() const {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

Build Build::load(std::string name, const std::string& dir) {
  return Build{std::move(name), dir, ImageFile::load(dir + "/transmitter.elf"), ImageFile::load(dir + "/receiver.elf")};
}

std::vector<std::uint8_t> frame_bytes() {
  std::vector<std::uint8_t> bytes(kPreambleBits / 8, 0x55);
  // Most significant byte first: 32 sync bits give shifts of 24, 16, 8 and 0. kSyncBits must be a
  // multiple of 8, or the unsigned i would wrap past zero.
  for (unsigned i = kSyncBits; i > 0; i -= 8) bytes.push_back(static_cast<std::uint8_t>(kSyncWord >> (i - 8)));
  for (char c : kText) bytes.push_back(static_cast<std::uint8_t>(c));
  bytes.push_back(0xFF);
  return bytes;
}

namespace {

constexpr std::size_t kFirstSync = kPreambleBits / 8;
constexpr std::size_t kFirstText = kFirstSync + kSyncBits / 8;
constexpr std::size_t kTerminator = kFirstText + kText.size();

// j counts from 0, the numbers in the text from 1. An index past the terminator gets a plain "byte
// j" without reading bytes[j].
std::string describe_byte(std::size_t j) {
  const auto bytes = frame_bytes();
  if (j < kFirstSync) return fmt::format("preamble byte {}", j + 1);
  if (j < kFirstText) return fmt::format("sync byte {} (0x{:02X})", j - kFirstSync + 1, bytes[j]);
  if (j == kFirstText) return fmt::format("the first text byte '{}'", static_cast<char>(bytes[j]));
  if (j < kTerminator) return fmt::format("text byte {} '{}'", j - kFirstText + 1, static_cast<char>(bytes[j]));
  if (j == kTerminator) return "the terminator 0xFF";
  return fmt::format("byte {}", j);
}

}  // namespace

// For example, k = 10 lies in byte 10 / 8 = 1 and is its bit 7 - 2 = 5.
std::string describe_frame_bit(std::size_t k) {
  // Bits go most significant first: the first bit of a byte is its bit 7.
  return fmt::format("bit {} of {}", 7 - k % 8, describe_byte(k / 8));
}

std::string describe_window_before(std::size_t k) {
  if (k % 8 == 0) return "before " + describe_byte(k / 8);
  return "before " + describe_frame_bit(k);
}

// The preamble length must match exactly, so a frame that lost even one preamble bit is refused
// here.
bool is_the_frame(const sim::air::Frame& f) {
  return f.terminated && f.preamble_bits == kPreambleBits && f.sync_word == kSyncWord && f.sync_bits == kSyncBits &&
         std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()) == kText;
}

sim::Time bit_start(sim::Time origin, double rate_bps, std::uint64_t k) {
  // Computed from the origin each time, so rounding does not add up: at 30,000 bps bit 3 starts at
  // 100,000,000 ps, while three rounded periods would give 99,999,999.
  const long double ps = static_cast<long double>(k) * static_cast<long double>(sim::kPicosPerSecond) / rate_bps;
  return origin + static_cast<sim::Time>(std::llround(ps));
}

void progress(std::string_view line) {
  static std::mutex mutex;
  static const auto start = std::chrono::steady_clock::now();
  // Held through the flush, so lines from several threads stay whole and their stamps never run
  // backwards.
  const std::lock_guard lock(mutex);
  fmt::print(stderr, "[bench {:6.1f} s] {}\n",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), line);
  std::fflush(stderr);
}

int spawn_process(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  // posix_spawn wants pointers to mutable strings, so argv points into a copy that outlives the
  // call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC drops an earlier run's text when a caller reuses the file, as measure_debug_cost does.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(fmt::format("cannot start {}", args.at(0)));
  return pid;
}

int wait_process(int pid, double guard_s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(guard_s);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The child has been killed and reaped by now. No ordinary ending gives -1, so callers can
      // tell a timeout from an exit code.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by signal 11 gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace bench
