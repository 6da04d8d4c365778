#pragma once
// The binding generator: from a contract's ABI text (and its creation code, where the contract is deployed
// through its binding) it writes a C++ header and source with the contract's typed binding.
#include <optional>
#include <string>
#include <vector>

#include "eth/abi/abi.hpp"

namespace tools::abigen {

// Member and field names: the ABI name cut at every "_", each piece's first letter upper-cased, the pieces
// joined ("CAN_ACCESS" -> "CANACCESS", "_allTokensHolds" -> "AllTokensHolds").
std::string memberName(std::string_view abiName);
// A parameter name usable in C++: the ABI name as it stands, "arg<i>" when empty, "_" appended to keywords
// and to names the generated code uses itself.
std::string paramName(std::string_view abiName, size_t position);
// The C++ type of a binding value of an ABI type; an error for types the bindings do not carry (tuples,
// function references).
eth::Result<std::string> cppType(const eth::abi::Type& t);

struct Options {
  std::string contract;       // the binding's name (<Contract>)
  std::string ns;             // C++ namespace, "vyn::contracts::build"
  std::string abiJson;        // the ABI text, written out byte for byte
  std::optional<std::string> bin;  // "0x..." creation code, when the package carries it
  bool dataOnly = false;      // texts and signatures only, no binding operations
  std::vector<std::string> records;  // events whose records a data-only package still carries
  std::string headerInclude;  // how the source includes the header ("src/contracts/build/Foo.hpp")
  std::string origin;         // where the ABI text came from, for the header's first comment
};

struct Output {
  std::string header, source;
};

eth::Result<Output> generate(const Options& o);

}  // namespace tools::abigen
