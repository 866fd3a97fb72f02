/*
 * Judges a finished case from outside the firmware: a list of independent checks reads the console
 * text, the recorded pin edges, SRAM, stack peaks and the transceiver's logs, and appends findings
 * to one shared vector. The console checks go through parse_console, which splits the text into
 * reports. The delivery check rebuilds the bytes clocked out after each sync word detection,
 * predicts the report with expected_store and report_text, and lines the two sequences up. The
 * memory check compares SRAM with the reference image, using the section bounds and objects that
 * ImageMap takes from the linker symbols. No check reads another's findings, so their order
 * decides only the order of the output.
 */
#include "sim/fuzz/oracle.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/firmware/this_firmware.h"
#include "sim/radio/transceiver.h"

namespace sim::fuzz {

const std::string_view kStartLines = firmware::kReceiverStartLines;

namespace {

constexpr std::string_view kDataLine = firmware::kReceivedPrefix;
// The leading LF belongs to the separator, so the LF that ends the text line is not counted as
// part of the report's text.
const std::string kCountLine = "\n" + std::string(firmware::kCountPrefix);
// With the first and last stored bytes left out of the report, 30 bytes give at most 28 characters
// of text.
constexpr std::size_t kBuffSize = 30;

// Console bytes as a person reads them in a one-line finding.
std::string printable(std::string_view bytes, std::size_t max = 40) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    // The cast keeps bytes from 0x80 up positive; as a negative char they would be formatted with
    // a minus sign instead of two hex digits. Quote and backslash are escaped too, because
    // findings put this text between quotes.
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02X}", c);
  }
  // `max` counts input bytes, not output characters: 40 unprintable bytes become 160 characters
  // before the dots.
  if (bytes.size() > max) out += "...";
  return out;
}

std::string at(Time t) { return fmt::format("{:.6f} s", to_seconds(t)); }

// ---- deliveries: what the transceiver clocked out after each detection ----------------

struct Delivery {
  Time detected;                    // IRQ0 rose
  Time ended;                       // IRQ0 fell (kNever: still high)
  std::vector<std::uint8_t> bytes;  // whole bytes at the TxRxCLK rises in between
  bool missed = false;              // the handler lost a bit of it
};

