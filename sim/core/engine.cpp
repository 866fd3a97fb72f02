// Opening the emulator library's instances (see engine.h).
#include "sim/core/engine.h"

#include <sys/prctl.h>
#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "sim/core/fault.h"

namespace sim {
namespace {

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw InternalError(fmt::format("CPU emulator: {} failed: {}", what, uc_strerror(err)));
}

// Before the library's first code buffer is touched: a huge page is taken at the first
// write and kept for the instance's life.
void keep_code_buffers_small() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
      throw InternalError("prctl(PR_SET_THP_DISABLE) refused: the emulator's code buffers would take 2 MiB each");
  });
}

}  // namespace

uc_struct* open_engine() {
  keep_code_buffers_small();
  uc_engine* uc = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "uc_open");
  struct Closer {
    uc_engine*& uc;
    ~Closer() {
      if (uc) uc_close(uc);
    }
  } closer{uc};
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "selecting the ARMv4T model");
  // No exit address at all: every run ends by a stop from a hook. With one `until`
  // address, the library throws away the translation at that address after every run
  // (about a microsecond, and allocations, per start); with the exit list on and empty
  // there is nothing to throw away.
  check(uc_ctl_exits_enable(uc), "switching to the exit list");
  check(uc_ctl_set_exits(uc, static_cast<std::uint64_t*>(nullptr), std::size_t{0}), "emptying the exit list");
  return std::exchange(uc, nullptr);
}

}  // namespace sim
