#pragma once
// One debugger's conversation with one target, independent of the transport: bytes from
// the debugger go in (receive), bytes for it come out (take_output), and the session
// calls the DebugTarget for what each packet asks.
//
// Acknowledgments: until the debugger asks for no-ack mode (QStartNoAckMode), every
// packet received intact is acknowledged with '+', a damaged one with '-' (the debugger
// sends it again), and the session sends its own packets one at a time: the next one
// leaves when the debugger has acknowledged the last, and a '-' sends the last again. A
// new packet from the debugger acknowledges everything sent before it (GDB asks anew
// only once it has its reply), so it is answered at once. In no-ack mode a damaged
// packet gets an error reply (E01): nothing would resend it.
//
// Every packet is checked before it acts. What a bad one gets: E01 when its arguments
// are malformed, E02 for a register the core does not have, E16 (EINVAL) for a value
// the target cannot take (a thread other than 1, a breakpoint kind that is no
// instruction size, a CPSR with no valid mode, a read of zero bytes, a point where
// nothing can be), E0e (EFAULT) for memory the target cannot read or write whole and,
// as the board's probe answers it, for a point no comparator is free for; the empty
// reply for a packet this stub does not support, as the protocol wants.
//
// monitor: the target's commands, and the session's own, spelt as OpenOCD spells them:
// `reset` and `reset halt` (power-on, stopped before the first instruction), `reset
// run` and `resume` (the target runs while GDB believes it stopped; a stop it makes
// meanwhile is kept for '?', as OpenOCD does), `halt`, `help`. An unknown or empty
// command prints the list.
//
// The target has one thread (id 1) and the session is all-stop: while the target runs,
// the only thing the debugger sends is the interrupt byte, which stops it at once (the
// run loop calls run_slice, and the transport feeds the session, between instructions).
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "sim/debug/debug_target.h"
#include "sim/debug/rsp_packet.h"

namespace sim::debug {

class RspSession {
 public:
  // The largest packet either side sends, as qSupported tells the debugger.
  static constexpr std::size_t kPacketSize = 0x1000;

  enum class State {
    Halted,    // the target waits for the debugger
    Running,   // resumed: the run loop advances it until it stops or is interrupted
    FreeRunning,  // let go by `monitor resume` or `reset run`: runs while GDB believes it
                  // stopped; its next stop is kept for '?', not sent
    Detached,  // the debugger detached: the target runs free; the transport hangs up
    Killed,    // the debugger killed the run; the transport hangs up
    Exited,    // the run ended while the debugger watched (the W reply was sent)
  };

  explicit RspSession(DebugTarget& target) : target_(target), decoder_(kPacketSize) {}

  void receive(std::string_view bytes);
  // What to send to the debugger now (everything the acknowledgment rule lets out).
  std::string take_output();
  bool has_output() const { return !out_.empty(); }
  // Packets sent or waiting to be sent that the debugger has not acknowledged.
  std::size_t unacknowledged() const { return unacked_.size(); }

  State state() const { return state_; }
  // A stop of the running target, as run_slice returned it. Ignored unless Running.
  void report_stop(const Stop& stop);
  // The reply that '?' gives until the target stops again (a new session on a target
  // that stopped before the debugger came).
  void set_last_stop(const Stop& stop) { last_stop_ = stop; }
  // The connection broke: a target still held by the debugger is detached.
  void disconnected();

 private:
  using Reply = std::optional<std::string>;  // nullopt: no reply (a resume, a kill)

  void on_packet(std::string_view raw);
  void on_ack();
  void on_nak();
  void acknowledged_by_new_packet();
  void on_interrupt();
  void send_packet(std::string payload);
  Reply dispatch(std::string_view packet);

  Reply query(std::string_view packet);
  Reply set_query(std::string_view packet);
  Reply v_packet(std::string_view packet);
  Reply read_registers();
  Reply write_registers(std::string_view hex);
  Reply read_register(std::string_view args);
  Reply write_register(std::string_view args);
  Reply read_memory(std::string_view args);
  Reply write_memory_hex(std::string_view args);
  Reply write_memory_binary(std::string_view args);
  Reply debug_point(bool insert, std::string_view args);
  Reply resume(DebugTarget::Resume how, std::string_view address);
  Reply resume_with_signal(DebugTarget::Resume how, std::string_view args);
  Reply v_cont(std::string_view actions);
  Reply select_thread(std::string_view args);
  Reply thread_alive(std::string_view args);
  Reply xfer_read(std::string_view args, std::string_view annex, std::string_view document);
  const std::string& memory_map_xml();
  std::optional<MemoryRegion> flash_holding(std::uint32_t address, std::uint64_t length);
  Reply flash_erase(std::string_view args);
  Reply flash_write(std::string_view args);
  Reply monitor(std::string_view hex);
  std::string monitor_list();
  void free_run();
  Reply detach();
  void kill();

  void console_output(std::string_view text);  // O packets
  std::string stop_reply(const Stop& stop) const;

  DebugTarget& target_;
  PacketDecoder decoder_;
  State state_ = State::Halted;
  Stop last_stop_ = Stop::stepped();

  bool no_ack_ = false;
  bool no_ack_after_ack_ = false;  // QStartNoAckMode answered; switch once the OK is acked
  std::deque<std::string> unacked_;  // framed packets; the front one is on the wire
  std::string out_;

  std::optional<std::string> memory_map_xml_;  // made once, on first use

  bool gdb_swbreak_ = false;  // the debugger understands swbreak/hwbreak stop reasons
  bool gdb_hwbreak_ = false;
};

}  // namespace sim::debug
