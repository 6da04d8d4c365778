#pragma once
// The kinds of factory contracts of a content space with their names, and the selectors under which a
// tenant's functions module registers its two functions.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vyn::ethutils {

// A kind of factory contract of a content space.
struct FactoryMethod {
  std::int64_t value = 0;
  constexpr FactoryMethod() = default;
  constexpr FactoryMethod(std::int64_t v) : value(v) {}  // NOLINT: kinds are numbers
  constexpr operator std::int64_t() const { return value; }
  // Its name from FactoryMethodToName; "" for a kind not in the table.
  std::string String() const;
};

inline constexpr FactoryMethod BaseFactory{0};
inline constexpr FactoryMethod BaseLibraryFactory{1};
inline constexpr FactoryMethod BaseContentFactory{2};
inline constexpr FactoryMethod BaseContentFactoryV2{3};
inline constexpr FactoryMethod BaseAccessWalletFactory{4};
inline constexpr FactoryMethod BaseGroupFactory{5};

// Kind to name ("basefactory" ... "basegroupfactory") and the reverse map, for kinds typed by users.
const std::map<std::int64_t, std::string>& FactoryMethodToName();
const std::map<std::string, FactoryMethod, std::less<>>& NameToFactoryMethod();

using Selector = std::array<uint8_t, 4>;
// The first four bytes of Keccak-256 of "transferToken(bytes,uint256,address)": the funding function.
const Selector& Tt4Bytes();
// The first four bytes of Keccak-256 of "applyGroups(bytes,uint256,address)": the group function.
const Selector& Ag4Bytes();

}  // namespace vyn::ethutils
