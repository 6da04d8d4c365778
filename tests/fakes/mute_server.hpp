#pragma once
// A server on a loopback port (TCP) or a socket path (Unix) that takes connections and never answers: the
// peer whose requests only their callers' limits end. Connections queue in the listen backlog unread.
#include <string>

namespace vyn::tests::fakes {

class MuteServer {
 public:
  MuteServer() = default;
  ~MuteServer();
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;

  // Listens on 127.0.0.1 at a free port; "" or the failure.
  std::string StartTcp();
  // Listens on a Unix socket at path; "" or the failure.
  std::string StartUnix(const std::string& path);
  // "http://127.0.0.1:<port>" after StartTcp.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // After StartTcp: the connections made to it so far (none is ever taken from the backlog, so a connection
  // its caller gave up on still counts); -1 when the system does not say.
  int Connections() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vyn::tests::fakes
