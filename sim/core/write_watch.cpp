// The write watch (see write_watch.h): the SRAM map from the image, the rules, and the
// check of each store.
#include "sim/core/write_watch.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/core/board_description.h"

namespace sim {
namespace {

constexpr const MemoryLayout& kMemory = kThisBoard.memory;
constexpr unsigned kModeMask = 0x1F;
constexpr unsigned kIrqMode = 0x12, kFiqMode = 0x11;

// "__irq_stack_limit" -> "IRQ stack", "__stack_limit" -> "program stack".
std::string stack_name(std::string_view stem) {
  if (stem == "stack") return "program stack";
  std::string upper;
  for (char c : stem.substr(0, stem.size() - std::string_view("_stack").size()))
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper + " stack";
}

bool in_sram(std::uint32_t address, std::uint32_t size = 1) { return kMemory.in_sram(address, size); }

// Which of two regions a store that spans both reports: the one that is wrong, if either.
int badness(SramMap::Kind k) {
  switch (k) {
    case SramMap::Kind::Nothing: return 3;
    case SramMap::Kind::Stack: return 2;
    default: return 1;
  }
}

std::string bytes(std::uint32_t size) { return size == 1 ? "1 byte" : fmt::format("{} bytes", size); }

}  // namespace

std::string describe(const WriteFinding& f) {
  return fmt::format("{} at {:.6f} s, PC 0x{:08X} in {}: {}{}", f.kind, to_seconds(f.at), f.pc, f.function, f.text,
                     f.count > 1 ? fmt::format(" ({} such stores)", f.count) : "");
}

// ---- the map ----

SramMap SramMap::of(const Image& image) {
  // Everything that claims SRAM, painted in rising priority: sections that hold code or
  // data, then the stacks, then each function and object with a size. An elementary
  // interval belongs to the last item painted over it.
  struct Item {
    std::uint32_t start, end;
    Kind kind;
    std::string name;
  };
  std::vector<Item> items;
  SramMap map;

  for (const auto& s : image.symbols()) {
    constexpr std::string_view kPrefix = "__", kLimit = "_limit";
    const std::string_view name = s.name;
    if (!name.starts_with(kPrefix) || !name.ends_with(kLimit)) continue;
    const std::string_view stem = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kLimit.size());
    if (!stem.ends_with("stack")) continue;
    const auto top = image.find(fmt::format("__{}_top", stem));
    if (!top || top->address <= s.address || !in_sram(s.address, top->address - s.address)) continue;
    map.stacks.push_back({stack_name(stem), s.address, top->address});
  }
  auto in_a_stack = [&map](std::uint32_t a) {
    return std::any_of(map.stacks.begin(), map.stacks.end(), [a](const Stack& st) { return a >= st.limit && a < st.top; });
  };
  auto holds_symbol = [&image](const Section& sec) {
    return std::any_of(image.symbols().begin(), image.symbols().end(), [&sec](const Symbol& s) {
      return s.size != 0 && s.address >= sec.address && s.address < sec.address + sec.size;
    });
  };
  for (const auto& sec : image.sections()) {
    if (!in_sram(sec.address, sec.size) || in_a_stack(sec.address)) continue;
    // A reserved section with nothing in it is padding (the gap that keeps SRAM code off
    // a stack's page): nothing of the image lives there.
    if (!sec.has_contents && !holds_symbol(sec)) continue;
    items.push_back({sec.address, sec.address + sec.size, Kind::Section, sec.name});
  }
  for (const auto& st : map.stacks) items.push_back({st.limit, st.top, Kind::Stack, st.name});
  for (const auto& s : image.symbols()) {
    if (s.size == 0 || !in_sram(s.address, s.size)) continue;
    items.push_back({s.address, s.address + s.size, s.function ? Kind::Code : Kind::Object, s.name});
  }

  std::vector<std::uint32_t> edges{kMemory.sram_base, kMemory.sram_end()};
  for (const auto& i : items) {
    edges.push_back(i.start);
    edges.push_back(i.end);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
    const std::uint32_t a = edges[k], b = edges[k + 1];
    Region r{a, b, Kind::Nothing, "nothing"};
    for (const auto& i : items)
      if (i.start <= a && b <= i.end) r = {a, b, i.kind, i.name};
    // Neighbours of one item (an object cut by nothing) are one region.
    if (!map.regions.empty() && map.regions.back().kind == r.kind && map.regions.back().name == r.name &&
        map.regions.back().end == a)
      map.regions.back().end = b;
    else
      map.regions.push_back(std::move(r));
  }
  return map;
}

std::size_t SramMap::index_at(std::uint32_t address) const {
  auto it = std::upper_bound(regions.begin(), regions.end(), address,
                             [](std::uint32_t a, const Region& r) { return a < r.start; });
  return static_cast<std::size_t>(it - regions.begin()) - 1;
}

