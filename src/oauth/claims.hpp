#pragma once
// The claims of an OpenID Connect ID token (a JSON web token: header, payload and signature, each
// Base64URL-encoded and joined by "."), read without verification to learn the token's issuer and audience,
// and the user identity taken from claims once they are verified.
//
// Claims are a map from text to values as the JSON reader gives them: numbers as double-precision numbers,
// arrays as lists, objects as maps, null as an absent value.
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"

namespace vyn::oauth {

using Claims = errors::MapPtr;

// Unverified claims of an ID token.
struct TokenInfo {
  std::string Issuer;    // "iss"
  std::string Audience;  // "aud"
  std::string Nonce;     // "nonce"; empty when absent or not a text
};

// Drops a leading "Bearer " (exactly so; only from a text longer than 6 characters).
std::string_view StripBearer(std::string_view token);

// The payload of the token as claims, unverified: the second "."-separated part, padded with "=" to a
// multiple of 4 and decoded as padded URL-safe Base64, must be a JSON object. The signature is not read.
// Fewer than two parts: "invalid token: expected minimum format is [HEADER].[BODY]".
errors::Result<Claims> BaseParseJWTToken(std::string_view token);

// BaseParseJWTToken, then "iss" and "aud" must both be texts (an audience list is refused): else
// "invalid JWT token - possibly not ID token".
errors::Result<std::pair<TokenInfo, Claims>> PreParseJWTToken(std::string_view token);

// The first of "preferred_username", "email", "name", "sub" whose value is a text; when that text is empty
// or none is a text: "no user ID (preferred_username|email|name|sub) available in JWT claims".
errors::Result<std::string> ExtractJwtUserId(const Claims& claims);

// The text under name, or null when absent or not a text.
const std::string* ClaimText(const Claims& claims, std::string_view name);

}  // namespace vyn::oauth
