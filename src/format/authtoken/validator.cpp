/*
 * Decides whether a token's fields fit its type, and whether a signed link covers a given source
 * and path. Token::Validate stops at the first bad descriptor, then applies the signature rules
 * and the rules of the type, gathering the problems in one tokenValidator so that the caller sees
 * them together. VerifySignature turns that result into a permission error, and VerifySignedLink
 * runs it before comparing times, source and path. Validate can change the token: for the legacy
 * formats it fills in a zero EthAddr from the signature.
 */
#include "src/errors/error_list.hpp"
#include "src/log/log.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/utc/utc.hpp"

namespace vyn::format::authtoken {
namespace {

// The claims as JSON, produced only when an error that holds it is printed.
struct ClaimsText {
  // A TokenData object of its own, not a reference to the token, so the error can still be printed
  // after the token is gone.
  std::shared_ptr<const TokenData> data;
  std::string String() const { return data ? data->AsJSON() : std::string(); }
};

// Takes null because errors are also built for tokens whose descriptors are unset; the name is
// then empty.
std::string nameOf(const auto* e) { return e ? e->String() : std::string(); }

// A value read by path from a context tree is empty when absent or the zero value of its kind.
bool isEmptyValue(const structured::Tree& v) {
  // The case numbers follow the order of the alternatives in the storage variant and must change
  // with it. False and 0 count as empty, so a "lnk" of 0 is reported as missing just like an
  // absent one.
  const auto& s = v.storage();
  switch (s.index()) {
    case 0: return true;
    case 1: return !std::get<bool>(s);
    case 2: return std::get<int64_t>(s) == 0;
    case 3: return std::get<uint64_t>(s) == 0;
    case 4: return std::get<double>(s) == 0;
    case 5: return std::get<std::string>(s).empty();
    default: break;
  }
  if (auto* m = structured::AsMap(v)) return m->empty();
  if (auto* l = structured::AsList(v)) return l->empty();
  if (v.is<structured::MapRef>() || v.is<structured::ListRef>()) return true;  // nil map or list
  if (auto* c = v.getIf<errors::CustomPtr>()) return !*c || (*c)->isNil() || (*c)->isEmpty();
  return false;
}

// A ref that exists but has all these fields at their defaults counts as empty; a Size of 1 alone
// makes it present.
bool hashEmpty(const hash::Ref& h) {
  return !h || (h->Type == hash::Type{} && h->Digest.empty() && h->Size == 0 && h->PreambleSize == 0 &&
                h->ID.IsNil() && h->Expiration.IsZero());
}

// Goes down one key per step. For {"vyn", "src"} it looks up "vyn" in the context, then "src" in
// that map, and returns an empty tree as soon as a step is not a map or lacks the key.
structured::Tree ctxPath(const structured::MapRef& ctx, std::initializer_list<const char*> path) {
  structured::Tree cur = ctx ? structured::Tree(ctx) : structured::Tree();
  for (const char* k : path) {
    auto* m = structured::AsMap(cur);
    if (!m) return {};
    auto it = m->find(k);
    if (it == m->end()) return {};
    cur = it->second;
  }
  return cur;
}

// A value that is not a string gives the same empty text as an absent one.
std::string ctxText(const structured::MapRef& ctx, std::initializer_list<const char*> path) {
  auto v = ctxPath(ctx, path);
  auto* s = v.getIf<std::string>();
  return s ? *s : std::string();
}

class tokenValidator {
 public:
  explicit tokenValidator(Token& t) : token(t) {}

  // Null is ignored, so the result of a check can be passed in directly.
  void add(const errors::Err& e) {
    if (e) err = errors::Append(err, e);
  }
  template <class... A>
  void errorReason(std::string reason, A&&... more) {
    add(errors::NoTrace("validate field", errors::K::Invalid, "reason", std::move(reason), std::forward<A>(more)...));
  }
  // The result tells whether the field is there, which lets the caller skip checks that depend on
  // it.
  bool require(const std::string& field, bool empty) {
    if (empty) errorReason(field + " missing");
    return !empty;
  }
  bool refuse(const std::string& field, bool empty) {
    if (!empty) errorReason(field + " not allowed");
    return empty;
  }
  // Equal times pass; only an expiry strictly before the issue time is an error.
  void timeOrder() {
    if (token.Expires.Before(token.IssuedAt))
      errorReason("expires before issued at", "expires", token.Expires, "issued_at", token.IssuedAt);
  }

