#pragma once
// Test support: usage parts as content nodes write them (a zlib stream of CBOR row arrays, optionally after
// a preamble), with records as CBOR maps keyed by their JSON names.
#include <vector>

#include <nlohmann/json.hpp>

#include "src/fabric/usage_record.hpp"
#include "src/format/id/id.hpp"
#include "src/format/codecs/cbor_raw.hpp"
#include "src/util/compress/compress.hpp"

namespace vyn::fabric::testutil {

inline format::codecs::cbor::Item jsonItem(const nlohmann::ordered_json& j) {
  namespace cbor = format::codecs::cbor;
  if (j.is_object()) {
    cbor::ItemPairs m;
    for (auto it = j.begin(); it != j.end(); ++it) m.emplace_back(cbor::Item(it.key()), jsonItem(it.value()));
    return m;
  }
  if (j.is_array()) {
    cbor::ItemList l;
    for (const auto& e : j) l.push_back(jsonItem(e));
    return l;
  }
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) {
    auto i = j.get<int64_t>();
    return i >= 0 ? cbor::Item(uint64_t(i)) : cbor::Item(cbor::NegInt{uint64_t(-1 - i)});
  }
  if (j.is_number_float()) return j.get<double>();
  return cbor::Null{};
}

// The record as the CBOR map a content node logs under "rec".
inline format::codecs::cbor::Item recordItem(const UsageRecord& r) {
  nlohmann::ordered_json j;
  r.toJson(j);
  return jsonItem(j);
}

// The row a content node logs for a served request: the record under "rec", then its previous-form pairs.
inline format::codecs::cbor::ItemList loggedRow(const UsageRecord& r) {
  namespace cbor = format::codecs::cbor;
  cbor::ItemList row{std::string(RecKey), recordItem(r)};
  for (const auto& [name, value] : r.AsPreviousMap()) {
    row.emplace_back(name);
    if (const auto* text = value.getIf<std::string>()) row.emplace_back(*text);
    else if (const auto* n = value.getIf<uint64_t>()) row.emplace_back(*n);
    else row.emplace_back(cbor::Null{});
  }
  return row;
}

// Rows of `count` playout records of the tenant for the content, segment i at time start + i s, each
// record under "rec" beside another pair.
inline std::vector<format::codecs::cbor::ItemList> playoutRows(const format::id::ID& tenant, const format::id::ID& qid,
                                                               uint64_t startMillis, int count) {
  std::vector<format::codecs::cbor::ItemList> rows;
  for (int i = 0; i < count; ++i) {
    UsageRecord rec;
    rec.TenantId = tenant.String();
    rec.Url = "https://node/qlibs/ilib1/q/hq__1/rep/playout/default/hls-clear/video/720p/" + std::to_string(i) + ".m4s";
    rec.Qid = qid.String();
    rec.ClientIp = "203.0.113.7";
    rec.StartTime = int64_t(startMillis) + 1000 * i;
    rec.BytesOut = 100 + uint64_t(i);
    rows.push_back({"rec", recordItem(rec), "x", uint64_t(1)});
  }
  return rows;
}

// A usage part: the preamble, then each row array, all in one zlib stream.
inline eth::Bytes usagePart(const std::vector<format::codecs::cbor::ItemList>& rows, eth::Bytes preamble = {}) {
  eth::Bytes raw = std::move(preamble);
  for (const auto& row : rows) format::codecs::cbor::write(row, raw);
  return *util::compress::Compress(raw, util::compress::Format::Zlib);
}

}  // namespace vyn::fabric::testutil
