#include "sim/debug/gdb_server.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace sim::debug {

class GdbServer::Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

std::string error_text(int error) { return std::strerror(error); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

GdbServer::GdbServer(DebugTarget& target, Options options)
    : target_(target), options_(std::move(options)), held_(options_.wait_for_client) {
  const auto fail = [&](std::string_view what, int error) {
    return GdbServerError(fmt::format("gdb server for {}: {} on 127.0.0.1:{}: {}", options_.board, what,
                                      options_.port, error_text(error)));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail("cannot make a socket", errno);
  listener_ = std::make_unique<Socket>(fd);
  // A port left in TIME_WAIT by the last run may be reused; one that another server is
  // listening on still refuses the bind below.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(options_.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EADDRINUSE) {
      throw GdbServerError(fmt::format("gdb server for {}: port {} on 127.0.0.1 is already in use", options_.board,
                                       options_.port));
    }
    throw fail("cannot bind", error);
  }
  if (::listen(fd, 1) != 0) throw fail("cannot listen", errno);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

GdbServer::~GdbServer() = default;

std::string GdbServer::endpoint() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener_->fd(), reinterpret_cast<sockaddr*>(&address), &length);
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size());
  return fmt::format("{}:{}", text.data(), ntohs(address.sin_port));
}

bool GdbServer::target_may_run() const {
  if (killed_ || ended_) return false;
  if (!session_) return !held_;
  const auto state = session_->state();
  return state == RspSession::State::Running || state == RspSession::State::FreeRunning ||
         state == RspSession::State::Detached;
}

void GdbServer::report_stop(const Stop& stop) {
  const bool final = stop.reason == Stop::Reason::Exited || stop.reason == Stop::Reason::Faulted;
  if (session_ && (session_->state() == RspSession::State::Running || session_->state() == RspSession::State::FreeRunning)) {
    session_->report_stop(stop);
    flush_client();
  } else if (final) {
    ended_ = stop;  // a debugger that comes later is told by '?'
  }
}

bool GdbServer::service(std::chrono::milliseconds idle) {
  poll(target_may_run() ? std::chrono::milliseconds{0} : idle);
  if (target_may_run()) {
    if (auto stop = target_.run_slice()) report_stop(*stop);
  }
  return !killed_ && !ended_;
}

void GdbServer::poll(std::chrono::milliseconds wait) {
  std::array<pollfd, 2> fds{};
  fds[0] = {listener_->fd(), POLLIN, 0};
  nfds_t count = 1;
  if (client_) {
    // POLLRDHUP: a debugger that hangs up is noticed even while its input is not read.
    const short events = static_cast<short>(POLLRDHUP | (backlogged() ? 0 : POLLIN) | (pending_.empty() ? 0 : POLLOUT));
    fds[1] = {client_->fd(), events, 0};
    count = 2;
  }
  if (::poll(fds.data(), count, static_cast<int>(wait.count())) <= 0) return;
  if (fds[0].revents & POLLIN) accept_clients();
  if (client_ && count == 2) {
    const short seen = fds[1].revents;
    if ((seen & (POLLRDHUP | POLLHUP | POLLERR)) && backlogged()) {
      hang_up();  // gone, and what it asked for last cannot be answered anyway
    } else if (seen & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
      read_client();
    }
  }
  if (client_) flush_client();
}

bool GdbServer::backlogged() const {
  return pending_.size() >= kMaxPendingBytes || session_->unacknowledged() >= kMaxUnacknowledged;
}

void GdbServer::accept_clients() {
  for (;;) {
    const int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing more waiting (or the attempt was abandoned)
    auto socket = std::make_unique<Socket>(fd);
    if (client_) continue;  // one debugger at a time: the newcomer is hung up on
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // replies are small and awaited
    client_ = std::move(socket);
    session_ = std::make_unique<RspSession>(target_);
    if (ended_) session_->set_last_stop(*ended_);
    held_ = false;
  }
}

void GdbServer::read_client() {
  // In small pieces, each answered before the next is read: a debugger that sends faster
  // than it reads the answers is held back by the socket, not buffered here without end.
  std::array<char, kReadChunk> buffer{};
  for (int reads = 0; reads < kMaxReadsPerPoll && !backlogged(); ++reads) {
    const ssize_t n = ::recv(client_->fd(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
      session_->receive(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (session_->state() == RspSession::State::Killed) killed_ = true;
      pending_ += session_->take_output();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    hang_up();  // closed by the debugger, or broken
    return;
  }
}

void GdbServer::flush_client() {
  pending_ += session_->take_output();
  while (!pending_.empty()) {
    const ssize_t n = ::send(client_->fd(), pending_.data(), pending_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    hang_up();
    return;
  }
  const auto state = session_->state();
  if (state == RspSession::State::Detached || state == RspSession::State::Killed) hang_up();
}

void GdbServer::hang_up() {
  session_->disconnected();
  session_.reset();
  client_.reset();
  pending_.clear();
}

}  // namespace sim::debug
