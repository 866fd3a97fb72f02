/*
 * Builds an indented JSON document in one string while a stack of levels records which objects and
 * arrays are open. Values and opening brackets pass through member, which checks the key against
 * the current level and writes separator, indentation and key. Misuse throws std::logic_error, and
 * the text can be fetched only once each level is closed.
 */
#include "bench/json_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace bench {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if there is none.
std::size_t utf8_length(std::string_view s) {
  // Reads the first byte unchecked, so the caller must pass a non-empty view.
  const auto lead = static_cast<unsigned char>(s[0]);
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 would exceed U+10FFFF, so
  // they yield 0.
  const std::size_t n = (lead >= 0xC2 && lead <= 0xDF)   ? 2
                        : (lead >= 0xE0 && lead <= 0xEF) ? 3
                        : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                         : 0;
  // A sequence cut off by the end of the string is treated as stray bytes.
  if (n == 0 || s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string JsonWriter::quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else if (const std::size_t n = c >= 0x80 ? utf8_length(s.substr(i)) : 0; n > 0) {
          out += s.substr(i, n);  // text such as the µ of a time
          // The loop's own increment steps over the last byte: for the two bytes of µ, i moves by
          // 1 here and 1 there.
          i += n - 1;
        } else {
          // Control bytes and stray bytes (a firmware's raw output) as code points of
          // their own: the file stays valid JSON whatever the strings hold.
          out += fmt::format("\\u{:04x}", c);
        }
    }
  }
  return out + "\"";
}

// Must run before anything of the new member is written. At top level the key is ignored, and
// existing output means a value is already there.
void JsonWriter::member(std::string_view key) {
  if (open_.empty()) {
    if (!out_.empty()) throw std::logic_error("JSON: a second top-level value");
    return;
  }
  Level& level = open_.back();
  // Equality catches both mistakes at once: an object with an empty key, or an array with a
  // non-empty one. An empty string therefore cannot serve as a member name.
  if (level.object == key.empty())
    throw std::logic_error(level.object ? "JSON: object member without a key" : "JSON: array element with a key");
  out_ += level.empty ? "\n" : ",\n";
  level.empty = false;
  out_.append(2 * open_.size(), ' ');
  if (level.object) out_ += quote(key) + ": ";
}

JsonWriter& JsonWriter::raw(std::string_view key, std::string_view text) {
  member(key);
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::begin_object(std::string_view key) {
  // Comes before the push, since key, comma and indentation belong to the enclosing level.
  member(key);
  out_ += "{";
  open_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::begin_array(std::string_view key) {
  member(key);
  out_ += "[";
  open_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  if (open_.empty() || !open_.back().object) throw std::logic_error("JSON: end_object without an open object");
  // Saved before the pop, which destroys the level it is read from.
  const bool empty = open_.back().empty;
  open_.pop_back();
  // After the pop the depth is the parent's, which lines the bracket up with its opening line; an
  // empty object stays {}.
  if (!empty) out_ += "\n" + std::string(2 * open_.size(), ' ');
  out_ += "}";
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  if (open_.empty() || open_.back().object) throw std::logic_error("JSON: end_array without an open array");
  const bool empty = open_.back().empty;
  open_.pop_back();
  if (!empty) out_ += "\n" + std::string(2 * open_.size(), ' ');
  out_ += "]";
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view key, std::string_view v) { return raw(key, quote(v)); }
JsonWriter& JsonWriter::value(std::string_view key, double v) {
  // The shortest text that reads back as the same double is written.
  return std::isfinite(v) ? raw(key, fmt::format("{}", v)) : null(key);
}
JsonWriter& JsonWriter::value(std::string_view key, std::int64_t v) { return raw(key, fmt::format("{}", v)); }
JsonWriter& JsonWriter::value(std::string_view key, std::uint64_t v) { return raw(key, fmt::format("{}", v)); }
JsonWriter& JsonWriter::value(std::string_view key, bool v) { return raw(key, v ? "true" : "false"); }
JsonWriter& JsonWriter::null(std::string_view key) { return raw(key, "null"); }

const std::string& JsonWriter::str() const {
  // With nothing written yet no level is open either, so the result is an empty string, not an
  // error.
  if (!open_.empty()) throw std::logic_error("JSON: document still has an open object or array");
  return out_;
}

}  // namespace bench
