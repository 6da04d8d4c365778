#pragma once
// Test helper for listeners under descriptor exhaustion (eth/common/fd_budget.hpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace eth::testing {

// A TCP connection to 127.0.0.1:port, or -1.
inline int connectTcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connects `clients` sockets to a loopback port while the process may open no more descriptors, and returns the
// processor time the process used in the second that followed (a listener that retried accepting at once would
// take most of it). The limit is restored and the sockets closed before it returns; a negative time: the limit
// could not be changed.
inline std::chrono::microseconds cpuWhileOutOfDescriptors(uint16_t port, int clients = 40) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(socket(AF_INET, SOCK_STREAM, 0));
  rlimit old{};
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) return std::chrono::microseconds(-1);
  int lowest = dup(0);
  close(lowest);
  rlimit low = old;
  low.rlim_cur = rlim_t(lowest + 2);
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return std::chrono::microseconds(-1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::microseconds(int64_t(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
                                     u.ru_stime.tv_usec);
  };
  auto before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto used = cpu() - before;
  setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : fds) close(fd);
  return used;
}

}  // namespace eth::testing
