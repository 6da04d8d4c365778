// WebSocket and IPC clients: a reader thread per connection feeds the stream client.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>
#include <unistd.h>

#include "eth/rpc/stream_client.hpp"

namespace eth::rpc {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

class WsClient : public StreamClient {
 public:
  WsClient() : ws_(ioc_) {}
  ~WsClient() override { close(); }

  Result<void> connect(const std::string& host, const std::string& port, const std::string& path, const std::string& origin) {
    try {
      tcp::resolver r(ioc_);
      auto results = r.resolve(host, port);
      net::connect(ws_.next_layer(), results.begin(), results.end());
      ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(beast::http::field::origin, origin);
      }));
      ws_.read_message_max(128 * 1024 * 1024);
      ws_.handshake(host + ":" + port, path.empty() ? "/" : path);
    } catch (const std::exception& e) {
      return fail(std::string("websocket: ") + e.what());
    }
    return {};
  }

  void startReader() {
    reader_ = std::thread([self = this] {  // joined by close(), which the destructor calls
      beast::flat_buffer buf;
      std::string reason = "connection closed";
      for (;;) {
        beast::error_code ec;
        self->ws_.read(buf, ec);
        if (ec) {
          if (!self->closing_) reason = "websocket: " + ec.message();
          break;
        }
        self->onMessage(beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
      }
      self->onClosed(reason);
    });
  }

  Result<void> write(std::string text) override {
    std::lock_guard lk(wmu_);
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
    if (ec) return fail("websocket: " + ec.message());
    return {};
  }

  void close() override {
    if (closing_.exchange(true)) return;
    // Shutting the connection down wakes the reader; the socket itself is closed only once the reader is gone
    // (a socket object is not to be changed while another thread reads from it).
    {
      std::lock_guard lk(wmu_);
      beast::error_code ec;
      ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    bool joined = false;
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
        joined = true;
      }
    }
    if (joined) {
      std::lock_guard lk(wmu_);
      beast::error_code ec;
      ws_.next_layer().close(ec);
    }
    onClosed("client is closed");
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::mutex wmu_;
  std::thread reader_;
  std::atomic<bool> closing_{false};
};

class IpcClient : public StreamClient {
 public:
  IpcClient() : sock_(ioc_) {}
  ~IpcClient() override { close(); }

  Result<void> connect(const std::string& path) {
    boost::system::error_code ec;
    sock_.connect(net::local::stream_protocol::endpoint(path), ec);
    if (ec) return fail("dial unix " + path + ": " + ec.message());
    return {};
  }

  void startReader() {
    reader_ = std::thread([self = this] {  // joined by close(), which the destructor calls
      std::string in;
      std::array<char, 65536> chunk;
      std::string reason = "connection closed";
      for (;;) {
        boost::system::error_code ec;
        size_t n = self->sock_.read_some(net::buffer(chunk), ec);
        if (ec) break;
        in.append(chunk.data(), n);
        for (;;) {
          size_t start = 0;
          while (start < in.size() && std::isspace(static_cast<unsigned char>(in[start]))) ++start;
          in.erase(0, start);
          size_t len = 0;
          auto st = scanStream(in, len);
          if (st == ScanState::Incomplete) break;
          if (st == ScanState::Invalid) {
            reason = "invalid message from server";
            in.clear();
            goto done;
          }
          self->onMessage(std::string_view(in).substr(0, len));
          in.erase(0, len);
        }
      }
    done:
      self->onClosed(reason);
    });
  }

  Result<void> write(std::string text) override {
    std::lock_guard lk(wmu_);
    boost::system::error_code ec;
    net::write(sock_, net::buffer(text), ec);
    if (ec) return fail("write unix: " + ec.message());
    return {};
  }

  void close() override {
    if (closing_.exchange(true)) return;
    {
      std::lock_guard lk(wmu_);
      boost::system::error_code ec;
      sock_.shutdown(net::local::stream_protocol::socket::shutdown_both, ec);
    }
    bool joined = false;
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
        joined = true;
      }
    }
    if (joined) {
      std::lock_guard lk(wmu_);
      boost::system::error_code ec;
      sock_.close(ec);
    }
    onClosed("client is closed");
  }

 private:
  net::io_context ioc_;
  net::local::stream_protocol::socket sock_;
  std::mutex wmu_;
  std::thread reader_;
  std::atomic<bool> closing_{false};
};

// Requests written to standard output, answers read from standard input (for a node started as a child
// process with its standard streams connected).
class StdioClient : public StreamClient {
 public:
  ~StdioClient() override { close(); }
  void startReader() {
    reader_ = std::thread([self = this] {  // joined by close(), which the destructor calls
      std::string in;
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0 || self->closing_) break;
        in.append(chunk, size_t(n));
        for (;;) {
          size_t start = 0;
          while (start < in.size() && std::isspace(static_cast<unsigned char>(in[start]))) ++start;
          in.erase(0, start);
          size_t len = 0;
          auto st = scanStream(in, len);
          if (st != ScanState::Complete) {
            if (st == ScanState::Invalid) in.clear();
            break;
          }
          self->onMessage(std::string_view(in).substr(0, len));
          in.erase(0, len);
        }
      }
      self->onClosed("connection closed");
    });
  }
  Result<void> write(std::string text) override {
    std::lock_guard lk(wmu_);
    text += "\n";
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(1, text.data() + off, text.size() - off);
      if (n <= 0) return fail("write stdout failed");
      off += size_t(n);
    }
    return {};
  }
  void close() override {
    if (closing_.exchange(true)) return;
    // The reader is blocked on standard input, which this client does not own: leave it to end with the process.
    if (reader_.joinable()) reader_.detach();
    onClosed("client is closed");
  }

 private:
  std::mutex wmu_;
  std::thread reader_;
  std::atomic<bool> closing_{false};
};

}  // namespace

Result<std::shared_ptr<Client>> dialStdio() {
  auto c = std::make_shared<StdioClient>();
  c->startReader();
  return std::shared_ptr<Client>(c);
}

Result<std::shared_ptr<Client>> dialWebSocket(const std::string& url, const std::string& origin) {
  auto rest = url.substr(url.find("://") + 3);
  if (url.rfind("wss://", 0) == 0) return fail("websocket: TLS is not supported by this client");
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash), path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon), port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
  auto c = std::make_shared<WsClient>();
  if (auto ok = c->connect(host, port, path, origin); !ok) return std::unexpected(ok.error());
  c->startReader();
  return std::shared_ptr<Client>(c);
}

Result<std::shared_ptr<Client>> dialIpc(const std::string& path) {
  auto c = std::make_shared<IpcClient>();
  if (auto ok = c->connect(path); !ok) return std::unexpected(ok.error());
  c->startReader();
  return std::shared_ptr<Client>(c);
}

}  // namespace eth::rpc
