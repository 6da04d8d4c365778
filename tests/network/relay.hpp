#pragma once
// One direction of a network link between two test nodes, as a loopback TCP relay: it listens on a port of
// its own and forwards each connection made to it to the target port. No root needed, so it runs anywhere.
//
// Cut, the relay forwards nothing and closes nothing, as a link that drops every packet: both ends keep
// their open connections and see nothing arrive. Connections made meanwhile are taken (their handshake
// packets wait, as a connecting socket's retried SYN does) and go through once the link is mended. A
// connection that carried anything while cut stays silent after the mend for as long again as it had been
// sending into the cut: so TCP behaves after a loss, its retransmissions coming at ever doubling intervals,
// and a connection that saw a long split is of no use to a node that does not give up on it for a long
// time after. Idle connections go on at once.
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace vyn::tests::network {

class Relay {
 public:
  // Listens on 127.0.0.1:port (see listening()) and forwards to 127.0.0.1:target.
  Relay(uint16_t port, uint16_t target);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool listening() const { return listenFd_ >= 0; }
  uint16_t port() const { return port_; }
  void cut();
  void mend();

 private:
  using Clock = std::chrono::steady_clock;
  struct Pipe {
    int fd[2] = {-1, -1};  // the accepted connection, the one to the target
    std::string pending[2];  // read from fd[i], not yet written to fd[1 - i]
    bool eof[2] = {false, false};
    bool shut[2] = {false, false};  // fd[i]'s sending direction was shut down
    bool bornCut = false;    // taken while cut: connects to the target on the mend
    std::optional<Clock::time_point> busySince;  // while cut: when something was first sent into the cut
    Clock::time_point heldUntil{};
  };
  void loop(std::stop_token st);
  void connectTarget(Pipe& p);
  // Moves what it can; false once the pipe is done with (both ends closed or failed).
  bool pump(Pipe& p, short revents0, short revents1);
  static void close(Pipe& p);

  uint16_t target_, port_;
  int listenFd_ = -1;
  std::mutex mu_;
  bool cut_ = false;
  uint64_t mends_ = 0;
  std::list<Pipe> pipes_;  // the loop thread's own
  std::jthread thread_;
};

}  // namespace vyn::tests::network
