/*
 * Merges and de-duplicates lists held by shared pointer. Squash appends to the target those source
 * elements it lacks, and SquashAndDedupe first removes the target's own duplicates through Dedupe.
 * Membership is a linear scan with ==, so the cost grows with the product of the lengths.
 */
#include "src/util/sliceutil/sliceutil.hpp"

#include <algorithm>
#include <memory>

namespace vyn::util::sliceutil {

bool Contains(const List& list, const Value& element) {
  return std::any_of(list.begin(), list.end(), [&](const Value& v) { return v == element; });
}

ListPtr Dedupe(const ListPtr& target, bool makeCopy) {
  if (!target) return nullptr;
  if (makeCopy) {
    auto out = std::make_shared<List>();
    out->reserve(target->size());
    for (const auto& v : *target)
      if (!Contains(*out, v)) out->push_back(v);
    return out;
  }
  List& t = *target;
  // The first w elements are the ones kept. For 1, 2, 1, 3, 2 the second 1 is skipped, 3 moves to
  // index 2 and the list is cut to three.
  std::size_t w = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool seen = std::any_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(w), [&](const Value& v) { return v == t[i]; });
    if (!seen) {
      // Without this test an element already in place would be moved onto itself.
      if (w != i) t[w] = std::move(t[i]);
      ++w;
    }
  }
  t.resize(w);
  return target;
}

ListPtr Squash(const ListPtr& source, const ListPtr& target, bool makeCopy) {
  if (!source && !target) return nullptr;
  ListPtr out;
  if (!target) {
    out = std::make_shared<List>();
  } else if (makeCopy) {
    out = std::make_shared<List>();
    out->reserve(target->size() + (source ? source->size() : 0));
    out->insert(out->end(), target->begin(), target->end());
  } else {
    out = target;
  }
  if (source) {
    // copy first: source and target may be the same list
    List src = *source;
    for (auto& v : src)
      if (!Contains(*out, v)) out->push_back(std::move(v));
  }
  return out;
}

ListPtr SquashAndDedupe(const ListPtr& source, const ListPtr& target, bool makeCopy) {
  if (!source && !target) return nullptr;
  return Squash(source, Dedupe(target, makeCopy), makeCopy);
}

}  // namespace vyn::util::sliceutil
