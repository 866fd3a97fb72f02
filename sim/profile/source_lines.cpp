// Reading the instructions and their lines from the ELF (see source_lines.h).
#include "sim/profile/source_lines.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "sim/core/cost_model.h"
#include "sim/core/image.h"

namespace sim::profile {
namespace {

// Joins two views of an ELF file: its code sections, decoded instruction by instruction, and its
// DWARF line table, flattened into sorted address ranges. load() builds the ranges first, then the
// mapping symbols that tell it how to decode each stretch, and walks the sections looking up each
// instruction's address in the ranges. Instructions and functions without a range are left out. A
// Range covers start up to but not including end, and its file is an index into
// SourceLines::files.
struct Range {
  std::uint32_t start, end;
  std::uint32_t file, line;
};

// Closes in reverse order of opening, since the DWARF handle is built on the ELF handle and that
// one on the descriptor. Members still unset are skipped, so load() can throw at any stage.
struct ElfFile {
  int fd = -1;
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  ~ElfFile() {
    if (dwarf) dwarf_end(dwarf);
    if (elf) elf_end(elf);
    if (fd >= 0) ::close(fd);
  }
};

// The order matters: marks sort by address and then state, and load() relies on Data being the
// greatest.
enum class State { Arm, Thumb, Data };

// The line table: a range of addresses per row, up to the next row of its sequence.
std::vector<Range> line_ranges(Dwarf* dwarf, std::vector<std::string>& files) {
  std::map<std::string, std::uint32_t> file_index;
  std::vector<Range> ranges;
  Dwarf_Off offset = 0, next = 0;
  std::size_t header = 0;
  while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    Dwarf_Lines* lines = nullptr;
    std::size_t count = 0;
    if (dwarf_offdie(dwarf, offset + header, &cu) && dwarf_getsrclines(&cu, &lines, &count) == 0) {
      // Stops one short of the last row, which has no following row to end its range.
      for (std::size_t i = 0; i + 1 < count; ++i) {
        Dwarf_Line* row = dwarf_onesrcline(lines, i);
        Dwarf_Line* following = dwarf_onesrcline(lines, i + 1);
        bool end = false;
        int line = 0;
        Dwarf_Addr from = 0, to = 0;
        dwarf_lineendsequence(row, &end);
        dwarf_lineno(row, &line);
        dwarf_lineaddr(row, &from);
        dwarf_lineaddr(following, &to);
        const char* name = dwarf_linesrc(row, nullptr, nullptr);
        if (end || line <= 0 || !name || to <= from) continue;
        auto [it, added] = file_index.try_emplace(name, static_cast<std::uint32_t>(files.size()));
        // A source that is not on this machine (libgcc's helpers name the toolchain's own
        // build tree, by a relative path): no page can show it, so it is left out.
        if (added) files.emplace_back(std::filesystem::path(name).is_absolute() && std::filesystem::exists(name) ? name : "");
        // The empty entry stays in files, so indices hold and the disk is asked once per name.
        if (files[it->second].empty()) continue;
        ranges.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), it->second,
                          static_cast<std::uint32_t>(line)});
      }
    }
    offset = next;
  }
  // Units come in file order, while range_at() needs the ranges by start address.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

// The only candidate is the last range starting at or before the address; the end test then
// rejects gaps. With ranges 0x100 to 0x104 and 0x110 to 0x114, address 0x106 picks the first and
// gets nullptr. The result points into the vector.
const Range* range_at(const std::vector<Range>& ranges, std::uint32_t address) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                             [](std::uint32_t a, const Range& r) { return a < r.start; });
  if (it == ranges.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

// Mapping symbols by address: "$a", "$t", "$d" and their ".n" forms.
std::vector<std::pair<std::uint32_t, State>> mapping_symbols(Elf* elf) {
  std::vector<std::pair<std::uint32_t, State>> marks;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) continue;
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (std::size_t k = 1; k < sh.sh_size / sh.sh_entsize; ++k) {
      GElf_Sym s;
      if (!gelf_getsym(data, static_cast<int>(k), &s) || s.st_shndx == SHN_UNDEF) continue;
      const char* name = elf_strptr(elf, sh.sh_link, s.st_name);
      // Lets "$a" and "$a.1" through but not "$" or "$abc".
      if (!name || name[0] != '$' || !name[1] || (name[2] && name[2] != '.')) continue;
      const State state = name[1] == 'a' ? State::Arm : name[1] == 't' ? State::Thumb : State::Data;
      // Any other letter fell to Data above and is dropped here.
      if (name[1] == 'a' || name[1] == 't' || name[1] == 'd') marks.emplace_back(static_cast<std::uint32_t>(s.st_value), state);
    }
  }
  std::sort(marks.begin(), marks.end());
  return marks;
}