// Rebuilds the receptions from pin edges alone, without asking the firmware. IRQ0's edges give the
// time windows first; then the data level is sampled at the clock rises that fall inside a window,
// and the bits are packed into bytes.
std::vector<Delivery> deliveries(Board& board) {
  const Net& irq = board.net(signal::kIrq0);
  const Net& clock = board.net(signal::kTxRxClk);
  const Net& data = board.net(signal::kRxData);
  std::vector<Delivery> out;
  bool high = irq.initial();
  // A line that is already high has no rising edge to find, so it is entered as a detection at
  // time 0.
  if (high) out.push_back({0, kNever, {}});
  for (const auto& e : irq.edges()) {
    if (e.level && !high) out.push_back({e.at, kNever, {}});
    // `high` is true only after an entry was pushed, so out.back() exists here.
    if (!e.level && high) out.back().ended = e.at;
    high = e.level;
  }
  // One walk over the clock's rises, the data's edges and the detections together.
  const auto data_edges = data.edges();
  // `d` and `k` only move forward, which relies on the edge lists being in time order; one pass
  // then serves all the windows.
  std::size_t d = 0, k = 0;
  bool level = data.initial();
  std::vector<std::vector<bool>> bits(out.size());
  for (const auto& e : clock.edges()) {
    if (!e.level) continue;
    // The `<=` lets a data edge at the same instant as the clock rise take effect first, so the
    // new level is the one sampled.
    for (; d < data_edges.size() && data_edges[d].at <= e.at; ++d) level = data_edges[d].level;
    while (k < out.size() && out[k].ended != kNever && out[k].ended < e.at) ++k;
    // Rises before the detection or between two windows belong to no delivery and are dropped. A
    // rise at the very moment IRQ0 falls still counts, since the window is passed only when its
    // end is earlier than the rise.
    if (k < out.size() && e.at >= out[k].detected) bits[k].push_back(level);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Only whole bytes are kept: 19 bits give 2 bytes and the last 3 bits are ignored.
    for (std::size_t b = 0; b + 8 <= bits[i].size(); b += 8) {
      std::uint8_t byte = 0;
      // The first bit received ends up as the most significant: 0,1,0,1,0,1,0,1 gives 0x55.
      for (std::size_t j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>(byte << 1 | (bits[i][b + j] ? 1 : 0));
      out[i].bytes.push_back(byte);
    }
    for (const auto& m : board.transceiver().missed_bits())
      if (m.at >= out[i].detected && m.at <= out[i].ended) out[i].missed = true;
  }
  return out;
}

// ---- the checks ---------------------------------------------------------------------------

class FaultCheck final : public Check {
 public:
  std::string_view name() const override { return "fault"; }
  void judge(const CaseRun& run, std::vector<Finding>& out) const override {
    if (run.fault) out.push_back({std::string(name()), *run.fault});
    // Filed under "bench" instead of this check's name, so Oracle::names() does not list it.
    if (run.bench_error) out.push_back({"bench", *run.bench_error});
  }
};

// Gives at most one finding. A missing re-arm is looked at first because the probe frame is sent
// only after it, so a missing probe report would then be a mere consequence.
class HangCheck final : public Check {
 public:
  std::string_view name() const override { return "hang"; }
  void judge(const CaseRun& run, std::vector<Finding>& out) const override {
    if (run.fault || run.bench_error) return;  // the run did not get that far
    auto& b = run.board;
    const std::string where = fmt::format("PC 0x{:08X} in {}", b.pc(), b.function_at(b.pc()));
    if (!run.rearmed_at) {
      out.push_back({std::string(name()), fmt::format("the receiver did not re-arm after the stream (ended {}): "
                                                      "at {}, {}",
                                                      at(run.kase.stream.end()), at(b.now()), where)});
    } else if (!run.probe_reported_at) {
      out.push_back({std::string(name()), fmt::format("no report of the probe frame sent at {}: at {}, {}",
                                                      at(run.probe_start.value_or(0)), at(b.now()), where)});
    }
  }
};

// Checks the console's form and each count against its own text; whether the text is what was
// received is left to DeliveryCheck. A report cut off at the end (`partial`) is not a finding
// here.
class ReportsCheck final : public Check {
 public:
  std::string_view name() const override { return "reports"; }
  void judge(const CaseRun& run, std::vector<Finding>& out) const override {
    const Console c = parse_console(run.board.uart().text());
    const std::string check(name());
    if (!c.start_ok) out.push_back({check, "the console does not begin with the start's lines"});
    if (!c.problem.empty()) out.push_back({check, c.problem});
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      const Report& r = c.reports[i];
      if (!count_matches(r))
        out.push_back({check, fmt::format("report {} prints {} bytes (\"{}\") but counts \"{}\"", i + 1, r.text.size(),
                                          printable(r.text), printable(r.count))});
    }
    // The probe frame is the last thing sent, so its report must be the last one. When it was not
    // reported at all, HangCheck speaks instead.
    if (run.probe_reported_at && (c.reports.empty() || c.reports.back().text != kProbeText || c.reports.back().count != firmware::kFrameCount))
      out.push_back({check, fmt::format("the probe frame's report is \"{}\", count \"{}\"",
                                        c.reports.empty() ? "" : printable(c.reports.back().text),
                                        c.reports.empty() ? "" : printable(c.reports.back().count))});
  }
};

