#pragma once
// What an image costs the chip, from its ELF headers: the flash it loads (the loadable
// segments' file bytes: code, read-only data and the initial contents of the SRAM
// sections that start-up copies from flash), and the SRAM its sections take: code run
// from SRAM, initialised and zeroed globals, and the two stacks the linker script
// reserves at the bottom of SRAM.
#include <cstdint>
#include <span>
#include <string>

namespace bench {

struct ImageCost {
  std::uint32_t flash_bytes = 0;          // loadable segments, file bytes
  std::uint32_t ramfunc_bytes = 0;        // .ramfunc: code copied to SRAM
  std::uint32_t data_bytes = 0;           // .data
  std::uint32_t bss_bytes = 0;            // .bss
  std::uint32_t program_stack_bytes = 0;  // .stack
  std::uint32_t irq_stack_bytes = 0;      // .irq_stack
  std::uint32_t ram_other_bytes = 0;      // any other section in SRAM
  std::uint32_t ram_without_stacks() const { return ramfunc_bytes + data_bytes + bss_bytes + ram_other_bytes; }
  std::uint32_t ram_with_stacks() const { return ram_without_stacks() + program_stack_bytes + irq_stack_bytes; }
};

// `elf` holds the image file's bytes; `path` names it in errors. Throws
// std::runtime_error with one line for a file that is not a 32-bit ELF or lacks a stack.
ImageCost image_cost(std::span<const char> elf, const std::string& path);

}  // namespace bench
