/*
 * Builds the texts and zero-filled 32-byte idents that key counters and used bits.
 */
#include "src/otp/store.hpp"

#include <algorithm>

namespace vyn::otp {

Ident IdentOf(eth::BytesView text) {
  Ident w{};
  std::copy_n(text.begin(), std::min<size_t>(text.size(), w.size()), w.begin());
  return w;
}

std::string IssueCounterKey(std::string_view otpId) { return "QOTP" + std::string(otpId) + ":SEGDIG"; }

// The used bit of ordinal 300 is in group 1: "<id>:1".
std::string SegmentKey(std::string_view otpId, uint64_t group) {
  return std::string(otpId) + ":" + std::to_string(group);
}

}  // namespace vyn::otp