// Walks detections (`k`) and reports (`r`) side by side, both in time order. A detection either
// uses up the report in hand, or is passed over and leaves it for the next detection. Reports left
// at the end have no detection to belong to. The rule differs before and after `ready`, because
// only a detection made before IRQ0 was first enabled may go unreported.
class DeliveryCheck final : public Check {
 public:
  std::string_view name() const override { return "delivery"; }
  void judge(const CaseRun& run, std::vector<Finding>& out) const override {
    const Console c = parse_console(run.board.uart().text());
    const auto got = deliveries(run.board);
    const Time ready = run.reference.landmarks.first_armed;
    const std::string check(name());
    // False when the delivery ended before a terminator or a full buffer, since no report can be
    // predicted then. Only the text is compared; the count is ReportsCheck's business.
    auto matches = [&](std::size_t r, const Delivery& d) {
      const auto stored = expected_store(d.bytes);
      return r < c.reports.size() && stored && c.reports[r].text == report_text(*stored);
    };
    std::size_t r = 0;
    for (std::size_t k = 0; k < got.size(); ++k) {
      const Delivery& d = got[k];
      // A detection during the start that the firmware dropped leaves the report in
      // hand to the next detection, even when both carried the same frame.
      const bool next_explains = k + 1 < got.size() && matches(r, got[k + 1]);
      // Example: two detections carry the same text, the first during the start, and there is one
      // report. The first also matches, but next_explains holds, so it is passed over with `r`
      // unchanged and the second takes the report.
      if (matches(r, d) && !(d.detected < ready && next_explains)) {
        ++r;
        continue;
      }
      const auto stored = expected_store(d.bytes);
      const std::string delivered =
          stored ? fmt::format("\"{}\"", printable(report_text(*stored))) : fmt::format("{} bytes without 0xFF", d.bytes.size());
      if (d.detected < ready) {
        // A detection made during the start. Dropping it is sound; the report in hand
        // belongs to it only if the next detection does not explain it.
        if (r >= c.reports.size() || next_explains) continue;
        out.push_back({check, fmt::format("a sync word detected during the start ({}, IRQ0 enabled at {}) was "
                                          "reported as \"{}\" (count {}); the transceiver delivered {} from it",
                                          at(d.detected), at(ready), printable(c.reports[r].text),
                                          printable(c.reports[r].count), delivered)});
        // The report is used up although it was wrong, so the following detections are compared
        // with their own reports.
        ++r;
        continue;
      }
      if (r >= c.reports.size()) {
        // If IRQ0 is still high and the probe was not reported, the run stopped with this
        // reception still open, so its missing report is not held against it here.
        if (d.ended != kNever || run.probe_reported_at)
          out.push_back({check, fmt::format("the sync word detected at {} was never reported", at(d.detected))});
        continue;
      }
      // A reception whose bits the handler lost is reported garbled: missed_bits says so.
      if (!d.missed)
        out.push_back({check, fmt::format("report {} \"{}\" is not what the transceiver delivered from the sync "
                                          "word detected at {}: {}",
                                          r + 1, printable(c.reports[r].text), at(d.detected), delivered)});
      // Advances on a mismatch as well: one garbled report costs one finding instead of shifting
      // all later pairs by one.
      ++r;
    }
    for (; r < c.reports.size(); ++r)
      out.push_back({check, fmt::format("report {} \"{}\" belongs to no sync word detection", r + 1,
                                        printable(c.reports[r].text))});
  }
};

// Reports only the first loss that matters, with the run's total beside it. In a case that is not
// clean, losses before the probe frame are skipped; the probe is sent at the nominal rate, so
// losses from its start on count in any case.
class MissedBitsCheck final : public Check {
 public:
  std::string_view name() const override { return "missed_bits"; }
  void judge(const CaseRun& run, std::vector<Finding>& out) const override {
    auto& b = run.board;
    for (const auto& m : b.transceiver().missed_bits()) {
      const bool in_probe = run.probe_start && m.at >= *run.probe_start;
      if (!run.kase.clean && !in_probe) continue;
      out.push_back({std::string(name()),
                     fmt::format("the handler missed a bit at {} ({} in all){}: PC 0x{:08X} in {}", at(m.at),
                                 b.transceiver().missed_bit_count(), in_probe ? " in the probe frame" : "", m.pc,
                                 b.function_at(m.pc))});
      return;
    }
  }
};

