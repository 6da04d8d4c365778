#pragma once
// A parsed contract ABI: functions (overloads renamed name, name0, name1, ...), constructor, fallback,
// receive and events, with packing of calls and unpacking of answers and logs.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eth/abi/codec.hpp"

namespace eth::abi {

struct Argument {
  std::string name;
  Type type;
  bool indexed = false;
};

enum class EntryType { Function, Constructor, Fallback, Receive };

struct Method {
  std::string name;     // unique within the ABI (overloads get a numeric suffix)
  std::string rawName;  // the name as the contract declares it
  EntryType type = EntryType::Function;
  std::string stateMutability;  // "pure", "view", "nonpayable", "payable"
  bool constant = false;
  bool payable = false;
  std::vector<Argument> inputs, outputs;
  std::string sig;              // "transfer(address,uint256)"
  std::array<uint8_t, 4> id{};  // first four bytes of Keccak-256(sig)
  bool isView() const { return stateMutability == "view" || stateMutability == "pure" || constant; }
};

struct Event {
  std::string name, rawName;
  bool anonymous = false;
  std::vector<Argument> inputs;
  std::string sig;
  Hash id;  // Keccak-256(sig): the first topic
};

std::vector<Type> typesOf(const std::vector<Argument>& args);

class ABI {
 public:
  std::optional<Method> constructor, fallback, receive;
  std::vector<Method> methods;  // in ABI order
  std::vector<Event> events;    // in ABI order

  const Method* method(std::string_view name) const;
  const Method* methodById(BytesView selector) const;
  const Event* event(std::string_view name) const;
  const Event* eventById(const Hash& topic) const;

  // Call data: selector + encoded inputs. An empty name packs the constructor's inputs (no selector).
  Result<Bytes> pack(std::string_view name, const std::vector<Value>& args) const;
  // Decodes the outputs of a function from a call's answer, with the answer checks of the contract layer.
  Result<std::vector<Value>> unpack(std::string_view name, BytesView data) const;
  // Reads a log as this event: values of every input in ABI order, indexed ones from the topics after the
  // first (their number must match), the others from data (empty data gives zero values). The first topic is
  // not compared with the event's id.
  Result<std::vector<Value>> unpackLog(std::string_view name, const std::vector<Hash>& topics, BytesView data) const;
};

// Parses an ABI JSON text. Errors start with "abi:" except JSON syntax errors, which carry the parser's text.
Result<ABI> parseJSON(std::string_view json);

// The checks applied to a call's answer before decoding outputs.
Result<void> checkOutput(size_t outputCount, BytesView data);

}  // namespace eth::abi
