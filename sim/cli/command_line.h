#pragma once
// The one command-line layer every subcommand (run, scenario, fuzz, report) declares its
// options through, so that an option of one name means the same thing and is checked the
// same way everywhere:
//
//   - a number is decimal, finite and in its range ("0x10", "nan", "1e400" are refused,
//     not converted); a whole number has no sign, fraction or exponent;
//   - an option takes one value: a word after it that is no option is an error naming the
//     word, never a second value (repeat the option for another);
//   - a path is never empty; "-" is standard output wherever an output takes a path;
//   - every output is created before the work starts, and refused when it is an input or
//     another output by any of its names (a symlink, a hard link, "./x") — see Files.
//
// The help text names a value by what it is (SECONDS, FILE), never by a parser's type,
// and gives the default in words.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::app::cli {

// A decimal number from lo to hi. CLI::Range alone passes NaN (every comparison with NaN
// is false) and CLI11's conversion takes "inf", "nan" and hexadecimal.
CLI::Validator decimal_range(double lo, double hi);
// A whole decimal number from lo to hi: CLI11's own conversion of an unsigned option
// would take "-1", "1e30" or "0x10" and clip or convert them.
CLI::Validator whole_range(std::uint64_t lo, std::uint64_t hi);
// A path: not empty.
extern const CLI::Validator kPath;

// The same checks for a value read from a file (a scenario, a fixture, a shard's header):
// the reason the value is refused, or nullopt.
std::optional<std::string> check_decimal(std::string_view text, double lo, double hi);
std::optional<std::string> check_whole(std::string_view text, std::uint64_t lo, std::uint64_t hi);

// One value for each occurrence of the option; repeatable when `repeatable` (a vector).
CLI::Option* one_value(CLI::Option* option);

// What a subcommand reads and writes. Outputs are checked against each other and the
// inputs, then created, before the work starts.
struct Files {
  struct File {
    // An output: the option that names it ("--vcd"). An input: what it is, for the
    // message ("the input image", "the scenario file").
    std::string what;
    std::string path;
  };
  std::vector<File> inputs;
  std::vector<File> outputs;  // "-": standard output, at most one of them

  void input(std::string what, std::string path) { inputs.push_back({std::move(what), std::move(path)}); }
  void output(std::string what, std::string path) {
    if (!path.empty()) outputs.push_back({std::move(what), std::move(path)});
  }
  // The one-line reason the outputs cannot be written as asked, or nullopt: an output
  // that is an input or another output by any name, two on standard output, one that
  // cannot be created (a directory, a missing folder, no permission). Creates each
  // output file as it will be written, and removes again what it made.
  std::optional<std::string> check() const;
  // Whether an output goes to standard output (its lines then take stdout, and the text
  // a person reads goes to stderr).
  bool stdout_taken() const;
};

// The same file: an existing path names the same inode (hard link, symlink), or both
// resolve to the same place once the links in them are followed.
bool same_file(const std::string& a, const std::string& b);

}  // namespace sim::app::cli
