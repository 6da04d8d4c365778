/*
 * Holds the names of the factory kinds in both directions and computes two function selectors. The
 * kind-to-name table is the single source: the reverse map is built from it and String looks names
 * up in it, so a new kind is entered here once. Tables and selectors are function-local statics,
 * built on first call and then shared by reference.
 */
#include "src/ethutils/factory.hpp"

#include "eth/common/keccak.hpp"

namespace vyn::ethutils {
namespace {

Selector selectorOf(std::string_view signature) {
  auto h = eth::keccak256(signature);
  return {h[0], h[1], h[2], h[3]};
}

}  // namespace

std::string FactoryMethod::String() const {
  auto& t = FactoryMethodToName();
  auto it = t.find(value);
  return it == t.end() ? std::string() : it->second;
}

const std::map<std::int64_t, std::string>& FactoryMethodToName() {
  static const std::map<std::int64_t, std::string> t = {
      {BaseFactory, "basefactory"},
      {BaseLibraryFactory, "baselibraryfactory"},
      {BaseContentFactory, "basecontentfactory"},
      {BaseContentFactoryV2, "basecontentfactoryv2"},
      {BaseAccessWalletFactory, "baseaccesswalletfactory"},
      {BaseGroupFactory, "basegroupfactory"},
  };
  return t;
}

const std::map<std::string, FactoryMethod, std::less<>>& NameToFactoryMethod() {
  // Calling FactoryMethodToName in the initializer builds that table first, so the order in which
  // callers reach the two maps does not matter.
  static const std::map<std::string, FactoryMethod, std::less<>> t = [] {
    std::map<std::string, FactoryMethod, std::less<>> m;
    for (auto& [k, name] : FactoryMethodToName()) m[name] = FactoryMethod(k);
    return m;
  }();
  return t;
}

const Selector& Tt4Bytes() {
  static const Selector s = selectorOf("transferToken(bytes,uint256,address)");
  return s;
}

const Selector& Ag4Bytes() {
  static const Selector s = selectorOf("applyGroups(bytes,uint256,address)");
  return s;
}

}  // namespace vyn::ethutils
