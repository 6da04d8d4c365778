/*
 * Keeps the OAuth bindings of access groups in step between the chain, the node's store and
 * memory. Boot replays the stored claims through addActiveBinding without asking the chain. The
 * refresh then reduces the event logs to one state per group and hands each to ChangeGroupStatus,
 * which on enabling checks the contract, fetches the configuration, stores it and files it through
 * the same addActiveBinding. Token requests read the resulting map through FindBindings. Readers
 * share the map's lock, and writers take it exclusively for the map change alone.
 */
#include "src/server/oauth_binding/binding_context.hpp"

#include <map>
#include <mutex>

#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/log/log.hpp"
#include "src/server/key_man/key_manager.hpp"
#include "src/server/oauth_binding/group_code.hpp"
#include "src/server/trans/block_logs.hpp"
#include "src/server/trans/catalogue.hpp"
#include "src/util/ethutil/ethutil.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::server::oauth_binding {

namespace id = format::id;
using eth::Address;

namespace {

std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

std::string join(const std::vector<std::string>& xs) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) out += (i ? "," : "") + xs[i];
  return out;
}

// An error text for a log line: at most 200 bytes, then "...".
std::string clipped(const errors::Err& e) {
  std::string s = errors::NoTraceText(e);  // no stack: it would be cut, and resolving it takes long
  if (s.size() > 200) s = s.substr(0, 200) + "...";
  return s;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A character other than white space exists here, so find_last_not_of finds one too. For " a  "
  // both positions are 1 and the length is 1.
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A null map becomes an empty object, so the store is handed an object in either case.
util::jsonutil::Json toJson(const errors::MapPtr& m) {
  util::jsonutil::Json j = util::jsonutil::Json::object();
  if (m) errors::ToJson(j, errors::Value(m));
  return j;
}

// Anything but a map yields an empty map and not null. At boot such an entry then fails in
// addActiveBinding for want of "aud" and is counted as failed.
errors::MapPtr fromJson(const util::jsonutil::Json& j) {
  auto v = errors::FromJson(j);
  if (auto* m = v.getIf<errors::MapPtr>(); m && *m) return *m;
  return std::make_shared<errors::Map>();
}

}  // namespace

// Works on a fresh map because handleAudienceClaims later erases "aud" from it, while the caller's
// claims must keep theirs. Empty lists and values that are not lists are taken over as they are;
// null claims give an empty map.
errors::MapPtr flattenClaimsArrays(const errors::MapPtr& claims) {
  auto out = std::make_shared<errors::Map>();
  if (!claims) return out;
  for (const auto& [k, v] : *claims) {
    auto* l = v.getIf<errors::ListPtr>();
    if (l && *l && !(*l)->empty()) {
      errors::List texts;
      texts.reserve((*l)->size());
      for (const auto& x : **l) texts.emplace_back(x.text());
      out->emplace(k, errors::Value(std::move(texts)));
    } else {
      out->emplace(k, v);
    }
  }
  return out;
}

