#pragma once
// Shared machinery of the clients that speak over a message stream (WebSocket, IPC, in-process): requests
// matched to answers by id, notifications routed to subscriptions.
#include <atomic>
#include <map>
#include <mutex>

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

}  // namespace eth::rpc
