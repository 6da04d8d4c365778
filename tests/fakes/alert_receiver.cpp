/*
 * Stores each incoming HTTP request under mu_ before answering it, so WaitFor can return while the
 * sender is still waiting for its reply, whose status and delay come from atomics read per
 * request.
 */
#include "tests/fakes/alert_receiver.hpp"

#include <thread>

namespace vyn::tests::fakes {

AlertReceiver::AlertReceiver() : server_([this](const HttpRequest& r) { return handle(r); }) {}

bool AlertReceiver::Start(uint16_t port, std::string* error) {
  std::string e = server_.Start(port);
  if (error) *error = e;
  return e.empty();
}

void AlertReceiver::OnAlert(std::function<void(const ReceivedAlert&)> f) {
  std::lock_guard lk(mu_);
  onAlert_ = std::move(f);
}

HttpResponse AlertReceiver::handle(const HttpRequest& r) {
  if (int ms = delayMs_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ReceivedAlert a{r.method, r.path, r.header("Content-Type"), r.body};
  std::function<void(const ReceivedAlert&)> f;
  {
    std::lock_guard lk(mu_);
    received_.push_back(a);
    // The callback is copied under the lock and run after it, so it may call Received or OnAlert
    // without deadlocking on mu_.
    f = onAlert_;
  }
  cv_.notify_all();
  if (f) f(a);
  int status = status_.load();
  return HttpResponse{status, "text/plain", status < 300 ? "ok\n" : "refused\n", {}};
}

std::vector<ReceivedAlert> AlertReceiver::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

bool AlertReceiver::WaitFor(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, deadline, [&] { return received_.size() >= n; });
}

}  // namespace vyn::tests::fakes
