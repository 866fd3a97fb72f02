// The emulator library's instances: what each one costs in memory.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "sim/board/board.h"

namespace {

// The process's anonymous mappings that are writable and executable: the library's code
// buffers, one per instance (1 GiB reserved each, touched as translations are written).
struct CodeBuffers {
  unsigned count = 0;
  long resident_kib = 0;
  long huge_kib = 0;  // of which transparent huge pages
};

CodeBuffers code_buffers() {
  std::ifstream in("/proc/self/smaps");
  CodeBuffers b;
  bool in_buffer = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string first, perms, offset, dev, inode, name;
    f >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      f >> perms >> offset >> dev >> inode >> name;
      in_buffer = perms == "rwxp" && inode == "0" && name.empty();
      b.count += in_buffer;
      continue;
    }
    long kib = 0;
    f >> kib;
    if (!in_buffer) continue;
    if (first == "Rss:") b.resident_kib += kib;
    if (first == "AnonHugePages:") b.huge_kib += kib;
  }
  return b;
}

// Boards of both images, each run past its start-up, so every instance has written its
// translations.
TEST(EngineMemory, CodeBuffersTakeNoHugePages) {
  std::vector<std::unique_ptr<sim::Board>> boards;
  for (const sim::Image* image : {&fwtest::transmitter_image(), &fwtest::receiver_image(), &fwtest::receiver_image()}) {
    boards.push_back(std::make_unique<sim::Board>("b" + std::to_string(boards.size()), *image));
    boards.back()->run_until(20 * sim::kPicosPerMicro * 1000);
    ASSERT_GT(boards.back()->instructions(), 10'000u);
  }
  const CodeBuffers b = code_buffers();
  ASSERT_GE(b.count, boards.size()) << "every board's instance has a code buffer";
  ASSERT_GT(b.resident_kib, 0) << "the translations are there to be counted";
  EXPECT_EQ(b.huge_kib, 0) << "the code buffers hold " << b.huge_kib << " KiB of huge pages (" << b.count
                           << " buffers, " << b.resident_kib << " KiB resident)";
}

}  // namespace
