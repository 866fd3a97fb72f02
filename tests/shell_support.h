#pragma once
// Running a real tool from a test: a shell command line, its exit code and its output.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace shell_support {

struct Ran {
  int code;
  std::string output;  // stdout and stderr
};

inline Ran sh(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  std::array<char, 4096> chunk{};
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), p)) out.append(chunk.data(), n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace shell_support
