// One board: the core, its memories and register bus, the chip's peripherals, the nets
// of the board and the transceiver on them, all on one core clock and one event queue.
//
// The board description (kThisBoard) gives the nets, the pin each is wired to, their
// power-on levels and the pin functions that hand a pin to the UART or to the interrupt
// controller; the board builds every part first and connects them afterwards (wire()),
// so no part is handed another that does not exist yet. The IRQ0 net reaches the
// interrupt controller's IRQ0 input while GP0CON gives P0.4 its IRQ0 function; otherwise
// the input is low (update_interrupt_inputs, the one place that computes it).
//
// Calls from the bench (call): arguments in r0-r3, LR = the bench's return page, SP the
// current mode's SP (or, before start-up has set one, the image's program stack top),
// the Thumb state from the symbol. The call ends when the core reaches the return page;
// then the core's registers are put back as they were before the call, so a board that
// was running carries on where it stood. Memory, pins and peripherals keep what the call
// did to them.
//
// Left out: the chip's other peripherals (timers, ADC, SPI, I2C, PLA, flash controller);
// any access to their registers is an unmodelled access.
#include "sim/board/board.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "sim/core/bus.h"
#include "sim/core/cpu.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/interrupts.h"
#include "sim/mcu/power.h"

namespace sim {
namespace {

constexpr const BoardDescription& kBoard = kThisBoard;
constexpr const MemoryLayout& kMemory = kBoard.memory;
constexpr const PinNet& kUartTxPin = *kBoard.pin_for(PinUse::UartTx);

// The interrupt controller's inputs that come from pins.
struct PinInterrupt {
  PinUse use;
  std::uint32_t source;  // the controller's bit for it
};
constexpr PinInterrupt kPinInterrupts[] = {{PinUse::Irq0, mcu::InterruptController::kIrq0Bit}};

NetList make_nets() {
  NetList nets;
  for (const auto& p : kBoard.pins) nets.add(std::string(p.signal), p.power_on);
  return nets;
}

radio::Pins transceiver_pins(NetList& nets) {
  return {nets.get(signal::kSclk),    nets.get(signal::kMiso),   nets.get(signal::kMosi),
          nets.get(signal::kCs),      nets.get(signal::kTxRxClk), nets.get(signal::kTxData),
          nets.get(signal::kRxData),  nets.get(signal::kIrq0)};
}

}  // namespace

struct Board::Impl {
  // The parts, each complete on its own; then the connections between them; then power-on.
  Impl(std::string node, const Image& img, air::Air* air, BoardOptions options, std::shared_ptr<Engine> engine)
      : name(std::move(node)),
        power_on_at(options.power_on),
        diagnostics(name),
        image(img),
        nets(make_nets()),
        power(clock),
        uart(clock, scheduler, nets.get(kUartTxPin.signal),
             [this] { return gpio.function(kUartTxPin.port, kUartTxPin.pin) == kUartTxPin.function; },
             options.computed_uart_line),
        radio(name, transceiver_pins(nets), scheduler, air, std::move(options.radio)),
        cpu(clock, scheduler, bus, image, std::move(engine)) {
    wire(options);
    power_on();
  }

