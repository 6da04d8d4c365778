#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "eth/common/testing.hpp"
#include "eth/net/http_client.hpp"
#include "eth/rpc/client.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

// A server on a loopback port that takes one connection, reads one request whole and then does what it is
// told: closes without an answer, holds the connection until it is let go, or answers with a status.
class OneShot {
 public:
  enum class Then { Close, Hold, Answer502 };
  explicit OneShot(Then then) : then_(then) {
    const auto l = eth::testing::loopbackListener();
    EXPECT_GE(l.fd, 0);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShot() {
    released_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool readWhole() const { return readWhole_; }

 private:
  // Waits for the fd to read, up to the deadline or the release.
  bool readable(int fd, std::chrono::steady_clock::time_point until) const {
    while (!released_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    if (!readable(fd_, until)) return;
    const int c = ::accept(fd_, nullptr, nullptr);
    std::string in;
    char buf[4096];
    while (readable(c, until)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      const auto end = in.find("\r\n\r\n");
      const auto cl = in.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos &&
          in.size() >= end + 4 + std::stoul(in.substr(cl + 16))) {
        readWhole_ = true;
        break;
      }
    }
    if (then_ == Then::Hold)
      while (!released_) std::this_thread::sleep_for(10ms);
    if (then_ == Then::Answer502) {
      const std::string out = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 11\r\nConnection: close\r\n\r\nbad gateway";
      (void)::write(c, out.data(), out.size());
    }
    ::close(c);
  }

  const Then then_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> released_{false}, readWhole_{false};
  std::thread thread_;
};

Error postFails(const std::string& url) {
  auto c = dialHttp(url);
  EXPECT_TRUE(c);
  auto r = (*c)->call("eth_sendRawTransaction", {"\"0x01\""});
  (*c)->close();
  EXPECT_FALSE(r);
  return r ? Error() : r.error();
}

TEST(HttpClient, AFailedPostSaysWhetherItsRequestLeftTheProcess) {
  // Nothing listens: nothing was written.
  {
    const uint16_t port = eth::testing::freePort();
    EXPECT_EQ(postFails("http://127.0.0.1:" + std::to_string(port)).delivery, Delivery::NotSent);
  }
  // Read whole, then the connection closes without an answer: the server may act on it.
  {
    OneShot srv(OneShot::Then::Close);
    const Error e = postFails(srv.url());
    EXPECT_TRUE(srv.readWhole());
    EXPECT_EQ(e.delivery, Delivery::Unanswered) << e.message;
  }
  // Read whole, no answer within the limit: the same, as a time-out.
  {
    OneShot srv(OneShot::Then::Hold);
    net::setCallTimeout(300ms);
    const Error e = postFails(srv.url());
    net::setCallTimeout(0ms);
    EXPECT_TRUE(srv.readWhole());
    EXPECT_TRUE(e.is(ErrorKind::Timeout)) << e.message;
    EXPECT_EQ(e.delivery, Delivery::Unanswered) << e.message;
  }
  // An answer came, if not the node's: nothing of the request is still on its way.
  {
    OneShot srv(OneShot::Then::Answer502);
    const Error e = postFails(srv.url());
    EXPECT_TRUE(e.message.starts_with("502 ")) << e.message;
    EXPECT_EQ(e.delivery, Delivery::Unknown) << e.message;
  }
}

}  // namespace
}  // namespace eth::rpc
