#pragma once
// The storage slot parameter of eth_getStorageAt: up to 32 bytes of data, leading zeros kept
// (eth/common/storage_slot.hpp), as a 32-byte key.
#include <string>
#include <string_view>

#include "eth/common/storage_slot.hpp"
#include "eth/rpc/params.hpp"

namespace eth::rpc {

struct StorageSlot {
  Hash key;
};

template <>
struct Param<StorageSlot> {
  static Result<StorageSlot> decode(std::string_view raw) {
    auto s = Param<std::string>::decode(raw);
    if (!s) return std::unexpected(s.error());
    auto key = parseStorageSlot(*s);
    if (!key) return std::unexpected(key.error());
    return StorageSlot{*key};
  }
};

}  // namespace eth::rpc