  void wire(const BoardOptions& options) {
    diagnostics.set_context({.now = [this] { return clock.now(); },
                             .pc = [this] { return cpu.pc(); },
                             .function_at = [this](std::uint32_t pc) { return cpu.function_at(pc); }});
    cpu.attach(diagnostics);
    radio.attach(diagnostics);
    uart.attach(diagnostics);
    power.attach(diagnostics);
    bus.attach(irq, mcu::InterruptController::kBase, mcu::InterruptController::kSize);
    bus.attach(power, mcu::PowerControl::kBase, mcu::PowerControl::kSize);
    bus.attach(uart, mcu::Uart::kBase, mcu::Uart::kSize);
    bus.attach(gpio, mcu::Gpio::kBase, mcu::Gpio::kSize);

    for (const auto& p : kBoard.pins) gpio.connect(p.port, p.pin, nets.get(p.signal));
    irq.connect_core([this](bool level) { cpu.set_irq_line(level); });
    radio.connect_pc([this] { return cpu.pc(); });

    cpu.set_fast_forward(options.fast_forward);

    radio.on_listen([this](Time from) {
      if (listen_limit) cpu.lower_limit(std::max(*listen_limit, from > kOvershoot ? from - kOvershoot : 0));
    });

    // An interrupt input follows its net's level and its pin's function.
    for (const auto& source : kPinInterrupts) {
      const PinNet& pin = *kBoard.pin_for(source.use);
      nets.get(pin.signal).on_drive([this](bool, bool, Time) { update_interrupt_inputs(); });
    }
    gpio.on_function_change([this](unsigned port, Time) {
      for (const auto& source : kPinInterrupts)
        if (kBoard.pin_for(source.use)->port == port) return update_interrupt_inputs();
    });
  }

  // Each pin-driven interrupt source's level: its net's, while the pin has the function
  // that carries it, else low.
  void update_interrupt_inputs() {
    for (const auto& source : kPinInterrupts) {
      const PinNet& pin = *kBoard.pin_for(source.use);
      const bool carried = gpio.function(pin.port, pin.pin) == pin.function;
      irq.set_input(source.source, carried && nets.get(pin.signal).level());
    }
  }

  // Every part but the core to its power-on state (the core is at power-on once built,
  // and Board::reset resets it first). Without `at` the board starts afresh at its
  // power-on time; later (a debugger's reset in a running world) the clock, the
  // diagnostics and the nets' histories go on from `at`.
  void power_on(std::optional<Time> at = std::nullopt) {
    const bool afresh = !at;
    const Time when = at.value_or(power_on_at);
    if (afresh) {
      diagnostics.clear();  // before the models' own resets, which may already report
      clock.reset(CoreClock::kResetDivider, power_on_at);
    } else {
      clock.set_divider(CoreClock::kResetDivider);
    }
    scheduler.clear();
    for (const auto& p : kBoard.pins) nets.get(p.signal).drive(p.power_on, when);
    power.reset();
    gpio.reset();
    irq.reset();
    uart.reset();
    radio.reset(when);
    update_interrupt_inputs();
    // History starts at power-on, with the levels the models left the nets at.
    if (afresh)
      for (auto& n : nets.all()) n.restart_history();
  }

  void reset(std::optional<Time> at = std::nullopt) {
    cpu.reset();
    power_on(at);
  }

  // Every run of the core, however it ends (a fault, a used-up budget too): what the
  // models compute from time rather than by events (the transceiver's data clock, the
  // UART's line) is brought up to the time reached, so nets, listeners and the air hold
  // every edge and bit up to it.
  Cpu::Outcome run_core(const Cpu::Limits& limits) {
    try {
      const Cpu::Outcome outcome = cpu.run(limits);
      settle();
      return outcome;
    } catch (...) {
      settle();
      throw;
    }
  }
  void settle() {
    radio.settle(clock.now());
    uart.settle(clock.now());
  }

  Time run_ahead_until(Time t, Time limit) const {
    const Time deaf = radio.deaf_until();
    const bool stops_in_time = radio.settings().transition_time > 2 * kOvershoot;
    if (deaf != kNever) return std::min(t, std::max(limit, deaf > kOvershoot ? deaf - kOvershoot : 0));
    return stops_in_time ? t : std::min(t, limit);
  }

  Cpu::Outcome run_ahead(Time t, Time limit) {
    const Time until = run_ahead_until(t, limit);
    listen_limit = limit;
    struct Clear {
      std::optional<Time>& limit;
      ~Clear() { limit.reset(); }
    } clear{listen_limit};
    return run_core({.until = until});
  }

  Symbol symbol(std::string_view s) const {
    auto sym = image.find(s);
    if (!sym) throw std::out_of_range(fmt::format("no symbol named {} in {}", s, image.path()));
    return *sym;
  }