  Token& token;
  errors::Err err;
};

}  // namespace

errors::Err Token::Validate() {
  const auto outer = [&](errors::Err cause) {
    return errors::E("validate auth token", errors::K::Invalid, "type", nameOf(Type), "sig_type", nameOf(SigType),
                     "format", nameOf(Format), "token",
                     ClaimsText{std::make_shared<const TokenData>(claims())}, cause);
  };
  // These checks return at once because the rules below dereference Type and would take an unknown
  // signature type for a signed token.
  if (auto e = ValidateType(Type)) return outer(e);
  if (auto e = ValidateFormat(Format)) return outer(e);
  if (auto e = ValidateSigType(SigType)) return outer(e);

  tokenValidator v(*this);
  const bool hasSig = HasSig(SigType);
  const bool sigBytesEmpty = Signature.raw().empty();
  const bool ctxEmpty = !Ctx || Ctx->empty();

  // Signature rules.
  if (Type->SignatureRequired || (Type == Types.Client() && hasSig)) {
    // A signed client token comes here too. A type that needs a signature but is marked unsigned
    // gets this one error, and its signature bytes are not looked at.
    if (SigType == SigTypes.Unsigned()) {
      v.errorReason("invalid signature type");
    } else if (v.require("signature", sigBytesEmpty) && Type != Types.StateChannel()) {
      // In the legacy formats a zero address is recovered from the signature and stored in the
      // token; in other formats it is reported as a missing "adr". If recovery fails, both that
      // error and "adr missing" are collected. State-channel tokens skip this block, so for them
      // only the presence of signature bytes is checked.
      if (EthAddr.isZero() && (Format == Formats.Legacy() || Format == Formats.LegacySigned())) {
        auto signer = SignerAddress();
        if (signer) EthAddr = *signer;
        else v.add(signer.error());
      }
      if (v.require("adr", EthAddr.isZero())) v.add(VerifySignatureFrom(EthAddr));
    }
  } else {
    // Reached by anonymous tokens and unsigned client tokens. Type, bytes and address are tested
    // one by one, so a single stray signature can give several errors.
    if (hasSig) v.errorReason("invalid signature type");
    v.refuse("signature", sigBytesEmpty);
    v.refuse("address", EthAddr.isZero());
  }

  v.require("space id", SID.IsNil());

  // Used by the types that carry no grant of their own. The qid is not covered: only the tx branch
  // refuses it.
  const auto refuseOthers = [&] {
    v.refuse("subject", Subject.empty());
    v.refuse("grant", Grant.empty());
    v.refuse("issued at", IssuedAt.IsZero());
    v.refuse("expires", Expires.IsZero());
    v.refuse("ctx", ctxEmpty);
  };
  // The claims of a grant on a content object: qid, subject (or, for state channels, a context), grant,
  // issue time and, unless the token is a signed link, expiry in order.
  const auto requireGrant = [&](bool subjectOrContext, bool withExpiry) {
    v.require("qid", QID.IsNil());
    // A non-empty context replaces the subject only for state channels. An editor-signed token
    // with a context but no subject still fails.
    if (!subjectOrContext || ctxEmpty) v.require("subject", Subject.empty());
    v.require("grant", Grant.empty());
    v.require("issued at", IssuedAt.IsZero());
    // Signed links leave here, so for them neither the presence of an expiry nor the order of the
    // times is checked.
    if (!withExpiry) return;
    v.require("expires", Expires.IsZero());
    v.timeOrder();
  };
  if (Type == Types.StateChannel()) {
    v.require("signature", !hasSig);
    requireGrant(true, true);
    v.refuse("tx-hash", EthTxHash.isZero());
    v.refuse("qp-hash", hashEmpty(QPHash));
  } else if (Type == Types.EditorSigned()) {
    requireGrant(false, true);
    v.refuse("tx-hash", EthTxHash.isZero());
    v.refuse("qp-hash", hashEmpty(QPHash));
  } else if (Type == Types.SignedLink()) {
    requireGrant(false, false);
    const auto lnk = ctxPath(Ctx, {"vyn", "lnk"});
    const std::string src = ctxText(Ctx, {"vyn", "src"});
    v.require("ctx/vyn/lnk", isEmptyValue(lnk));
    v.require("ctx/vyn/src", src.empty());
    // An absent source was reported just above; parsing it as well would add a second error for
    // the same cause.
    if (!src.empty()) {
      auto parsed = id::Parse(src);
      // Parsing is not enough: the id must also have the code id::Q, so a library id is refused.
      errors::Err bad = parsed ? parsed->AssertCode(id::Q) : parsed.error();
      if (bad) v.errorReason("ctx/vyn/src invalid", bad);
    }
    v.refuse("tx-hash", EthTxHash.isZero());
    v.refuse("qp-hash", hashEmpty(QPHash));
  } else if (Type == Types.Client()) {
    refuseOthers();
    // An object whose three descriptors are all null counts as no embedded token.
    const bool embeddedEmpty =
        !Embedded || (Embedded->Type == nullptr && Embedded->Format == nullptr && Embedded->SigType == nullptr);
    v.require("embedded token", embeddedEmpty);
    v.refuse("tx-hash", EthTxHash.isZero());
    v.refuse("qp-hash", hashEmpty(QPHash));
    // The embedded token goes through the same rules, and its wrapped error becomes one entry in
    // this list. A blank embedded object thus gives two entries: the missing token and its own nil
    // type.
    if (Embedded) v.add(Embedded->Validate());
  } else if (Type == Types.Tx()) {
    refuseOthers();
    v.require("tx-hash", EthTxHash.isZero());
    v.refuse("qp-hash", hashEmpty(QPHash));
    v.refuse("qid", QID.IsNil());
  } else if (Type == Types.Plain()) {
    refuseOthers();
    v.refuse("tx-hash", EthTxHash.isZero());
    v.refuse("qp-hash", hashEmpty(QPHash));
  } else if (Type == Types.Anonymous()) {
    refuseOthers();
    // The signature rules have already looked at the bytes, so a signed anonymous token lists
    // "signature not allowed" twice.
    v.refuse("signature", !hasSig);
    v.refuse("tx-hash", EthTxHash.isZero());
    v.refuse("qp-hash", hashEmpty(QPHash));
    v.refuse("address", EthAddr.isZero());
  } else if (Type == Types.Node()) {
    refuseOthers();
    v.require("qp-hash", hashEmpty(QPHash));
    v.refuse("tx-hash", EthTxHash.isZero());
  }
  if (v.err) return outer(v.err);
  return nullptr;
}

// The cryptographic check happens inside Validate; this only gives a failure the permission kind.
errors::Err Token::VerifySignature() {
  if (auto err = Validate()) return errors::E("verify token", errors::K::Permission, err);
  return nullptr;
}

errors::Err Token::VerifySignedLink(std::string_view srcQID, std::string_view linkPath) {
  log::Debug("verifying signed link", "src", srcQID, "path", linkPath, "tok",
             ClaimsText{std::make_shared<const TokenData>(claims())});
  static const auto fail = errors::Template("verify signed link", errors::K::Permission);
  if (auto err = VerifySignature()) return fail(err);
  // Only a signed-link token vouches for a link, and only while it is valid.
  if (Type != Types.SignedLink())
    return fail("reason", "not a signed-link token", "type", nameOf(Type));
  // Read once, so that both time checks use the same instant.
  const utc::UTC now = utc::Now();
  // The skew allows for an issuer whose clock runs ahead of this one. The expiry gets no such
  // allowance, but a token is still accepted at the exact instant of Expires.
  if (now.Before(IssuedAt.Add(-kSignedLinkTimeSkew)))
    return fail("reason", "token not yet valid", "issued_at", IssuedAt, "now", now);
  if (!Expires.IsZero() && now.After(Expires))
    return fail("reason", "token expired", "expired_at", Expires, "now", now);
  const std::string src = ctxText(Ctx, {"vyn", "src"});
  const std::string lnk = ctxText(Ctx, {"vyn", "lnk"});
  // Source and path are compared as exact text, so "/meta/a" and "/meta/a/" are different links.
  if (src != srcQID) return fail("reason", "src differs", "expected", src, "actual", srcQID);
  if (lnk != linkPath) return fail("reason", "link path differs", "expected", lnk, "actual", linkPath);
  return nullptr;
}

}  // namespace vyn::format::authtoken