std::optional<std::size_t> SramMap::object(std::string_view name) const {
  for (std::size_t i = 0; i < regions.size(); ++i)
    if (regions[i].kind == Kind::Object && regions[i].name == name) return i;
  return std::nullopt;
}

const SramMap::Stack* SramMap::stack_of(std::size_t region) const {
  if (regions[region].kind != Kind::Stack) return nullptr;
  for (const auto& s : stacks)
    if (regions[region].start >= s.limit && regions[region].start < s.top) return &s;
  return nullptr;
}

// ---- rules ----

WriteRule WriteRule::parse(std::string_view text) {
  const auto eq = text.find('=');
  auto bad = [&](std::string_view why) {
    return std::invalid_argument(fmt::format("--watch-writes {}: {} (FUNCTION=OBJECT,OBJECT,...)", text, why));
  };
  if (eq == std::string_view::npos) throw bad("no '='");
  WriteRule rule;
  rule.function = std::string(text.substr(0, eq));
  if (rule.function.empty()) throw bad("no function before '='");
  std::string_view rest = text.substr(eq + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (name.empty()) throw bad("an empty object name");
    rule.objects.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
    if (rest.empty()) throw bad("an empty object name");
  }
  if (rule.objects.empty()) throw bad("no object after '='");
  return rule;
}

std::string WriteRule::text() const { return fmt::format("{}={}", function, fmt::join(objects, ",")); }

// ---- the watch ----

WriteWatch::WriteWatch(Cpu& cpu, const CoreClock& clock, const Image& image, Diagnostics& channel,
                       std::vector<WriteRule> rules)
    : cpu_(cpu), clock_(clock), image_(image), channel_(channel), map_(SramMap::of(image)), rules_(std::move(rules)) {
  for (const auto& rule : rules_) {
    const auto f = image_.find(rule.function);
    if (!f || !f->function)
      throw std::invalid_argument(fmt::format("--watch-writes {}: {} has no function named {}", rule.text(),
                                              image_.path(), rule.function));
    std::set<std::size_t> allows;
    for (const auto& o : rule.objects) {
      const auto region = map_.object(o);
      if (!region)
        throw std::invalid_argument(
            fmt::format("--watch-writes {}: {} has no object named {} in SRAM", rule.text(), image_.path(), o));
      allows.insert(*region);
    }
    rule_entry_.push_back(f->address);
    rule_allows_.push_back(std::move(allows));
  }
  state_.rule_wrote.resize(rules_.size());
  store_watch_ = cpu_.watch_stores([this](const Cpu::Store& s) { on_store(s); });
  if (!rules_.empty()) block_watch_ = cpu_.watch_blocks([this](std::uint32_t a) { on_block(a); });
}

// The stack a mode runs on: the one its first SP (set by start-up) tops.
std::optional<std::size_t> WriteWatch::stack_of_mode(unsigned mode) {
  auto& known = state_.mode_stack[mode & kModeMask];
  if (known) return known;
  std::size_t bank = 0;  // Cpu::stack_banks order: usr/sys, svc, irq, fiq, abt, und
  switch (mode & kModeMask) {
    case 0x13: bank = 1; break;
    case 0x12: bank = 2; break;
    case 0x11: bank = 3; break;
    case 0x17: bank = 4; break;
    case 0x1B: bank = 5; break;
    default: bank = 0;
  }
  const auto& b = cpu_.stack_banks()[bank];
  if (!b.seen) return std::nullopt;
  for (std::size_t i = 0; i < map_.regions.size(); ++i)
    if (const auto* st = map_.stack_of(i); st && b.initial > st->limit && b.initial <= st->top) return known = i;
  return std::nullopt;
}

const Symbol* WriteWatch::function_of(std::uint32_t pc) {
  if (pc != cached_pc_) {
    cached_pc_ = pc;
    cached_function_ = image_.function_at(pc);
  }
  return cached_function_;
}

std::string WriteWatch::hit_name(std::size_t region, std::uint32_t address) const {
  const auto& r = map_.regions[region];
  if (r.kind == SramMap::Kind::Nothing) return "nothing";
  if (r.kind == SramMap::Kind::Stack || r.kind == SramMap::Kind::Section || address == r.start) return r.name;
  return fmt::format("{}+0x{:X}", r.name, address - r.start);
}

