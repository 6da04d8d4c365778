#pragma once
// A stand-in for the receiver of the transaction-pool monitor's alerts on 127.0.0.1: it keeps every request
// it gets (method, path, content type, body) and answers each with a chosen status (200 by default). Start
// it by hand with vyn-fake-alert; it prints each alert it receives.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "tests/fakes/http_server.hpp"

namespace vyn::tests::fakes {

struct ReceivedAlert {
  std::string method, path, contentType, body;
};

class AlertReceiver {
 public:
  AlertReceiver();
  bool Start(uint16_t port = 0, std::string* error = nullptr);
  void Stop() { server_.Stop(); }
  // "http://127.0.0.1:<port>/alert"
  std::string Url() const { return server_.BaseUrl() + "/alert"; }

  // Every later request is answered with this status.
  void SetStatus(int status) { status_ = status; }
  // Answers wait this long first (for deadline tests).
  void SetDelay(std::chrono::milliseconds d) { delayMs_ = static_cast<int>(d.count()); }
  // A fault of the fakes by name ("silent": no request is answered; "none"), see HttpServer::SetFault.
  bool SetFault(std::string_view name) { return server_.SetFault(name); }
  const HttpServer& Server() const { return server_; }
  // Called with each request as it arrives (vyn-fake-alert prints them).
  void OnAlert(std::function<void(const ReceivedAlert&)> f);

  std::vector<ReceivedAlert> Received() const;
  // Waits until at least n requests arrived or the deadline passed; whether they did.
  bool WaitFor(size_t n, std::chrono::milliseconds deadline) const;

 private:
  HttpResponse handle(const HttpRequest& r);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedAlert> received_;
  std::function<void(const ReceivedAlert&)> onAlert_;
  std::atomic<int> status_{200};
  std::atomic<int> delayMs_{0};
  HttpServer server_;
};

}  // namespace vyn::tests::fakes
