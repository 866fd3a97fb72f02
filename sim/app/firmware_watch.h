#pragma once
// What `linksim run` watches inside each board's firmware: the write watch
// (--watch-writes, write_watch.h) and the hang watch with its end-of-run diagnosis
// (--hang-after, hang.h). One FirmwareWatch per board; the run loop calls it after each
// step and once at the end, when it adds its part to the board's figures.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/app/summary.h"
#include "sim/core/hang.h"
#include "sim/core/time.h"
#include "sim/core/write_watch.h"

namespace sim {
class Board;
}

namespace sim::app {

// The rules of --watch-writes that apply to each image: a rule binds on every board whose
// image has its function. Throws std::invalid_argument (one line) for a text that is no
// rule, or a rule whose function no board's image has.
struct WriteRules {
  bool enabled = false;
  std::vector<WriteRule> rules;
  // From the option's values: "" turns the watch on without a rule.
  static WriteRules parse(const std::vector<std::string>& values);
  void check_functions(const std::vector<const Image*>& images) const;
  std::vector<WriteRule> for_image(const Image& image) const;
};

class FirmwareWatch {
 public:
  // Throws std::invalid_argument (one line) when a rule names an object the image lacks.
  // `hang_after` 0: no warning while running (the end-of-run diagnosis stays).
  FirmwareWatch(Board& board, const WriteRules& rules, Time hang_after);
  FirmwareWatch(const FirmwareWatch&) = delete;
  FirmwareWatch& operator=(const FirmwareWatch&) = delete;

  void after_quantum(Time now) { hang_.check(now); }
  // The diagnosis of where the core waits and what the write watch saw, into `n`.
  void finish(NodeFigures& n);

 private:
  Board& board_;
  std::shared_ptr<std::optional<Time>> console_last_;  // the last console byte's time
  std::unique_ptr<WriteWatch> writes_;
  HangWatch hang_;
};

}  // namespace sim::app
