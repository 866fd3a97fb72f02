// The command-line layer's checks (see command_line.h).
#include "sim/cli/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace sim::app::cli {
namespace {

// Each check here answers with the reason a text or path is refused, or nullopt when it passes,
// and validator() adapts that answer to CLI11. Number checks judge the spelling of the whole text
// as well as the value, so a convertible prefix is not enough. Files::check compares each output
// by name with the inputs and the earlier outputs, and only then probes whether it can be created.
bool spells_non_finite(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) lower.erase(0, 1);
  return lower == "nan" || lower == "inf" || lower == "infinity";
}

// Opens the file for writing as the subcommand will (a directory, a missing parent or a
// read-only place fail here), and removes it again if this made it.
std::optional<std::string> creatable(const std::string& path) {
  // symlink_status does not follow a link, so a link whose target is missing still counts as
  // existing and is not unlinked below.
  std::error_code ec;
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  // Without O_TRUNC a file already there keeps its contents through the probe. O_NONBLOCK makes a
  // FIFO with no reader fail at once instead of hanging.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return std::nullopt;
}

// CLI11 reads an empty string as accepted, so a check must never give an empty reason.
CLI::Validator validator(std::function<std::optional<std::string>(const std::string&)> check) {
  // No description: the help names the value itself (type_name) and its range in words.
  return CLI::Validator([check = std::move(check)](const std::string& text) { return check(text).value_or(""); }, "");
}

// [+-] digits [. digits] [e [+-] digits], at least one digit before the exponent: what
// a person writes, none of strtod's hexadecimal, "inf" or "nan".
bool decimal(std::string_view t) {
  auto digits = [&t] {
    // find_first_not_of gives npos when only digits are left; min turns that into the remaining
    // length.
    const auto n = std::min(t.find_first_not_of("0123456789"), t.size());
    t.remove_prefix(n);
    return n;
  };
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  // Digits on both sides of the point are summed, so "5." and ".5" pass while "." and "e3" do not.
  std::size_t mantissa = digits();
  if (!t.empty() && t[0] == '.') {
    t.remove_prefix(1);
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (!t.empty() && (t[0] == 'e' || t[0] == 'E')) {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    if (digits() == 0) return false;
  }
  // "0x10" fails here: the 0 is consumed as the mantissa and "x10" is left over.
  return t.empty();
}

}  // namespace

std::optional<std::string> check_decimal(std::string_view text, double lo, double hi) {
  if (spells_non_finite(text)) return fmt::format("{} is not a finite number", text);
  const std::string s(text);
  if (!decimal(text)) return fmt::format("'{}' is not a decimal number", text);
  const double v = std::strtod(s.c_str(), nullptr);
  // "1e400" is well-formed but overflows to infinity in strtod, so finiteness is tested again
  // after conversion.
  if (!std::isfinite(v)) return fmt::format("{} is not a finite number", text);
  if (v < lo || v > hi) return fmt::format("{} is not in {} to {}", text, lo, hi);
  return std::nullopt;
}

std::optional<std::string> check_whole(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops quietly at the first non-digit, reading "12x" as 12, hence the scan of the
  // whole text.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return fmt::format("'{}' is not a whole number", text);
  // On overflow from_chars leaves v at 0, which would pass when lo is 0, so ec must be tested too.
  if (ec == std::errc::result_out_of_range || v < lo || v > hi) return fmt::format("{} is not in {} to {}", text, lo, hi);
  return std::nullopt;
}

CLI::Validator decimal_range(double lo, double hi) {
  return validator([lo, hi](const std::string& text) { return check_decimal(text, lo, hi); });
}

CLI::Validator whole_range(std::uint64_t lo, std::uint64_t hi) {
  return validator([lo, hi](const std::string& text) { return check_whole(text, lo, hi); });
}

const CLI::Validator kPath = validator([](const std::string& text) -> std::optional<std::string> {
  if (text.empty()) return "an empty path";
  return std::nullopt;
});

CLI::Option* one_value(CLI::Option* option) {
  // TakeAll keeps the values of repeated occurrences, while each occurrence takes just one.
  return option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return a == b;
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  // equivalent fails when neither file exists yet; weakly_canonical resolves the part that exists
  // and normalises the rest, so "new/./x" and "new/x" still match.
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

bool Files::stdout_taken() const {
  return std::any_of(outputs.begin(), outputs.end(), [](const File& f) { return f.path == "-"; });
}

std::optional<std::string> Files::check() const {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& [what, path] = outputs[i];
    for (const auto& in : inputs)
      if (same_file(path, in.path))
        return fmt::format("{} {} is {} {}: it would be overwritten", what, path, in.what, in.path);
    // Looking only at earlier outputs covers each pair once.
    for (std::size_t j = 0; j < i; ++j)
      if (same_file(path, outputs[j].path))
        return path == "-" ? fmt::format("{} - and {} - both ask for standard output", outputs[j].what, what)
                           : fmt::format("{} {} is also the file of {}", what, path, outputs[j].what);
    // Standard output has nothing to create, but skipping it sooner would miss a second "-".
    if (path == "-") continue;
    if (auto why = creatable(path)) return fmt::format("{} {} cannot be written: {}", what, path, *why);
  }
  return std::nullopt;
}

}  // namespace sim::app::cli
