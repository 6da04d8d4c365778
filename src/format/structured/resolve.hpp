#pragma once
// Reading a node of a tree by path (Resolve) and the Value wrapper of a read result. Reading enters generic
// maps and lists, and typed values: records (by field), typed lists and arrays, text-keyed typed maps and
// references.
#include <expected>
#include <functional>
#include <utility>

#include "src/errors/errors.hpp"
#include "src/format/structured/decode.hpp"
#include "src/format/structured/path.hpp"
#include "src/format/structured/tree.hpp"

namespace vyn::format::structured {

// What a transformer hands back: the node to go on with, and whether to go on (false: the node is the
// result).
struct Transformed {
  Tree node;
  bool cont = true;
};
// A hook called with each node met: (node, path resolved so far, whole path).
using TransformerFn = std::function<errors::Result<Transformed>(const Tree& node, const Path& path, const Path& full)>;

errors::Result<Tree> Resolve(const Path& path, const Tree& target, const TransformerFn& transformer = nullptr);

// The name of a node's type as read errors print it in node_type and type.
std::string NodeTypeName(const Tree& t);

// Turns a decoding failure into an Error record (op "map decode", kind Invalid).
errors::Err DecodeError(const DecodeFailure& f);

// A node read by path, or the error of reading it.
class Value {
 public:
  Value() = default;
  Value(Tree data, errors::Err err) : Data(std::move(data)), err_(std::move(err)) {}
  // The absent value (what a missing reference to a Value stands for).
  static Value Nil() {
    Value v;
    v.nil_ = true;
    return v;
  }

  Tree Data;

  template <class... S>
  Value Get(S&&... segs) const {
    return getPath(Path(std::vector<std::string>{std::string(std::forward<S>(segs))...}));
  }
  Value getPath(const Path& p) const;

  bool IsNil() const { return nil_; }
  bool IsError() const { return nil_ || err_ != nullptr; }
  errors::Err Error() const;
  std::string String(std::string def = {}) const;
  MapRef Map(MapRef def = nullptr) const;

  // Fills target from the data (map decoding); the error of an error value.
  template <class T>
  errors::Err Decode(T& target) const {
    if (IsError()) return Error();
    if (auto st = DecodeInto(Data, target, "")) return DecodeError(*st);
    return nullptr;
  }

  // Removes the node at the segments below the data; the data becomes the new root.
  template <class... S>
  bool Delete(S&&... segs) {
    return deletePath(Path(std::vector<std::string>{std::string(std::forward<S>(segs))...}));
  }
  bool deletePath(const Path& p);

 private:
  errors::Err err_;
  bool nil_ = false;
};

inline Value NewValue(Tree data, errors::Err err) { return Value(std::move(data), std::move(err)); }
inline Value Wrap(Tree data, errors::Err err = nullptr) { return Value(std::move(data), std::move(err)); }

// Parses a list index: a base-10 integer with optional sign within the 32-bit signed range.
std::optional<int32_t> ParseIndex(std::string_view s);

}  // namespace vyn::format::structured
