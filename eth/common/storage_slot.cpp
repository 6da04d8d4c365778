#include "eth/common/storage_slot.hpp"

#include "eth/common/hex.hpp"
#include "eth/common/hexutil.hpp"

namespace eth {

Result<Hash> parseStorageSlot(std::string_view s) {
  if (s.empty()) return fail(hexutil::kErrEmptyString);
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return fail(hexutil::kErrMissingPrefix);
  s.remove_prefix(2);
  if (s.size() > 64) return fail(kErrSlotTooLong);
  Hash key{};
  // From the last digit backwards: byte 31 takes the last two digits, and so on.
  for (size_t i = 0; i < s.size(); ++i) {
    const int d = hexDigit(s[s.size() - 1 - i]);
    if (d < 0) return fail(hexutil::kErrSyntax);
    key[31 - i / 2] |= uint8_t(i % 2 ? d << 4 : d);
  }
  return key;
}

}  // namespace eth
