#pragma once
// Merging and de-duplicating lists of dynamic values; equality is deep equality. An absent list is a null
// ListPtr.
#include "src/errors/value.hpp"

namespace vyn::util::sliceutil {

using errors::List;
using errors::ListPtr;
using errors::Value;

// Whether any element equals element.
bool Contains(const List& list, const Value& element);
inline bool Contains(const ListPtr& list, const Value& element) { return list && Contains(*list, element); }

// The elements of target in order, each left out when an equal one stands earlier in the result. With
// makeCopy a new list; without, target's own storage is overwritten and target returned.
ListPtr Dedupe(const ListPtr& target, bool makeCopy);

// target followed by each element of source not yet in the result (duplicates inside source collapse,
// duplicates already inside target stay). With makeCopy a present target is copied first; without, target
// itself grows. Both absent: absent.
ListPtr Squash(const ListPtr& source, const ListPtr& target, bool makeCopy);

// Squash(source, Dedupe(target, makeCopy), makeCopy); both absent: absent.
ListPtr SquashAndDedupe(const ListPtr& source, const ListPtr& target, bool makeCopy);

}  // namespace vyn::util::sliceutil
