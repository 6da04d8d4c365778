/*
 * Decides whether bytes queued for a connection, or read from it, may stay in memory, and which
 * connections close to make room. A stream message passes through push to admit, which checks the
 * queue's own bounds and then its account in the shared SendBudget. What is admitted, the message
 * or its refusal, goes to the session, which must later hand it to released so that both counts
 * fall. The queue's mutex is taken before the budget's, never the reverse. ReadBudget stands
 * apart: each connection reports its current total.
 */
#include "eth/rpc/send_budget.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "eth/rpc/json_scan.hpp"

namespace eth::rpc {

const std::shared_ptr<SendBudget>& SendBudget::process() {
  static const auto budget = std::make_shared<SendBudget>();
  return budget;
}

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The id of one response as this server writes it ({"jsonrpc":"2.0","id":...}), raw; nullopt when it is none.
std::optional<std::string_view> responseId(std::string_view obj) {
  // Matched byte for byte: another key order or spacing gives nullopt.
  // {"jsonrpc":"2.0","id":7,"result":1} yields 7; a string id keeps its quotes.
  static constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  obj = trim(obj);
  if (!obj.starts_with(kHead)) return std::nullopt;
  std::string_view rest = obj.substr(kHead.size());
  auto n = scanValue(rest, 2);
  if (!n) return std::nullopt;
  return trim(rest.substr(0, *n));
}

std::string busyResponse(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32000,"message":)" + quote(kSendBusyText) + "}}";
}

}  // namespace

SendBudget::Hold::~Hold() {
  if (!budget_) return;
  size_t left;
  {
    std::lock_guard lk(budget_->mu_);
    left = counted_;
    if (evicting_) budget_->freeing_ -= counted_;
    counted_ = 0;
    budget_->holders_.erase(this);
  }
  if (left) budget_->ByteBudget::give(left);
}

size_t SendBudget::Hold::held() const {
  std::lock_guard lk(budget_->mu_);
  return counted_;
}

void SendBudget::Hold::count(size_t n) {
  // The clock starts when the account leaves zero and further bytes do not restart it, so a
  // connection that queues without being read keeps ageing.
  if (counted_ == 0) {
    since_ = steadyNs();
    budget_->holders_.insert(this);
  }
  counted_ += n;
}

void SendBudget::Hold::add(size_t n) {
  auto& b = *budget_;
  std::lock_guard lk(b.mu_);
  b.ByteBudget::add(n);
  count(n);
  if (evicting_) b.freeing_ += n;
}

bool SendBudget::Hold::take(size_t n) {
  auto& b = *budget_;
  std::vector<std::function<void()>> toClose;
  {
    std::lock_guard lk(b.mu_);
    if (evicting_) return false;
    if (!b.ByteBudget::take(n)) {
      // What connections chosen to close hold is as good as free.
      const size_t limit = b.limit() + b.freeing_;
      if (n > limit || b.used() > limit - n) {
        // With a limit of 100 used up by A (60, oldest) and B (40), a newcomer asking 10 marks A:
        // freeing_ becomes 60 and the use 110, within the raised limit of 160. A's later give
        // lowers both by 60. Each candidate holds more than n, so one is enough unless the use is
        // already past the raised limit, as add allows.
        const size_t after = counted_ + n;
        std::vector<Hold*> over;
        for (Hold* h : b.holders_)
          if (h != this && !h->evicting_ && h->counted_ > after) over.push_back(h);
        std::sort(over.begin(), over.end(), [](Hold* x, Hold* y) {
          return x->since_ != y->since_ ? x->since_ < y->since_ : x->counted_ > y->counted_;
        });
        size_t freed = 0, k = 0;
        auto fits = [&] { return n <= limit + freed && b.used() <= limit + freed - n; };
        while (k < over.size() && !fits()) freed += over[k++]->counted_;
        if (!fits()) return false;
        for (size_t i = 0; i < k; ++i) {
          over[i]->evicting_ = true;
          toClose.push_back(over[i]->close_);
        }
        b.freeing_ += freed;
      }
      b.ByteBudget::add(n);
    }
    count(n);
  }
  // Called from copies after the lock is released: closing may give bytes back, which locks mu_
  // again, and the chosen Hold may be gone by now.
  for (auto& c : toClose)
    if (c) c();
  return true;
}

