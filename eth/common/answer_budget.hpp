#pragma once
// What the process holds of answers still being built, of every request together (a GraphQL answer as its
// values are completed). Each answer counts its bytes as it grows through an Account: its first 64 KiB are free
// (small answers never touch the budget), beyond that it takes room in blocks of 64 KiB. An answer whose next
// block does not fit is refused (its request ends as one past its own size bound does) and gives its room back
// at once, so that the answers holding the budget can finish. The rest of an answer's room is given back when
// its account ends: once the answer is handed on to be sent (what waits to be sent counts against the send
// budget) or dropped.
#include <cstddef>
#include <memory>

#include "eth/common/byte_budget.hpp"

namespace eth {

class AnswerBudget : public ByteBudget {
 public:
  static constexpr size_t kDefaultLimit = 64 << 20;
  static constexpr size_t kFree = 64 << 10;   // per answer, not counted
  static constexpr size_t kBlock = 64 << 10;  // room is taken in blocks of this size
  // What every endpoint answers for an answer refused, past its own bound or the budget (JSON-RPC adds its
  // code -32003, which standard clients know with this text).
  static constexpr const char* kRefusal = "response too large";

  explicit AnswerBudget(size_t limit = kDefaultLimit) : ByteBudget(limit) {}
  // The budget of the process, shared by the answers that are given none of their own.
  static const std::shared_ptr<AnswerBudget>& process();

  // One answer's room.
  class Account {
   public:
    // null: the process's budget.
    explicit Account(std::shared_ptr<AnswerBudget> budget = nullptr);
    ~Account() { release(); }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // The answer now has `bytes`. False when that does not fit: its room is given back and it gets no more.
    bool grow(size_t bytes) { return refused_ ? false : bytes <= counted_ + kFree || take(bytes); }
    bool refused() const { return refused_; }
    // Gives the room back; the account may count again from nothing.
    void release();

   private:
    bool take(size_t bytes);
    std::shared_ptr<AnswerBudget> budget_;
    size_t counted_ = 0;
    bool refused_ = false;
  };
};

}  // namespace eth
