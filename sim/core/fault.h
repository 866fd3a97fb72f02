#pragma once
// The two ways a run on the bench ends against the firmware's will: a fault the core or
// the board saw, and a cycle budget used up. Both carry one line naming the place.
#include <stdexcept>

namespace sim {

// A fault of the firmware as the bench saw it: an unmodelled or unmapped access, an
// undefined instruction, a trap vector, a write to flash. The message names the place.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A run or call that used up its cycle budget; the message names the PC and function.
class BudgetExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sim