  // The program stack's top from the image's linker symbols, else the end of SRAM.
  std::uint32_t program_stack_top() const {
    for (auto name : {"__stack_top", "__stack_end", "_estack"})
      if (auto s = image.find(name)) return s->address;
    return kMemory.sram_end();
  }

  std::string name;
  Time power_on_at;
  std::optional<Time> listen_limit;  // while running ahead of other boards (run_ahead)
  Diagnostics diagnostics;  // before every model: they report into it until they go
  Image image;
  CoreClock clock;
  Scheduler scheduler;
  NetList nets;
  mcu::PowerControl power;
  mcu::Gpio gpio;
  mcu::InterruptController irq;
  mcu::Uart uart;
  radio::Transceiver radio;
  Bus bus;
  Cpu cpu;
};

Board::Board(std::string name, const Image& image, air::Air* air, BoardOptions options, std::shared_ptr<Engine> engine)
    : impl_(std::make_unique<Impl>(std::move(name), image, air, std::move(options), std::move(engine))) {}

Board::~Board() = default;

const std::string& Board::name() const { return impl_->name; }
const Image& Board::image() const { return impl_->image; }
void Board::reset() { impl_->reset(); }

void Board::run_until(Time t) {
  if (t <= impl_->power_on_at) return;  // still held in reset
  impl_->run_core({.until = t});
}

void Board::run_ahead(Time t, Time listen_limit) {
  if (t <= impl_->power_on_at) return;  // still held in reset
  impl_->run_ahead(t, listen_limit);
}

Time Board::run_ahead_until(Time t, Time listen_limit) const {
  return t <= impl_->power_on_at ? t : impl_->run_ahead_until(t, listen_limit);
}

Time Board::power_on_time() const { return impl_->power_on_at; }

std::optional<Board::Waiting> Board::waiting() const {
  const Impl& m = *impl_;
  if (!m.cpu.idle()) return std::nullopt;
  const auto radio = m.radio.waiting();
  if (!radio) return std::nullopt;
  if (!radio->search) return Waiting{m.scheduler.next_time(), std::nullopt};
  return Waiting{m.scheduler.next_time_except(radio->search->event, radio->search->what), radio->search};
}

void Board::run_to(std::string_view symbol, Cycles budget) {
  const Symbol s = impl_->symbol(symbol);
  const Cycles start = cycles();
  const auto outcome = impl_->run_core({.budget_end = start + budget, .stop_pc = s.address});
  if (outcome != Cpu::Outcome::Pc)
    throw BudgetExceeded(fmt::format("run to {} used up its budget of {} cycles: stuck at {}", symbol, budget,
                                     impl_->cpu.where(impl_->cpu.pc())));
}

std::uint32_t Board::call(std::string_view function, std::span<const std::uint32_t> args, Cycles budget) {
  Cpu& cpu = impl_->cpu;
  const Symbol target = impl_->symbol(function);
  if (!target.function) throw std::invalid_argument(fmt::format("call of {}: not a function symbol", function));
  if (args.size() > 4)
    throw std::invalid_argument(fmt::format("call of {}: {} arguments, at most 4 go in registers", function, args.size()));

  // Put the core back as it was, however the call ends.
  struct Saved {
    Cpu& cpu;
    std::uint32_t cpsr;
    bool has_spsr;
    std::uint32_t spsr = 0;
    std::array<std::uint32_t, 16> r{};
    explicit Saved(Cpu& c) : cpu(c), cpsr(c.cpsr()), has_spsr(c.mode_has_spsr()) {
      if (has_spsr) spsr = c.spsr();
      for (unsigned n = 0; n < 16; ++n) r[n] = c.reg(n);
    }
    ~Saved() {
      cpu.set_cpsr(cpsr);  // mode first: SP, LR and SPSR below are that mode's
      if (has_spsr) cpu.set_spsr(spsr);
      for (unsigned n = 0; n < 15; ++n) cpu.set_reg(n, r[n]);
      cpu.jump(r[15], cpsr & 0x20);
    }
  } saved(cpu);

  std::uint32_t sp = cpu.reg(13);
  if (!(sp > kMemory.sram_base && sp <= kMemory.sram_end()))
    sp = impl_->program_stack_top();  // start-up has not set a stack yet
  sp &= ~7u;                          // AAPCS: 8-byte aligned at a public interface
  for (std::size_t i = 0; i < args.size(); ++i) cpu.set_reg(static_cast<unsigned>(i), args[i]);
  cpu.set_reg(13, sp);
  cpu.sample_stack();
  cpu.set_reg(14, Cpu::kReturnAddress);
  // An exception handler called this way returns with SPSR copied to CPSR: let that
  // be the state it was called in.
  if (cpu.mode_has_spsr()) cpu.set_spsr(cpu.cpsr());
  cpu.jump(target.address, target.thumb);

  const auto outcome =
      impl_->run_core({.budget_end = cycles() + budget, .stop_pc = Cpu::kReturnAddress, .in_call = true});
  if (outcome != Cpu::Outcome::Pc)
    throw BudgetExceeded(fmt::format("call of {} used up its budget of {} cycles: stuck at {}", function, budget,
                                     cpu.where(cpu.pc())));
  return cpu.reg(0);
}

Time Board::now() const { return impl_->clock.now(); }
Cycles Board::cycles() const { return impl_->clock.cycles(); }
const CoreClock& Board::clock() const { return impl_->clock; }
std::uint64_t Board::instructions() const { return impl_->cpu.instructions(); }
const LoopSkipper::Stats& Board::fast_forward_stats() const { return impl_->cpu.fast_forward_stats(); }

std::uint32_t Board::address_of(std::string_view symbol) const { return impl_->symbol(symbol).address; }

std::vector<std::uint8_t> Board::read_memory(std::uint32_t address, std::size_t length) const {
  if (const auto* p = std::as_const(impl_->cpu).memory(address, length)) return {p, p + length};
  if (address >= kMemory.mmio_base && address % 4 == 0 && length % 4 == 0 &&
      length <= kMemory.mmio_base + (kMemory.mmio_size - 1) - address + 1) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < length; i += 4) {
      const std::uint32_t v = const_cast<Board*>(this)->read_register(static_cast<std::uint32_t>(address + i));
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    return out;
  }
  throw std::out_of_range(
      fmt::format("read of {} bytes at 0x{:08X}: not flash, SRAM or whole registers", length, address));
}