// Compares the final SRAM with two baselines: the power-on fill outside the sections and stacks,
// and the reference snapshot inside the sections. It sees end states only, so a store that leaves
// the expected value goes unnoticed here.
class MemoryCheck final : public Check {
 public:
  explicit MemoryCheck(std::vector<std::string> owned) : owned_(std::move(owned)) {}
  std::string_view name() const override { return "memory"; }
  void judge(const CaseRun& run, std::vector<Finding>& out) const override {
    const ImageMap& map = run.reference.map;
    const auto now = run.board.read_memory(MemoryMap::kSramBase, MemoryMap::kSramSize);
    const auto& ref = run.reference.sram;
    const std::string check(name());
    auto index = [](std::uint32_t a) { return static_cast<std::size_t>(a - MemoryMap::kSramBase); };
    // Outside every section and stack: never written since power-on.
    auto untouched = [&](std::uint32_t from, std::uint32_t to, std::string_view where) {
      // The range is half open, [from, to). `count++` is evaluated only for a differing byte, so
      // `first` is set once, at the lowest such address.
      std::uint32_t first = 0, count = 0;
      for (std::uint32_t a = from; a < to; ++a)
        if (now[index(a)] != run.reference.fill && count++ == 0) first = a;
      if (count)
        out.push_back({check, fmt::format("{} byte{} {} written, the first at 0x{:08X} (0x{:02X})", count,
                                          count == 1 ? "" : "s", where, first, now[index(first)])});
    };
    untouched(map.irq_stack_top, map.data_start, "between the stacks and the image's SRAM sections");
    untouched(map.bss_end, MemoryMap::kSramBase + MemoryMap::kSramSize, "above the image's SRAM sections");
    // Inside: what the role does not own is as the start left it.
    for (std::uint32_t a = map.data_start; a < map.bss_end;) {
      const Symbol* s = map.object_at(a);
      // Steps over a whole object, or over a single byte where no object lies. object_at returns
      // only objects that contain `a`, so `end` is always beyond `a` and the walk makes progress.
      const std::uint32_t end = s ? s->address + s->size : a + 1;
      const bool owned = s && std::find(owned_.begin(), owned_.end(), s->name) != owned_.end();
      if (!owned) {
        for (std::uint32_t x = a; x < end; ++x) {
          if (now[index(x)] == ref[index(x)]) continue;
          out.push_back({check, s ? fmt::format("`{}` changed at +{} (0x{:02X}, was 0x{:02X}){}", s->name, x - s->address,
                                                now[index(x)], ref[index(x)], after_owned(map, s->address))
                                  : fmt::format("padding at 0x{:08X} changed (0x{:02X}, was 0x{:02X}){}", x,
                                                now[index(x)], ref[index(x)], after_owned(map, x))});
          // One finding per object is enough. In padding the range is a single byte, so each
          // changed byte there gets its own finding.
          break;
        }
      }
      a = end;
    }
  }

 private:
  // " (right after `buff`)" when the byte follows an object the role writes.
  std::string after_owned(const ImageMap& map, std::uint32_t address) const {
    for (const auto& o : map.objects)
      if (o.address < address && o.address + o.size <= address &&
          std::find(owned_.begin(), owned_.end(), o.name) != owned_.end()) {
        // `next` is the lowest object at or after the end of `o`; the address follows `o` directly
        // if no object starts between them. Example: `o` ends at 0x11E and the next object starts
        // at 0x120. Padding at 0x11E and the object at 0x120 are both attributed to `o`, an object
        // at 0x124 is not.
        const Symbol* next = nullptr;
        for (const auto& p : map.objects)
          if (p.address >= o.address + o.size && (!next || p.address < next->address)) next = &p;
        if (!next || next->address >= address) return fmt::format(" (right after `{}`)", o.name);
      }
    return "";
  }
  std::vector<std::string> owned_;
};

