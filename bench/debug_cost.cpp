// What a debugger costs once it has gone (see debug_cost.h).
#include "bench/debug_cost.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/json_writer.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// Simulated seconds, the same for both runs.
constexpr double kSeconds = 60;
// A lower bound: the script compares the time only when a breakpoint stops the board, so the
// debugged part ends a little later, as in the 1.041525 s of the sample summary below.
constexpr double kDebugged = 1.0;

// The debugger's side, in gdb's own Python: stop at every put_string until the board's
// time (monitor time) has passed kDebugged, then take the breakpoint away and detach.
constexpr const char* kScript = R"(import gdb, re
gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("target remote 127.0.0.1:{port}")
gdb.execute("break put_string")
while True:
    gdb.execute("continue", to_string=True)
    now = gdb.execute("monitor time", to_string=True)
    if float(re.search(r"^tx: ([0-9.]+) s", now, re.M).group(1)) >= {seconds}:
        break
gdb.execute("delete")
gdb.execute("detach")
)";

// Takes the first executable match in PATH order; an empty result means there is none, which the
// caller reports as not measured.
std::string find_gdb() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "gdb-multiarch";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A port nobody listens on now (the system's pick); linksim opens it a moment later.
int free_port() {
  // The port in the zeroed address stays 0, which asks the system to choose one; getsockname then
  // writes the choice back into the same struct.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The result is kept in a variable so that the socket is closed on success and on failure alike,
  // before the throw.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("debug cost: no free port");
  return ntohs(a.sin_port);
}

// The summary's head: the run's speed, and for a debugged run the free part's.
struct Head {
  // Speed of the whole run; in a debugged run it covers the debugged and the free part together.
  double x = 0;
  double debugged_s = 0, debugged_wall_s = 0, free_s = 0, free_x = 0;
  bool debugged = false;
};
// The number that ends just before `end` in `text` ("462.8" of "at 462.8x real time").
double number_before(const std::string& text, std::size_t end) {
  // Callers hand over the result of find unchecked, so a phrase missing from the summary ends
  // here.
  if (end == std::string::npos) throw std::runtime_error("debug cost: linksim's summary is not as expected: " + text);
  std::size_t start = end;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '.')) --start;
  // The phrase is there but no digit or point stands directly before it.
  if (start == end) throw std::runtime_error("debug cost: linksim's summary is not as expected: " + text);
  return std::stod(text.substr(start, end - start));
}

// "Summary after 60.000000 s simulated (1.11 s wall, 54.1x real time; under a debugger
// 1.041525 s simulated in 0.98 s wall; free 58.958475 s simulated at 462.8x real time)"
Head parse_head(const std::string& out) {
  const std::size_t at = out.find("Summary after ");
  if (at == std::string::npos) throw std::runtime_error("debug cost: no summary from linksim");
  // If no newline follows, the length is still huge and substr stops at the end of the text.
  const std::string line = out.substr(at, out.find('\n', at) - at);
  Head h;
  // find takes the first speed in the line, the whole run's: 54.1 in the sample.
  h.x = number_before(line, line.find("x real time"));
  const std::size_t under = line.find("; under a debugger ");
  h.debugged = under != std::string::npos;
  if (h.debugged) {
    // The phrases differ by one word: "simulated in" ends at the debugged 1.041525, "simulated at"
    // at the free 58.958475.
    h.debugged_s = number_before(line, line.find(" s simulated in ", under));
    h.debugged_wall_s = number_before(line, line.find(" s wall; free ", under));
    h.free_s = number_before(line, line.find(" s simulated at ", under));
    // rfind takes the last speed in the line, the free part's: 462.8 in the sample.
    h.free_x = number_before(line, line.rfind("x real time"));
  }
  return h;
}

// Both runs start from these arguments, so only the added --gdb option sets them apart.
std::vector<std::string> link_args(const std::string& linksim, const std::string& firmware_dir) {
  return {linksim, "run",     "--tx", firmware_dir + "/transmitter.elf", "--rx", firmware_dir + "/receiver.elf",
          "--seconds", fmt::format("{}", kSeconds), "--quiet"};
}

}  // namespace