// n must not exceed what was counted, or the unsigned counts wrap. Discarded bytes leave since_
// alone, as they do not show a client reading.
void SendBudget::Hold::give(size_t n, bool written) {
  if (n == 0) return;
  auto& b = *budget_;
  {
    std::lock_guard lk(b.mu_);
    counted_ -= n;
    if (evicting_) b.freeing_ -= n;
    if (counted_ == 0) b.holders_.erase(this);
    else if (written) since_ = steadyNs();
  }
  b.ByteBudget::give(n);
}

std::optional<std::string> refusedAnswer(std::string_view answer) {
  answer = trim(answer);
  if (answer.empty()) return std::nullopt;
  if (answer.front() == '{') {
    auto id = responseId(answer);
    if (!id) return std::nullopt;
    return busyResponse(*id);
  }
  if (answer.front() != '[') return std::nullopt;
  // A batch: each element found by its brackets (the whole answer is not read again as JSON).
  std::string out = "[";
  size_t at = 1;
  for (;;) {
    while (at < answer.size() && std::isspace(static_cast<unsigned char>(answer[at]))) ++at;
    if (at >= answer.size()) return std::nullopt;
    // An empty batch gives "[]". After a comma out is longer than one character, so a trailing
    // comma ends in nullopt.
    if (answer[at] == ']' && out.size() == 1) break;
    if (answer[at] != '{') return std::nullopt;
    BracketExtent extent;
    auto len = extent.find(answer.substr(at));
    if (!len) return std::nullopt;
    auto id = responseId(answer.substr(at, *len));
    if (!id) return std::nullopt;
    if (out.size() > 1) out += ',';
    out += busyResponse(*id);
    at += *len;
    while (at < answer.size() && std::isspace(static_cast<unsigned char>(answer[at]))) ++at;
    if (at < answer.size() && answer[at] == ',') {
      ++at;
      continue;
    }
    if (at < answer.size() && answer[at] == ']') break;
    return std::nullopt;
  }
  return out + "]";
}

std::string queueFullText(size_t maxBytes) {
  return "send queue full: more than " + std::to_string(maxBytes) + " bytes waiting";
}

StreamQueue::StreamQueue(std::weak_ptr<StreamSession> session, std::shared_ptr<SendBudget> budget, std::function<void()> close,
                         size_t maxMessages, size_t maxBytes, std::string end)
    : session_(std::move(session)),
      hold_(std::move(budget), std::move(close)),
      maxMessages_(maxMessages),
      maxBytes_(maxBytes),
      end_(std::move(end)) {}

void StreamQueue::count(const OutMsg& msg) {
  ++messages_;
  (msg.beyond ? beyond_ : bytes_) += msg.size();
}

StreamQueue::Admitted StreamQueue::admit(OutMsg& msg) {
  std::lock_guard lk(mu_);
  const size_t n = msg.size();
  const bool room = messages_ < maxMessages_;
  const bool fits = room && bytes_ + n <= maxBytes_;
  // With maxBytes_ at 100 and 80 waiting, an answer of 50 goes into beyond_; bytes_ stays 80, so
  // 20 more bytes still fit beside it.
  const bool beyond = !fits && room && msg.answer && beyond_ == 0;
  // take may run other connections' close functions while mu_ is held, so those must not wait for
  // this queue's lock.
  if ((fits || beyond) && hold_.take(n)) {
    msg.beyond = beyond;
    count(msg);
    return Admitted::Whole;
  }
  std::optional<std::string> refused;
  if (msg.answer) refused = refusedAnswer(msg.head);
  // If the queue's own bounds had room, it was the process's budget that refused: Busy, not Full,
  // and the client is told accordingly.
  if (!refused) return fits || beyond ? Admitted::Busy : Admitted::Full;
  msg = OutMsg{std::move(*refused), nullptr, end_, true};
  if (!room || bytes_ + msg.size() > maxBytes_ + kRefusalRoom) return Admitted::Full;
  hold_.add(msg.size());
  count(msg);
  return Admitted::Refused;
}

