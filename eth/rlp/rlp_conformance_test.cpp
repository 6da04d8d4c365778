// Runs the RLPTests fixtures: valid vectors must encode to "out" and decode back to the same bytes; "INVALID"
// vectors must be refused by the strict decoder; "VALID" vectors must decode.
#include <gtest/gtest.h>

#include <iostream>

#include "eth/common/bigint.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::rlp {
namespace {

using nlohmann::json;

// Encodes a fixture's JSON value: arrays become lists by recursion, integers and strings become
// string items.
void encodeJson(Encoder& e, const json& v) {
  if (v.is_array()) {
    size_t m = e.beginList();
    for (auto& x : v) encodeJson(e, x);
    e.endList(m);
  } else if (v.is_number_unsigned() || v.is_number_integer()) {
    e.uint(v.get<uint64_t>());
  } else {
    auto s = v.get<std::string>();
    // A leading '#' marks a decimal integer, which goes in as big-endian bytes instead of text:
    // "#256" becomes 82 01 00.
    if (!s.empty() && s[0] == '#')
      e.bigEndianUint(BigInt::fromDecimal(s.substr(1)).value().toBigEndian());
    else
      e.string(s);
  }
}

// Decodes the whole tree strictly and re-encodes it.
Result<void> reencode(BytesView in, Encoder& e, bool top) {
  BytesView rest;
  // Only the outermost call has to refuse trailing bytes; a nested call gets exactly one item's
  // raw bytes.
  auto it = top ? decode(in) : readItem(in, &rest);
  if (!it) return std::unexpected(it.error());
  if (!it->isList()) {
    e.bytes(it->payload);
    return {};
  }
  size_t m = e.beginList();
  BytesView p = it->payload;
  while (!p.empty()) {
    auto x = readItem(p, &p);
    // An overrun found here concerns the enclosing list, so it is reworded as ListReader does.
    if (!x) return fail(x.error().message == kErrValueTooLarge ? kErrElemTooLarge : x.error().message);
    // The raw view includes the header, so the recursion reads the item again from its start.
    if (auto r = reencode(x->raw, e, false); !r) return r;
  }
  e.endList(m);
  return {};
}

}  // namespace

TEST(RlpConformance, RLPTests) {
  VYN_REQUIRE_ETHTESTS(root);
  int passed = 0, failed = 0;
  for (auto& file : testing::jsonFiles(root / "RLPTests")) {
    const json doc = testing::loadJson(file);
    for (auto& [name, tc] : doc.items()) {
      Bytes out = fromHex0x(tc["out"].get<std::string>()).value();
      const json& in = tc["in"];
      Encoder re;
      // Done for each vector; what counts as success is decided below.
      auto dec = reencode(out, re, true);
      bool ok;
      if (in.is_string() && in == "INVALID") {
        ok = !dec;
      } else if (in.is_string() && in == "VALID") {
        ok = dec && re.out() == out;
      } else {
        Encoder e;
        encodeJson(e, in);
        // Both directions must agree: the JSON value encodes to out, and out decodes and encodes
        // back to itself.
        ok = e.out() == out && dec && re.out() == out;
      }
      ok ? ++passed : ++failed;
      EXPECT_TRUE(ok) << file.filename() << " " << name << (dec ? "" : ": " + dec.error().message);
    }
  }
  std::cout << "RLPTests: " << passed << " passed, " << failed << " failed\n";
}

}  // namespace eth::rlp
