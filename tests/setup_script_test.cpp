// tools/setup.sh for a user who is neither root nor has sudo: with packages missing it
// prints the one command to run as root and exits 2; with nothing missing it needs
// neither and says nothing. Run as the unprivileged user `nobody` (when the tests run as
// root) with a PATH that has no sudo, against the real dpkg database or an empty one
// (DPKG_ADMINDIR: dpkg's own way to point it elsewhere), and the printed command is
// handed to the real apt-get in its simulate mode, which refuses a package it does not
// know.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;  // stdout and stderr
};

Ran sh(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A folder `nobody` can read, removed at the end.
struct OpenFolder {
  fs::path path = fs::temp_directory_path() / ("setup-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  OpenFolder() {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  ~OpenFolder() { fs::remove_all(path); }
  static inline int n = 0;
};

// The script as a user without sudo: `nobody` when the tests run as root, else the user
// running them, with only the tools the script uses on PATH.
Ran setup_without_sudo(const std::string& env) {
  static OpenFolder bin;
  for (const char* tool : {"bash", "dpkg-query", "grep", "sort", "id", "env"}) {
    const Ran where = sh(std::string("command -v ") + tool);
    std::string target = where.out.substr(0, where.out.find('\n'));
    std::error_code ec;
    fs::create_symlink(target, bin.path / tool, ec);
  }
  const std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  return sh("cd " SOURCE_DIR " && " + as_user + "env PATH=" + bin.path.string() + " " + env +
            " bash tools/setup.sh run");
}

TEST(SetupScript, WithoutSudoPrintsTheCommandForRootAndExits2) {
  if (sh("command -v sudo").status == 0 && ::geteuid() != 0) GTEST_SKIP() << "needs root to act as a user without sudo";
  OpenFolder admin;  // a dpkg database in which nothing is installed
  std::ofstream(admin.path / "status").close();
  fs::permissions(admin.path / "status", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const Ran r = setup_without_sudo("DPKG_ADMINDIR=" + admin.path.string());
  EXPECT_EQ(r.status, 2) << r.out;
  // The printed line: "  apt-get update && apt-get install -y --no-install-recommends PACKAGES".
  const std::string lead = "\n  apt-get update && ", install = "apt-get install -y --no-install-recommends ";
  const auto at = r.out.find(lead + install);
  ASSERT_NE(at, std::string::npos) << r.out;
  const auto from = at + lead.size(), end = r.out.find('\n', from);
  ASSERT_NE(end, std::string::npos) << r.out;
  const std::string command = r.out.substr(from, end - from), packages = command.substr(install.size());
  for (const char* p : {"cmake", "gcc-arm-none-eabi", "libunicorn-dev", "libtomlplusplus-dev"})
    EXPECT_NE((" " + packages + " ").find(std::string(" ") + p + " "), std::string::npos) << p << " in " << command;
  // The command is one apt-get accepts: every package it names is known to it.
  const Ran simulated = sh(command + " -s");
  EXPECT_EQ(simulated.status, 0) << simulated.out.substr(0, 2000);
}

TEST(SetupScript, WithNothingMissingNeedsNoSudoAndSaysNothing) {
  if (sh("command -v sudo").status == 0 && ::geteuid() != 0) GTEST_SKIP() << "needs root to act as a user without sudo";
  const Ran r = setup_without_sudo("");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

}  // namespace
