#pragma once
// The ways a run on the bench ends early: a fault of the firmware the core or the board
// saw, a cycle budget used up, and a bug of the bench itself. Each carries one line.
#include <stdexcept>

namespace sim {

// A fault of the firmware as the bench saw it: an unmodelled or unmapped access, an
// undefined instruction, a trap vector, a write to flash, or a fault a model reported in
// the board's diagnostics channel (where each of them is also kept, with its kind). The
// message names the place.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A run or call that used up its cycle budget; the message names the PC and function.
class BudgetExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bug of the bench itself (a model's broken invariant, an emulator call that failed):
// never the firmware's doing, reported as "internal error" with an exit code of its own.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace sim
