#pragma once
// A memory-mapped register block. The block declares its registers once (register_map.h)
// and the bus dispatches by those declarations: the block's read and write see only
// accesses to a declared register, in a direction it has, as a whole word. Anything else
// is an unmodelled access, which the bus reports: nothing of the chip answers with a
// silent zero.
#include <cstdint>
#include <optional>
#include <string_view>

#include "sim/core/register_map.h"
#include "sim/core/time.h"

namespace sim {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::string_view name() const = 0;
  // Every register of the block; the bus takes it when the block is attached.
  virtual RegisterMap registers() const = 0;
  // The bank selected now, among registers that share an offset (0 for a block without).
  virtual unsigned bank() const { return 0; }

  virtual std::uint32_t read(const Register& r, Time at) = 0;
  // Right after read(): until when the value it returned stays as it is with no event and
  // no write (the loop fast-forward skips a poll of it at most that far). kNever for every
  // register whose value only events and writes change; a pin whose level a model
  // computes from time (Net::Source) changes by itself at its next edge.
  virtual Time read_stable_until() const { return kNever; }
  virtual void write(const Register& r, std::uint32_t value, Time at) = 0;
  // A debugger's look at a readable register: what a read would return now, without
  // anything a read does besides (a GPxDAT peek samples no pin for the listeners, a
  // POWCON peek breaks no key sequence). A register whose read is declared Effect::None
  // peeks as it reads; a block with other reads overrides this for them, or leaves
  // them nullopt: a value that cannot be had without the effect.
  virtual std::optional<std::uint32_t> peek(const Register& r, Time at) {
    if (r.on_read == Effect::None) return read(r, at);
    return std::nullopt;
  }
  // An access the declarations refuse (no register there, the wrong direction or size):
  // the bus reports it as unmodelled. A block whose state any access disturbs (the power
  // key sequence) hears of it here.
  virtual void refused(std::uint32_t offset, Time at) {
    (void)offset;
    (void)at;
  }
};

}  // namespace sim
