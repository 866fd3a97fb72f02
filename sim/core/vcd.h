#pragma once
// Value Change Dump of the boards' nets, for GTKWave, PulseView and friends. Each board is
// a module scope holding one 1-bit wire per net, so a viewer shows them as <board>.<net>
// (tx.SCLK, rx0.MISO). Values come from the nets' edge histories; the timescale is 1 ps,
// the bench's own time unit, so every edge lands at its exact time.
#include <iosfwd>
#include <span>
#include <stdexcept>  // net.h throws std::out_of_range without including it
#include <string>

#include "sim/core/net.h"
#include "sim/core/time.h"

namespace sim {

struct VcdScope {
  std::string name;      // the board's name: "tx", "rx0"
  const NetList* nets;   // its nets, with history kept
};

// Writes every net of every scope from time 0 to `end`; edges after `end` are left out.
// A net whose history is off shows only its initial level. Throws std::runtime_error with
// one line if the file cannot be written, std::invalid_argument for a scope without nets
// or two scopes of the same name.
void write_vcd(const std::string& path, std::span<const VcdScope> scopes, Time end);
void write_vcd(std::ostream& out, std::span<const VcdScope> scopes, Time end);

}  // namespace sim
