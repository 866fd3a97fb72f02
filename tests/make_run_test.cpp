// `make run` builds what it runs and nothing more: the images and linksim, not the
// sanitizer build of the models, the tests or the report, so a fresh clone shows the link
// long before `make test` would have finished building. Asked of the real make and the
// real build tree: the Makefile's own recipe in a dry run, then that build command in a
// dry run that treats every file as out of date (what a fresh clone would build).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Ran {
  int status;
  std::string out;
};

Ran sh(const std::string& command) {
  Ran r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
  r.status = ::pclose(p);
  return r;
}

const std::filesystem::path kBuild = std::filesystem::path(FIRMWARE_DIR).parent_path();

// A value of the build tree's CMakeCache.txt ("CMAKE_GENERATOR" -> "Unix Makefiles").
std::string cache_value(const std::string& key) {
  std::ifstream in(kBuild / "CMakeCache.txt");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return line.substr(line.find('=') + 1);
  return {};
}

// What `make run` would run to build, as the Makefile says it: its `cmake --build` line.
std::string make_run_build_command() {
  const auto source = cache_value("CMAKE_HOME_DIRECTORY");
  const auto dry = sh("make -n -s -C " + source + " run BUILD=" + kBuild.string() + " JOBS=1");
  EXPECT_EQ(dry.status, 0) << dry.out;
  const auto at = dry.out.find("cmake --build ");
  if (at == std::string::npos) return {};
  return dry.out.substr(at, dry.out.find('\n', at) - at);
}

struct BuiltCase {
  const char* label;
  const char* what;
  const char* seen;  // a part of the dry run's commands that shows it is built
  bool built;
};

class MakeRun : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(MakeRun, BuildsOnlyTheImagesAndLinksim) {
  if (cache_value("CMAKE_GENERATOR") != "Unix Makefiles") GTEST_SKIP() << "the dry run needs make's -n -B";
  static const std::string command = make_run_build_command();
  ASSERT_FALSE(command.empty()) << "make run has no cmake --build line";
  // -B: every target of that command as out of date; -n: only print the commands.
  static const Ran plan = sh(command + " -- -n -B");
  ASSERT_EQ(plan.status, 0) << plan.out.substr(0, 2000);
  const BuiltCase& c = GetParam();
  EXPECT_EQ(plan.out.find(c.seen) != std::string::npos, c.built) << c.what << " (" << c.seen << ") in " << command;
}

INSTANTIATE_TEST_SUITE_P(Cases, MakeRun,
                         ::testing::Values(BuiltCase{"linksim", "linksim", "linksim.dir/sim/app/main.cpp.o", true},
                                           BuiltCase{"models", "the models linksim links", "linkbench_board.dir/sim/board/board.cpp.o", true},
                                           BuiltCase{"core", "the core linksim links", "linkbench_core.dir/sim/core/cpu.cpp.o", true},
                                           BuiltCase{"tx_image", "the transmitter's image", "transmitter.elf", true},
                                           BuiltCase{"rx_image", "the receiver's image", "receiver.elf", true},
                                           BuiltCase{"tests", "the tests", "bench_tests.dir/", false},
                                           BuiltCase{"sanitized_models", "the models under sanitizers", "linkbench_checked_", false},
                                           BuiltCase{"report", "the report", "linkbench-report.dir/", false},
                                           BuiltCase{"naive_images", "the unoptimised images", "firmware-naive", false},
                                           BuiltCase{"core_test_images", "the core tests' images", "test-images", false}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