bool StreamQueue::push(OutMsg msg) {
  if (closed_) return false;
  auto s = session_.lock();
  if (!s) return false;
  switch (admit(msg)) {
    case Admitted::Whole:
    case Admitted::Refused:
      // mu_ is free again here, so the session may call released from within enqueue.
      s->enqueue(std::move(msg));
      return true;
    case Admitted::Full:
      drop(true);
      return false;
    case Admitted::Busy:
      drop(false);
      return false;
  }
  return false;
}

void StreamQueue::drop(bool queueFull) {
  // The exchange lets one caller through, and none after close().
  if (closed_.exchange(true)) return;
  if (auto s = session_.lock()) s->dropClient(queueFull);
}

void StreamQueue::add(const OutMsg& msg) {
  {
    std::lock_guard lk(mu_);
    count(msg);
  }
  hold_.add(msg.size());
}

// msg must keep the size and beyond flag it was counted with, or the counts drift.
void StreamQueue::released(const OutMsg& msg, bool written) {
  const size_t n = msg.size();
  {
    std::lock_guard lk(mu_);
    --messages_;
    (msg.beyond ? beyond_ : bytes_) -= n;
  }
  hold_.give(n, written);
}

const std::shared_ptr<ReadBudget>& ReadBudget::process() {
  static const auto budget = std::make_shared<ReadBudget>();
  return budget;
}

void ReadBudget::setLimit(size_t bytes) {
  // Lowering the limit closes nobody; used_ may stay above it until bytes are given back.
  std::lock_guard lk(mu_);
  limit_ = bytes;
}

size_t ReadBudget::limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

size_t ReadBudget::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

bool ReadBudget::Hold::hold(size_t bytes) {
  // A threshold, not a deduction: 65536 bytes count as 0, 65537 count in full.
  const size_t want = bytes > kFree ? bytes : 0;
  if (want == 0 && counted_ == 0) return true;  // small requests never take the lock
  auto& b = *budget_;
  std::vector<std::function<void()>> toClose;
  {
    std::lock_guard lk(b.mu_);
    // Shrinking succeeds even for an account told to close; at zero its mark is cleared, so it can
    // be chosen again later.
    if (want <= counted_) {
      const size_t back = counted_ - want;
      b.used_ -= back;
      if (evicting_) b.freeing_ -= back;
      counted_ = want;
      if (want == 0) {
        b.holders_.erase(this);
        evicting_ = false;
      }
      return true;
    }
    if (evicting_) return false;  // told to close: it gets no more
    const size_t more = want - counted_;
    if (b.used_ + more > b.limit_ + b.freeing_) {
      // The asker is included even when it holds nothing yet, so the divisor is at least 1. With a
      // limit of 100, A at 70 and B at 30, a third connection has a share of 33: wanting 20 it
      // gets room by closing A, wanting 40 it is refused.
      const size_t holders = b.holders_.size() + (counted_ == 0 ? 1 : 0);
      const size_t share = b.limit_ / holders;
      if (want > share) return false;
      // Room is made by the connections holding the most, past their share; none is told unless they make
      // enough.
      std::vector<Hold*> over;
      for (Hold* h : b.holders_)
        if (h != this && !h->evicting_ && h->counted_ > share) over.push_back(h);
      std::sort(over.begin(), over.end(), [](Hold* x, Hold* y) { return x->counted_ > y->counted_; });
      size_t freed = 0, n = 0;
      while (n < over.size() && b.used_ + more > b.limit_ + b.freeing_ + freed) freed += over[n++]->counted_;
      if (b.used_ + more > b.limit_ + b.freeing_ + freed) return false;
      for (size_t i = 0; i < n; ++i) {
        over[i]->evicting_ = true;
        toClose.push_back(over[i]->close_);
      }
      b.freeing_ += freed;
    }
    b.used_ += more;
    counted_ = want;
    b.holders_.insert(this);
  }
  // Outside the lock, since closing may lead to hold(0) on that account, which takes it.
  for (auto& c : toClose)
    if (c) c();
  return true;
}

}  // namespace eth::rpc
