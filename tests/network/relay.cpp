/*
 * Forwards TCP connections on the loopback interface from one thread, which alone touches the
 * pipes while it runs. The public calls only set a flag and a counter under the mutex, and the
 * thread copies both at the start of a pass. A pass applies a new mend, polls the sockets, moves
 * bytes through pump, drops finished pipes and then accepts at most one connection.
 */
#include "tests/network/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace vyn::tests::network {

namespace {

constexpr size_t kBufferLimit = 1 << 20;  // read no more from a side while this much waits to go out

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// On failure listenFd_ stays -1 and no thread starts, which is what listening() reports. The
// descriptor is stored before the thread starts because the loop reads it without the lock.
Relay::Relay(uint16_t port, uint16_t target) : target_(target), port_(port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listenFd_ = fd;
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

Relay::~Relay() {
  thread_.request_stop();
  // Joined first: until the loop has ended, it may still be using the pipes and the listener
  // closed below.
  if (thread_.joinable()) thread_.join();
  for (auto& p : pipes_) close(p);
  if (listenFd_ >= 0) ::close(listenFd_);
}

void Relay::cut() {
  std::lock_guard lk(mu_);
  cut_ = true;
}

void Relay::mend() {
  std::lock_guard lk(mu_);
  if (!cut_) return;
  cut_ = false;
  // A counter rather than a flag, so the loop notices a mend even when another cut follows before
  // its next pass.
  ++mends_;
}

void Relay::close(Pipe& p) {
  for (int& fd : p.fd)
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

void Relay::connectTarget(Pipe& p) {
  // Blocking while it connects, so the outcome is known on return; made non-blocking afterwards,
  // because pump sends and receives until it meets EAGAIN.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(target_);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    close(p);  // the target is down: the connection ends, as a refused one would
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  p.fd[1] = fd;
}

bool Relay::pump(Pipe& p, short revents0, short revents1) {
  const short revents[2] = {revents0, revents1};
  for (int i = 0; i < 2; ++i) {
    if (p.fd[i] < 0) return false;
    // Hang-ups and errors are read too, since recv then yields the remaining bytes, the end or the
    // error. The limit is checked before reading, so pending can pass it by up to one buffer.
    if ((revents[i] & (POLLIN | POLLHUP | POLLERR)) && !p.eof[i] && p.pending[i].size() < kBufferLimit) {
      char buf[65536];
      ssize_t n = ::recv(p.fd[i], buf, sizeof buf, 0);
      if (n > 0) {
        p.pending[i].append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        p.eof[i] = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;  // reset: end both sides
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    const int to = 1 - i;
    while (!p.pending[i].empty()) {
      ssize_t n = ::send(p.fd[to], p.pending[i].data(), p.pending[i].size(), MSG_NOSIGNAL);
      if (n > 0) {
        p.pending[i].erase(0, static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        break;
      } else {
        return false;
      }
    }
    // The end of one side is passed on only after its last bytes are out, and the other direction
    // keeps flowing.
    if (p.eof[i] && p.pending[i].empty() && !p.shut[to]) {
      ::shutdown(p.fd[to], SHUT_WR);
      p.shut[to] = true;
    }
  }
  return !(p.shut[0] && p.shut[1]);
}

void Relay::loop(std::stop_token st) {
  uint64_t mendsSeen = 0;
  std::vector<pollfd> fds;
  std::vector<Pipe*> owners;  // the pipe of each entry after the listener's, two entries a pipe
  while (!st.stop_requested()) {
    bool cut;
    uint64_t mends;
    {
      // Copied so that the lock is not held during poll; a cut made after this takes effect in the
      // next pass.
      std::lock_guard lk(mu_);
      cut = cut_;
      mends = mends_;
    }
    const auto now = Clock::now();
    if (mends != mendsSeen) {
      mendsSeen = mends;
      for (auto& p : pipes_) {
        if (p.bornCut) {  // its first packets were waiting to be sent again: they go through now
          p.bornCut = false;
          if (p.fd[0] >= 0) connectTarget(p);
          p.heldUntil = now;
        } else {
          // Busy since second 10 and mended at second 14, a pipe is held until second 18.
          p.heldUntil = p.busySince ? now + (now - *p.busySince) : now;
        }
        p.busySince.reset();
      }
      pipes_.remove_if([](const Pipe& p) { return p.fd[0] < 0; });
    }

    // Entry 0 is the listener; the first pipe has entries 1 and 2, found through owners[0] and
    // owners[1].
    fds.assign(1, pollfd{listenFd_, POLLIN, 0});
    owners.clear();
    for (auto& p : pipes_) {
      const bool flowing = !cut && !p.bornCut && now >= p.heldUntil;
      for (int i = 0; i < 2; ++i) {
        short events = 0;
        if (flowing) {
          if (!p.eof[i] && p.pending[i].size() < kBufferLimit) events |= POLLIN;
          if (!p.pending[1 - i].empty()) events |= POLLOUT;
        } else if (cut && !p.busySince) {
          // The unread bytes would keep POLLIN raised, so it is no longer asked for once busySince
          // is set.
          events = POLLIN;  // only to notice that something was sent; nothing is read
        }
        fds.push_back(pollfd{p.fd[i], events, 0});
        owners.push_back(&p);
      }
    }
    ::poll(fds.data(), fds.size(), 20);

    for (size_t k = 1; k < fds.size(); k += 2) {
      Pipe& p = *owners[k - 1];
      const bool flowing = !cut && !p.bornCut && now >= p.heldUntil;
      if (flowing) {
        if ((fds[k].revents | fds[k + 1].revents) != 0 && !pump(p, fds[k].revents, fds[k + 1].revents)) close(p);
      } else if (cut && ((fds[k].revents | fds[k + 1].revents) & (POLLIN | POLLHUP | POLLERR))) {
        p.busySince = now;
      }
    }
    // A pipe taken during a cut has no target socket yet and must survive this.
    pipes_.remove_if([](const Pipe& p) { return p.fd[0] < 0 || (p.fd[1] < 0 && !p.bornCut); });

    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Pipe& p = pipes_.emplace_back();
        p.fd[0] = fd;
        if (cut) {
          p.bornCut = true;
        } else {
          connectTarget(p);
          if (p.fd[0] < 0) pipes_.pop_back();
        }
      }
    }
  }
}

}  // namespace vyn::tests::network
