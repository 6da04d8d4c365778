#pragma once
// Conversion of positional JSON-RPC parameters to typed values and of results to JSON text. Each API method
// is an ordinary callable; its parameter types pick the decoders below, so method tables need no reflection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "eth/common/address.hpp"
#include "eth/common/uint256.hpp"
#include "eth/rpc/json_scan.hpp"

namespace eth::rpc {

// A JSON text written into a result as is.
struct RawJson {
  std::string text;
};

// An integer of any size written as a JSON number (decimal digits with an optional '-').
struct BigNumber {
  std::string decimal;
};

// A 256-bit quantity in the hexadecimal form of the chain's namespaces ("0x0", "0x1f").
struct Quantity {
  uint256 value;
};
// A 64-bit quantity in the same form.
struct Quantity64 {
  uint64_t value = 0;
};

template <class T>
struct Param;

#define VYN_RPC_PARAM(T) \
  template <>            \
  struct Param<T> {      \
    static Result<T> decode(std::string_view raw); \
  }
VYN_RPC_PARAM(std::string);
VYN_RPC_PARAM(bool);
VYN_RPC_PARAM(int32_t);
VYN_RPC_PARAM(int64_t);
VYN_RPC_PARAM(uint64_t);
VYN_RPC_PARAM(Bytes);
VYN_RPC_PARAM(Address);
VYN_RPC_PARAM(Hash);
VYN_RPC_PARAM(BigNumber);
VYN_RPC_PARAM(Quantity);
VYN_RPC_PARAM(Quantity64);
VYN_RPC_PARAM(RawJson);
VYN_RPC_PARAM(nlohmann::json);
VYN_RPC_PARAM(std::vector<std::string>);
#undef VYN_RPC_PARAM

template <class T>
struct Param<std::optional<T>> {
  static Result<std::optional<T>> decode(std::string_view raw) {
    if (isNull(raw)) return std::optional<T>();
    auto v = Param<T>::decode(raw);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Result encoding.
std::string toJson(const std::string& v);
std::string toJson(const char* v);
std::string toJson(bool v);
std::string toJson(int32_t v);
std::string toJson(int64_t v);
std::string toJson(uint64_t v);
std::string toJson(const Bytes& v);
std::string toJson(const Address& v);
std::string toJson(const Hash& v);
std::string toJson(const BigNumber& v);
std::string toJson(const Quantity& v);
std::string toJson(const Quantity64& v);
std::string toJson(const RawJson& v);
std::string toJson(const nlohmann::json& v);
std::string toJson(const std::vector<std::string>& v);
std::string toJson(const std::vector<Address>& v);
template <class T>
std::string toJson(const std::optional<T>& v) {
  return v ? toJson(*v) : std::string("null");
}

// The JSON text of v counted as it is written: nullopt as soon as it would pass `room` bytes (nothing more is
// built). For a call's answer, whose room is what the answer size limit leaves.
std::optional<std::string> toJsonWithin(const nlohmann::json& v, size_t room);
template <class T>
std::optional<std::string> toJsonWithin(const T& v, size_t room) {
  auto s = toJson(v);
  if (s.size() > room) return std::nullopt;
  return s;
}
template <class T>
std::optional<std::string> toJsonWithin(const std::optional<T>& v, size_t room) {
  if (!v) return std::string("null");
  return toJsonWithin(*v, room);
}

// "0x" hex of a quantity without leading zeros ("0x0" for zero).
std::string quantityHex(const uint256& v);
// Strict quantity text: "0x" then 1 to 64 digits without leading zeros.
Result<uint256> parseQuantity(std::string_view text);

}  // namespace eth::rpc
