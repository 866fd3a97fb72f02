// The transceiver model's glue: it wires the parts (SPI slave, command decoder, memory,
// state machine, configuration, transmit and receive paths) to the board's nets and to
// each other, and keeps the logs. The interrupt output has one source of its level,
// interrupt_level(): the receive path's sync-detect interrupt. update_irq() drives the
// pin from it whenever a source changes, and the status byte's IRQ_STATUS is the same
// level, never read back from the pin. The status byte is assembled here: bit 7
// SPI_READY (awake and no transition under way), bit 6 IRQ_STATUS, bit 5 CMD_READY (no
// transition under way), bits 4:0 FW_STATE. A one-byte command takes
// effect when CS rises at the end of its transaction. The data-clock pins are driven
// only if GPIO_CONFIGURE holds 0xA2 when PHY_TX or PHY_RX is entered (a later write
// counts from the next entry); otherwise TxRxCLK and RxDATA stay low, with a diagnostic.
#include "sim/radio/transceiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "sim/core/diagnostics.h"
#include "sim/radio/command_decoder.h"
#include "sim/radio/commands.h"
#include "sim/radio/config.h"
#include "sim/radio/memory.h"
#include "sim/radio/phy_state.h"
#include "sim/radio/report.h"
#include "sim/radio/spi_slave.h"
#include "sim/radio/rx_path.h"
#include "sim/radio/tx_path.h"

namespace sim::radio {

namespace {

// Counts the entry in a log that keeps its first `limit`, then tells the listeners (a
// listener that looks at the log finds the entry there, if it was kept).
template <typename T, typename Listeners>
void record(KeptLog<T>& log, std::size_t limit, Listeners& listeners, T entry) {
  // The limit is passed with each entry, so a keep_logs changed through settings() counts from the
  // next one.
  log.set_limit(limit);
  const T* kept = log.add(std::move(entry));
  for (auto& l : listeners) l(kept ? *kept : entry);
}

void validate(const Settings& s) {
  // Seven bytes are 56 bits, within the 64 that SyncDetector::last_bits() can return.
  if (s.rx_lead_bytes > 7)
    throw std::invalid_argument(fmt::format("rx_lead_bytes {} is more than the 7 bytes the receive path can hold",
                                            s.rx_lead_bytes));
  // Written as a negated >= so that NaN, for which the comparison is false, is rejected too; a
  // plain < 1.0 would let it through.
  if (s.data_rate_override && !(*s.data_rate_override >= 1.0))
    throw std::invalid_argument(fmt::format("data_rate_override {} bps is not a data rate", *s.data_rate_override));
}

}  // namespace

// What a run changes in the glue: the settings (tests and cases change them), the memories,
// the configuration in force and the image's, the place in the forced status bytes and the
// logs. Impl holds it as its base, so the glue names the members as its own; save() copies
// it whole and restore() puts it back whole, and a member added here is restored with the
// others. The parts keep states of their own, saved beside it.
struct GlueState {
  explicit GlueState(Settings s) : settings(std::move(s)) {}
  Settings settings;
  detail::Memory memory;
  Config config;
  std::size_t forced_index = 0;
  KeptLog<Transaction> transactions;
  KeptLog<Diagnostic> diagnostics;
  KeptLog<LateBit> late_bits;
  KeptLog<MissedBit> missed_bits;
  Config image_config;
};

// Besides its state: wiring, set up once and never restored (the node, its pins, the
// scheduler and the air, the PC source, the board's channel, the air's ids, the
// listeners), and the parts, each with a state of its own saved beside the glue's.
struct Transceiver::Impl : GlueState {
  Impl(std::string node_name, Pins p, Scheduler& sched, air::Air* a, Settings s);

