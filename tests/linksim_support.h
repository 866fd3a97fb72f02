#pragma once
// linksim run in-process for the tests: its exit code and what it wrote.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sim/app/linksim.h"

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

inline int lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Where the tests write: a folder of the build tree, never the machine's temporary folder.
inline std::filesystem::path scratch_dir() {
  std::filesystem::create_directories(SCRATCH_DIR);
  return SCRATCH_DIR;
}

inline const std::string kTx = FIRMWARE_DIR "/transmitter.elf";
inline const std::string kRx = FIRMWARE_DIR "/receiver.elf";

}  // namespace linksim_support
