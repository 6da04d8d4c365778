/*
 * Converts tree values to CBOR bytes and back by way of the cbor::Item model. Encoding goes from
 * EncodeCBOR through appendCBOR to toItem, which recurses into lists and maps and builds the whole
 * item before a byte is written; a failure is left in one shared err, which stops the write.
 * Decoding runs cbor::read first and then fromItem, with textMap and fromTagged calling back into
 * it, and ends at the first failure. The switches over index() depend on the order in which the
 * variant alternatives are declared.
 */
#include <limits>

#include "src/format/codecs/cbor_raw.hpp"
#include "src/format/codecs/codecs.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/format/link/link.hpp"
#include "src/format/link/values.hpp"
#include "src/utc/utc.hpp"

namespace vyn::format::codecs {
namespace {

using cbor::Item;

// Gives the names used in decode errors. uint64_t and NegInt share one name, since the two differ
// only in how the sign is stored.
const char* kindName(const Item& x) {
  switch (x.v.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2:
    case 3: return "integer";
    case 4: return "float";
    case 5: return "text string";
    case 6: return "byte string";
    case 7: return "list";
    case 8: return "map";
    case 9: return "tagged value";
    default: return "simple value";
  }
}

errors::Err wrongKind(const char* op, const char* expected, const Item& x) {
  return errors::E(op, errors::K::Invalid, "expected_types", errors::List{expected}, "actual_type", kindName(x));
}

const eth::Bytes* bytesOf(const Item& x) { return std::get_if<eth::Bytes>(&x.v); }

Item toItem(const structured::Tree& v, errors::Err& err);

// The writer keeps pairs in the order held, so the order made here is the order of the encoded
// keys. A value that fails to convert still adds a pair; the failure travels in err and the
// finished item is then not written.
Item mapItem(const structured::Map& m, errors::Err& err) {
  cbor::ItemPairs pairs;
  pairs.reserve(m.size());
  // std::map orders its text keys byte by byte, which is the canonical order.
  for (const auto& [k, x] : m) pairs.emplace_back(Item(k), toItem(x, err));
  return Item(std::move(pairs));
}

// The probes for known types come before the generic fallback. A custom value that matches none of
// them is written as its text, so it reads back as a plain string without its type.
Item customItem(const errors::Custom& c, const structured::Tree& v, errors::Err& err) {
  if (auto* id = v.as<id::ID>()) return cbor::tagged(TagID, Item(id->raw()));
  if (auto* h = v.as<hash::HashValue>()) {
    auto text = hash::String(h->h);
    return cbor::tagged(TagHash, Item(eth::Bytes(text.begin(), text.end())));
  }
  if (auto* l = v.as<link::LinkValue>()) {
    // A missing link is written as an untagged null, so it reads back as an absent value and not
    // as a LinkValue.
    if (!l->link) return Item(cbor::Null{});
    return cbor::tagged(TagLink, mapItem(*l->link->MarshalCBOR(), err));
  }
  if (auto* t = v.as<utc::UTC>()) {
    auto b = t->MarshalBinary();
    if (!b) {
      // Only the first failure is kept; the null returned below just fills the place, because
      // appendCBOR writes nothing once err is set.
      if (!err) err = errors::E("UTCConverter.ConvertExt", errors::K::Invalid, b.error());
      return Item(cbor::Null{});
    }
    return cbor::tagged(TagUTC, Item(eth::Bytes(b->begin(), b->end())));
  }
  // Needs no tag, because fromItem turns an untagged byte string into a link::ByteString. The
  // scheme below does lose its type and reads back as an integer.
  if (auto* b = v.as<link::ByteString>()) return Item(b->data);
  if (auto* s = v.as<encryption::Scheme>()) return Item(static_cast<uint64_t>(s->value));
  if (c.isNil()) return Item(cbor::Null{});
  return Item(c.text());
}

Item toItem(const structured::Tree& v, errors::Err& err) {
  const auto& s = v.storage();
  switch (s.index()) {
    case 0: return Item(cbor::Null{});
    case 1: return Item(std::get<bool>(s));
    case 2: {
      const int64_t i = std::get<int64_t>(s);
      if (i >= 0) return Item(static_cast<uint64_t>(i));
      // CBOR stores a negative number as n with the value -1 - n: -5 gives -(-5 + 1) = 4. Adding 1
      // before negating keeps the smallest int64_t from overflowing.
      return Item(cbor::NegInt{static_cast<uint64_t>(-(i + 1))});
    }
    case 3: return Item(std::get<uint64_t>(s));
    case 4: return Item(std::get<double>(s));
    case 5: return Item(std::get<std::string>(s));
    case 6: return Item(std::get<errors::Kind>(s).text);
    case 7: return Item(std::get<errors::DefaultKind>(s).text);
    case 8: {
      auto& e = std::get<errors::Err>(s);
      return e ? Item(e->Message()) : Item(cbor::Null{});
    }
    case 9: {
      auto& l = std::get<errors::ListPtr>(s);
      if (!l) return Item(cbor::Null{});
      cbor::ItemList items;
      items.reserve(l->size());
      for (const auto& x : *l) items.push_back(toItem(x, err));
      return Item(std::move(items));
    }
    case 10: {
      auto& m = std::get<errors::MapPtr>(s);
      return m ? mapItem(*m, err) : Item(cbor::Null{});
    }
    default: {
      auto& c = std::get<errors::CustomPtr>(s);
      return c ? customItem(*c, v, err) : Item(cbor::Null{});
    }
  }
}

errors::Result<structured::Tree> fromItem(const Item& x);

// Also serves the map inside a link tag. When a key occurs twice, the later value replaces the
// earlier one.
errors::Result<structured::MapRef> textMap(const cbor::ItemPairs& pairs) {
  auto m = std::make_shared<structured::Map>();
  for (const auto& [k, x] : pairs) {
    auto* key = std::get_if<std::string>(&k.v);
    if (!key)
      return std::unexpected(errors::E("decode cbor", errors::K::Invalid, "reason", "map key is not a text string",
                                       "key_type", kindName(k)));
    auto v = fromItem(x);
    if (!v) return std::unexpected(v.error());
    (*m)[*key] = std::move(*v);
  }
  return m;
}

errors::Result<structured::Tree> fromTagged(const cbor::Tagged& t) {
  const Item& x = t.item;
  switch (t.tag) {
    case TagID: {
      auto* b = bytesOf(x);
      if (!b) return std::unexpected(wrongKind("IDConverter.UpdateExt", "byte string", x));
      return structured::Tree(id::ID(*b));
    }
    case TagHash: {
      auto* b = bytesOf(x);
      if (!b) return std::unexpected(wrongKind("HashConverter.UpdateExt", "byte string", x));
      // The tag carries the hash's text as bytes, so it is parsed as text here; a parse failure
      // becomes the cause of the error.
      auto h = hash::FromString(eth::asString(*b));
      if (!h) return std::unexpected(errors::E("HashConverter.UpdateExt", errors::K::Invalid, h.error()));
      return structured::Tree(hash::HashValue{*h});
    }
    case TagLink: {
      auto* pairs = std::get_if<cbor::ItemPairs>(&x.v);
      if (!pairs) return std::unexpected(wrongKind("LinkConverter.UpdateExt", "text-keyed map", x));
      auto m = textMap(*pairs);
      if (!m) return std::unexpected(m.error());
      auto l = std::make_shared<link::Link>();
      // The link's own error is passed on unwrapped, unlike the hash and UTC cases.
      if (auto err = l->UnmarshalCBOR(**m)) return std::unexpected(err);
      return structured::Tree(link::LinkValue{std::move(l)});
    }
    case TagUTC: {
      auto* b = bytesOf(x);
      if (!b) return std::unexpected(wrongKind("UTCConverter.UpdateExt", "byte string", x));
      utc::UTC u;
      // An empty byte string stands for the zero time (d82b40), so u keeps its default and the
      // binary reader is not called.
      if (!b->empty()) {
        if (auto err = u.UnmarshalBinary(*b))
          return std::unexpected(errors::E("UTCConverter.UpdateExt", errors::K::Invalid, err));
      }
      return structured::Tree(u);
    }
    default: return fromItem(x);  // other tags: the value they wrap
  }
}

// Recurses with no depth count of its own and relies on the limit that cbor::read applies to
// nesting.
errors::Result<structured::Tree> fromItem(const Item& x) {
  switch (x.v.index()) {
    case 0: return structured::Tree();
    case 1: return structured::Tree(std::get<bool>(x.v));
    case 2: {
      const uint64_t u = std::get<uint64_t>(x.v);
      // Values that fit are made signed, so 5 encoded from a uint64_t comes back as an int64_t.
      // From 9223372036854775808 up they stay unsigned.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return structured::Tree(static_cast<int64_t>(u));
      return structured::Tree(u);
    }
    case 3: {
      const uint64_t n = std::get<cbor::NegInt>(x.v).n;
      // The largest accepted n is the int64_t maximum, which gives exactly the int64_t minimum;
      // negating first and subtracting 1 afterwards stays in range. For n = 4 the result is -4 - 1
      // = -5.
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(
            errors::E("decode cbor", errors::K::Invalid, "reason", "negative integer out of range"));
      return structured::Tree(-static_cast<int64_t>(n) - 1);
    }
    case 4: return structured::Tree(std::get<double>(x.v));
    case 5: return structured::Tree(std::get<std::string>(x.v));
    case 6: return structured::Tree(link::ByteString{std::get<eth::Bytes>(x.v)});
    case 7: {
      auto l = std::make_shared<structured::List>();
      const auto& items = std::get<cbor::ItemList>(x.v);
      l->reserve(items.size());
      for (const auto& i : items) {
        auto v = fromItem(i);
        if (!v) return v;
        l->push_back(std::move(*v));
      }
      return structured::Tree(std::move(l));
    }
    case 8: {
      auto m = textMap(std::get<cbor::ItemPairs>(x.v));
      if (!m) return std::unexpected(m.error());
      return structured::Tree(std::move(*m));
    }
    case 9: {
      auto& t = std::get<std::shared_ptr<cbor::Tagged>>(x.v);
      if (!t) return structured::Tree();
      return fromTagged(*t);
    }
    // Simple values, undefined among them, become an absent value, so they are not kept through a
    // decode and encode.
    default: return structured::Tree();
  }
}

}  // namespace

// Writes nothing to out when the conversion fails or when err was already set on entry, so several
// calls can share one err and be checked once at the end.
void appendCBOR(const structured::Tree& v, eth::Bytes& out, errors::Err& err) {
  Item x = toItem(v, err);
  if (!err) cbor::write(x, out);
}

errors::Result<eth::Bytes> EncodeCBOR(const structured::Tree& v) {
  eth::Bytes out;
  errors::Err err;
  appendCBOR(v, out, err);
  if (err) return std::unexpected(err);
  return out;
}

// Syntax errors arrive from the reader as plain text and are wrapped here; errors from fromItem
// already have their final form.
errors::Result<structured::Tree> DecodeCBOR(eth::BytesView data, size_t* used) {
  auto item = cbor::read(data, used);
  if (!item) return std::unexpected(errors::E("decode cbor", errors::K::Invalid, "reason", item.error()));
  return fromItem(*item);
}

}  // namespace vyn::format::codecs