std::uint32_t load16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }

// The same test as in Recorder::executed(), so both agree on which instructions have two outcomes.
bool is_conditional(const Decoded& d) { return d.cond != 0xE || (d.op == Op::Branch && d.op_cond != 0xE); }

}  // namespace

SourceLines SourceLines::load(const std::string& elf_path) {
  auto fail = [&](std::string_view why) { return CoverageError(fmt::format("{}: {}", elf_path, why)); };
  // libelf requires this call before elf_begin().
  elf_version(EV_CURRENT);
  ElfFile f;
  f.fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw fail(std::strerror(errno));
  f.elf = elf_begin(f.fd, ELF_C_READ, nullptr);
  if (!f.elf || elf_kind(f.elf) != ELF_K_ELF) throw fail("not an ELF file");
  f.dwarf = dwarf_begin_elf(f.elf, DWARF_C_READ, nullptr);
  if (!f.dwarf) throw fail("no debugging information (build it with -g for line coverage)");

  SourceLines out;
  const std::vector<Range> ranges = line_ranges(f.dwarf, out.files);
  if (ranges.empty()) throw fail("no DWARF line table (build it with -g for line coverage)");
  const auto marks = mapping_symbols(f.elf);

  for (Elf_Scn* scn = elf_nextscn(f.elf, nullptr); scn; scn = elf_nextscn(f.elf, scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || !(sh.sh_flags & SHF_EXECINSTR) || !(sh.sh_flags & SHF_ALLOC) ||
        sh.sh_type != SHT_PROGBITS)
      continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || !data->d_buf) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
    const auto base = static_cast<std::uint32_t>(sh.sh_addr);
    // Bounded by the bytes actually loaded, so the decoding below stays inside the buffer.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(sh.sh_size, data->d_size));
    // The state at the section's start, then at each mapping symbol in it.
    auto mark = std::upper_bound(marks.begin(), marks.end(), std::make_pair(base, State::Data));
    State state = mark != marks.begin() ? std::prev(mark)->second : State::Arm;
    for (std::uint32_t off = 0; off + 2 <= size;) {
      const std::uint32_t address = base + off;
      while (mark != marks.end() && mark->first <= address) state = (mark++)->second;
      const std::uint32_t next_mark = mark != marks.end() ? mark->first : 0xFFFFFFFF;
      if (state == State::Data) {
        // Jumps to the next mark, or to the section's end if that comes first. The loop above has
        // passed all marks up to this address, so the jump moves forward: from 0x8010 with a mark
        // at 0x8018, off grows by 8.
        off = std::min(size, next_mark > address ? next_mark - base : size);
        continue;
      }
      std::uint32_t length = 4;
      Decoded d;
      if (state == State::Arm) {
        // A misaligned or cut-off word is not decoded; moving by a halfword lets the walk regain
        // alignment.
        if (address & 3 || off + 4 > size) { off += 2; continue; }
        std::uint32_t w;
        std::memcpy(&w, bytes + off, 4);
        d = decode_arm(w, address);
      } else {
        const std::uint32_t h = load16(bytes + off);
        // A Thumb BL is two halfwords, listed as one instruction of 4 bytes: 0xF001 followed by
        // 0xF802 is decoded as 0xF802F001. A half without its partner counts as 2 bytes.
        const bool pair = (h & 0xF800) == 0xF000 && off + 4 <= size && (load16(bytes + off + 2) & 0xF800) == 0xF800;
        length = pair ? 4 : 2;
        d = decode_thumb(pair ? h | load16(bytes + off + 2) << 16 : h, length, address);
      }
      // The lookup uses the address as linked, like the line table; the canonical form stored is
      // the one the recorder counts by.
      if (const Range* r = range_at(ranges, address))
        out.instructions.push_back(
            {canonical(address), static_cast<std::uint8_t>(length), is_conditional(d), r->file, r->line});
      off += length;
    }
  }
  // Sections need not come in address order, and canonical() can change an address.
  std::sort(out.instructions.begin(), out.instructions.end(),
            [](const SourceInstruction& a, const SourceInstruction& b) { return a.address < b.address; });

  const Image image = Image::load(elf_path);
  for (const Symbol& s : image.symbols()) {
    if (!s.function || s.size == 0) continue;
    if (const Range* r = range_at(ranges, s.address)) out.functions.push_back({s.name, canonical(s.address), r->file, r->line});
  }
  return out;
}

}  // namespace sim::profile
