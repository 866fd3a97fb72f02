#pragma once
// linksim run in-process for the tests: its exit code and what it wrote.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/app/linksim.h"
#include "sim/firmware/this_firmware.h"

namespace linksim_support {

struct Outcome {
  int code;
  std::string out, err;
};

inline Outcome linksim(std::vector<std::string> args, const sim::app::RunHooks& hooks = {}) {
  std::ostringstream out, err;
  const int code = sim::app::run_linksim(args, out, err, hooks);
  return {code, out.str(), err.str()};
}

// The run's output less what differs between runs for reasons outside the simulation: the
// wall-clock figures of the summary.
inline std::string without_wall_clock(std::string out) {
  const auto at = out.find(" s wall, ");
  if (at == std::string::npos) return out;
  const auto open = out.rfind('(', at), close = out.find(')', at);
  return out.replace(open, close - open + 1, "(wall)");
}

inline int lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Where the tests write: a folder of the build tree, never the machine's temporary folder.
inline std::filesystem::path scratch_dir() {
  std::filesystem::create_directories(SCRATCH_DIR);
  return SCRATCH_DIR;
}

inline const std::string kTx = FIRMWARE_DIR "/transmitter.elf";
inline const std::string kRx = FIRMWARE_DIR "/receiver.elf";

// The lines of a block of console text (an image's start lines), without line feeds.
inline std::vector<std::string> lines_of(std::string_view block) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = std::min(block.find('\n', at), block.size());
    out.emplace_back(block.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The receiver's two lines for the transmitter's frame, each as linksim shows it (no
// line feed), and the first line both images print.
inline const std::string kReportLine = std::string(sim::firmware::kReceivedPrefix).append(sim::firmware::kFrameText);
inline const std::string kCountLine = std::string(sim::firmware::kCountPrefix).append(sim::firmware::kFrameCount);
inline const std::string kFirstLine = lines_of(sim::firmware::kReceiverStartLines).front();

// The receiver with its first instruction, the reset vector, made undefined: it faults
// before it could arm.
inline void write_faulting_at_reset(const std::filesystem::path& to) {
  std::ifstream in(kRx, std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), {});
  auto word = [&elf](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(elf[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(elf[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(elf[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(elf[at + 3])) << 24;
  };
  const std::uint32_t first_segment = word(word(0x1C) + 4);  // e_phoff, then the first p_offset
  const std::array<char, 4> undefined = {'\xF0', '\x00', '\xF0', '\xE7'};  // 0xE7F000F0
  std::copy(undefined.begin(), undefined.end(), elf.begin() + first_segment);
  std::ofstream(to, std::ios::binary) << elf;
}

}  // namespace linksim_support
