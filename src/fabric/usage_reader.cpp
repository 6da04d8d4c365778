#include "src/fabric/usage_reader.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <new>
#include <vector>

#include "src/fabric/usage_record.hpp"
#include "src/format/codecs/cbor_raw.hpp"
#include "src/format/link/values.hpp"
#include "src/util/compress/compress.hpp"

namespace vyn::fabric {

namespace cbor = format::codecs::cbor;

namespace {

constexpr size_t kPreambleSize = 7;

// The name of an item's type, for messages.
std::string itemType(const cbor::Item& it) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cbor::Null>) return "nil";
        else if constexpr (std::is_same_v<T, bool>) return "bool";
        else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
        else if constexpr (std::is_same_v<T, cbor::NegInt>) return "int64";
        else if constexpr (std::is_same_v<T, double>) return "float64";
        else if constexpr (std::is_same_v<T, std::string>) return "string";
        else if constexpr (std::is_same_v<T, eth::Bytes>) return "[]uint8";
        else if constexpr (std::is_same_v<T, cbor::ItemList>) return "[]interface {}";
        else if constexpr (std::is_same_v<T, cbor::ItemPairs>) return "map[string]interface {}";
        else if constexpr (std::is_same_v<T, std::shared_ptr<cbor::Tagged>>) return "cbor.Tag";
        else return "cbor.SimpleValue";
      },
      it.v);
}

// A decoded item as a value: maps keyed by text, unsigned and negative integers as unsigned and signed
// 64-bit values, byte strings as ByteString, tags by their content.
errors::Result<errors::Value> toValue(const cbor::Item& it) {
  using R = errors::Result<errors::Value>;
  return std::visit(
      [](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cbor::Null> || std::is_same_v<T, cbor::Simple>) {
          return errors::Value();
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          return errors::Value(x);
        } else if constexpr (std::is_same_v<T, cbor::NegInt>) {
          if (x.n > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::unexpected(errors::Str("cbor: negative integer overflows int64"));
          return errors::Value(-1 - int64_t(x.n));
        } else if constexpr (std::is_same_v<T, eth::Bytes>) {
          return errors::Value(format::link::ByteString{x});
        } else if constexpr (std::is_same_v<T, cbor::ItemList>) {
          errors::List l;
          l.reserve(x.size());
          for (const auto& e : x) {
            auto v = toValue(e);
            if (!v) return v;
            l.push_back(std::move(*v));
          }
          return errors::Value(std::move(l));
        } else if constexpr (std::is_same_v<T, cbor::ItemPairs>) {
          errors::Map m;
          for (const auto& [k, e] : x) {
            auto* key = std::get_if<std::string>(&k.v);
            if (!key) return std::unexpected(errors::Str("cbor: map key of type " + itemType(k) + ", want string"));
            auto v = toValue(e);
            if (!v) return v;
            m.insert_or_assign(*key, std::move(*v));
          }
          return errors::Value(std::move(m));
        } else {
          if (!x) return errors::Value();
          return toValue(x->item);
        }
      },
      it.v);
}

// What decoding an item costs in memory, roughly as it is held: its CBOR item and its value; the shared
// container of an array, map or tag; a map entry's node; the bytes of a text or byte string, in both forms;
// and the row map's node for each element of a row.
constexpr size_t kItemCost = sizeof(cbor::Item) + sizeof(errors::Value);
constexpr size_t kContainerCost = 64;
constexpr size_t kEntryCost = 64;
constexpr size_t kRowElementCost = 32;