void WriteWatch::on_store(const Cpu::Store& s) {
  ++state_.stores;
  const std::uint32_t pc = cpu_.pc();
  const unsigned mode = cpu_.mode();
  // A store that spans two regions is judged by the worse of its first and last byte.
  std::size_t region = map_.index_at(s.address);
  const std::uint32_t last_byte = s.address + s.size - 1;
  if (in_sram(last_byte) && last_byte >= map_.regions[region].end) {
    const std::size_t other = map_.index_at(last_byte);
    if (badness(map_.regions[other].kind) > badness(map_.regions[region].kind)) region = other;
  }
  const auto& r = map_.regions[region];
  state_.wrote[function_of(pc)].insert(region);
  const auto own = stack_of_mode(mode);

  if (r.kind == SramMap::Kind::Nothing)
    return report("stray-store", s, region, {}, "outside every section and stack");
  if (r.kind == SramMap::Kind::Stack && own && *own != region) {
    const auto* mine = map_.stack_of(*own);
    if (map_.stack_of(region)->top <= mine->limit)
      return report("stack-overflow", s, region, {},
                  fmt::format("below the {}'s limit 0x{:08X}", mine->name, mine->limit));
    return report("stray-store", s, region, {}, fmt::format("not this mode's stack (the {})", mine->name));
  }
  for (const auto& a : state_.active) {
    if (a.mode != mode) continue;  // an interrupt taken inside the function: not its store
    state_.rule_wrote[a.rule].insert(region);
    if (rule_allows_[a.rule].contains(region) || (own && *own == region)) continue;
    report("rule", s, region, rules_[a.rule].function, fmt::format("outside the rule {} and its stack", rules_[a.rule].text()));
  }
}

void WriteWatch::report(std::string kind, const Cpu::Store& s, std::size_t region, std::string rule, std::string why) {
  const std::uint32_t pc = cpu_.pc();
  const auto key = std::make_tuple(kind, pc, region, rule);
  if (auto it = state_.finding_index.find(key); it != state_.finding_index.end()) {
    ++state_.findings[it->second].count;
    return;
  }
  WriteFinding f;
  f.kind = std::move(kind);
  f.at = clock_.now();
  f.pc = pc;
  f.function = cpu_.function_at(pc);
  f.address = s.address;
  f.size = s.size;
  f.value = s.value & (s.size >= 4 ? 0xFFFFFFFFu : (1u << (8 * s.size)) - 1);
  f.hit = hit_name(region, s.address);
  f.rule = std::move(rule);
  f.text = fmt::format("store of {} (0x{:0{}X}) at 0x{:08X} hits {}: {}", bytes(f.size), f.value, 2 * f.size, f.address,
                       f.hit, why);
  state_.finding_index.emplace(key, state_.findings.size());
  state_.findings.push_back(f);
  channel_.report({.model = "write watch", .kind = f.kind, .text = f.text, .severity = Severity::Warning});
}

// Calls and returns of the rules' functions. A block at a function's entry starts its
// extent; the extent ends where the call returns to (LR at entry, the same mode, SP back
// up), or for a function entered in IRQ or FIQ mode also at its exception return (LR - 4,
// in the mode SPSR held). Only blocks at one of those addresses cost a register read.
void WriteWatch::on_block(std::uint32_t address) {
  if (address == kThisBoard.reset.pc) state_.active.clear();
  for (std::size_t k = state_.active.size(); k-- > 0;) {
    const Activation& a = state_.active[k];
    if (address != a.return_to && address != a.exception_return) continue;
    const unsigned mode = cpu_.cpsr() & kModeMask;
    const bool returned = address == a.return_to && mode == a.mode && cpu_.reg(13) >= a.sp;
    const bool exception_returned = address == a.exception_return && mode == a.exit_mode;
    if (returned || exception_returned) {
      state_.active.erase(state_.active.begin() + static_cast<std::ptrdiff_t>(k), state_.active.end());
      break;
    }
  }
  for (std::size_t rule = 0; rule < rules_.size(); ++rule) {
    if (address != rule_entry_[rule]) continue;
    const unsigned mode = cpu_.cpsr() & kModeMask;
    const std::uint32_t sp = cpu_.reg(13), lr = cpu_.reg(14);
    // The core stopped at the entry and resumed there (an event, an interrupt taken and
    // returned from): the same call, not a new one.
    if (!state_.active.empty() && state_.active.back().rule == rule && state_.active.back().mode == mode && state_.active.back().sp == sp)
      continue;
    Activation a{rule, mode, sp, lr & ~1u, kNone, 0};
    if (mode == kIrqMode || mode == kFiqMode) {
      a.exception_return = lr - 4;
      a.exit_mode = cpu_.spsr() & kModeMask;
    }
    state_.active.push_back(a);
  }
}

std::vector<WriteWatch::Written> WriteWatch::written() const {
  std::vector<Written> out;
  auto names = [this](const std::set<std::size_t>& regions) {
    std::vector<std::string> hits;
    for (auto i : regions) hits.push_back(map_.regions[i].name);
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    return hits;
  };
  for (const auto& [function, regions] : state_.wrote) out.push_back({function ? function->name : "?", false, names(regions)});
  for (std::size_t r = 0; r < rules_.size(); ++r)
    if (!state_.rule_wrote[r].empty()) out.push_back({rules_[r].function, true, names(state_.rule_wrote[r])});
  std::sort(out.begin(), out.end(), [](const Written& a, const Written& b) {
    return std::tie(a.function, a.with_callees) < std::tie(b.function, b.with_callees);
  });
  return out;
}

}  // namespace sim
