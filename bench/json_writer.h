#pragma once
// A small streaming JSON writer (no JSON library on the build machine): objects and
// arrays nest by calls, commas and indentation are kept here, strings are escaped, and a
// number that is not finite is written as null (JSON has no NaN).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class JsonWriter {
 public:
  JsonWriter& begin_object(std::string_view key = {});
  JsonWriter& end_object();
  JsonWriter& begin_array(std::string_view key = {});
  JsonWriter& end_array();

  // A member of the current object (with a key) or an element of the current array.
  JsonWriter& value(std::string_view key, std::string_view v);
  JsonWriter& value(std::string_view key, const char* v) { return value(key, std::string_view(v)); }
  JsonWriter& value(std::string_view key, double v);
  JsonWriter& value(std::string_view key, std::int64_t v);
  JsonWriter& value(std::string_view key, std::uint64_t v);
  JsonWriter& value(std::string_view key, int v) { return value(key, static_cast<std::int64_t>(v)); }
  JsonWriter& value(std::string_view key, unsigned v) { return value(key, static_cast<std::uint64_t>(v)); }
  JsonWriter& value(std::string_view key, bool v);
  JsonWriter& null(std::string_view key);
  template <typename T>
  JsonWriter& value(std::string_view key, const std::optional<T>& v) {
    return v ? value(key, *v) : null(key);
  }

  // The document; throws std::logic_error while an object or array is still open.
  const std::string& str() const;

  static std::string quote(std::string_view s);

 private:
  void member(std::string_view key);  // separator, indentation, key
  JsonWriter& raw(std::string_view key, std::string_view text);
  struct Level {
    bool object;
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> open_;
};

}  // namespace bench
