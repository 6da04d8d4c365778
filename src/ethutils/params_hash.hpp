#pragma once
// The hash of a signed request's parameters. Signed JSON-RPC methods take a 65-byte secp256k1 signature over
// it and find the signer by public-key recovery; callers compute the same hash to sign. Two packings:
//
//   node packing (content nodes): the parameters' texts encoded as the arguments of a contract call whose
//     every argument is an ABI `string` (offsets, then length-prefixed tails padded to 32 bytes), no selector;
//   client packing (clients): each text that is a whole decimal integer ([+-]?[0-9]+) as its value modulo
//     2^256 in 32 bytes big-endian (negative values in two's complement), every other text as its bytes,
//     nothing between them. Peers sign this form, so it stays as it is although it is ambiguous: "ab" and
//     "a", "b" pack alike.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"

namespace vyn::ethutils {

// One request parameter in its default text form: a text unchanged, an integer in decimal, a truth value
// as "true" or "false".
class Param {
 public:
  Param(std::string s) : text_(std::move(s)) {}  // NOLINT: parameters are written as plain values
  Param(std::string_view s) : text_(s) {}        // NOLINT
  Param(const char* s) : text_(s) {}             // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Param(T v) : text_(std::to_string(v)) {}  // NOLINT
  template <class T>
    requires std::is_same_v<T, bool>
  Param(T b) : text_(b ? "true" : "false") {}  // NOLINT

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The node packing of the parameters.
eth::Bytes NodePackParams(std::span<const Param> params);
// The client packing of the parameters.
eth::Bytes ClientPackParams(std::span<const Param> params);

// Keccak-256 of the node packing (clientPacking false) or the client packing (true). Text parameters never
// fail; an encoder failure would come as an error of kind Invalid with op "HashParams".
errors::Result<eth::Hash> HashParams(std::span<const Param> params, bool clientPacking);

}  // namespace vyn::ethutils
