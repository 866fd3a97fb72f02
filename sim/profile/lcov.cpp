// From execution counts to lcov's line, branch and function records (see lcov.h).
#include "sim/profile/lcov.h"

#include <fmt/format.h>
#include <fmt/ostream.h>


#include "sim/core/image.h"

namespace sim::profile {

// Turns execution counts into records per source file and prints them as an lcov tracefile.
// ImageCoverage gathers counts by image identity; lines() then loads each image's line table, runs
// line_coverage() on it and merges the results. Within one image a line takes its highest
// instruction count, while merge() adds the counts of different images.
LineCoverage line_coverage(const SourceLines& source, const ExecutionCounts& counts) {
  LineCoverage out;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> blocks;  // (file, line): branches so far
  for (const SourceInstruction& ins : source.instructions) {
    const std::uint32_t slot = code_slot(ins.address);
    const std::uint64_t ran = slot < kCodeSlots ? counts.executed[slot] : 0;
    FileCoverage& f = out[source.files[ins.file]];
    auto& line = f.lines[ins.line];
    line = std::max(line, ran);
    if (!ins.conditional) continue;
    // Numbers the conditional instructions of a line in the order they come: the first gets block
    // 0, the next block 1.
    const std::uint32_t block = blocks[{ins.file, ins.line}]++;
    // No value means the instruction did not run; zero means it ran but did not go this way. A
    // nonzero ran also implies that slot is in range for the index.
    f.branches[{ins.line, block, 0}] = ran ? std::optional(counts.passed[slot]) : std::nullopt;
    f.branches[{ins.line, block, 1}] = ran ? std::optional(counts.failed[slot]) : std::nullopt;
  }
  for (const SourceFunction& fn : source.functions) {
    const std::uint32_t slot = code_slot(fn.entry);
    out[source.files[fn.file]].functions[fn.name] = {fn.line, slot < kCodeSlots ? counts.executed[slot] : 0};
  }
  return out;
}

void merge(LineCoverage& into, const LineCoverage& from) {
  for (const auto& [path, f] : from) {
    FileCoverage& t = into[path];
    for (const auto& [line, n] : f.lines) t.lines[line] += n;
    for (const auto& [name, fn] : f.functions) {
      auto [it, added] = t.functions.try_emplace(name, fn);
      if (!added) it->second.calls += fn.calls;
    }
    for (const auto& [key, taken] : f.branches) {
      auto [it, added] = t.branches.try_emplace(key, taken);
      // A missing count gives way to a real one: none and 5 make 5, while none and none stay none.
      if (!added && taken) it->second = it->second.value_or(0) + *taken;
    }
  }
}

void write_lcov(std::ostream& out, const LineCoverage& coverage) {
  for (const auto& [file, f] : coverage) {
    fmt::print(out, "TN:\nSF:{}\n", file);
    std::size_t hit = 0;
    for (const auto& [name, fn] : f.functions) fmt::print(out, "FN:{},{}\n", fn.line, name);
    for (const auto& [name, fn] : f.functions) {
      fmt::print(out, "FNDA:{},{}\n", fn.calls, name);
      hit += fn.calls != 0;
    }
    fmt::print(out, "FNF:{}\nFNH:{}\n", f.functions.size(), hit);
    hit = 0;
    for (const auto& [key, taken] : f.branches) {
      const auto& [line, block, branch] = key;
      fmt::print(out, "BRDA:{},{},{},{}\n", line, block, branch, taken ? fmt::format("{}", *taken) : "-");
      // An instruction that did not run counts in BRF but not in BRH.
      hit += taken.value_or(0) != 0;
    }
    fmt::print(out, "BRF:{}\nBRH:{}\n", f.branches.size(), hit);
    hit = 0;
    for (const auto& [line, n] : f.lines) {
      fmt::print(out, "DA:{},{}\n", line, n);
      hit += n != 0;
    }
    fmt::print(out, "LF:{}\nLH:{}\nend_of_record\n", f.lines.size(), hit);
  }
}

void ImageCoverage::add(const Image& image, const ExecutionCounts& counts) {
  // The first board of an image sets the path and starts the counts; later ones add to them.
  auto [it, added] = by_image_.try_emplace(image.identity(), image.path(), counts);
  if (!added) it->second.second.add(counts);
}

LineCoverage ImageCoverage::lines() const {
  LineCoverage all;
  for (const auto& [id, entry] : by_image_) merge(all, line_coverage(SourceLines::load(entry.first), entry.second));
  return all;
}

}  // namespace sim::profile
