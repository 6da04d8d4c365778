#pragma once
// A server on a loopback port (TCP) or a socket path (Unix) that answers every connection with a reply that
// never ends: the peer whose replies only their readers' bounds stop. Each connection reads its request (up
// to the blank line after the head over HTTP and WebSocket, the first bytes otherwise), then writes until
// the reader goes:
//   Http       a 200 head without a length (or with the length `announce` when set), then body bytes
//   WebSocket  the handshake's answer, then one text message in fragments that never ends
//   Stream     a JSON-RPC answer whose result text never ends (the IPC framing)
// The bodies start as JSON-RPC answers ({"jsonrpc":"2.0","id":1,"result":"aaaa...), so only a bound ends them.
#include <cstdint>
#include <memory>
#include <string>

namespace vyn::tests::fakes {

class FloodServer {
 public:
  enum class Kind { Http, WebSocket, Stream };
  FloodServer();
  ~FloodServer();
  FloodServer(const FloodServer&) = delete;
  FloodServer& operator=(const FloodServer&) = delete;

  // Listens on 127.0.0.1 at a free port (Http, WebSocket) or on a Unix socket at path (any kind); "" or the
  // failure. announce: the Content-Length an Http head claims (0: none).
  std::string StartTcp(Kind kind, uint64_t announce = 0);
  std::string StartUnix(Kind kind, const std::string& path);
  void Stop();  // closes the listener and every connection; called by the destructor
  int Port() const;
  // Bytes written to every connection so far.
  uint64_t Written() const;
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::tests::fakes
