#pragma once
// Interrupt controller (IRQ side only): IRQSTA, IRQSIG, IRQEN, IRQCLR at 0xFFFF0000.
// Sources are level sensitive: a source is signalled while its input is high, and the
// core's IRQ line is high while any signalled source is enabled. Only external
// interrupt IRQ0 (bit 15) has an input on this board; the FIQ registers, the timers and
// the software interrupt configuration are not modelled.
#include <cstdint>
#include <functional>
#include <utility>

#include "sim/core/peripheral.h"

namespace sim::mcu {

class InterruptController final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xFFFF0000;
  static constexpr std::uint32_t kSize = 0x400;
  static constexpr std::uint32_t kIrq0Bit = 1u << 15;
  // Register offsets from kBase.
  static constexpr std::uint32_t kIRQSTA = 0x00, kIRQSIG = 0x04, kIRQEN = 0x08, kIRQCLR = 0x0C;

  // `core_irq` hears every change of the core's IRQ input; a board built in parts
  // connects it once the core exists (connect_core).
  InterruptController() = default;
  explicit InterruptController(std::function<void(bool)> core_irq);
  void connect_core(std::function<void(bool)> core_irq) { core_irq_ = std::move(core_irq); }

  std::string_view name() const override { return "interrupt controller"; }
  RegisterMap registers() const override;
  std::uint32_t read(const Register& r, Time at) override;
  void write(const Register& r, std::uint32_t value, Time at) override;

  // Level of a source input (bit mask of the source, e.g. kIrq0Bit).
  void set_input(std::uint32_t source_bit, bool level);
  std::uint32_t signalled() const { return state_.signals; }
  std::uint32_t enabled() const { return state_.enabled; }
  bool core_line() const { return state_.line; }
  void reset();

  // The inputs, the enables and the line as they stand, copied whole by save() and put
  // back whole by restore() (which tells the core nothing: the core's own state holds
  // the line it last heard).
  struct State {
    std::uint32_t signals = 0;
    std::uint32_t enabled = 0;
    bool line = false;
  };
  State save() const { return state_; }
  void restore(const State& s) { state_ = s; }

 private:
  void update();
  std::function<void(bool)> core_irq_;  // wiring: set up once, never restored
  State state_;
};

}  // namespace sim::mcu
