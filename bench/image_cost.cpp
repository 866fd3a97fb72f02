/*
 * Adds up an image's flash and SRAM use from ELF headers held in memory. Flash comes from the
 * program headers and SRAM from the section headers, so initialised data counts in both: its
 * stored contents in one, its run-time space in the other. Any failure is thrown as an error
 * naming the path.
 */
#include "bench/image_cost.h"

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "sim/core/image.h"

namespace bench {
namespace {

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

bool in_sram(std::uint64_t address) {
  return address >= sim::MemoryMap::kSramBase && address < sim::MemoryMap::kSramBase + sim::MemoryMap::kSramSize;
}

}  // namespace

ImageCost image_cost(std::span<const char> elf, const std::string& path) {
  auto fail = [&path](std::string_view why) {
    return std::runtime_error(fmt::format("image cost of {}: {}", path, why));
  };
  // libelf requires this version handshake before its other calls.
  if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf is unusable");
  // libelf reads the buffer only (ELF_C_READ_MMAP is not used with memory images).
  std::unique_ptr<Elf, ElfCloser> e(elf_memory(const_cast<char*>(elf.data()), elf.size()));
  if (!e || elf_kind(e.get()) != ELF_K_ELF || gelf_getclass(e.get()) != ELFCLASS32) throw fail("not a 32-bit ELF file");

  ImageCost out;
  std::size_t phnum = 0;
  if (elf_getphdrnum(e.get(), &phnum) != 0) throw fail(elf_errmsg(-1));
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(e.get(), static_cast<int>(i), &ph)) throw fail(fmt::format("bad program header {}", i));
    // The file size, not the memory size, is added, so zeroed memory costs no flash.
    if (ph.p_type == PT_LOAD) out.flash_bytes += static_cast<std::uint32_t>(ph.p_filesz);
  }

  std::size_t names = 0;
  if (elf_getshdrstrndx(e.get(), &names) != 0) throw fail(elf_errmsg(-1));
  bool have_stack = false, have_irq_stack = false;
  for (Elf_Scn* scn = elf_nextscn(e.get(), nullptr); scn; scn = elf_nextscn(e.get(), scn)) {
    GElf_Shdr sh;
    // Sections that take no memory at run time, such as debug data, are passed over, as are those
    // addressed outside SRAM.
    if (!gelf_getshdr(scn, &sh) || !(sh.sh_flags & SHF_ALLOC) || !in_sram(sh.sh_addr) || sh.sh_size == 0) continue;
    const char* raw = elf_strptr(e.get(), names, sh.sh_name);
    const std::string_view name = raw ? raw : "";
    const auto size = static_cast<std::uint32_t>(sh.sh_size);
    // Stack names must match exactly, while the other groups match by prefix, so .data.x counts as
    // data. A section whose name cannot be read ends up in the last group.
    if (name == ".stack")
      out.program_stack_bytes += size, have_stack = true;
    else if (name == ".irq_stack")
      out.irq_stack_bytes += size, have_irq_stack = true;
    else if (name.starts_with(".ramfunc"))
      out.ramfunc_bytes += size;
    else if (name.starts_with(".data"))
      out.data_bytes += size;
    else if (name.starts_with(".bss"))
      out.bss_bytes += size;
    else
      out.ram_other_bytes += size;
  }
  // Empty sections were skipped above, so a stack of size zero also counts as absent.
  if (!have_stack || !have_irq_stack) throw fail("no .stack or .irq_stack section in SRAM");
  return out;
}

}  // namespace bench
