#pragma once
// Recursive Length Prefix: an encoder that writes into one growing buffer, and a strict zero-copy decoder.
//
// The decoder refuses every non-canonical form: a single byte below 0x80 wrapped in a string header, long
// headers used for short payloads or with leading zero length bytes, integers with leading zero bytes, items
// that overrun their list or input. Whether bytes may follow the top-level item is the caller's choice.
#include <cstdint>
#include <string_view>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/uint256.hpp"

namespace eth::rlp {

// ---------------------------------------------------------------- encoding

class Encoder {
 public:
  Encoder() = default;
  explicit Encoder(size_t reserve) { out_.reserve(reserve); }

  Encoder& bytes(BytesView b);
  Encoder& string(std::string_view s) { return bytes(asBytes(s)); }
  Encoder& uint(uint64_t v);
  Encoder& uint(const uint256& v);
  // An unsigned integer given as big-endian bytes: leading zero bytes are dropped.
  Encoder& bigEndianUint(BytesView b);
  Encoder& address(const Address& a) { return bytes(a.view()); }
  Encoder& hash(const Hash& h) { return bytes(h.view()); }
  // An item that is already RLP-encoded.
  Encoder& raw(BytesView encoded);

  // Lists: size_t m = e.beginList(); ...items...; e.endList(m);
  size_t beginList() { return out_.size(); }
  Encoder& endList(size_t mark);

  const Bytes& out() const { return out_; }
  Bytes take() { return std::move(out_); }
  void clear() { out_.clear(); }

 private:
  void header(uint8_t shortBase, size_t len);
  Bytes out_;
};

Bytes encodeBytes(BytesView b);
Bytes encodeString(std::string_view s);
Bytes encodeUint(uint64_t v);
Bytes encodeUint(const uint256& v);
// Wraps already-encoded items in a list header.
Bytes encodeList(const std::vector<Bytes>& encodedItems);
// Size of the list header for a payload of n bytes.
size_t listHeaderSize(size_t n);

// ---------------------------------------------------------------- decoding

enum class Kind { String, List };

struct Item {
  Kind kind = Kind::String;
  BytesView payload;  // the string's bytes or the list's encoded items
  BytesView raw;      // header and payload
  bool isList() const { return kind == Kind::List; }
};

// Error texts.
inline constexpr const char* kErrCanonSize = "rlp: non-canonical size information";
inline constexpr const char* kErrCanonInt = "rlp: non-canonical integer (leading zero bytes)";
inline constexpr const char* kErrValueTooLarge = "rlp: value size exceeds available input length";
inline constexpr const char* kErrElemTooLarge = "rlp: element is larger than containing list";
inline constexpr const char* kErrExpectedString = "rlp: expected String or Byte";
inline constexpr const char* kErrExpectedList = "rlp: expected List";
inline constexpr const char* kErrMoreThanOne = "rlp: input contains more than one value";
inline constexpr const char* kErrUintOverflow = "rlp: uint overflow";
inline constexpr const char* kErrTooFew = "rlp: too few elements";
inline constexpr const char* kErrTooMany = "rlp: input list has too many elements";
inline constexpr const char* kErrEmpty = "rlp: empty input";

// Reads one item from the front of in; *rest gets what follows it.
Result<Item> readItem(BytesView in, BytesView* rest);
// Reads exactly one item: bytes after it fail with kErrMoreThanOne unless allowTrailing.
Result<Item> decode(BytesView in, bool allowTrailing = false);

// Integer payload checks shared by the readers: no leading zeros, fits the width.
Result<uint64_t> payloadToUint64(BytesView payload);
Result<uint256> payloadToUint256(BytesView payload);

// Walks the items of one list in order.
class ListReader {
 public:
  explicit ListReader(BytesView listPayload) : rest_(listPayload) {}
  // Opens the list that is the whole of in (or, with allowTrailing, its first item).
  static Result<ListReader> open(BytesView in, bool allowTrailing = false);
  static Result<ListReader> of(const Item& item);

  bool done() const { return rest_.empty(); }
  size_t remainingBytes() const { return rest_.size(); }

  // Each reader fails with kErrTooFew when the list is exhausted.
  Result<Item> next();
  Result<BytesView> bytes();  // a string item
  Result<uint64_t> uint64();
  Result<uint256> uint256v();
  Result<Address> address();  // exactly 20 bytes
  Result<Hash> hash();        // exactly 32 bytes
  Result<ListReader> list();
  // Fails with kErrTooMany when items are left.
  Result<void> finish() const;

 private:
  BytesView rest_;
};

// Number of items in a list payload (validating each header).
Result<size_t> countItems(BytesView listPayload);

}  // namespace eth::rlp
