#pragma once
// Every instruction of an image's code with the source line it came from: the
// instructions from the ELF's code sections (ARM, Thumb and data told apart by the
// mapping symbols $a, $t and $d the assembler leaves), the lines from the DWARF line
// table (elfutils' libdw). Code that runs from SRAM is listed at its SRAM address, where
// the line table has it and where the core runs it.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/profile/coverage_counts.h"

namespace sim::profile {

struct SourceInstruction {
  std::uint32_t address;  // canonical
  std::uint8_t size;      // 2 or 4
  bool conditional;       // an ARM condition other than "always", or a Thumb conditional branch
  std::uint32_t file;     // index into SourceLines::files
  std::uint32_t line;
};

struct SourceFunction {
  std::string name;
  std::uint32_t entry;  // canonical
  std::uint32_t file;
  std::uint32_t line;
};

struct SourceLines {
  std::vector<std::string> files;
  std::vector<SourceInstruction> instructions;  // by address; only those with a line
  std::vector<SourceFunction> functions;        // the image's function symbols that have a line

  // Throws CoverageError (one line naming the file) for an ELF without a line table.
  static SourceLines load(const std::string& elf_path);
};

}  // namespace sim::profile
