#pragma once
// Shared machinery of the clients that speak over a message stream (WebSocket, IPC, standard streams,
// in-process): requests matched to answers by id, notifications routed to subscriptions, and the one reader
// thread and close of the clients that read a connection.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "eth/rpc/client.hpp"

namespace eth::rpc {

std::string requestText(uint64_t id, const std::string& method, const std::vector<std::string>& params);
// A batch request with ids firstId, firstId+1, ...; and the reading of its answer into the elements.
std::string batchText(uint64_t firstId, const std::vector<BatchElem>& batch);
Result<void> fillBatch(uint64_t firstId, std::string_view response, std::vector<BatchElem>& batch);

class StreamClient : public Client, public std::enable_shared_from_this<StreamClient> {
 public:
  Result<std::string> call(const std::string& method, const std::vector<std::string>& params) override;
  Result<void> batchCall(std::vector<BatchElem>& batch) override;
  Result<std::shared_ptr<ClientSubscription>> subscribe(const std::string& ns, const std::vector<std::string>& params,
                                                        std::function<void(const std::string&)> onNotify,
                                                        std::function<void(const Error&)> onError) override;

 protected:
  // Sends one complete message.
  virtual Result<void> write(std::string text) = 0;
  // Called by the transport for every message received, and once when the stream ends.
  void onMessage(std::string_view text);
  void onClosed(const std::string& reason);

 private:
  struct Sub;
  struct Pending;
  Result<std::string> roundTrip(uint64_t id, std::string text);
  void resolve(uint64_t id, std::string text);
  void forget(const std::string& subId);

  std::mutex mu_;
  std::atomic<uint64_t> nextId_{1};
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::shared_ptr<Sub>> subs_;
  std::map<std::string, std::vector<std::string>> early_;
  bool closed_ = false;
  std::string closeReason_ = "connection closed";
};

// A connection that a client reads on a thread of its own: a WebSocket, an IPC socket or the standard
// streams. The reader thread owns it while it runs.
class StreamTransport {
 public:
  using OnMessage = std::function<void(std::string_view)>;
  virtual ~StreamTransport() = default;
  // Reads until the stream ends or interrupt() is called, handing each complete message to onMessage, and
  // returns why it ended. Called once, on the reader thread.
  virtual std::string run(const OnMessage& onMessage) = 0;
  // Sends one complete message; from any thread. Called from within onMessage it does not wait for the
  // message to go out.
  virtual Result<void> write(std::string text) = 0;
  // Ends run() soon and makes later writes fail; from any thread (the reader's own included), more than once.
  virtual void interrupt() = 0;
};

// A client over a transport: one reader thread and one close for every transport. The reader holds the
// transport and only a weak reference to the client, so the client may be closed, or released for the last
// time, from its own reader thread (a notification handler does that) while the reader goes on safely to
// its end, releasing the transport when it leaves.
class ReaderClient final : public StreamClient {
 public:
  static std::shared_ptr<ReaderClient> start(std::shared_ptr<StreamTransport> transport);
  ~ReaderClient() override;
  // Fails calls in flight with "client is closed", stops the reader and waits for it (except on the reader
  // thread itself, which ends by itself). Idempotent.
  void close() override;

 protected:
  Result<void> write(std::string text) override { return t_->write(std::move(text)); }

 private:
  explicit ReaderClient(std::shared_ptr<StreamTransport> t) : t_(std::move(t)) {}
  static void readLoop(std::shared_ptr<StreamTransport> t, std::weak_ptr<ReaderClient> client);

  std::shared_ptr<StreamTransport> t_;
  std::mutex mu_;
  std::thread reader_;
  std::atomic<bool> closing_{false};
};

}  // namespace eth::rpc