  // Net listeners hold only a weak reference, so a net that outlives the model is safe.
  template <typename F>
  auto guarded(F f) {
    // f captures a raw this, so the expiry check has to come before the call. The arguments are
    // taken generically because drive and read listeners have different signatures.
    return [weak = std::weak_ptr<bool>(alive), f](auto... args) {
      if (!weak.expired()) f(args...);
    };
  }

  // Reports made before the owner connects a PC source say 0.
  std::uint32_t pc() const { return pc_fn ? pc_fn() : 0; }
  void diagnose(Time at, const char* kind, std::string text);
  void late(LateBit b);
  void missed(MissedBit b);
  bool interrupt_level() const { return rx.interrupt(); }
  void update_irq(Time at);
  std::uint8_t real_status() const;
  std::uint8_t presented_status();
  std::optional<double> clock_rate(const char* state, Time at);
  void entered(PhyState s, Time at);
  void left(PhyState s, Time at);
  std::optional<std::string> execute(std::uint8_t cmd, Time at);
  void finish(detail::RawTransaction&& raw, Time at);
  void reset(Time at);
  bool data_clock_enabled() const { return memory.read(detail::kGpioConfigure) == detail::kGpioDataClock; }
  void listen_to_rxdata();

  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::string node;
  Pins pins;
  Scheduler& scheduler;
  air::Air* air;
  std::function<std::uint32_t()> pc_fn;
  sim::Diagnostics* channel = nullptr;
  int tx_id;
  int rx_id;
  // RxDATA's reads reach the receive path (listen_to_rxdata). Once on it stays on: a
  // restore to before leaves it, and a read outside PHY_RX changes nothing there.
  bool rxdata_listened = false;

  std::vector<std::function<void(const Transaction&)>> transaction_listeners;
  std::vector<std::function<void(const Diagnostic&)>> diagnostic_listeners;
  std::vector<std::function<void(const LateBit&)>> late_listeners;
  std::vector<std::function<void(const MissedBit&)>> missed_listeners;
  std::vector<std::function<void(const Config&, Time)>> config_listeners;
  std::vector<std::function<void(PhyState, Time)>> state_listeners;
  std::vector<std::function<void(const Reception&)>> reception_listeners;
  std::vector<std::function<void(Time)>> listen_listeners;

