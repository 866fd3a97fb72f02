#pragma once
// TCP ports for the servers that tests start and point a debugger at by number (GDB
// cannot be told "port 0"). ctest runs tests in parallel processes, so each process takes
// its ports from a block of its own, chosen by its process id, below the kernel's
// ephemeral range: bind(0) and the source port of a connect() come from that range, so
// a port handed out here cannot be taken meanwhile by another test's client socket. Two
// processes whose blocks coincide can still meet; a caller that sees "already in use"
// takes the next port and tries again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace testports {

inline constexpr int kFirst = 20000;     // the ephemeral range starts at 32768
inline constexpr int kBlock = 16;        // ports per process
inline constexpr int kBlocks = 700;      // 20000 + 700 * 16 = 31200

// Whether something listens on `port` (any address), from the kernel's tables: connecting
// to look would make the test the board's debugger.
inline bool listening(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(hex)) return true;
    }
  }
  return false;
}

// Whether 127.0.0.1:port can be bound right now.
inline bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The next port of this process's block that nobody uses now; 0 when the block is spent.
inline int next_port() {
  static int handed = 0;
  const int base = kFirst + static_cast<int>(::getpid() % kBlocks) * kBlock;
  while (handed < kBlock) {
    const int port = base + handed++;
    if (bindable(port) && !listening(port)) return port;
  }
  return 0;
}

}  // namespace testports
