/*
 * Decodes the middle part of a token into a claims map and picks texts out of it. PreParseJWTToken
 * builds on BaseParseJWTToken, and both work without checking the signature. ExtractJwtUserId
 * takes a map the caller already has, so whether its claims were verified depends on where that
 * map came from.
 */
#include "src/oauth/claims.hpp"

#include <nlohmann/json.hpp>

#include "eth/common/bytes.hpp"
#include "eth/common/nesting.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::oauth {

namespace enc = util::encoding;

namespace {

std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

}  // namespace

std::string_view StripBearer(std::string_view token) {
  // A bare "Bearer " has 7 characters and leaves an empty token.
  if (token.size() > 6 && token.starts_with("Bearer ")) token.remove_prefix(7);
  return token;
}

errors::Result<Claims> BaseParseJWTToken(std::string_view token) {
  token = StripBearer(token);
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return fail("invalid token: expected minimum format is [HEADER].[BODY]");
  std::string_view body = token.substr(dot + 1);
  // Without a second dot find gives npos and the rest is taken, so "h.b" and "h.b.s" both yield
  // "b".
  body = body.substr(0, body.find('.'));
  std::string padded(body);
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto raw = enc::Base64Decode(padded, enc::kBase64URL);
  if (!raw) return fail(raw.error());
  // Runs on the raw text, before the parser and FromJson build nested values from it.
  if (!eth::jsonDepthWithin(eth::asString(*raw))) return fail("invalid JWT claims: " + eth::nestingError());
  // The last argument turns exceptions off; bad input comes back as a discarded value.
  auto j = nlohmann::ordered_json::parse(raw->begin(), raw->end(), nullptr, false);
  if (j.is_discarded()) return fail("invalid character in JWT claims: not a JSON text");
  if (!j.is_object()) return fail("JWT claims are not a JSON object");
  auto v = errors::FromJson(j);
  auto* m = v.getIf<errors::MapPtr>();
  // A missing map becomes an empty one, so a successful result is never null.
  return m && *m ? *m : std::make_shared<errors::Map>();
}

// The pointer refers into the map and holds only while that entry exists.
const std::string* ClaimText(const Claims& claims, std::string_view name) {
  if (!claims) return nullptr;
  auto it = claims->find(name);
  return it == claims->end() ? nullptr : it->second.getIf<std::string>();
}

errors::Result<std::pair<TokenInfo, Claims>> PreParseJWTToken(std::string_view token) {
  auto claims = BaseParseJWTToken(token);
  if (!claims) return std::unexpected(claims.error());
  const std::string* iss = ClaimText(*claims, "iss");
  const std::string* aud = ClaimText(*claims, "aud");
  // Only absent or non-text values fail here; an empty "aud" passes.
  if (!iss || !aud) return fail("invalid JWT token - possibly not ID token");
  TokenInfo info{*iss, *aud, ""};
  if (const std::string* nonce = ClaimText(*claims, "nonce")) info.Nonce = *nonce;
  return std::pair<TokenInfo, Claims>(std::move(info), std::move(*claims));
}

errors::Result<std::string> ExtractJwtUserId(const Claims& claims) {
  for (std::string_view name : {"preferred_username", "email", "name", "sub"}) {
    const std::string* v = ClaimText(claims, name);
    // A non-text value moves on to the next name, but an empty text ends the search: an empty
    // "preferred_username" fails even when "email" is set.
    if (!v) continue;
    if (v->empty()) break;
    return *v;
  }
  return fail("no user ID (preferred_username|email|name|sub) available in JWT claims");
}

}  // namespace vyn::oauth
