#pragma once
// A GDB remote-protocol server for one board, on a TCP port of 127.0.0.1 only (the
// bench's boards are nobody else's business). One debugger at a time: a second one that
// connects while the first is attached is hung up on at once. Everything is
// non-blocking: the run loop calls poll() between slices of the simulation, and the
// server never waits unless asked to. Several servers (one per board, each on its own
// port) work side by side.
//
// Who holds the target:
//   - Before the first debugger arrives, the target is held when the server was made
//     with wait_for_client (a run that waits for its debugger before the first
//     instruction); otherwise it runs free.
//   - While a debugger is attached, the target advances only while the debugger has
//     resumed it (target_may_run), and the run loop hands its stops to report_stop.
//   - When the debugger detaches, or disappears (the connection closes or breaks), the
//     target's breakpoints and watchpoints are removed and it runs free: the run goes on
//     to its own end, as it would have without a debugger. A later debugger may attach;
//     the target stops where it stands when one does.
//   - When the debugger kills the target, killed() turns true and the run loop ends the
//     run.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/debug/debug_target.h"
#include "sim/debug/rsp_session.h"

namespace sim::debug {

// The server could not be set up (the port is in use, the system refused a socket).
class GdbServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GdbServer {
 public:
  struct Options {
    std::string board = "board";  // names the server in its errors
    std::uint16_t port = 0;       // 0: a free port the system picks (see port())
    bool wait_for_client = true;
  };

  GdbServer(DebugTarget& target, Options options);  // listens at once; throws GdbServerError
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const;  // "127.0.0.1:3333", as the listening socket is bound

  // Accepts a debugger, reads what it sent and answers, sends what is pending, hangs up
  // after a detach or kill. Waits up to `wait` for something to happen (0: not at all).
  void poll(std::chrono::milliseconds wait = std::chrono::milliseconds{0});

  bool connected() const { return session_ != nullptr; }
  // Bytes answered but not yet taken by the debugger's socket.
  std::size_t buffered_output() const { return pending_.size(); }
  bool target_may_run() const;
  bool killed() const { return killed_; }
  // A stop the target made by itself (run_slice's result).
  void report_stop(const Stop& stop);

  // One turn of a run loop for a single board: poll (waiting up to `idle` while the
  // target is held), then one slice if the target may run. Returns false once the run
  // is over: killed by the debugger, or exited or faulted with no debugger attached.
  bool service(std::chrono::milliseconds idle = std::chrono::milliseconds{0});

 private:
  class Socket;  // an owned file descriptor

  void accept_clients();
  bool backlogged() const;
  void read_client();
  void flush_client();
  void hang_up();

  // How much the server buffers for a debugger that does not read (or acknowledge) its
  // answers before it stops reading from it, and how much it reads in one poll.
  static constexpr std::size_t kMaxPendingBytes = 256 * 1024;
  static constexpr std::size_t kMaxUnacknowledged = 64;
  static constexpr std::size_t kReadChunk = 1024;
  static constexpr int kMaxReadsPerPoll = 64;

  DebugTarget& target_;
  Options options_;
  std::unique_ptr<Socket> listener_;
  std::unique_ptr<Socket> client_;
  std::unique_ptr<RspSession> session_;
  std::string pending_;  // bytes for the debugger that the socket has not taken yet
  std::uint16_t port_ = 0;
  bool held_ = false;    // waiting for the first debugger
  bool killed_ = false;
  std::optional<Stop> ended_;  // exited or faulted while no debugger held the target
};

}  // namespace sim::debug
