/*
 * Decodes a token text and collects its identity fields into a map. Subject, address and issue
 * time each fall back to the embedded token on their own, so one map can mix values from both. A
 * decoding error is returned unchanged.
 */
#include "src/auth/token_data_map.hpp"

#include "src/format/authtoken/token.hpp"

namespace vyn::auth {

errors::Result<errors::Map> DecodeTokenDataMap(std::string_view tokenText) {
  auto tok = format::authtoken::FromString(tokenText);
  if (!tok) return std::unexpected(tok.error());
  errors::Map m;
  // A successful decode may still hold no token; the map is then empty and lacks even "IssuedAt".
  if (!*tok) return m;
  const auto& t = **tok;
  const auto* emb = t.Embedded.get();
  if (!t.Subject.empty())
    m["Subject"] = t.Subject;
  else if (emb != nullptr && !emb->Subject.empty())
    m["Subject"] = emb->Subject;
  if (!t.EthAddr.isZero())
    m["EthAddr"] = eth::toChecksumHex(t.EthAddr);
  else if (emb != nullptr && !emb->EthAddr.isZero())
    m["EthAddr"] = eth::toChecksumHex(emb->EthAddr);
  utc::UTC iat = t.IssuedAt;
  if (iat.IsZero() && emb != nullptr) iat = emb->IssuedAt;
  // Entered even when the time is zero, unlike the subject and address, which are left out when
  // empty.
  m["IssuedAt"] = errors::Value(iat);
  // The context has no fallback: one held only by the embedded token is not reported.
  if (t.Ctx) m["Ctx"] = errors::Value(t.Ctx);
  return m;
}

}  // namespace vyn::auth