// Runs the link to its end undebugged, then again with the transmitter waiting for gdb. The runs
// follow each other, so neither slows the other, and the speeds can be compared as a ratio.
DebugCost measure_debug_cost(const std::string& linksim, const std::string& firmware_dir) {
  DebugCost c;
  const std::string gdb = find_gdb();
  if (gdb.empty()) {
    // A missing gdb is a result and not an error: the report and the JSON give this reason in
    // place of the figures.
    c.not_measured = "gdb-multiarch is not installed (tools/setup.sh installs it)";
    return c;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("linkbench-debug-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path out = dir / "out.txt", err = dir / "err.txt", script = dir / "detach.py";

  if (const int code = wait_process(spawn_process(link_args(linksim, firmware_dir), out, err), 300); code != 0)
    throw std::runtime_error(fmt::format("debug cost: the undebugged run ended with {}: {}", code, read_text(err)));
  c.undebugged_x = parse_head(read_text(out)).x;

  const int port = free_port();
  auto args = link_args(linksim, firmware_dir);
  args.insert(args.end(), {"--gdb", fmt::format("tx:{}", port)});
  // Reuses out and err, which spawn_process truncates, so the text searched for below can only
  // come from this run.
  const int served = spawn_process(args, out, err);
  // It says where it waits once it listens.
  for (int i = 0; i < 3000 && read_text(err).find("waits for its debugger") == std::string::npos; ++i) {
    // With WNOHANG the pid comes back only once linksim has ended, which stops the wait early and
    // shows its own error text.
    if (::waitpid(served, nullptr, WNOHANG) == served)
      throw std::runtime_error(fmt::format("debug cost: linksim --gdb ended at once: {}", read_text(err)));
    // 3000 rounds of 10 ms bound the wait to about 30 s; gdb is started after that in either case.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before gdb starts. The script is a format string: a literal brace added to it must be doubled.
  std::ofstream(script) << fmt::format(fmt::runtime(kScript), fmt::arg("port", port), fmt::arg("seconds", kDebugged));
  // -nx keeps the user's gdb start-up files out, --batch makes gdb exit after the script, and the
  // ELF supplies the symbol put_string.
  const int debugger = spawn_process({gdb, "--batch", "-nx", "-x", script.string(), firmware_dir + "/transmitter.elf"},
                                     dir / "gdb.txt", dir / "gdb-err.txt");
  // gdb is awaited first because linksim runs the rest of its 60 s only after the detach.
  const int gdb_code = wait_process(debugger, 120);
  const int code = wait_process(served, 300);
  // All output is read before the directory goes, and the directory goes before the checks below,
  // so a failure there leaves no files behind.
  const std::string said = read_text(out), gdb_said = read_text(dir / "gdb.txt") + read_text(dir / "gdb-err.txt");
  fs::remove_all(dir);
  if (gdb_code != 0 || code != 0)
    throw std::runtime_error(
        fmt::format("debug cost: gdb-multiarch ended with {}, linksim with {}: {}", gdb_code, code, gdb_said));
  const Head h = parse_head(said);
  // Without this check the free figures would stay 0 and be reported as a speed of 0.
  if (!h.debugged) throw std::runtime_error("debug cost: linksim's summary has no debugged part");
  c.debugged_s = h.debugged_s;
  c.debugged_wall_s = h.debugged_wall_s;
  c.free_s = h.free_s;
  c.free_x = h.free_x;
  progress(fmt::format("debug cost: undebugged {:.1f}x real time, free after the debugger {:.1f}x", c.undebugged_x,
                       c.free_x));
  return c;
}

std::string debug_cost_section(const DebugCost& c) {
  std::string s = fmt::format("  a debugger gone: two-node link, {:.0f} s (linksim's summary; one run each)\n", kSeconds);
  if (!c.not_measured.empty()) return s + fmt::format("    not measured: {}\n", c.not_measured);
  s += fmt::format("    undebugged                                        {:8.1f}x real time\n", c.undebugged_x);
  s += fmt::format("    tx under gdb-multiarch for {:.3f} s ({:.2f} s wall; put_string breakpoint, continues)\n",
                   c.debugged_s, c.debugged_wall_s);
  // ratio() is a fraction: 462.8x free against 500x undebugged is 0.9256 and prints as 93%.
  s += fmt::format("    then detached, free for {:.3f} s                {:8.1f}x real time, {:.0f}% of undebugged\n",
                   c.free_s, c.free_x, 100 * c.ratio());
  return s;
}

// The object is written in both cases and holds either the single reason or the figures, so a
// reader can test for not_measured.
void debug_cost_json(JsonWriter& j, const DebugCost& c) {
  j.begin_object("debug_cost");
  if (!c.not_measured.empty()) {
    j.value("not_measured", c.not_measured);
  } else {
    j.value("undebugged_x_real_time", c.undebugged_x)
        .value("debugged_simulated_s", c.debugged_s)
        .value("debugged_wall_s", c.debugged_wall_s)
        .value("free_simulated_s", c.free_s)
        .value("free_x_real_time", c.free_x)
        .value("free_over_undebugged", c.ratio());
  }
  j.end_object();
}

}  // namespace bench
