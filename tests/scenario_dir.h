#pragma once
// A folder of its own per test, where scenario files name the images of this build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/linksim_support.h"

namespace linksim_support {

// A folder of its own per test, where scenarios name the images of this build tree.
class ScenarioDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    dir_ = linksim_support::scratch_dir() / ("linksim_test_" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The shipped files name the images of `make`'s build tree relative to themselves; the
  // tests run the same text against this build's images.
  std::filesystem::path write(const std::string& file, std::string text) {
    const std::string from = "../build/firmware/", to = FIRMWARE_DIR "/";
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    const auto path = dir_ / file;
    std::ofstream(path) << text;
    return path;
  }
  Outcome run(const std::filesystem::path& scenario) { return linksim_support::linksim({"scenario", scenario.string()}); }
  std::filesystem::path dir_;
};

}  // namespace linksim_support