class WritesCheck final : public Check {
 public:
  std::string_view name() const override { return "writes"; }
  void judge(const CaseRun& run, std::vector<Finding>& out) const override {
    // A case may run without a write watch; then there is nothing to judge.
    if (!run.writes) return;
    for (const auto& f : run.writes->findings()) out.push_back({std::string(name()), describe(f)});
  }
};

class StackCheck final : public Check {
 public:
  std::string_view name() const override { return "stacks"; }
  void judge(const CaseRun& run, std::vector<Finding>& out) const override {
    const ImageMap& map = run.reference.map;
    // Modes other than these two are skipped, because ImageMap holds no stack bounds for them. A
    // peak equal to the size is still within the stack.
    for (const auto& use : run.board.stack_use()) {
      std::uint32_t size = 0;
      if (use.mode == "svc") size = map.stack_top - map.stack_limit;
      else if (use.mode == "irq") size = map.irq_stack_top - map.irq_stack_limit;
      else continue;
      if (use.peak_bytes > size)
        out.push_back({std::string(name()),
                       fmt::format("the {} stack peaked at {} bytes of its {}", use.mode, use.peak_bytes, size)});
    }
  }
};

// Diagnostics and overruns give at most one finding each: the number of them and the first one, as
// later ones may follow from it.
class PeripheralCheck final : public Check {
 public:
  std::string_view name() const override { return "transceiver"; }
  void judge(const CaseRun& run, std::vector<Finding>& out) const override {
    auto& b = run.board;
    if (!b.transceiver().diagnostics().empty())
      out.push_back({std::string(name()), fmt::format("{} diagnostic{}, the first: {}", b.transceiver().diagnostic_count(),
                                                      b.transceiver().diagnostic_count() == 1 ? "" : "s",
                                                      radio::describe(b.transceiver().diagnostics().front()))});
    if (!b.uart().overruns().empty())
      out.push_back({std::string(name()), fmt::format("{} UART overrun{}, the first at {}", b.uart().overruns().size(),
                                                      b.uart().overruns().size() == 1 ? "" : "s",
                                                      at(b.uart().overruns().front().at))});
  }
};

}  // namespace

