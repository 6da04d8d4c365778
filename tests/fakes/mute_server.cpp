/*
 * Opens a listening TCP or Unix socket and accepts nothing from it: the system completes the
 * connections and queues them, so clients connect but get no answer. Either start call leaves its
 * descriptor in fd_, which the destructor closes, also after a failed bind or listen.
 */
#include "tests/fakes/mute_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vyn::tests::fakes {

namespace {
// Must directly follow the failed call, before another one changes errno.
std::string lastError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

MuteServer::~MuteServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string MuteServer::StartTcp() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return lastError("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one, read back below.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return lastError("bind");
  if (::listen(fd_, 64) != 0) return lastError("listen");
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return lastError("getsockname");
  port_ = ntohs(a.sin_port);
  return "";
}

std::string MuteServer::StartUnix(const std::string& path) {
  sockaddr_un a{};
  // Leaves room for the closing zero byte, which the zeroed struct supplies.
  if (path.size() >= sizeof(a.sun_path)) return "socket path too long";
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return lastError("socket");
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return lastError("bind");
  if (::listen(fd_, 64) != 0) return lastError("listen");
  return "";
}

int MuteServer::Connections() const {
  // A listening socket's TCP information holds the length of its accept queue.
  tcp_info info{};
  socklen_t len = sizeof info;
  // Fails for a Unix socket, which has no TCP information, so the count is then -1.
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return int(info.tcpi_unacked);
}

}  // namespace vyn::tests::fakes