void Board::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (auto* p = impl_->cpu.memory(address, bytes.size())) {
    std::memcpy(p, bytes.data(), bytes.size());
    impl_->cpu.code_changed(address, bytes.size());
    return;
  }
  if (address >= kMemory.mmio_base && address % 4 == 0 && bytes.size() % 4 == 0) {
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      std::uint32_t v = 0;
      for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(bytes[i + b]) << (8 * b);
      write_register(static_cast<std::uint32_t>(address + i), v);
    }
    return;
  }
  throw std::out_of_range(
      fmt::format("write of {} bytes at 0x{:08X}: not flash, SRAM or whole registers", bytes.size(), address));
}

std::uint32_t Board::read_u32(std::uint32_t address) const {
  const auto b = read_memory(address, 4);
  return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
}

void Board::write_u32(std::uint32_t address, std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  write_memory(address, b);
}

std::uint32_t Board::read_register(std::uint32_t address) {
  impl_->scheduler.run_due(now());
  const auto v = impl_->bus.read(address, 4, now());
  if (!v)
    throw Fault(fmt::format("unmodelled register read (4 bytes) at 0x{:08X} ({}) by the bench", address,
                            impl_->bus.why_unmodelled(address, Access::Read, 4)));
  return *v;
}

void Board::write_register(std::uint32_t address, std::uint32_t value) {
  impl_->scheduler.run_due(now());
  if (!impl_->bus.write(address, value, 4, now()))
    throw Fault(fmt::format("unmodelled register write of 0x{:X} (4 bytes) at 0x{:08X} ({}) by the bench", value,
                            address, impl_->bus.why_unmodelled(address, Access::Write, 4)));
}

