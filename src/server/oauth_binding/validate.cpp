// ID tokens against the bindings of their issuer and audience.
#include <algorithm>

#include "src/server/oauth_binding/binding_context.hpp"

namespace vyn::server::oauth_binding {

namespace {

std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

std::string text(const errors::Err& e) { return e ? e->Message() : std::string(); }

}  // namespace

// Returns the token's user ID when the token passes the binding's space and group rules. The
// binding may give its groups as one text or a list of texts, while the token must bring a list; a
// single common entry is enough.
errors::Result<std::string> validateJwtGroupBinding(const oauth::Claims& claims, const GroupBinding& binding) {
  // A token without a space claim is not tied to a space; one with it names this space, as a text.
  if (auto space = claims ? claims->find("space_id") : errors::Map::const_iterator(); claims && space != claims->end()) {
    // A claim that is present but no text, such as null or a list, is refused and not treated as
    // absent.
    auto* named = space->second.getIf<std::string>();
    if (!named) return fail("invalid data type for 'space_id' claim - must be 'string'");
    if (*named != binding.SpaceId.String()) return fail("token 'space_id' claim does not match group space");
  }
  auto want = binding.Claims ? binding.Claims->find("groups") : errors::Map::const_iterator();
  // A binding without a group claim takes any token that got past the space check.
  if (!binding.Claims || want == binding.Claims->end()) return oauth::ExtractJwtUserId(claims);

  std::vector<std::string> bound;
  if (auto* one = want->second.getIf<std::string>()) {
    bound.push_back(*one);
  } else if (auto* list = want->second.getIf<errors::ListPtr>(); list && *list) {
    // One entry that is no text refuses the token for this binding, even if another entry would
    // match. An empty list leaves bound empty, so no token can match.
    for (const auto& v : **list) {
      auto* t = v.getIf<std::string>();
      if (!t) return fail("invalid data type for 'groups' claim - must be either 'string' or '[string]'");
      bound.push_back(*t);
    }
  } else {
    return fail("invalid data type for 'groups' claim - must be either 'string' or '[string]'");
  }
  auto have = claims ? claims->find("groups") : errors::Map::const_iterator();
  if (claims && have != claims->end()) {
    if (auto* list = have->second.getIf<errors::ListPtr>(); list && *list) {
      for (const auto& v : **list) {
        // Entries of other types in the token's list are passed over, unlike those in the
        // binding's.
        auto* t = v.getIf<std::string>();
        if (t && std::find(bound.begin(), bound.end(), *t) != bound.end()) return oauth::ExtractJwtUserId(claims);
      }
    }
  }
  return fail("binding specifies group claims but none found in user");
}

// Reads issuer and audience from the token to find candidate bindings, verifies the token once,
// then tries each candidate on the verified claims. The token is valid if at least one binding
// accepts it.
errors::Result<ValidatedToken> FindAndValidateBindings(std::string_view accessToken, const BindingContext* oCtx,
                                                       const std::optional<std::string>& expectedNonce) {
  if (!oCtx) return fail("should not happen - binding context is not init'd. process may not be configured as a KMS");
  auto pre = oauth::PreParseJWTToken(accessToken);
  if (!pre) return std::unexpected(pre.error());
  const oauth::TokenInfo& info = pre->first;
  auto candidates = oCtx->FindBindings(info.Issuer, info.Audience);
  if (!candidates) return std::unexpected(candidates.error());
  if (candidates->empty()) return fail("no oauth bindings found for token: " + info.Issuer + ", " + info.Audience);

  // The issuer and audience are those of configured bindings: the token is verified against them.
  oauth::VerifyConfig cfg;
  cfg.issuer = info.Issuer;
  cfg.audience = info.Audience;
  cfg.nonce = expectedNonce;
  cfg.leeway = std::chrono::seconds(120);
  auto claims = oCtx->VerifyIDToken(accessToken, cfg);
  if (!claims)
    return fail("failed oauth validation for token: " + info.Issuer + ", " + info.Audience + ", " +
                text(claims.error()));

  ValidatedToken out;
  // A refusal does not end the loop; only the latest one is kept, and it is reported only if no
  // binding accepts.
  errors::Err last;
  for (const auto& b : *candidates) {
    auto user = validateJwtGroupBinding(*claims, *b);
    if (!user) {
      last = user.error();
      continue;
    }
    // Each accepting binding writes the same user ID, since it comes from the same claims.
    out.UserId = std::move(*user);
    out.Bindings.push_back(b);
  }
  if (out.Bindings.empty())
    return fail("no valid oauth bindings found for token: " + info.Issuer + ", " + info.Audience + " - error " +
                text(last));
  // Hands over the token's whole group list, not just the entries that matched; a single text
  // leaves Groups unset.
  if (auto g = (*claims)->find("groups"); g != (*claims)->end())
    if (auto* list = g->second.getIf<errors::ListPtr>(); list && *list) out.Groups = *list;
  return out;
}

}  // namespace vyn::server::oauth_binding
