#pragma once
// AttemptLimiter: bounds the failed attempts at a secret (a password, a code) per client and per scope (one
// code, or the whole process) within a window, so that the secret cannot be found by trying.
//
// An attempt is claimed before it is judged and counts against both limits while it runs: a burst of
// concurrent attempts is counted like the same attempts one after the other, and the claims beyond what
// the limits leave are refused at once. A claim ends as a failure (it keeps counting until its window has
// passed) or, by default, without one (a success, or an error that says nothing about the secret). A
// client's or scope's window starts with its first attempt; once it has passed, its failures are forgotten
// and the next attempt starts a new one.
// The clock is injectable. Safe for use by any number of tasks.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vyn::util::syncutil {

class AttemptLimiter {
 public:
  struct Config {
    size_t perClient = 10;  // failed and running attempts of one client
    size_t perScope = 100;  // failed and running attempts within one scope, from all clients
    std::chrono::seconds window{60};
    size_t maxTracked = 100000;  // keys kept per kind; expired ones are dropped first
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // One claimed attempt; refused when the limits were reached. Ends without a failure unless Failed().
  class Attempt {
   public:
    Attempt() = default;
    Attempt(Attempt&& o) noexcept { *this = std::move(o); }
    Attempt& operator=(Attempt&& o) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() { end(false); }

    bool Allowed() const { return owner_ != nullptr; }
    // Refused, and the first refusal by that limit (the client's, else the scope's) since it was reached:
    // worth one log line, where every refusal would flood the log.
    bool FirstRefusal() const { return firstRefusal_; }
    // The attempt failed: it counts until its window has passed.
    void Failed() { end(true); }
    // The attempt ended without a failure.
    void Done() { end(false); }

   private:
    friend class AttemptLimiter;
    void end(bool failed);
    AttemptLimiter* owner_ = nullptr;
    std::string client_, scope_;
    bool firstRefusal_ = false;
  };

  AttemptLimiter() : AttemptLimiter(Config{}) {}
  explicit AttemptLimiter(Config cfg, Clock clock = std::chrono::steady_clock::now)
      : cfg_(cfg), clock_(std::move(clock)) {}
  AttemptLimiter(const AttemptLimiter&) = delete;
  AttemptLimiter& operator=(const AttemptLimiter&) = delete;

  // Claims an attempt of client within scope (an empty scope is one scope like any other).
  [[nodiscard]] Attempt Begin(std::string_view client, std::string_view scope);

  // The client's host without its port ("[::1]:80" -> "::1", "1.2.3.4:5" -> "1.2.3.4"): the key by which
  // a client is counted, whatever port it comes from.
  static std::string HostOf(std::string_view remote);

 private:
  struct slot {
    std::chrono::steady_clock::time_point start;
    size_t failures = 0;
    size_t running = 0;
    bool refusedLogged = false;
  };
  using table = std::map<std::string, slot, std::less<>>;
  // The slot of key, its failures forgotten when its window has passed; null when the table is full of
  // keys that cannot be dropped.
  slot* get(table& t, std::string_view key, std::chrono::steady_clock::time_point now);
  void finish(const std::string& client, const std::string& scope, bool failed);

  Config cfg_;
  Clock clock_;
  std::mutex mu_;
  table clients_, scopes_;
};

}  // namespace vyn::util::syncutil