std::uint32_t Board::pc() const { return impl_->cpu.pc(); }
std::string Board::function_at(std::uint32_t pc) const { return impl_->cpu.function_at(pc); }

const char* Board::Registers::mode() const {
  switch (cpsr & 0x1F) {
    case 0x10: return "user";
    case 0x11: return "FIQ";
    case 0x12: return "IRQ";
    case 0x13: return "supervisor";
    case 0x17: return "abort";
    case 0x1B: return "undefined";
    case 0x1F: return "system";
    default: return "invalid";
  }
}

Board::Registers Board::registers() const {
  Registers out;
  for (unsigned n = 0; n < 15; ++n) out.r[n] = impl_->cpu.reg(n);
  out.r[15] = impl_->cpu.pc();
  out.cpsr = impl_->cpu.cpsr();
  return out;
}

struct Board::Saved {
  Diagnostics::State diagnostics;
  CoreClock clock;
  Scheduler::Saved scheduler;
  std::vector<Net::State> nets;
  mcu::PowerControl::State power;
  mcu::Gpio::State gpio;
  mcu::InterruptController::State irq;
  mcu::Uart::State uart;
  std::shared_ptr<const radio::Transceiver::Saved> radio;
  Bus::State bus;
  std::shared_ptr<const Cpu::Saved> cpu;
};

std::shared_ptr<const Board::Saved> Board::save() const {
  const Impl& m = *impl_;
  return std::make_shared<const Saved>(Saved{m.diagnostics.save(), m.clock, m.scheduler.save(), m.nets.save(),
                                             m.power.save(), m.gpio.save(), m.irq.save(), m.uart.save(), m.radio.save(),
                                             m.bus.save(), m.cpu.save()});
}

void Board::restore(const Saved& s) {
  Impl& m = *impl_;
  m.listen_limit.reset();
  m.diagnostics.restore(s.diagnostics);
  m.clock = s.clock;
  m.scheduler.restore(s.scheduler);
  m.nets.restore(s.nets);
  m.power.restore(s.power);
  m.gpio.restore(s.gpio);
  m.irq.restore(s.irq);
  m.uart.restore(s.uart);
  m.radio.restore(*s.radio);
  m.bus.restore(s.bus);
  m.cpu.restore(*s.cpu);
}

Cpu& Board::cpu() { return impl_->cpu; }
void Board::on_irq(std::function<void(bool entered, Time at, std::uint32_t pc)> listener) {
  impl_->cpu.on_irq([this, l = std::move(listener)](bool entered, std::uint32_t pc) { l(entered, impl_->clock.now(), pc); });
}
void Board::settle() { impl_->settle(); }
void Board::restart() { impl_->reset(impl_->clock.now()); }

NetList& Board::nets() { return impl_->nets; }
Net& Board::net(std::string_view signal) { return impl_->nets.get(signal); }
mcu::Uart& Board::uart() { return impl_->uart; }
Bus& Board::bus() { return impl_->bus; }
const Cpu& Board::cpu() const { return impl_->cpu; }
radio::Transceiver& Board::transceiver() { return impl_->radio; }
Scheduler& Board::scheduler() { return impl_->scheduler; }
Diagnostics& Board::diagnostics() { return impl_->diagnostics; }
const Diagnostics& Board::diagnostics() const { return impl_->diagnostics; }

std::vector<Board::StackUse> Board::stack_use() const {
  std::vector<StackUse> out;
  for (const auto& bank : impl_->cpu.stack_banks())
    if (bank.seen) out.push_back({bank.mode, bank.initial > bank.lowest ? bank.initial - bank.lowest : 0});
  return out;
}

}  // namespace sim