  // The parts are declared last because they refer to the members above, such as settings and
  // memory, which must be built before them and destroyed after them.
  detail::PhyMachine phy;
  detail::CommandDecoder decoder;
  detail::SpiSlave spi;
  detail::TxPath tx;
  detail::RxPath rx;
};

Transceiver::Impl::Impl(std::string node_name, Pins p, Scheduler& sched, air::Air* a, Settings s)
    : GlueState((validate(s), std::move(s))),
      node(std::move(node_name)),
      pins(p),
      scheduler(sched),
      air(a),
      tx_id(a ? a->attach_transmitter(node) : -1),
      rx_id(a ? a->attach_receiver(node) : -1),
      phy(sched, settings,
          {.left = [this](PhyState st, Time at) { left(st, at); },
           .entered = [this](PhyState st, Time at) { entered(st, at); },
           .began =
               [this](PhyState to, Time, Time ends) {
                 if (to == PhyState::Rx && air)
                   for (auto& l : listen_listeners) l(ends);
               }}),
      decoder(memory, {.status = [this] { return presented_status(); },
                       .diagnose = [this](Time at, std::string text) { diagnose(at, "spi-transaction", std::move(text)); }}),
      spi(sched, p.miso, p.mosi, p.sclk,
          {.selected =
               [this](Time at) {
                 phy.wake(at);
                 decoder.begin();
               },
           .ready_at =
               [this](Time cs_fell) {
                 if (!settings.ready_latency) return kNever;
                 const Time t = cs_fell + *settings.ready_latency;
                 return phy.busy() ? std::max(t, phy.busy_until()) : t;
               },
           .can_be_ready = [this] { return phy.awake() && !phy.busy(); },
           .out_byte = [this](std::size_t n) { return decoder.out_byte(n); },
           .byte_in = [this](std::size_t n, std::uint8_t v, Time at) { decoder.byte(n, v, at); },
           .deselected = [this](detail::RawTransaction&& raw, Time at) { finish(std::move(raw), at); },
           .diagnose = [this](Time at, std::string text) { diagnose(at, "spi-signalling", std::move(text)); }}),
      tx(sched, p.txrxclk, p.txdata, a, tx_id, settings,
         {.pc = [this] { return pc(); },
          .late = [this](LateBit b) { late(std::move(b)); }}),
      rx(sched, p.txrxclk, p.rxdata, a, rx_id,
         {.pc = [this] { return pc(); },
          .missed = [this](MissedBit b) { missed(b); },
          .detected = nullptr,
          .interrupt_changed = [this](Time at) { update_irq(at); },
          .received =
              [this](Time start, Time end, int from, std::uint64_t bits) {
                const Reception r{start, end, from >= 0 && air ? air->node_name(from) : std::string(), bits};
                for (auto& l : reception_listeners) l(r);
              }}) {
  pins.cs.on_drive(guarded([this](bool level, bool changed, Time at) { spi.cs_drive(level, changed, at); }));
  pins.sclk.on_drive(guarded([this](bool level, bool changed, Time at) { spi.sclk_drive(level, changed, at); }));
  pins.miso.on_read(guarded([this](Time at) { spi.miso_read(at); }));
  pins.txdata.on_drive(guarded([this](bool, bool, Time at) { tx.txdata_drive(at); }));
}

// Reads of RxDATA matter only to a receive path's data clock, so the pin is listened to
// from the first entry to PHY_RX on: a board that never receives (a transmitter polling
// TxRxCLK on the same port reads RxDATA at every poll) pays nothing for its reads. Before
// that entry a read would have changed nothing: the path was not clocking.
void Transceiver::Impl::listen_to_rxdata() {
  if (rxdata_listened) return;
  rxdata_listened = true;
  pins.rxdata.on_read(guarded([this](Time at) { rx.rxdata_read(at); }));
}

void Transceiver::Impl::diagnose(Time at, const char* kind, std::string text) {
  Diagnostic d{at, std::move(text), pc(), kind};
  // The channel is served first because record() then takes d by move.
  if (channel) channel->report(channel_report(d));
  record(diagnostics, settings.keep_logs, diagnostic_listeners, std::move(d));
}

void Transceiver::Impl::late(LateBit b) {
  if (channel) channel->report(channel_report(b));
  // keep_logs limits each log separately, so a flood of late bits takes no room from the
  // diagnostics.
  record(late_bits, settings.keep_logs, late_listeners, std::move(b));
}

void Transceiver::Impl::missed(MissedBit b) {
  if (channel) channel->report(channel_report(b));
  record(missed_bits, settings.keep_logs, missed_listeners, b);
}

// Re-drives only on a change of level: the interrupt controller's input is level
// sensitive, and a drive of the same level would tell its listeners nothing.
void Transceiver::Impl::update_irq(Time at) {
  const bool level = interrupt_level();
  if (pins.irq.level() != level) pins.irq.drive(level, at);
}

// Awake and idle, 0xA0 is added to the state code, or 0xE0 with the interrupt raised. During a
// transition bits 7 and 5 are both clear. Asleep and idle, only bit 7 is, since CMD_READY depends
// on busy() alone.
std::uint8_t Transceiver::Impl::real_status() const {
  std::uint8_t s = phy.fw_state();
  if (phy.awake() && !phy.busy()) s |= 0x80;  // SPI_READY
  if (interrupt_level()) s |= 0x40;            // IRQ_STATUS
  if (!phy.busy()) s |= 0x20;                  // CMD_READY
  return s;
}

std::uint8_t Transceiver::Impl::presented_status() {
  const auto& forced = settings.forced_status;
  if (forced.empty()) return real_status();
  // Each call uses up one entry and the last one repeats: three entries come out as 0, 1, 2, 2 and
  // so on. The index itself runs on past the end, and min() holds the access in range.
  return forced[std::min(forced_index++, forced.size() - 1)];
}

std::optional<double> Transceiver::Impl::clock_rate(const char* state, Time at) {
  // The override is looked at first, so it supplies a rate even before a configuration has been
  // applied. A nullopt result makes entered() start neither path.
  if (settings.data_rate_override) return *settings.data_rate_override;
  if (config.data_rate_code == 0) {
    diagnose(at, "no-data-rate", fmt::format("{} entered with no data rate ({}): no data clock", state,
                             config.applied ? "DATA_RATE is 0" : "no CMD_CONFIG_DEV applied yet"));
    return std::nullopt;
  }
  return config.channel().rate_bps();
}

void Transceiver::Impl::entered(PhyState s, Time at) {
  for (auto& l : state_listeners) l(s, at);
  if (s != PhyState::Tx && s != PhyState::Rx) return;
  validate(settings);
  const char* name = state_name(s);
  const bool clock_pins = data_clock_enabled();
  if (!clock_pins)
    diagnose(at, "data-clock-pins",
             fmt::format("{} entered with GPIO_CONFIGURE 0x{:02X}, not 0x{:02X}: the data-clock pins stay idle",
                             name, memory.read(detail::kGpioConfigure), detail::kGpioDataClock));
  const auto rate = clock_rate(name, at);
  if (!rate) return;
  if (s == PhyState::Tx) {
    if (clock_pins) tx.start(at, *rate, config.channel());
    return;
  }
  listen_to_rxdata();
  rx.start(at, {.rate_bps = *rate,
                .channel = config.channel(),
                .sync_word = config.sync_word,
                .sync_bits = config.sync_bits,
                .interrupt = config.sync_detect_interrupt(),
                .data_clock = clock_pins,
                .lead_bytes = settings.rx_lead_bytes,
                .qualify_bits = settings.preamble_qualify_bits,
                .ahead = settings.sample_ahead});
}

// Runs when a transition begins, not when it ends. Stopping the receive path lowers its interrupt,
// which comes back through interrupt_changed to update_irq() and drops the pin.
void Transceiver::Impl::left(PhyState s, Time at) {
  if (s == PhyState::Tx) tx.stop(at);
  if (s == PhyState::Rx) rx.stop(at);
}

std::optional<std::string> Transceiver::Impl::execute(std::uint8_t cmd, Time at) {
  // The state machine's verdict comes first, so a CMD_CONFIG_DEV refused in PHY_RX, for example,
  // leaves the present configuration untouched.
  if (auto why = phy.command(cmd, at)) return why;
  if (cmd == detail::kCmdConfigDev) {
    auto decoded = detail::decode_config(memory.bbram());
    image_config = decoded.config;
    config = decoded.config;
    const auto& over = settings.channel_override;
    // Overrides touch config only, so image_config still shows what BBRAM holds. They are read at
    // this point, so a changed override waits for the next accepted CMD_CONFIG_DEV.
    if (over.frequency_code) config.channel_freq_code = *over.frequency_code;
    if (over.rate_code) config.data_rate_code = *over.rate_code;
    // Problems do not undo anything: the decoded configuration is already in force when they are
    // reported, and the listeners receive it with the overrides included.
    for (auto& problem : decoded.problems) diagnose(at, "config", "CMD_CONFIG_DEV: " + problem);
    for (auto& l : config_listeners) l(config, at);
  }
  return std::nullopt;
}

void Transceiver::Impl::finish(detail::RawTransaction&& raw, Time at) {
  auto result = decoder.end(raw.in, raw.out, at);
  if (result.command) {
    // The command runs before the transaction is recorded, so state, configuration and diagnostic
    // listeners can hear of its effects before the transaction listeners hear of the transaction.
    if (auto why = execute(*result.command, at)) {
      // Reported before the suffix is added to meaning; otherwise the diagnostic would give the
      // reason twice.
      diagnose(at, "command-ignored", fmt::format("{} ignored: {}", result.meaning, *why));
      result.meaning += fmt::format(" (ignored: {})", *why);
    }
  }
  record(transactions, settings.keep_logs, transaction_listeners,
         Transaction{raw.start, raw.end, std::move(raw.in), std::move(raw.out), raw.waited_ready,
                     std::move(result.meaning)});
}

// Returns the chip and its logs to power-on. Settings, listeners, the PC source and the attached
// channel are kept.
void Transceiver::Impl::reset(Time at) {
  validate(settings);
  // The paths stop before the logs are cleared, so anything logged while stopping is wiped along
  // with the rest.
  tx.stop(at);
  rx.stop(at);
  // A transaction open at this moment is dropped without reaching finish(), so it is never
  // recorded; its remaining clocks are ignored until CS falls again.
  spi.reset(at);
  memory.clear();
  config = {};
  image_config = {};
  forced_index = 0;
  transactions.clear();
  diagnostics.clear();
  late_bits.clear();
  missed_bits.clear();
  tx.reset_counts();
  rx.reset_counts();
  phy.reset(settings.power_on_state);
  // phy.reset() calls no hooks, so the entry is announced by hand; this also starts the path if
  // the power-on state is PHY_TX or PHY_RX. It comes after the clears so that its diagnostics stay
  // in the log.
  entered(settings.power_on_state, at);
}

Transceiver::Transceiver(std::string node, Pins pins, Scheduler& scheduler, air::Air* air, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(node), pins, scheduler, air, std::move(settings))) {
  // Nothing can be connected yet, so reports from this first reset carry PC 0 and reach only the
  // log.
  impl_->reset(0);
}

