/*
 * Signs access tokens and finds out who signed them. The public signing methods end in sign, which
 * stores the signer address, hashes the token with hashToken and keeps the signature that the
 * callback returns for that digest. Verification runs the other way: SignerAddress rebuilds the
 * digest, recovers an address from the signature, and VerifySignatureFrom compares it with the
 * expected one. Both directions depend on the payload caches of the token, so the bytes hashed at
 * signing and at checking must be the same.
 */
#include "eth/common/keccak.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/format/duration/duration.hpp"
#include "src/utc/utc.hpp"

namespace vyn::format::authtoken {
namespace {

// Mixed into every EIP-191 digest of a token: 38 characters and a line feed.
constexpr std::string_view kEIP191DomainTag = "VYN Access Token Signature Version 1.0\n";
// The tag is part of the signed bytes. A changed character gives another digest, and signatures
// made with the earlier tag then recover a different address.
static_assert(kEIP191DomainTag.size() == 39);

bool signs(const TokenSigType* s) { return s == SigTypes.ES256K() || s == SigTypes.EIP191Personal(); }
std::string nameOf(const TokenSigType* s) { return s ? s->String() : std::string(); }

}  // namespace

errors::Err Token::SignWith(const eth::PrivateKey& clientSK) { return SignWithT(clientSK, SigTypes.ES256K()); }

errors::Err Token::SignWithT(const eth::PrivateKey& clientSK, const TokenSigType* sigType) {
  const eth::PrivateKey key = clientSK;
  // The lambda holds its own copy of the key, so the callback does not depend on the caller's
  // reference.
  return sign(key.address(),
              [key](eth::BytesView digest) -> errors::Result<eth::Bytes> {
                auto s = eth::Sign(digest, key);
                if (!s) return std::unexpected(errors::Str(s.error().message));
                return eth::Bytes(s->begin(), s->end());
              },
              sigType);
}

errors::Err Token::SignWithFunc(const eth::Address& signAddr, const CalcECDSA& calc) {
  return sign(signAddr, calc, SigTypes.ES256K());
}

errors::Err Token::SignWithFuncT(const eth::Address& signAddr, const CalcECDSA& calc, const TokenSigType* sigType) {
  return sign(signAddr, calc, sigType);
}

errors::Err Token::sign(const eth::Address& signAddr, const CalcECDSA& calc, const TokenSigType* sigType) {
  const auto fail = [&](auto&&... more) {
    return errors::E("sign", errors::K::Invalid, "sig_type", nameOf(sigType), more...);
  };
  // This check precedes any change, so a null or unsigned type leaves the token as it was. The
  // unknown type gets past it and is refused by hashToken.
  if (!sigType || sigType == SigTypes.Unsigned()) return fail("reason", "invalid signature type");
  // The caches go first, or payloadBytes would return bytes encoded from earlier claims. The
  // address is set before hashing, so an encoding that carries it is signed with the new value.
  clearCaches();
  EthAddr = signAddr;
  // Takes the type from the argument, because the member SigType still holds the previous one
  // here.
  auto digest = hashToken(sigType);
  if (!digest) return fail(digest.error());
  if (!calc) return fail("reason", "no signing function");
  auto sig = calc(eth::BytesView(digest->data(), digest->size()));
  if (!sig) return fail(sig.error());
  if (sig->size() != 65) return fail("reason", "signature must be 65 bytes long", "len", sig->size());
  eth::Bytes copy = *sig;
  // Signers give V either as 0 to 3 or with 27 added; the stored form is the small one. V = 28
  // becomes 1, while V = 1 stays 1.
  if (sigType->Code == sign::ES256K || sigType->Code == sign::EIP191Personal) {
    if (copy[64] > 3) copy[64] = static_cast<uint8_t>(copy[64] - 27);
  }
  // Signature and SigType are assigned after the last check, so a failed call keeps the earlier
  // pair.
  Signature = sign::NewSig(sigType->Code, copy);
  SigType = sigType;
  return nullptr;
}

errors::Result<eth::Hash32> Token::hashToken(const TokenSigType* sigType) {
  if (sigType == SigTypes.ES256K()) {
    auto p = payloadBytes();
    if (!p) return std::unexpected(errors::E("hashToken", errors::Default(errors::K::Invalid), p.error()));
    // Covers the payload as it travels: an embedded token first, then the token data, compressed
    // where the format says so.
    return eth::keccak256(*p);
  }
  if (sigType == SigTypes.EIP191Personal()) {
    // Called for its side effect: with empty caches it fills uncompressedTokenData_. The payload
    // itself is not hashed, which makes the digest the same with and without compression.
    auto p = payloadBytes();
    if (!p) return std::unexpected(errors::E("hashToken", errors::Default(errors::K::Invalid), p.error()));
    eth::Bytes msg(kEIP191DomainTag.begin(), kEIP191DomainTag.end());
    msg.insert(msg.end(), uncompressedTokenData_.begin(), uncompressedTokenData_.end());
    return sign::HashEIP191Personal(msg);
  }
  return std::unexpected(errors::E("hashToken", errors::K::Invalid, "reason", "invalid signature type", "sig_type",
                                   nameOf(SigType)));
}

// Recovery yields an address for altered data too, usually a different one, so a success here
// proves nothing until the address is compared.
errors::Result<eth::Address> Token::SignerAddress() {
  if (!signs(SigType)) return std::unexpected(errors::E("signerAddress", "reason", "token is not signed"));
  auto digest = hashToken(SigType);
  if (!digest) return std::unexpected(errors::E("signerAddress", digest.error()));
  auto addr = Signature.SignerAddressFromHash(eth::BytesView(digest->data(), digest->size()));
  if (!addr) return std::unexpected(errors::E("signerAddress", addr.error()));
  return *addr;
}

errors::Err Token::VerifySignatureFrom(const eth::Address& trusted) {
  static const auto fail = errors::Template("verify token signature", errors::K::Permission);
  auto signer = SignerAddress();
  if (!signer) return fail(signer.error());
  if (*signer != trusted)
    return fail("reason", "invalid trust address or auth token tampered with", "expect_address", trusted.hex(),
                "signer_address", signer->hex());
  return nullptr;
}

errors::Err Token::Verify(const GetTrustedAddress& getTrustedAddress, std::chrono::nanoseconds maxValidity,
                          std::chrono::nanoseconds timeSkew) {
  if (!HasSig(SigType)) return errors::E("verify token", errors::K::Permission, "reason", "token not signed");
  if (!getTrustedAddress) return errors::E("verify token", errors::K::Permission, "reason", "no trusted address");
  // Looks up by the token's own QID, without the fallback to an embedded token that GetQID has.
  auto trusted = getTrustedAddress(QID);
  if (!trusted) return errors::E("verify token", trusted.error());
  if (auto err = VerifySignatureFrom(*trusted)) return errors::E("verify token", err);
  const auto none = std::chrono::nanoseconds(-1);
  // One limit of -1 is not enough to skip the checks: with -1 and 0 VerifyTimes still tests issue
  // time and expiry.
  if (!(maxValidity == none && timeSkew == none)) {
    if (auto err = VerifyTimes(maxValidity, timeSkew)) return errors::E("verify token", err);
  }
  return nullptr;
}

errors::Err Token::VerifyTimes(std::chrono::nanoseconds maxValidity, std::chrono::nanoseconds timeSkew) const {
  static const auto fail = errors::Template("verify validity times", errors::K::Permission);
  // Read once, so the three checks judge the same instant.
  const utc::UTC now = utc::Now();
  // The skew widens the start of the window and not its end. With 5 minutes, a token is accepted 4
  // minutes before its issue time and refused 6 minutes before.
  if (now.Before(IssuedAt.Add(-timeSkew)))
    return fail("reason", "token not yet valid", "issued_at", IssuedAt, "now", now);
  if (now.After(Expires)) return fail("reason", "token expired", "expired_at", Expires, "now", now);
  // Zero or less means no limit. With 30 minutes, a token issued 31 minutes ago fails even if
  // Expires lies later.
  if (maxValidity.count() > 0 && now.After(IssuedAt.Add(maxValidity)))
    return fail("reason", "max token validity period expired", "issued_at", IssuedAt, "now", now, "max_validity",
                duration::StandardString(maxValidity));
  return nullptr;
}

errors::Err Token::VerifyKMSSigner(const eth::Address& kms) {
  Token* sc = Type == Types.StateChannel()                                      ? this
              : Type == Types.Client() && Embedded && Embedded->Type == Types.StateChannel() ? Embedded.get()
                                                                                : nullptr;
  // Null here means that no state-channel token was found, not that a signer was checked.
  if (!sc) return nullptr;
  if (auto err = sc->VerifySignatureFrom(kms))
    return errors::E("verify state channel token", errors::K::Permission, err);
  return nullptr;
}

errors::Result<TokenPtr> FromStringTrusted(std::string_view s, const eth::Address& kms) {
  auto t = FromString(s);
  if (!t) return t;
  if (auto err = (*t)->VerifyKMSSigner(kms)) return std::unexpected(err);
  return t;
}

}  // namespace vyn::format::authtoken
