// The contract ABI's readers: decoding of call answers and log data for types read from a type list, and the
// ABI JSON parser. The first byte picks the form:
//   0       ABI JSON (the rest of the input)
//   1, 2    "type,type,...\n" then the data to decode; with 2 the types are the fields of a tuple[]
// Decoded values encode and decode again to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/abi/abi.hpp"
#include "eth/abi/codec.hpp"

namespace {

using namespace eth::abi;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<Type> typeList(std::string_view text) {
  std::vector<Type> out;
  while (!text.empty() && out.size() < 16) {
    auto comma = text.find(',');
    auto t = parseType(text.substr(0, comma));
    if (!t) return {};
    out.push_back(std::move(*t));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void decodeAndBack(const std::vector<Type>& types, eth::BytesView data) {
  auto values = decode(types, data);
  if (!values) return;
  check(values->size() == types.size());
  auto enc = encode(types, *values);
  check(enc.has_value());
  // The decoder counts a word for every list element, so that no length outruns the data; elements of an
  // empty tuple encode to nothing, and a list of them need not read back.
  bool emptyTuple = false;
  for (auto& t : types) emptyTuple = emptyTuple || t.canonical.find("()") != std::string::npos;
  if (!emptyTuple) {
    auto again = decode(types, *enc);
    check(again && *again == *values);
  }
  for (size_t i = 0; i < types.size(); ++i) {
    auto topic = topicOf(types[i], (*values)[i]);
    check(topic.has_value());
    (void)valueFromTopic(types[i], *topic);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const int mode = data[0] % 3;
  if (mode == 0) {
    auto abi = parseJSON(rest);
    if (abi) {
      for (auto& m : abi->methods) check(abi->method(m.name) != nullptr && abi->methodById(m.id) != nullptr);
      for (auto& e : abi->events) check(abi->event(e.name) != nullptr);
    }
    return 0;
  }
  const auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto types = typeList(rest.substr(0, nl));
  if (types.empty()) return 0;
  eth::BytesView bytes(data + 2 + nl, size - 2 - nl);
  if (mode == 2) {
    std::vector<std::pair<std::string, Type>> fields;
    for (auto& t : types) fields.emplace_back("f" + std::to_string(fields.size()), t);
    auto tuple = parseType("tuple[]", fields);
    check(tuple.has_value());
    types = {*tuple};
  }
  decodeAndBack(types, bytes);
  return 0;
}