struct Transceiver::Saved {
  GlueState glue;
  detail::PhyMachine::State phy;
  detail::CommandDecoder::State decoder;
  detail::SpiSlave::State spi;
  detail::TxPath::State tx;
  detail::RxPath::State rx;
};

std::shared_ptr<const Transceiver::Saved> Transceiver::save() const {
  const Impl& m = *impl_;
  return std::make_shared<const Saved>(
      Saved{m, m.phy.save(), m.decoder.save(), m.spi.save(), m.tx.save(), m.rx.save()});
}

void Transceiver::restore(const Saved& s) {
  Impl& m = *impl_;
  static_cast<GlueState&>(m) = s.glue;
  m.phy.restore(s.phy);
  m.decoder.restore(s.decoder);
  m.spi.restore(s.spi);
  m.tx.restore(s.tx);
  m.rx.restore(s.rx);
}

// The source is looked up at each report, so it may be connected or replaced after the parts have
// been wired.
void Transceiver::connect_pc(std::function<std::uint32_t()> pc) { impl_->pc_fn = std::move(pc); }

// Defined here because unique_ptr can delete an Impl only where the type is complete.
Transceiver::~Transceiver() = default;

void Transceiver::settle(Time at) { impl_->tx.settle(at); }
void Transceiver::reset() { impl_->reset(0); }
void Transceiver::reset(Time at) { impl_->reset(at); }
PhyState Transceiver::state() const { return impl_->phy.state(); }

