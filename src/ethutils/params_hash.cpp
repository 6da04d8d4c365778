/*
 * Packs request parameters into bytes in one of two layouts and hashes the result with Keccak-256.
 * HashParams picks the layout; the signer has to use the same one, or the hashes differ.
 */
#include "src/ethutils/params_hash.hpp"

#include <optional>

#include "eth/common/uint256.hpp"
#include "eth/common/keccak.hpp"

namespace vyn::ethutils {
namespace {

void appendWord(eth::Bytes& out, const eth::uint256& v) {
  // The old size is kept as an index because resize may move the buffer.
  const size_t at = out.size();
  out.resize(at + 32);
  v.store32(out.data() + at);
}

// The value of a whole decimal integer with an optional sign, modulo 2^256; nothing for any other text.
std::optional<eth::uint256> decimalWord(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  eth::uint256 v;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * eth::uint256(10) + eth::uint256(static_cast<uint64_t>(c - '0'));  // wraps modulo 2^256
  }
  return negative ? -v : v;
}

}  // namespace

eth::Bytes NodePackParams(std::span<const Param> params) {
  size_t size = 32 * params.size();
  // A tail is a length word plus the text rounded up to whole words: 0 bytes of text take 32, 1
  // takes 64, 33 take 96.
  for (const auto& p : params) size += 32 + (p.text().size() + 31) / 32 * 32;
  eth::Bytes out;
  out.reserve(size);
  // Offsets count from the start of the packing, so the first tail begins after the offset words:
  // at 64 for two parameters.
  uint64_t offset = 32 * params.size();
  for (const auto& p : params) {
    appendWord(out, eth::uint256(offset));
    offset += 32 + (p.text().size() + 31) / 32 * 32;
  }
  for (const auto& p : params) {
    const std::string& t = p.text();
    appendWord(out, eth::uint256(static_cast<uint64_t>(t.size())));
    out.insert(out.end(), t.begin(), t.end());
    // The outer remainder keeps a text that fills its block from gaining an empty one: 32 bytes
    // add 0, 1 byte adds 31.
    out.resize(out.size() + (32 - t.size() % 32) % 32, 0);
  }
  return out;
}

eth::Bytes ClientPackParams(std::span<const Param> params) {
  eth::Bytes out;
  for (const auto& p : params) {
    if (auto w = decimalWord(p.text()))
      appendWord(out, *w);
    else
      out.insert(out.end(), p.text().begin(), p.text().end());
  }
  return out;
}

errors::Result<eth::Hash> HashParams(std::span<const Param> params, bool clientPacking) {
  const eth::Bytes packed = clientPacking ? ClientPackParams(params) : NodePackParams(params);
  return eth::Hash(eth::keccak256(packed));
}

}  // namespace vyn::ethutils
