// The receiver's branches by family (see coverage_report.h).
#include "sim/fuzz/coverage_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sim/core/image.h"
#include "sim/profile/source_lines.h"

namespace sim::fuzz {
namespace {

std::string source_text(const std::string& file, std::uint32_t line) {
  std::ifstream in(file);
  std::string text;
  for (std::uint32_t n = 1; std::getline(in, text); ++n)
    if (n == line) {
      const auto first = text.find_first_not_of(" \t");
      return first == std::string::npos ? "" : text.substr(first);
    }
  return "";
}

std::string families_that(const std::map<Family, profile::ExecutionCounts>& by_family, std::uint32_t slot,
                          bool passed) {
  std::vector<std::string> names;
  for (const auto& [family, counts] : by_family)
    if ((passed ? counts.passed[slot] : counts.failed[slot]) != 0) names.emplace_back(family_name(family));
  if (names.empty()) return "none";
  if (names.size() == kFamilyCount) return "every family";
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

profile::ExecutionCounts all_families(const std::map<Family, profile::ExecutionCounts>& by_family) {
  profile::ExecutionCounts all;
  for (const auto& [family, counts] : by_family) all.add(counts);
  return all;
}

std::string render_branch_coverage(const std::string& image_path,
                                   const std::map<Family, profile::ExecutionCounts>& by_family,
                                   const std::vector<std::string>& functions) {
  const profile::SourceLines source = profile::SourceLines::load(image_path);
  const Image image = Image::load(image_path);
  const profile::ExecutionCounts all = all_families(by_family);
  std::string out = fmt::format("coverage of {}: each conditional instruction, and the families whose cases took "
                                "each way (taken: its condition passed)\n",
                                fmt::join(functions, " and "));
  std::vector<std::string> unreached;
  for (const auto& name : functions) {
    const auto fn = image.find(name);
    if (!fn || !fn->function) {
      out += fmt::format("  {}: not in the image\n", name);
      continue;
    }
    out += fmt::format("  {}\n", name);
    const std::uint32_t from = profile::canonical(fn->address), to = from + fn->size;
    for (const auto& ins : source.instructions) {
      if (!ins.conditional || ins.address < from || ins.address >= to) continue;
      const std::uint32_t slot = profile::code_slot(ins.address);
      const std::string where = fmt::format("{}:{} (0x{:08X})", std::filesystem::path(source.files[ins.file]).filename().string(),
                                            ins.line, ins.address);
      out += fmt::format("    {:<30} {}\n", where, source_text(source.files[ins.file], ins.line));
      out += fmt::format("      taken {:>12}: {}\n", all.passed[slot], families_that(by_family, slot, true));
      out += fmt::format("      not taken {:>8}: {}\n", all.failed[slot], families_that(by_family, slot, false));
      if (all.passed[slot] == 0) unreached.push_back(fmt::format("{} {} taken", name, where));
      if (all.failed[slot] == 0) unreached.push_back(fmt::format("{} {} not taken", name, where));
    }
  }
  if (unreached.empty()) out += "  every way of every one was taken\n";
  for (const auto& u : unreached) out += fmt::format("  never: {}\n", u);
  return out;
}

}  // namespace sim::fuzz