Time Transceiver::quiet_until(Time now) const {
  const Impl& m = *impl_;
  if (m.tx.running()) return std::max(now, m.tx.next_change());  // no edge, no bit
  if (m.phy.target() == PhyState::Tx) return m.phy.busy_until();
  // A command at `now` at the earliest, and every change takes the transition time.
  return now + m.settings.transition_time;
}

Time Transceiver::deaf_until() const {
  const Impl& m = *impl_;
  if (!m.air) return kNever;
  if (m.rx.running()) return 0;
  if (m.phy.target() == PhyState::Rx) return m.phy.busy_until();
  return kNever;
}
std::optional<Transceiver::Waiting> Transceiver::waiting() const {
  const Impl& m = *impl_;
  if (m.tx.running() || m.phy.busy()) return std::nullopt;
  if (!m.rx.running()) return Waiting{};
  auto search = m.rx.search();
  if (!search) return std::nullopt;  // a reception under way: its events are the firmware's business
  return Waiting{search};
}

std::optional<SyncSearch> Transceiver::search_ahead() const {
  const auto waits = waiting();
  return waits && waits->search ? impl_->rx.search_ahead() : std::nullopt;
}

bool Transceiver::transmitting() const { return impl_->tx.running(); }
Time Transceiver::shortest_bit() const { return impl_->tx.shortest_bit(); }

