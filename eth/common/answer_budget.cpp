/*
 * Holds the process-wide answer budget and the slower half of an account's counting, asking only
 * for the blocks not yet counted.
 */
#include "eth/common/answer_budget.hpp"

namespace eth {

const std::shared_ptr<AnswerBudget>& AnswerBudget::process() {
  static const auto budget = std::make_shared<AnswerBudget>();
  return budget;
}

AnswerBudget::Account::Account(std::shared_ptr<AnswerBudget> budget)
    : budget_(budget ? std::move(budget) : AnswerBudget::process()) {}

bool AnswerBudget::Account::take(size_t bytes) {
  // Whole blocks, enough to cover what is past the free part.
  const size_t want = (bytes - kFree + kBlock - 1) / kBlock * kBlock;
  if (budget_->take(want - counted_)) {
    counted_ = want;
    return true;
  }
  // release() also clears refused_, so the flag must be set after it; otherwise a refused answer
  // could grow again.
  release();
  refused_ = true;
  return false;
}

void AnswerBudget::Account::release() {
  if (counted_ > 0) budget_->give(counted_);
  counted_ = 0;
  refused_ = false;
}

}  // namespace eth
