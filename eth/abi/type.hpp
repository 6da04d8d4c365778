#pragma once
// Types of the contract ABI: parsing of type texts ("uint256", "bytes32[]", "(address,uint8)[2]") and their
// canonical form as used in signatures.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eth/common/error.hpp"

namespace eth::abi {

enum class Kind { Uint, Int, Address, Bool, FixedBytes, Bytes, String, Slice, Array, Tuple, Function };

struct Type {
  Kind kind = Kind::Uint;
  unsigned size = 0;                  // bits for Uint/Int, bytes for FixedBytes, length for Array
  std::shared_ptr<const Type> elem;   // Slice, Array
  std::vector<Type> components;       // Tuple
  std::vector<std::string> names;     // Tuple component names
  std::string canonical;              // "uint256", "(address,bool)[]"

  bool isDynamic() const;
  // Bytes taken in the head of an enclosing encoding: 32 for dynamic types, the full static size otherwise.
  size_t headSize() const;
};

// Array suffixes one type text may carry ("uint8[2][]" has two); parsing a longer chain fails.
inline constexpr int kMaxArrayDimensions = 32;

// A tuple's components come from the JSON "components" of the parameter: pass them already parsed.
Result<Type> parseType(std::string_view text, const std::vector<std::pair<std::string, Type>>& components = {});

}  // namespace eth::abi