ImageMap ImageMap::of(const Image& image) {
  // Throws on the first missing symbol, so a map is either complete or not made at all; the checks
  // use its bounds without testing them.
  auto need = [&](std::string_view name) {
    const auto s = image.find(name);
    if (!s) throw ImageError(fmt::format("{}: no symbol {} (not an image of this firmware's layout)", image.path(), name));
    return s->address;
  };
  ImageMap m;
  m.stack_limit = need("__stack_limit");
  m.stack_top = need("__stack_top");
  m.irq_stack_limit = need("__irq_stack_limit");
  m.irq_stack_top = need("__irq_stack_top");
  m.data_start = need("__data_start");
  m.bss_end = need("__bss_end");
  // Symbols without a size, such as plain labels, contain no address and would only get in the way
  // when the object after another is looked for.
  for (const auto& s : image.symbols())
    if (s.size > 0 && s.address >= m.data_start && s.address < m.bss_end) m.objects.push_back(s);
  std::sort(m.objects.begin(), m.objects.end(), [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  return m;
}

const Symbol* ImageMap::object_at(std::uint32_t address) const {
  for (const auto& s : objects)
    if (address >= s.address && address < s.address + s.size) return &s;
  return nullptr;
}

// Stops at the first thing that is not a complete report and keeps the reports read so far. Text
// that breaks off is `partial`, text that cannot be right is a `problem`.
Console parse_console(std::string_view text) {
  Console c;
  std::size_t pos = 0;
  if (text.substr(0, kStartLines.size()) == kStartLines) {
    c.start_ok = true;
    pos = kStartLines.size();
  } else if (const auto first = text.find(kDataLine); first != std::string_view::npos) {
    pos = first;
  } else {
    return c;
  }
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    if (rest.substr(0, kDataLine.size()) != kDataLine) {
      // True when the remaining text is a beginning of the prefix, such as "The rec": the run
      // ended while the prefix was being printed.
      if (kDataLine.substr(0, rest.size()) == rest) {
        c.partial = true;
      } else {
        c.problem = fmt::format("unexpected console text at byte {}: \"{}\"", pos, printable(rest));
      }
      return c;
    }
    // The text may itself contain LFs, so it ends at the first full count prefix, not at the first
    // LF.
    const std::size_t count_at = text.find(kCountLine, pos + kDataLine.size());
    if (count_at == std::string_view::npos) {
      c.partial = true;
      return c;
    }
    const std::size_t digits = count_at + kCountLine.size();
    // Four characters must follow the prefix: three digits and the LF.
    if (text.size() < digits + 4) {
      c.partial = true;
      return c;
    }
    const std::string_view count = text.substr(digits, 3);
    const bool well_formed = std::all_of(count.begin(), count.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                             text[digits + 3] == '\n';
    if (!well_formed) {
      c.problem = fmt::format("malformed count line \"{}\"", printable(text.substr(digits, 4)));
      return c;
    }
    const std::size_t text_at = pos + kDataLine.size();
    c.reports.push_back({std::string(text.substr(text_at, count_at - text_at)), std::string(count)});
    pos = digits + 4;
  }
  return c;
}

// 17 bytes must read "017". The count has three digits, so it wraps: 1017 bytes would read "017"
// too.
bool count_matches(const Report& r) { return r.count == fmt::format("{:03}", r.text.size() % 1000); }

std::optional<std::vector<std::uint8_t>> expected_store(const std::vector<std::uint8_t>& delivered) {
  std::vector<std::uint8_t> stored;
  for (auto b : delivered) {
    stored.push_back(b);
    // The byte is stored before the test, so the 0xFF is included, and a stream without one is cut
    // at its 30th byte.
    if (b == 0xFF || stored.size() == kBuffSize) return stored;
  }
  return std::nullopt;
}

std::string report_text(const std::vector<std::uint8_t>& stored) {
  // Fewer than two bytes have nothing between first and last; for a lone 0xFF the range below
  // would start after its end.
  if (stored.size() < 2) return "";
  return std::string(stored.begin() + 1, stored.end() - 1);
}

Oracle Oracle::standard() {
  Oracle o;
  o.add(std::make_unique<FaultCheck>());
  o.add(std::make_unique<HangCheck>());
  o.add(std::make_unique<ReportsCheck>());
  o.add(std::make_unique<DeliveryCheck>());
  o.add(std::make_unique<MissedBitsCheck>());
  // The names are compared exactly with the image's symbols, so `buf` and `buff` are two separate
  // objects here. An object renamed in the firmware has to be renamed in this list, or its normal
  // changes become findings.
  o.add(std::make_unique<MemoryCheck>(std::vector<std::string>{"buff", "Receive_Sign", "Receive_bytes", "buf"}));
  o.add(std::make_unique<WritesCheck>());
  o.add(std::make_unique<StackCheck>());
  o.add(std::make_unique<PeripheralCheck>());
  return o;
}

void Oracle::add(std::unique_ptr<Check> check) { checks_.push_back(std::move(check)); }

std::vector<Finding> Oracle::judge(const CaseRun& run) const {
  std::vector<Finding> out;
  // Later checks run even after a fault, so a check has to cope with a board whose run ended
  // early.
  for (const auto& c : checks_) c->judge(run, out);
  return out;
}

std::vector<std::string_view> Oracle::names() const {
  std::vector<std::string_view> out;
  for (const auto& c : checks_) out.push_back(c->name());
  return out;
}

}  // namespace sim::fuzz