// The CBOR items (each array, map key and value, string chunk and tag counts one) of the item at the front of
// the data and the memory they take decoded, counted from their heads without decoding anything. Stops past
// either budget (over), or at malformed data (a count that the bytes left cannot hold, a head cut short),
// which the decoder then reports. Iterative: nesting costs a vector entry, not a stack frame.
struct ItemCount {
  size_t items = 0;
  size_t cost = 0;
  bool over = false;
};
ItemCount countItems(eth::BytesView d, size_t budget, size_t costBudget) {
  constexpr uint64_t kIndefinite = ~uint64_t(0);
  ItemCount out;
  size_t pos = 0;
  std::vector<uint64_t> open{1};  // per open container: items still to come (kIndefinite: up to a break)
  while (!open.empty()) {
    if (open.back() == 0) {
      open.pop_back();
      continue;
    }
    if (pos >= d.size()) return out;
    const uint8_t ib = d[pos++];
    if (open.back() == kIndefinite) {
      if (ib == 0xff) {
        open.pop_back();
        continue;
      }
    } else {
      --open.back();
    }
    out.cost += kItemCost + (open.size() == 2 ? kRowElementCost : 0);
    if (++out.items > budget || out.cost > costBudget) {
      out.over = true;
      return out;
    }
    const uint8_t major = ib >> 5, info = ib & 0x1f;
    uint64_t arg = info;
    if (info >= 24 && info <= 27) {
      const size_t n = size_t(1) << (info - 24);
      if (d.size() - pos < n) return out;
      arg = 0;
      for (size_t i = 0; i < n; ++i) arg = (arg << 8) | d[pos++];
    } else if (info > 27 && info != 31) {
      return out;
    }
    const size_t left = d.size() - pos;  // each item still to come takes a byte at least
    switch (major) {
      case 2:
      case 3:
        if (info == 31) {
          open.push_back(kIndefinite);
        } else {
          if (arg > left) return out;
          pos += size_t(arg);
          out.cost += 2 * size_t(arg);
        }
        break;
      case 4:
        if (info != 31 && arg > left) return out;
        out.cost += kContainerCost;
        open.push_back(info == 31 ? kIndefinite : arg);
        break;
      case 5:
        if (info != 31 && arg > left / 2) return out;
        out.cost += kContainerCost + (info == 31 ? 0 : size_t(arg) * kEntryCost);
        open.push_back(info == 31 ? kIndefinite : 2 * arg);
        break;
      case 6:
        out.cost += kContainerCost;
        open.push_back(1);
        break;
      default:
        break;
    }
    if (out.cost > costBudget) {
      out.over = true;
      return out;
    }
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether "rec" holds a record whose "url" is the manifest of a stream.
bool isManifestRecord(const errors::Map& row) {
  auto rec = row.find(RecKey);
  if (rec == row.end()) return false;
  auto* m = rec->second.getIf<errors::MapPtr>();
  if (!m || !*m) return false;
  auto url = (*m)->find("url");
  if (url == (*m)->end()) return false;
  auto* text = url->second.getIf<std::string>();
  return text && (endsWith(*text, "playlist.m3u8") || endsWith(*text, "dash.mpd"));
}

}  // namespace

size_t UsageReadLimits::decodedLimit(size_t n, size_t m) const {
  auto times = [](size_t a, size_t b) { return b != 0 && a > std::numeric_limits<size_t>::max() / b ? std::numeric_limits<size_t>::max() : a * b; };
  return std::max(minDecoded, std::min(times(m, maxDecodedRatio), times(n, maxDecodedPerPartByte)));
}

size_t UsageReadLimits::decompressedLimit(size_t n) const {
  size_t byRatio = n > std::numeric_limits<size_t>::max() / std::max<size_t>(maxRatio, 1) ? maxDecompressed : n * maxRatio;
  return std::min(std::max(byRatio, minDecompressed), maxDecompressed);
}

errors::Err RecMapConverter::Convert(const errors::List& row) {
  if (!Result) Result = std::make_shared<errors::Map>();
  size_t i = 0;
  for (; i + 1 < row.size(); i += 2) {
    auto* name = row[i].getIf<std::string>();
    Result->insert_or_assign(name ? *name : row[i].text(), row[i + 1]);
  }
  if (i < row.size()) Result->insert_or_assign("unknown", row[i]);
  return nullptr;
}

errors::Err MapsConverter::Convert(const errors::List& items) {
  static const auto fail = errors::Template("Convert", errors::K::Invalid);
  rmc_.Result = std::make_shared<errors::Map>();
  if (auto err = rmc_.Convert(items)) return fail(err);
  errors::Map row = std::move(*rmc_.Result);
  rmc_.Result.reset();

  const auto rec = row.find(RecKey);
  const bool hasRec = rec != row.end();
  const bool convert = (hasRec && convertRec_ && row.size() > 1) || isManifestRecord(row);
  if (convert) {
    auto* m = rec->second.getIf<errors::MapPtr>();
    if (!m || !*m) {
      std::string type = rec->second.isAbsent() ? "nil" : rec->second.text();
      return fail("reason", "\"rec\" is not a map of named values", "type", std::move(type));
    }
    UsageRecord r;
    if (auto err = r.Decode(**m)) return fail(err);
    row = r.AsPreviousMap();
  }
  if (removeRec_ || convertRec_) row.erase(std::string(RecKey));
  if (!row.empty()) rows_.push_back(std::move(row));
  return nullptr;
}

errors::Err ReadPart(eth::BytesView part, bool seekable, DataConverter& conv, const UsageReadLimits& lim) {
  static const auto fail = errors::Template("readPart", errors::K::Invalid);
  if (part.size() > lim.maxPartSize)
    return fail("reason", "usage part too large", "size", uint64_t(part.size()), "limit", uint64_t(lim.maxPartSize));
  try {
    const size_t limit = lim.decompressedLimit(part.size());
    auto data = util::compress::Decompress(part, util::compress::Format::Zlib, limit);
    if (!data) return fail(errors::Str(data.error()));
    eth::BytesView rest(*data);
    const size_t decodedLimit = lim.decodedLimit(part.size(), data->size());
    size_t itemsLeft = lim.maxItems, costLeft = decodedLimit;
    // The next item, once its items and their decoded memory are counted against what is left of the part's
    // allowance.
    auto next = [&](size_t& used) -> std::expected<cbor::Item, errors::Err> {
      const auto n = countItems(rest, itemsLeft, costLeft);
      if (n.over)
        return std::unexpected(fail("reason", "too many items in usage part", "limit", uint64_t(lim.maxItems),
                                    "decoded limit", uint64_t(decodedLimit)));
      auto item = cbor::read(rest, &used);
      if (!item) return std::unexpected(fail(errors::Str("cbor: " + item.error())));
      itemsLeft -= n.items;
      costLeft -= n.cost;
      return std::move(*item);
    };

    for (size_t count = 0; !rest.empty(); ++count) {
      size_t used = 0;
      auto item = next(used);
      if (!item) return item.error();
      auto* arr = std::get_if<cbor::ItemList>(&item->v);
      if (!arr && count == 0 && seekable) {
        // A preamble in front of the first item: read again from the start without it.
        if (data->size() < kPreambleSize)
          return fail("reason", "short preamble", "size", uint64_t(data->size()));
        rest = eth::BytesView(*data).subspan(kPreambleSize);
        if (rest.empty()) return nullptr;
        itemsLeft = lim.maxItems;
        costLeft = decodedLimit;
        item = next(used);
        if (!item) return item.error();
        arr = std::get_if<cbor::ItemList>(&item->v);
      }
      if (!arr) return fail("reason", "invalid data", "data_type", itemType(*item));
      rest = rest.subspan(used);
      auto row = toValue(*item);
      if (!row) return fail(row.error());
      const auto* list = row->getIf<errors::ListPtr>();
      if (auto err = conv.Convert(list && *list ? **list : errors::List{})) return fail(err);
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    return fail("reason", "out of memory reading usage part", "size", uint64_t(part.size()));
  }
}

errors::Result<std::vector<errors::Map>> readUnpackPart(eth::BytesView part, bool seekable, bool removeRec,
                                                        bool convertRec, const UsageReadLimits& lim) {
  MapsConverter conv(removeRec, convertRec);
  if (auto err = ReadPart(part, seekable, conv, lim)) return std::unexpected(err);
  return std::move(conv.Rows());
}

}  // namespace vyn::fabric
