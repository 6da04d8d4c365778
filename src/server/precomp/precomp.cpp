/*
 * Encodes precompile results as 32-byte words, runs the contract that makes an ID string from a
 * number and an address, and registers three contracts with the virtual machine. MakeIDString::Run
 * first chooses between the legacy rule and the current one; the current one checks length and
 * selector before it packs its text with TextResult.
 */
#include "src/server/precomp/precomp.hpp"

#include "eth/common/keccak.hpp"
#include "src/format/id/id.hpp"
#include "src/log/log.hpp"

namespace vyn::server::precomp {

namespace {

std::array<uint8_t, 4> selectorOf(std::string_view sig) {
  auto h = eth::keccak256(sig);
  return {h[0], h[1], h[2], h[3]};
}

constexpr std::string_view kBadInvocation = "invalid function invocation: bad input length or bad signature";

bool hasSelector(eth::BytesView in, const std::array<uint8_t, 4>& s) {
  return in.size() >= 4 && std::equal(s.begin(), s.end(), in.begin());
}

}  // namespace

const Selectors& selectors() {
  // Filled by position, so the order must match the struct's fields. Each signature is hashed as
  // spelled: writing int256 for int would change the selector.
  static const Selectors s{
      selectorOf("getString(string,bytes)"),
      selectorOf("getUint(string,bytes)"),
      selectorOf("getAddress(string,bytes)"),
      selectorOf("callString(string,address,uint256,bytes)"),
      selectorOf("callUint(string,address,uint256,bytes)"),
      selectorOf("callAddress(string,address,uint256,bytes)"),
      selectorOf("makeIDString(int,address)"),
  };
  return s;
}

// A length word, then the text, zero-padded or cut to the given words. Only the length's last byte
// is written, so text must stay under 256 bytes.
eth::Bytes TextResult(std::string_view text, size_t words) {
  eth::Bytes out(32 * (1 + words), 0);
  out[31] = uint8_t(text.size());
  std::copy_n(text.begin(), std::min(text.size(), 32 * words), out.begin() + 32);
  return out;
}

eth::Bytes NumberResult(const std::array<uint8_t, 32>& word) { return eth::Bytes(word.begin(), word.end()); }

eth::Bytes AddressResult(const eth::Address& a) {
  eth::Bytes out(32, 0);
  std::copy(a.begin(), a.end(), out.begin() + 12);
  return out;
}

// The selector is not checked. Bytes 4 to 7 are big-endian: 00 00 03 e7 is 999 and gives 32 bytes
// of 0xff, 00 00 03 e8 gives zeros.
eth::Result<eth::Bytes> MakeIDString::legacyRun(eth::BytesView in) const {
  if (in.size() < 8) return eth::fail(std::string(kBadInvocation));
  uint32_t v = uint32_t(in[4]) << 24 | uint32_t(in[5]) << 16 | uint32_t(in[6]) << 8 | uint32_t(in[7]);
  return eth::Bytes(32, v < 1000 ? 0xff : 0x00);
}

eth::Result<eth::Bytes> MakeIDString::Run(eth::BytesView in) const {
  // Without a context the current rule applies, as it does from block kLegacyLastBlock on.
  if (Ctx && Ctx->NetworkId() == kLegacyNetworkId && Ctx->CurrentBlock() < kLegacyLastBlock) return legacyRun(in);
  if (in.size() != 40 || !hasSelector(in, selectors().makeId)) return eth::fail(std::string(kBadInvocation));
  eth::Bytes raw;
  raw.reserve(21);
  // Only the low byte of the 4-byte number counts; the address is the last 20 bytes of the word
  // after it.
  raw.push_back(in[7]);
  raw.insert(raw.end(), in.begin() + 20, in.end());
  std::string text = format::id::ID(std::move(raw)).String();
  if (text.size() > 32) {
    auto addr = eth::BytesToAddress(in.subspan(20));
    log::Default().Error("makeIDString - id too long", "address", eth::toChecksumHex(addr), "id", text);
    return eth::fail("makeIDString - id too long for address " + eth::toChecksumHex(addr));
  }
  return TextResult(text, 1);
}

void RegisterPrecompiles(const std::shared_ptr<const IChainContext>& ctx) {
  for (auto set : {eth::vm::PrecompileSet::Istanbul, eth::vm::PrecompileSet::Byzantium}) {
    eth::vm::registerPrecompile(set, eth::vm::precompileAddress(kMakeIDStringByte), std::make_shared<MakeIDString>(ctx));
    eth::vm::registerPrecompile(set, eth::vm::precompileAddress(kEncodedTokenByte), std::make_shared<EncodedToken>(ctx));
    eth::vm::registerPrecompile(set, eth::vm::precompileAddress(kExternalCallByte), std::make_shared<ExternalCall>(ctx));
  }
}

}  // namespace vyn::server::precomp