// A text "a, b" gives the audiences "a" and "b". An empty text gives one empty audience, and an
// empty list gives none, so FindBindings does not return that binding for any audience. On an
// error the claims are left as they were.
errors::Result<std::vector<std::string>> handleAudienceClaims(errors::Map& claims) {
  std::vector<std::string> aud;
  auto it = claims.find("aud");
  bool ok = false;
  if (it != claims.end()) {
    if (auto* s = it->second.getIf<std::string>()) {
      size_t start = 0;
      while (true) {
        const size_t comma = s->find(',', start);
        // For the last part comma is npos, so the count exceeds what is left and substr stops at
        // the end of the text. After a trailing comma start equals the size, which substr still
        // accepts and turns into an empty audience.
        aud.push_back(trim(std::string_view(*s).substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      ok = true;
    } else if (auto* l = it->second.getIf<errors::ListPtr>(); l && *l) {
      ok = true;
      // Entries of a list are taken without trimming, unlike the parts of a text. One entry that
      // is not a text refuses the whole claim.
      for (const auto& x : **l) {
        auto* t = x.getIf<std::string>();
        if (!t) {
          ok = false;
          break;
        }
        aud.push_back(*t);
      }
    }
  }
  if (!ok) return fail("invalid verifier definition - 'aud' is required in claims");
  // The iterator is valid here, since ok is set only after "aud" was found.
  claims.erase(it);
  return aud;
}

GroupBindingContext::GroupBindingContext(trans::ClientMaker makeEthClient, VerifierConfigFn verifierConfig,
                                         std::shared_ptr<vyn_db::ActiveBindingDB> bindingDb, Options opts)
    : makeEthClient_(std::move(makeEthClient)),
      verifierConfig_(std::move(verifierConfig)),
      bindingDb_(std::move(bindingDb)),
      log_(opts.lg ? opts.lg : &log::Default()),
      verifier_(std::move(opts.verifier)) {}

// Normalises and checks first and changes the map last, so an error leaves the group's earlier
// binding in place. It does not write to the store; ChangeGroupStatus does that, and boot has read
// its data from there.
errors::Result<BindingPtr> GroupBindingContext::addActiveBinding(const id::ID& spaceId, const id::ID& groupId,
                                                                 const std::string& issuer,
                                                                 const errors::MapPtr& rawClaims) {
  auto claims = flattenClaimsArrays(rawClaims);
  auto aud = handleAudienceClaims(*claims);
  if (!aud) return std::unexpected(aud.error());
  auto b = std::make_shared<GroupBinding>();
  b->Issuer = issuer;
  b->Audience = std::move(*aud);
  b->SpaceId = spaceId;
  b->GroupId = groupId;
  b->Claims = std::move(claims);
  // Made const before it is shared, because readers use the binding after they have released the
  // lock.
  BindingPtr filed = std::move(b);
  std::unique_lock g(mtxBindings_);
  activeBindings_.insert_or_assign(groupId.String(), filed);
  return filed;
}

// Returns null for an unknown group. The pointer is copied under the lock, so the binding outlives
// a removal that follows at once.
BindingPtr GroupBindingContext::Find(const std::string& groupIdText) const {
  std::shared_lock g(mtxBindings_);
  auto it = activeBindings_.find(groupIdText);
  return it == activeBindings_.end() ? nullptr : it->second;
}

size_t GroupBindingContext::Size() const {
  std::shared_lock g(mtxBindings_);
  return activeBindings_.size();
}

// Scans all bindings, as the map is keyed by group and not by issuer. Both comparisons are exact,
// so an issuer that differs only by a final slash does not match. No match gives an empty list and
// not an error.
errors::Result<std::vector<BindingPtr>> GroupBindingContext::FindBindings(std::string_view issuer,
                                                                          std::string_view audience) const {
  std::vector<BindingPtr> out;
  std::shared_lock g(mtxBindings_);
  for (const auto& [gid, b] : activeBindings_) {
    if (b->Issuer != issuer) continue;
    for (const auto& a : b->Audience)
      if (a == audience) out.push_back(b);
  }
  return out;
}

errors::Result<oauth::Claims> GroupBindingContext::VerifyIDToken(std::string_view token,
                                                                 const oauth::VerifyConfig& cfg) const {
  return verifier_.Verify(token, cfg);
}

// Disabling needs only memory and store; enabling also asks the chain and the configuration
// source. The steps of enabling run from check to fetch to store to memory, and a failure ends the
// call at that step.
errors::Result<void> GroupBindingContext::ChangeGroupStatus(const Address& group, bool enabled) {
  const id::ID groupId = id::NewID(id::Group, group.view());
  const std::string gid = groupId.String();
  if (!enabled) {
    BindingPtr was;
    {
      std::unique_lock g(mtxBindings_);
      if (auto it = activeBindings_.find(gid); it != activeBindings_.end()) {
        // Kept beyond the erase, because the store entry is deleted by the binding's own space and
        // issuer.
        was = it->second;
        activeBindings_.erase(it);
      }
    }
    // Disabling a group without a binding in memory succeeds and leaves the store alone.
    if (!was) return {};
    auto stored = bindingDb_->DeleteActiveBinding(util::ethutil::IDToAddress(was->SpaceId), group, was->Issuer);
    if (!stored) return std::unexpected(stored.error());
    lg().Info("removed active OAuth GROUP BINDING", "group ID", gid, "issuer", was->Issuer, "audience",
              join(was->Audience), "was active", true, "was stored", *stored);
    return {};
  }

  auto client = makeEthClient_();
  if (!client) return std::unexpected(client.error());
  // Closes the client on every return below, including the error paths.
  trans::ClientCloser closer(*client);

  // Any contract can emit the event; only a group of known code is asked for its space and configuration.
  auto code = (*client)->codeAt(group, std::nullopt);
  // A failed call and unknown code both end here, before the contract's own answers are used for
  // anything.
  if (!code || !IsKnownGroupCode(*code)) {
    auto err = code ? errors::Str("contract is not an access group of this deployment: " + group.hex())
                    : errors::Str(code.error().message);
    lg().Warn("FAILED to enable oauth for group - contract info failure", "group ID", gid, "error", err);
    return std::unexpected(err);
  }
  auto info = trans::GetGroupInfo(*client, group);
  if (!info) {
    lg().Warn("FAILED to enable oauth for group - contract info failure", "group ID", gid, "error",
              clipped(info.error()));
    return std::unexpected(info.error());
  }
  const id::ID spaceId = id::NewID(id::QSpace, info->space.view());
  // The object hash just read from the group selects which configuration is fetched.
  auto cfg = verifierConfig_(spaceId, groupId, info->objectHash);
  if (!cfg) {
    lg().Warn("FAILED to enable oauth for group - fabric fetch failure", "group ID", gid, "error",
              clipped(cfg.error()));
    return std::unexpected(cfg.error());
  }
  // Stored before it is validated: a configuration that does not validate is refused again at every boot.
  auto written = bindingDb_->PutActiveBinding(info->space, group, cfg->Issuer, toJson(cfg->Claims));
  if (!written) return std::unexpected(written.error());
  // Must be read before addActiveBinding replaces the entry; afterwards the old issuer and space
  // would be lost. If the issuer changes from A to B, B's entry has been written and A's is
  // deleted below. If neither issuer nor space changed, the deletion is skipped, as it would hit
  // the entry just written.
  BindingPtr before = Find(gid);
  // Gets the same raw claims that were stored, "aud" included, so the next boot repeats this
  // normalisation on equal input.
  auto b = addActiveBinding(spaceId, groupId, cfg->Issuer, cfg->Claims);
  if (!b) {
    lg().Warn("FAILED to enable oauth for group - invalid binding", "group ID", gid, "error", clipped(b.error()));
    return std::unexpected(b.error());
  }
  // One stored binding per group: an entry of its earlier issuer or space would come back at the next boot.
  if (before && (before->Issuer != cfg->Issuer || !(before->SpaceId == spaceId))) {
    auto gone = bindingDb_->DeleteActiveBinding(util::ethutil::IDToAddress(before->SpaceId), group, before->Issuer);
    if (!gone) return std::unexpected(gone.error());
  }
  // The store's flag decides only whether this is logged; the binding in memory has been replaced
  // either way.
  if (*written)
    lg().Info("found and updated active OAuth GROUP BINDING", "group ID", gid, "issuer", cfg->Issuer, "audience",
              join((*b)->Audience));
  return {};
}

errors::Result<void> GroupBindingContext::RefreshBindContext(const config::OauthConfig& oauthConfig) {
  auto eventId = trans::GetABIEventIdByName(contracts::build::BaseAccessControlGroupABIJSON, "OAuthStatusChanged");
  if (!eventId) return std::unexpected(eventId.error());
  const auto* event = trans::GroupABI().event("OAuthStatusChanged");
  if (!event) return fail("could not find event in ABI: OAuthStatusChanged");
  std::map<Address, bool> state;  // the last state of each group on the chain
  trans::LogFilter filter;
  // Filters by the event alone and not by address, so logs of any contract arrive.
  // ChangeGroupStatus sorts out foreign contracts when it checks their code.
  filter.topics = {{*eventId}};
  auto scanned = trans::VisitBlockLogs(makeEthClient_, filter, [&](const std::vector<eth::Log>& logs) -> errors::Result<void> {
    for (const auto& l : logs) {
      auto vals = trans::GroupABI().unpackLog("OAuthStatusChanged", l.topics, l.data);
      if (!vals) return fail(vals.error().message);
      const bool* en = vals->empty() ? nullptr : std::get_if<bool>(&(*vals)[0].v);
      if (!en) return fail("abi: OAuthStatusChanged without its enabled flag");
      // A later log overwrites an earlier one: true followed by false leaves false. This relies on
      // the logs being visited in chain order.
      state[l.address] = *en;
    }
    return {};
  });
  // No group has been changed yet when the scan fails.
  if (!scanned) return std::unexpected(scanned.error());

  int cntErr = 0;
  // Configured groups go first. One that is enabled leaves state, so a false from the chain cannot
  // disable it in the loop below. One that fails stays in state and is then treated as the chain
  // says, so cntErr counts failed attempts and not groups.
  for (const auto& text : oauthConfig.GroupList) {
    auto addr = util::ethutil::IDStringToAddress(text);
    if (!addr) {
      lg().Error("configured Oauth group is not valid ID", "group ID", text);
      // An unreadable ID is logged and skipped without being added to cntErr.
      continue;
    }
    if (ChangeGroupStatus(*addr, true))
      state.erase(*addr);
    else
      ++cntErr;
  }
  for (const auto& [addr, enabled] : state)
    if (!ChangeGroupStatus(addr, enabled)) ++cntErr;
  // The refresh count is what remained in state, so it omits the configured groups that were
  // enabled above but includes failures.
  lg().Info("found and refreshed Oauth GROUP BINDINGS", "count refresh", state.size(), "cnt error", cntErr);
  return {};
}

errors::Result<std::shared_ptr<GroupBindingContext>> BootBindContext(trans::ClientMaker makeEthClient,
                                                                     VerifierConfigFn verifierConfig,
                                                                     std::shared_ptr<vyn_db::ActiveBindingDB> bindingDb,
                                                                     Options opts) {
  // bindingDb is copied and not moved, because the walk below still uses it.
  auto ctx = std::make_shared<GroupBindingContext>(std::move(makeEthClient), std::move(verifierConfig), bindingDb,
                                                   std::move(opts));
  int booted = 0, failed = 0;
  auto walked = bindingDb->IterateActiveBindings(
      [&](const Address& space, const Address& group, const std::string& issuer,
          const vyn_db::ActiveBindingDB::Claims& claims) -> errors::Result<void> {
        const id::ID spaceId = id::NewID(id::QSpace, space.view());
        const id::ID groupId = id::NewID(id::Group, group.view());
        // Counted before the binding is checked: 5 booted with 1 failed means 4 were filed.
        ++booted;
        auto b = ctx->addActiveBinding(spaceId, groupId, issuer, fromJson(claims));
        if (!b) {
          ++failed;
          ctx->lg().Error("failed to boot Oauth GROUP BINDING - CONTINUING", "space ID", spaceId.String(), "group ID",
                          groupId.String(), "issuer", issuer, "error", b.error());
          // Returns success so that one bad entry does not end the walk.
          return {};
        }
        // Looked up for the log line only; a missing "groups" claim is logged as an empty value.
        auto groups = (*b)->Claims->find("groups");
        ctx->lg().Debug("successfully booted Oauth GROUP BINDING", "space ID", spaceId.String(), "group ID",
                        groupId.String(), "issuer", issuer, "audience", join((*b)->Audience), "groups",
                        groups == (*b)->Claims->end() ? errors::Value() : groups->second);
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  ctx->lg().Info("found and BOOTED Oauth GROUP BINDINGS", "count booted", booted, "count error", failed);
  return ctx;
}

errors::Result<std::shared_ptr<GroupBindingContext>> BootBindContext(trans::ClientMaker makeEthClient,
                                                                     std::shared_ptr<key_man::KeyManager> keyMan,
                                                                     std::shared_ptr<vyn_db::ActiveBindingDB> bindingDb,
                                                                     Options opts) {
  // The lambda holds its own shared pointer, so the key manager lives at least as long as the
  // context that keeps the function.
  VerifierConfigFn fetch = [keyMan](const id::ID& space, const id::ID& group, std::string_view hash) {
    return keyMan->GetJWTVerifierConfig(space, group, hash);
  };
  return BootBindContext(std::move(makeEthClient), std::move(fetch), std::move(bindingDb), std::move(opts));
}

}  // namespace vyn::server::oauth_binding
