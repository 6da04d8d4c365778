#pragma once
#include <chrono>
#include <optional>

namespace eth {

// The stop of a process or a node: one deadline that each part takes its share of, in turn. A part asks for
// share(f), the time it may wait: the fraction f of what is left now, so the parts after it keep theirs. The
// owner of a stop opens a StopBudget::Scope on the thread that runs it, or begins the process's stop; parts find
// it with current() (a part stopped outside any, as in a test, gets a budget of kStopBound from now).
class StopBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // The whole stop of a node: its parts in turn, and the process's last resort at its end.
  static constexpr std::chrono::seconds kStopBound{9};
  explicit StopBudget(Clock::time_point deadline) : deadline_(deadline) {}
  Clock::time_point deadline() const { return deadline_; }
  Clock::duration left() const;
  Clock::time_point share(double fraction) const;
  std::chrono::milliseconds shareMs(double fraction) const;

  // The stop the calling thread runs (a Scope), else the process's stop once begun, else one of kStopBound
  // from now.
  static StopBudget current();
  // The process is stopping (a signal came): every part stopped from now on, on any thread, shares this
  // deadline. The first call sets it.
  static void beginProcessStop(Clock::time_point deadline);
  class Scope {
   public:
    explicit Scope(const StopBudget& b) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::optional<Clock::time_point> before_;
  };

 private:
  Clock::time_point deadline_;
};

}  // namespace eth
