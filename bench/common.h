#pragma once
// What every measurement of the report shares: the two firmware builds, the frame the
// transmitter role sends, the channel it is configured for, and conversions between
// simulated picoseconds and the core's cycles at the undivided 41.78 MHz clock (the
// firmware sets the divider to 0 before any measured window).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/channel.h"
#include "sim/air/frame_decoder.h"
#include "sim/core/clock.h"
#include "sim/core/image.h"
#include "sim/core/time.h"
#include "sim/firmware/this_firmware.h"

namespace bench {

inline constexpr std::string_view kText = sim::firmware::kFrameText;
inline constexpr std::uint32_t kSyncWord = sim::firmware::kSyncWord;
inline constexpr unsigned kSyncBits = sim::firmware::kSyncBits;
inline constexpr unsigned kPreambleBits = sim::firmware::kPreambleBits;
inline constexpr std::size_t kFrameBytes = 29;
inline constexpr std::size_t kFrameBits = kFrameBytes * 8;
// 915.000 MHz at DATA_RATE 400 (40.0 kbps): the channel both images configure.
inline constexpr sim::air::Channel kChannel{0x23313B, 400};
inline constexpr double kConfiguredRate = 40'000.0;

// The console from reset up to an armed receiver, and one clean report.
inline constexpr std::string_view kReceiverStartLines = sim::firmware::kReceiverStartLines;
inline const std::string kCleanReport = sim::firmware::received_report(kText, sim::firmware::kFrameCount);
inline constexpr std::string_view kFrameLine = sim::firmware::kSentLine;

// One firmware image as loaded: the bench's view and the file's bytes, read together so
// the report describes the image it ran even if the file is rebuilt meanwhile.
struct ImageFile {
  sim::Image image;
  std::vector<char> bytes;
  std::uint64_t fingerprint() const;               // FNV-1a of the file: which build the figures are of
  static ImageFile load(const std::string& path);  // throws sim::ImageError
};

// One firmware build: its two images.
struct Build {
  std::string name;  // "shipped", "naive"
  std::string dir;
  ImageFile transmitter;
  ImageFile receiver;
  static Build load(std::string name, const std::string& dir);  // throws sim::ImageError
};

// Preamble, sync word, text, terminator: the 29 bytes of one frame.
std::vector<std::uint8_t> frame_bytes();
// Where bit k (0..231) of a frame sits, for people: "bit 5 of sync byte 2 (0xAA)".
std::string describe_frame_bit(std::size_t k);
// The window that ends at bit k: "before the first text byte 'I'" for the first bit of a
// byte, else the bit itself.
std::string describe_window_before(std::size_t k);
// A frame decoded off the air is the fixed frame, complete.
bool is_the_frame(const sim::air::Frame& f);

// Core cycles at 41.78 MHz in a span of simulated time (fractional: edges of the data
// clock fall between core cycles).
inline double cycles_in(sim::Time span) {
  return static_cast<double>(span) *
         (static_cast<double>(sim::CoreClock::kBaseHz) / static_cast<double>(sim::kPicosPerSecond));
}
// Start of bit k of a stream at `rate_bps` that starts at `origin`, to the picosecond.
sim::Time bit_start(sim::Time origin, double rate_bps, std::uint64_t k);

// Progress lines on stderr, stamped with the wall-clock time since the first; safe from
// several threads.
void progress(std::string_view line);

// A program of its own (args[0], a path) with stdin on /dev/null and stdout and stderr
// written to the files named. Throws std::runtime_error when it cannot be started.
int spawn_process(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                  const std::string& err = "/dev/null");
// Its exit code (128 + the signal that ended it) once it has ended; one that outlives
// `guard_s` seconds is killed, and gives -1.
int wait_process(int pid, double guard_s);
std::string read_text(const std::string& path);

}  // namespace bench
