// Reads a firmware ELF with libelf: the checks that it is an image for this memory map,
// the bytes of its loadable segments placed by load address into an erased flash image,
// its symbol table, and where its allocated sections lie (names, bounds, kinds). Relocations,
// debug information and section contents beyond the program headers are not looked at; the
// program headers alone say what is in flash.
#include "sim/core/image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <cxxabi.h>
#include <cstdlib>
#include <fmt/format.h>

namespace sim {
namespace {

// Closes the file and the libelf handle on every path out of load().
struct ElfFile {
  int fd = -1;
  Elf* elf = nullptr;
  ~ElfFile() {
    if (elf) elf_end(elf);
    if (fd >= 0) ::close(fd);
  }
};

// C++ names (the firmware's internal helpers) as a person reads them in a report:
// "sent_char_inline(unsigned char)" rather than "_ZL16sent_char_inlineh".
std::string readable(const char* name) {
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

std::string machine_name(unsigned machine) {
  switch (machine) {
    case EM_386: return "x86";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_RISCV: return "RISC-V";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "PowerPC";
    default: return fmt::format("machine {}", machine);
  }
}

std::string type_name(unsigned type) {
  switch (type) {
    case ET_REL: return "a relocatable object";
    case ET_DYN: return "a shared object";
    case ET_CORE: return "a core dump";
    default: return fmt::format("ELF type {}", type);
  }
}

}  // namespace

Image Image::load(const std::string& path, const MemoryLayout& memory) {
  auto fail = [&path](std::string_view why) { return ImageError(fmt::format("firmware image {}: {}", path, why)); };

  if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf is unusable");
  ElfFile file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) throw fail(fmt::format("cannot open: {}", std::strerror(errno)));
  file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
  if (!file.elf) throw fail(fmt::format("cannot read: {}", elf_errmsg(-1)));
  if (elf_kind(file.elf) != ELF_K_ELF) throw fail("not an ELF file");

  GElf_Ehdr eh;
  if (!gelf_getehdr(file.elf, &eh)) throw fail(fmt::format("bad ELF header: {}", elf_errmsg(-1)));
  if (gelf_getclass(file.elf) != ELFCLASS32) throw fail("a 64-bit ELF, not a 32-bit ARM executable");
  if (eh.e_ident[EI_DATA] != ELFDATA2LSB) throw fail("a big-endian ELF, not a little-endian ARM executable");
  if (eh.e_machine != EM_ARM) throw fail(fmt::format("built for {}, not ARM", machine_name(eh.e_machine)));
  if (eh.e_type != ET_EXEC) throw fail(fmt::format("{}, not an executable", type_name(eh.e_type)));

  Image image;
  image.path_ = path;
  image.memory_ = memory;
  image.entry_ = static_cast<std::uint32_t>(eh.e_entry);
  image.flash_.assign(memory.flash_size, 0xFF);

  std::size_t raw_size = 0;
  const char* raw = elf_rawfile(file.elf, &raw_size);
  if (!raw) throw fail(fmt::format("cannot read: {}", elf_errmsg(-1)));
  // libelf then gives no sections at all: an image without its symbols, whose every
  // function would be "?". A truncated file, refused as every subcommand refuses it.
  if (eh.e_shnum != 0 && eh.e_shoff + std::uint64_t{eh.e_shnum} * eh.e_shentsize > raw_size)
    throw fail("its section header table runs past the end of the file (a truncated image?)");