bool Transceiver::busy() const { return impl_->phy.busy(); }
std::uint8_t Transceiver::status_byte() const { return impl_->real_status(); }
const Config& Transceiver::config() const { return impl_->config; }
const Config& Transceiver::image_config() const { return impl_->image_config; }
Settings& Transceiver::settings() { return impl_->settings; }
const Settings& Transceiver::settings() const { return impl_->settings; }
std::uint8_t Transceiver::memory(std::uint16_t address) const { return impl_->memory.read(address); }
void Transceiver::set_memory(std::uint16_t address, std::uint8_t value) { impl_->memory.write(address, value); }
bool Transceiver::data_clock_enabled() const { return impl_->data_clock_enabled(); }
const std::string& Transceiver::node() const { return impl_->node; }
int Transceiver::air_transmitter() const { return impl_->tx_id; }
int Transceiver::air_receiver() const { return impl_->rx_id; }
const std::vector<Transaction>& Transceiver::transactions() const { return impl_->transactions.kept(); }
const std::vector<Diagnostic>& Transceiver::diagnostics() const { return impl_->diagnostics.kept(); }
const std::vector<LateBit>& Transceiver::late_bits() const { return impl_->late_bits.kept(); }
const std::vector<MissedBit>& Transceiver::missed_bits() const { return impl_->missed_bits.kept(); }
std::uint64_t Transceiver::transaction_count() const { return impl_->transactions.count(); }
std::uint64_t Transceiver::diagnostic_count() const { return impl_->diagnostics.count(); }
std::uint64_t Transceiver::late_bit_count() const { return impl_->late_bits.count(); }
std::uint64_t Transceiver::missed_bit_count() const { return impl_->missed_bits.count(); }
std::uint64_t Transceiver::bits_sent() const { return impl_->tx.bits_sent(); }
std::uint64_t Transceiver::bits_clocked_out() const { return impl_->rx.bits_clocked_out(); }

void Transceiver::on_transaction(std::function<void(const Transaction&)> l) {
  impl_->transaction_listeners.push_back(std::move(l));
}
void Transceiver::on_diagnostic(std::function<void(const Diagnostic&)> l) {
  impl_->diagnostic_listeners.push_back(std::move(l));
}
void Transceiver::on_late_bit(std::function<void(const LateBit&)> l) { impl_->late_listeners.push_back(std::move(l)); }
void Transceiver::on_missed_bit(std::function<void(const MissedBit&)> l) {
  impl_->missed_listeners.push_back(std::move(l));
}
void Transceiver::on_config(std::function<void(const Config&, Time)> l) {
  impl_->config_listeners.push_back(std::move(l));
}
void Transceiver::on_state(std::function<void(PhyState, Time)> l) { impl_->state_listeners.push_back(std::move(l)); }
void Transceiver::on_reception(std::function<void(const Reception&)> l) {
  impl_->reception_listeners.push_back(std::move(l));
}
void Transceiver::on_listen(std::function<void(Time)> l) { impl_->listen_listeners.push_back(std::move(l)); }
void Transceiver::attach(sim::Diagnostics& channel) { impl_->channel = &channel; }

}  // namespace sim::radio
