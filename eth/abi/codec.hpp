#pragma once
// The contract ABI's encoding of values: head and tail, 32-byte words, offsets for dynamic types.
#include <vector>

#include "eth/abi/type.hpp"
#include "eth/abi/value.hpp"

namespace eth::abi {

// Encodes the values as a tuple of the given types. Errors start with "abi:".
Result<Bytes> encode(const std::vector<Type>& types, const std::vector<Value>& values);
// Decodes a tuple of the given types from data; trailing bytes are allowed (answers may be padded).
Result<std::vector<Value>> decode(const std::vector<Type>& types, BytesView data);
// One value as it stands in a log topic: static values as their 32-byte word, strings and byte strings as the
// Keccak-256 of their bytes, other dynamic values as the Keccak-256 of their encoding.
Result<Hash> topicOf(const Type& t, const Value& v);
// The zero value of a type (0, false, the zero address, zero bytes, empty text and lists, fixed arrays of zeros).
Value zeroValue(const Type& t);
// Reads an indexed parameter from its topic: static types decode, dynamic ones give the 32-byte hash as Bytes.
Result<Value> valueFromTopic(const Type& t, const Hash& topic);

}  // namespace eth::abi