  std::size_t phnum = 0;
  if (elf_getphdrnum(file.elf, &phnum) != 0) throw fail(fmt::format("bad program headers: {}", elf_errmsg(-1)));
  bool loaded = false;
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(file.elf, static_cast<int>(i), &ph)) throw fail(fmt::format("bad program header {}", i));
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (!memory.in_flash(ph.p_vaddr, ph.p_memsz) && !memory.in_sram(ph.p_vaddr, ph.p_memsz))
      throw fail(fmt::format("segment {} at 0x{:08X} ({} bytes) lies outside flash (0x{:05X}..0x{:05X}) and SRAM "
                             "(0x{:05X}..0x{:05X})",
                             i, ph.p_vaddr, ph.p_memsz, memory.flash_base, memory.flash_last(), memory.sram_base,
                             memory.sram_end() - 1));
    if (ph.p_filesz == 0) continue;  // .bss: nothing to load, start-up zeroes it
    if (!memory.in_flash(ph.p_paddr, ph.p_filesz))
      throw fail(fmt::format("segment {} loads at 0x{:08X} ({} bytes), outside flash (0x{:05X}..0x{:05X})", i,
                             ph.p_paddr, ph.p_filesz, memory.flash_base, memory.flash_last()));
    if (ph.p_offset + ph.p_filesz > raw_size) throw fail(fmt::format("segment {} runs past the end of the file", i));
    std::memcpy(image.flash_.data() + (ph.p_paddr - memory.flash_base), raw + ph.p_offset, ph.p_filesz);
    loaded = true;
  }
  if (!loaded) throw fail("no loadable segment");

  // Symbols: functions (Thumb ones carry bit 0), data objects, and the global labels the
  // linker script and the start-up define (stack tops, section bounds, Trap_Handler).
  std::size_t names_index = 0;
  const bool have_names = elf_getshdrstrndx(file.elf, &names_index) == 0;
  for (Elf_Scn* scn = elf_nextscn(file.elf, nullptr); scn; scn = elf_nextscn(file.elf, scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) continue;
    if ((sh.sh_flags & SHF_ALLOC) && sh.sh_size != 0) {
      const char* name = have_names ? elf_strptr(file.elf, names_index, sh.sh_name) : nullptr;
      image.sections_.push_back({name ? name : "", static_cast<std::uint32_t>(sh.sh_addr),
                                 static_cast<std::uint32_t>(sh.sh_size), sh.sh_type != SHT_NOBITS,
                                 (sh.sh_flags & SHF_WRITE) != 0, (sh.sh_flags & SHF_EXECINSTR) != 0});
    }
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) continue;
    const std::size_t count = sh.sh_size / sh.sh_entsize;
    for (std::size_t k = 1; k < count; ++k) {
      GElf_Sym s;
      if (!gelf_getsym(data, static_cast<int>(k), &s)) continue;
      const unsigned type = GELF_ST_TYPE(s.st_info);
      const unsigned bind = GELF_ST_BIND(s.st_info);
      const char* name = elf_strptr(file.elf, sh.sh_link, s.st_name);
      if (!name || !*name || name[0] == '$') continue;  // mapping symbols ($a, $t, $d)
      const bool function = type == STT_FUNC;
      const bool keep = function || type == STT_OBJECT || (type == STT_NOTYPE && bind != STB_LOCAL);
      if (!keep || s.st_shndx == SHN_UNDEF) continue;
      const auto value = static_cast<std::uint32_t>(s.st_value);
      const bool thumb = function && (value & 1u);
      image.symbols_.push_back({readable(name), thumb ? value & ~1u : value, static_cast<std::uint32_t>(s.st_size), function, thumb});
    }
  }
  std::sort(image.sections_.begin(), image.sections_.end(),
            [](const Section& a, const Section& b) { return a.address < b.address; });
  image.index_functions();
  return image;
}

void Image::index_functions() {
  functions_.clear();
  for (std::size_t i = 0; i < symbols_.size(); ++i)
    if (symbols_[i].function) functions_.push_back(i);
  std::stable_sort(functions_.begin(), functions_.end(),
                   [this](std::size_t a, std::size_t b) { return symbols_[a].address < symbols_[b].address; });
}

std::optional<Symbol> Image::find(std::string_view name) const {
  // A global beats a local of the same name only by coming first; the firmware has no
  // duplicates among the names tests use.
  for (const auto& s : symbols_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::string Image::identity() const {
  std::uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a over the flash contents
  for (auto b : flash_) h = (h ^ b) * 0x100000001B3ULL;
  return fmt::format("{:016x}", h);
}

const Symbol* Image::function_at(std::uint32_t address) const {
  // Through the mirror: the same flash byte at its flash address.
  if (address - memory_.flash_mirror < memory_.flash_size) address = address - memory_.flash_mirror + memory_.flash_base;
  // The last function starting at or below the address.
  auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [this](std::uint32_t a, std::size_t i) { return a < symbols_[i].address; });
  while (it != functions_.begin()) {
    --it;
    const Symbol& s = symbols_[*it];
    if (s.size != 0) {
      if (address < s.address + s.size) return &s;
      // A sized function ends before the address: a zero-size one further down cannot
      // reach past it either.
      return nullptr;
    }
    // An assembly routine without .size covers up to the next function in its memory.
    const bool same_memory = memory_.in_sram(address, 1) == memory_.in_sram(s.address, 1);
    return same_memory ? &s : nullptr;
  }
  return nullptr;
}

}  // namespace sim
