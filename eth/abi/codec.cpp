/*
 * Converts values to and from the contract ABI's byte layout and reports bad input as an error
 * result. Encoding recurses between a step for one value and a step that lays several out as a
 * head followed by a tail; decoding mirrors this pair over one shared view of the data. Static
 * values sit in the head itself, while dynamic ones leave an offset there and put their content in
 * the tail. Lists are treated as tuples of equal types. Event topics reuse the same single-value
 * steps.
 */
#include "eth/abi/codec.hpp"

#include <cstring>

#include "eth/common/keccak.hpp"

namespace eth::abi {

namespace {

void putWord(Bytes& out, const uint256& v) {
  size_t n = out.size();
  // The write position is computed from n after the resize, because growing may move the buffer.
  out.resize(n + 32);
  v.store32(out.data() + n);
}

void putPadded(Bytes& out, BytesView b) {
  out.insert(out.end(), b.begin(), b.end());
  // The outer remainder keeps whole words unpadded: 5 bytes get 27 zeros, while 64 bytes or none
  // get nothing.
  out.resize(out.size() + (32 - b.size() % 32) % 32, 0);
}

std::string kindName(const Type& t) { return t.canonical; }

// Declared ahead because encodeOne and encodeTuple call each other for nested types.
Result<Bytes> encodeTuple(const std::vector<const Type*>& types, const std::vector<const Value*>& values);

// Gives null when the value holds another alternative, so callers can report a mismatch instead of
// handling an exception.
template <class T>
const T* as(const Value& v) {
  return std::get_if<T>(&v.v);
}

// Returns the encoding without any offset to it; encodeTuple adds that, as only it knows where the
// value will lie.
Result<Bytes> encodeOne(const Type& t, const Value& v) {
  auto mismatch = [&] { return fail("abi: cannot use this value as type " + kindName(t)); };
  Bytes out;
  switch (t.kind) {
    case Kind::Uint: {
      auto u = as<uint256>(v);
      if (!u) return mismatch();
      // For uint8, 255 needs 8 bits and passes, while 256 needs 9 and is refused.
      if (u->bitLength() > t.size) return fail("abi: value does not fit in " + t.canonical);
      putWord(out, *u);
      return out;
    }
    case Kind::Int: {
      auto u = as<uint256>(v);
      if (!u) return mismatch();
      // A signed value must equal its own sign extension from the type's top byte. For int8 that
      // is byte 0: 127 is unchanged, but 128 would extend to -128 and is refused. A 256-bit value
      // fills the word, so there is nothing to check.
      if (t.size < 256 && signextend(uint256(t.size / 8 - 1), *u) != *u)
        return fail("abi: value does not fit in " + t.canonical);
      putWord(out, *u);
      return out;
    }
    case Kind::Address: {
      auto a = as<Address>(v);
      if (!a) return mismatch();
      out.resize(12, 0);
      out.insert(out.end(), a->begin(), a->end());
      return out;
    }
    case Kind::Bool: {
      auto b = as<bool>(v);
      if (!b) return mismatch();
      putWord(out, uint256(*b ? 1 : 0));
      return out;
    }
    case Kind::FixedBytes:
    case Kind::Function: {
      auto b = as<Bytes>(v);
      if (!b) return mismatch();
      // The length must match exactly; a shorter value is not padded up to the type. Four bytes as
      // bytes4 are then followed by 28 zeros to fill the word.
      if (b->size() != t.size) return fail("abi: cannot use " + std::to_string(b->size()) + " bytes as " + t.canonical);
      putPadded(out, *b);
      return out;
    }
    case Kind::Bytes:
    case Kind::String: {
      BytesView data;
      if (t.kind == Kind::String) {
        auto s = as<std::string>(v);
        if (!s) return mismatch();
        data = asBytes(*s);
      } else {
        auto b = as<Bytes>(v);
        if (!b) return mismatch();
        data = *b;
      }
      // The length counts the bytes before padding, so a reader can tell content from filler.
      // "abc" becomes a word holding 3, then 3 bytes and 29 zeros, 64 bytes in all.
      putWord(out, uint256(data.size()));
      putPadded(out, data);
      return out;
    }
    case Kind::Slice:
    case Kind::Array: {
      auto l = as<Value::List>(v);
      // Declared outside the branch because l may point to it until the elements are encoded.
      Value::List fromBytes;
      if (!l) {
        // A list of uint8 may be given as bytes (the two are one type in C++ bindings).
        auto b = as<Bytes>(v);
        if (!b || t.elem->kind != Kind::Uint || t.elem->size != 8) return mismatch();
        for (uint8_t x : *b) fromBytes.push_back(Value::uint(uint256(x)));
        l = &fromBytes;
      }
      if (t.kind == Kind::Array && l->size() != t.size)
        return fail("abi: cannot use a list of " + std::to_string(l->size()) + " as " + t.canonical);
      std::vector<const Type*> ts(l->size(), t.elem.get());
      std::vector<const Value*> vs;
      for (auto& x : *l) vs.push_back(&x);
      // Encoding the body separately makes the offsets of dynamic elements count from the first
      // element, not from the length word put before it.
      auto body = encodeTuple(ts, vs);
      if (!body) return body;
      // A fixed array writes no length, since its type already states it.
      if (t.kind == Kind::Slice) putWord(out, uint256(l->size()));
      out.insert(out.end(), body->begin(), body->end());
      return out;
    }
    case Kind::Tuple: {
      auto l = as<Value::List>(v);
      if (!l) return mismatch();
      if (l->size() != t.components.size()) return fail("abi: wrong number of tuple fields for " + t.canonical);
      std::vector<const Type*> ts;
      std::vector<const Value*> vs;
      for (size_t i = 0; i < l->size(); ++i) ts.push_back(&t.components[i]), vs.push_back(&(*l)[i]);
      return encodeTuple(ts, vs);
    }
  }
  return mismatch();
}

Result<Bytes> encodeTuple(const std::vector<const Type*>& types, const std::vector<const Value*>& values) {
  size_t headLen = 0;
  // The full head length is needed before the first offset can be written. This relies on
  // headSize() being 32 for a dynamic type, which takes one offset word here.
  for (auto t : types) headLen += t->headSize();
  Bytes head, tail;
  head.reserve(headLen);
  for (size_t i = 0; i < types.size(); ++i) {
    auto enc = encodeOne(*types[i], *values[i]);
    if (!enc) return enc;
    if (types[i]->isDynamic()) {
      // Offsets count from the start of the head. Two strings "abc" have a 64-byte head and 64
      // bytes each in the tail, so their offsets are 64 and 128.
      putWord(head, uint256(headLen + tail.size()));
      tail.insert(tail.end(), enc->begin(), enc->end());
    } else {
      head.insert(head.end(), enc->begin(), enc->end());
    }
  }
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Decoding keeps sizes bounded by the data: every length and offset is checked before it is used.
struct Decoder {
  BytesView data;

  Result<uint256> word(size_t at) const {
    // The second test catches a sum that wrapped around, which would otherwise look like a small,
    // valid position.
    if (at + 32 > data.size() || at + 32 < at)
      return fail("abi: cannot read 32 bytes at offset " + std::to_string(at) + " (len=" +
                  std::to_string(data.size()) + ")");
    return uint256::load32(data.data() + at);
  }

  Result<size_t> smallNumber(size_t at, const char* what) const {
    auto w = word(at);
    if (!w) return std::unexpected(w.error());
    // The bit length is tested first because w[0] is only the low 64 bits: 2^64 would read as 0
    // there. Capping the number at the data size also keeps later additions to it small.
    if (w->bitLength() > 62 || w->w[0] > data.size())
      return fail(std::string("abi: ") + what + " " + w->toDecimal() + " would go over the data boundary (len=" +
                  std::to_string(data.size()) + ")");
    return size_t(w->w[0]);
  }

  Result<Value> one(const Type& t, size_t at, int depth) const {
    // Each list or tuple level adds one to the depth, so this bounds the recursion that a deeply
    // nested type could cause.
    if (depth > 64) return fail("abi: type nesting too deep");
    switch (t.kind) {
      case Kind::Uint: {
        auto w = word(at);
        if (!w) return std::unexpected(w.error());
        if (w->bitLength() > t.size) return fail("abi: improperly encoded " + t.canonical + " value");
        return Value::uint(*w);
      }
      case Kind::Int: {
        auto w = word(at);
        if (!w) return std::unexpected(w.error());
        if (t.size < 256 && signextend(uint256(t.size / 8 - 1), *w) != *w)
          return fail("abi: improperly encoded " + t.canonical + " value");
        return Value::uint(*w);
      }
      case Kind::Address: {
        auto w = word(at);
        if (!w) return std::unexpected(w.error());
        auto b = w->toBytes32();
        Address a;
        // An address occupies the low 20 bytes of the big-endian word, hence the skip of 12.
        std::memcpy(a.data(), b.data() + 12, 20);
        return Value::address(a);
      }
      case Kind::Bool: {
        auto w = word(at);
        if (!w) return std::unexpected(w.error());
        if (*w > uint256(1)) return fail("abi: improperly encoded boolean value");
        return Value::boolean(!w->isZero());
      }
      case Kind::FixedBytes:
      case Kind::Function: {
        // The word is read only for its bounds check; the bytes are then copied straight from the
        // data, without the padding.
        auto w = word(at);
        if (!w) return std::unexpected(w.error());
        return Value::bytes(Bytes(data.begin() + at, data.begin() + at + t.size));
      }
      case Kind::Bytes:
      case Kind::String: {
        auto len = smallNumber(at, "length");
        if (!len) return std::unexpected(len.error());
        // The earlier check compared the length with the whole data, not with what remains. In 96
        // bytes, a length of 40 read at offset 32 passes that check but would end at 104.
        if (at + 32 + *len > data.size())
          return fail("abi: length " + std::to_string(*len) + " would go over the data boundary (len=" +
                      std::to_string(data.size()) + ")");
        auto b = data.subspan(at + 32, *len);
        if (t.kind == Kind::String) return Value::string(std::string(asString(b)));
        return Value::bytes(Bytes(b.begin(), b.end()));
      }
      case Kind::Slice:
      case Kind::Array: {
        size_t n = t.size, start = at;
        if (t.kind == Kind::Slice) {
          auto len = smallNumber(at, "length");
          if (!len) return std::unexpected(len.error());
          n = *len;
          start = at + 32;
        }
        // Every element takes at least one word: a length beyond what the data holds is malformed (for a
        // fixed-size array too, whose length comes from the type text).
        if (n > (data.size() - std::min(data.size(), start)) / 32)
          return fail("abi: length " + std::to_string(n) + " would go over the data boundary (len=" +
                      std::to_string(data.size()) + ")");
        std::vector<const Type*> ts(n, t.elem.get());
        auto l = tuple(ts, start, depth + 1);
        if (!l) return std::unexpected(l.error());
        return Value::list(std::move(*l));
      }
      case Kind::Tuple: {
        std::vector<const Type*> ts;
        for (auto& c : t.components) ts.push_back(&c);
        auto l = tuple(ts, at, depth + 1);
        if (!l) return std::unexpected(l.error());
        return Value::list(std::move(*l));
      }
    }
    return fail("abi: unsupported type " + t.canonical);
  }

  // A tuple whose head starts at base; offsets of dynamic members are relative to base.
  Result<Value::List> tuple(const std::vector<const Type*>& types, size_t base, int depth) const {
    Value::List out;
    out.reserve(types.size());
    size_t pos = base;
    for (auto t : types) {
      if (t->isDynamic()) {
        auto off = smallNumber(pos, "offset");
        if (!off) return std::unexpected(off.error());
        if (base + *off > data.size())
          return fail("abi: offset " + std::to_string(*off) + " would go over the data boundary (len=" +
                      std::to_string(data.size()) + ")");
        // The offset is added to base, not to the position of its own word: base 64 and offset 64
        // lead to 128.
        auto v = one(*t, base + *off, depth);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
      } else {
        auto v = one(*t, pos, depth);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
      }
      // A dynamic member advances by its offset word, a static array or tuple by its whole inline
      // size.
      pos += t->headSize();
    }
    return out;
  }
};

}  // namespace

Result<Bytes> encode(const std::vector<Type>& types, const std::vector<Value>& values) {
  if (types.size() != values.size())
    return fail("abi: argument count mismatch: got " + std::to_string(values.size()) + " for " +
                std::to_string(types.size()));
  std::vector<const Type*> ts;
  std::vector<const Value*> vs;
  // Only pointers are collected, so nothing is copied; the caller's vectors stay alive throughout
  // the call.
  for (size_t i = 0; i < types.size(); ++i) ts.push_back(&types[i]), vs.push_back(&values[i]);
  return encodeTuple(ts, vs);
}

Result<std::vector<Value>> decode(const std::vector<Type>& types, BytesView data) {
  std::vector<const Type*> ts;
  for (auto& t : types) ts.push_back(&t);
  // Bytes that no head or offset leads to are ignored, so data longer than the types need still
  // decodes.
  return Decoder{data}.tuple(ts, 0, 0);
}

Result<Hash> topicOf(const Type& t, const Value& v) {
  // Strings and bytes are hashed as raw content, without the length word and padding that
  // encodeOne would add, so they are handled before it.
  if (t.kind == Kind::String || t.kind == Kind::Bytes) {
    if (auto s = std::get_if<std::string>(&v.v)) return Hash(keccak256(asBytes(*s)));
    if (auto b = std::get_if<Bytes>(&v.v)) return Hash(keccak256(*b));
    return fail("abi: cannot use this value as type " + t.canonical);
  }
  auto enc = encodeOne(t, v);
  if (!enc) return std::unexpected(enc.error());
  // A static one-word value is its own topic, and anything else is hashed. The dynamic test
  // matters for an empty slice, whose encoding is just the 32-byte length word but must still be
  // hashed.
  if (t.isDynamic() || enc->size() != 32) return Hash(keccak256(*enc));
  Hash h;
  std::memcpy(h.data(), enc->data(), 32);
  return h;
}

Value zeroValue(const Type& t) {
  switch (t.kind) {
    case Kind::Uint:
    case Kind::Int: return Value::uint(uint256());
    case Kind::Address: return Value::address(Address());
    case Kind::Bool: return Value::boolean(false);
    case Kind::FixedBytes:
    case Kind::Function: return Value::bytes(Bytes(t.size, 0));
    case Kind::Bytes: return Value::bytes({});
    case Kind::String: return Value::string("");
    case Kind::Slice: return Value::list({});
    // A fixed array needs all its elements to be encodable: uint8[3] gives three zeros, while a
    // slice gives an empty list.
    case Kind::Array: return Value::list(Value::List(t.size, zeroValue(*t.elem)));
    case Kind::Tuple: {
      Value::List l;
      for (auto& c : t.components) l.push_back(zeroValue(c));
      return Value::list(std::move(l));
    }
  }
  return Value();
}

Result<Value> valueFromTopic(const Type& t, const Hash& topic) {
  // Such a topic is a hash from which the value cannot be recovered, so the 32 hash bytes are
  // returned instead. The condition matches the choice made in topicOf.
  if (t.isDynamic() || t.headSize() != 32) return Value::bytes(topic.toBytes());
  return Decoder{topic.view()}.one(t, 0, 0);
}

}  // namespace eth::abi
