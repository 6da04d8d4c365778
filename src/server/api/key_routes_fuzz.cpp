// The key service's routes on a request as a client sends it (request line, header lines, empty line,
// body; see otp::testing::RequestFromText), from the loopback interface or from elsewhere (the first
// byte). Behind the routes, made once per process: a content space on the simulated chain with a group
// that has rights on its first content object, the real access-request code with the node's authority,
// the one-time code state of otp::testing (fresh per input), and a binding context that knows three
// bindings of the issuer "https://idp.example" for the audience "vyn" and takes an ID token's claims as
// they are written (its signature is not checked): so the token and group paths behind "/jwt/q" and
// "/jwt/wlt" are reached by a fuzzer that cannot sign. The texts "@content@" and "@other@" in the input
// stand for the addresses of the first and second content object. Every request gets an HTTP status;
// nothing escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "eth/common/keccak.hpp"
#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/oauth/claims.hpp"
#include "src/otp/testing.hpp"
#include "src/server/api/key_routes.hpp"
#include "src/log/log.hpp"
#include "src/server/svc/key_server.hpp"
#include "src/server/trans/catalogue.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace api = vyn::server::api;
namespace svc = vyn::server::svc;
namespace otp = vyn::otp;
namespace errors = vyn::errors;
namespace ob = vyn::server::oauth_binding;
namespace cb = vyn::contracts::build;
namespace id = vyn::format::id;
using eth::Address;

namespace {

constexpr std::string_view kIssuer = "https://idp.example";
constexpr int64_t kNow = 1'750'000'000'000;

[[noreturn]] void setupFailed(const char* what) {
  std::fprintf(stderr, "key_routes fuzz: set-up failed: %s\n", what);
  std::abort();
}

// A provider's bindings without the provider: the claims of a token are taken as written, after the same
// issuer and audience checks the real verifier makes.
class ClaimsAsWritten final : public ob::BindingContext {
 public:
  std::vector<ob::BindingPtr> bindings;

  errors::Result<void> ChangeGroupStatus(const Address&, bool) override { return {}; }
  errors::Result<std::vector<ob::BindingPtr>> FindBindings(std::string_view issuer,
                                                           std::string_view audience) const override {
    std::vector<ob::BindingPtr> out;
    for (const auto& b : bindings)
      if (b->Issuer == issuer)
        for (const auto& a : b->Audience)
          if (a == audience) out.push_back(b);
    return out;
  }
  bool ForTest() const override { return false; }
  errors::Result<vyn::oauth::Claims> VerifyIDToken(std::string_view token,
                                                   const vyn::oauth::VerifyConfig& cfg) const override {
    auto claims = vyn::oauth::BaseParseJWTToken(vyn::oauth::StripBearer(token));
    if (!claims) return claims;
    const std::string* iss = vyn::oauth::ClaimText(*claims, "iss");
    if (!iss || *iss != cfg.issuer) return std::unexpected(errors::Str("id token issued by another provider"));
    return claims;
  }
};

struct Chain {
  vyn::log::Registry logs{vyn::log::Config{.Level = "debug", .Handler = "discard"}};  // read, never kept
  vyn::tests::chainsim::SimChain chain{2};
  vyn::tests::chainsim::ContentSpace space;
  std::shared_ptr<vyn::auth::SecpAuthorizer> kms;
  ClaimsAsWritten bindings;
  std::string contentHex, otherHex;

  Chain() {
    auto owner = chain.Manager(0, &logs.Default());
    auto s = vyn::tests::chainsim::DeployContentSpace(*owner, 2);
    if (!s) setupFailed("content space");
    space = *s;
    contentHex = space.contents[0].hex();
    otherHex = space.contents[1].hex();
    auto client = chain.Maker()();
    if (!client) setupFailed("chain client");
    auto sp = cb::NewBaseContentSpace(space.space, *client);
    if (!sp) setupFailed("space binding");
    auto makeGroup = [&]() {
      auto r = owner->ExecWaitTrans([&](const auto& o) { return sp->CreateGroup(o); }, true);
      if (!r) setupFailed("group");
      auto g = vyn::server::trans::FindAndUnpackCreateGroup(r->logs);
      if (!g) setupFailed("group log");
      return g->GroupAddress;
    };
    const Address withRights = makeGroup(), withoutRights = makeGroup();
    auto g = cb::NewBaseAccessControlGroup(withRights, *client);
    if (!g) setupFailed("group binding");
    if (!owner->ExecWaitTrans([&](const auto& o) { return g->SetContentObjectRights(o, space.contents[0], 1, 2); }, true))
      setupFailed("group rights");
    auto cfg = std::make_shared<vyn::auth::AuthConfig>();
    cfg->InitDefaults();
    kms = vyn::auth::NewSecpAuthorizer(vyn::auth::NewKeyedSecpTrustProvider(chain.keys[0]), cfg);

    const id::ID spaceId = id::NewID(id::QSpace, space.space.view());
    auto groupsClaim = std::make_shared<errors::List>();
    groupsClaim->push_back(errors::Value(std::string("readers")));
    auto claims = std::make_shared<errors::Map>();
    (*claims)["groups"] = errors::Value(groupsClaim);
    bindings.bindings = {
        // Any user of the provider, on the group with rights.
        std::make_shared<ob::GroupBinding>(ob::GroupBinding{std::string(kIssuer), {"vyn"}, spaceId,
                                                            id::NewID(id::Group, withRights.view()), nullptr}),
        // Users whose "groups" claim holds "readers", on the group without rights.
        std::make_shared<ob::GroupBinding>(ob::GroupBinding{std::string(kIssuer), {"vyn", "other"}, spaceId,
                                                            id::NewID(id::Group, withoutRights.view()), claims}),
        // A group of another space.
        std::make_shared<ob::GroupBinding>(ob::GroupBinding{std::string(kIssuer), {"vyn"},
                                                            id::NewID(id::QSpace, eth::Bytes(20, 0x5a)),
                                                            id::NewID(id::Group, eth::Bytes(20, 0x5b)), nullptr}),
    };
  }

  errors::Result<vyn::channel::ContentRequest> request() {
    vyn::channel::RequestOptions o;
    o.lg = &logs.Default();
    o.nowMillis = [] { return kNow; };
    return vyn::channel::MakeContentRequest(
        chain.Maker(), [] { return vyn::channel::CallContext{}; }, kms,
        [](const Address&, const Address&, const Address&, uint64_t, const vyn::server::vyn_db::ChannelDetail&) {
          return errors::Result<bool>(false);  // never taken: every request is charged anew
        },
        [](const id::ID&, const id::ID&) -> errors::Result<id::ID> { return id::NewID(id::Tenant, eth::Bytes(20, 0x7e)); },
        o);
  }
};

errors::Result<Address> issuerUser(std::string_view issuer, std::string_view user) {
  std::string s(issuer);
  s.push_back('\0');
  s += user;
  return eth::BytesToAddress(eth::keccak256(eth::asBytes(s)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Chain chain;
  if (size == 0) return 0;
  // Fresh state for each input, so that an input does the same whatever ran before it.
  otp::testing::MemoryService service;
  api::KeyRouteEnv env;
  env.waitReady = [] { return errors::Result<void>{}; };
  env.makeContentRequest = [] { return chain.request(); };
  env.bindingContext = [] { return &chain.bindings; };
  env.makeIssuerUserAddress = issuerUser;
  env.extractExternalUserKey = [](std::string_view i, std::string_view u) {
    return chain.kms->ExtractExternalUserKey(eth::asBytes(i), eth::asBytes(u));
  };
  env.issuerAddress = [](std::string_view i) { return chain.kms->GetIssuerAddress(eth::asBytes(i)); };
  // Funding answers by the user's address: a new wallet, none needed, or a failure.
  env.fundExtWallet = [](const Address&, const Address&, const Address& user) -> errors::Result<std::optional<Address>> {
    switch (user[19] % 3) {
      case 0: return std::optional<Address>(user);
      case 1: return std::optional<Address>();
      default: return std::unexpected(errors::Str("funding failed"));
    }
  };
  env.otpService = [&service] { return &service; };
  env.nowMillis = [] { return kNow; };
  auto routes = std::make_shared<api::KeyRoutes>(std::move(env));
  svc::KeyRouteTable table;
  routes->Register(table);

  const char* remote = (data[0] & 1) ? "127.0.0.1:4000" : "[2001:db8::1]:4000";
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"@content@", chain.contentHex},
                                    {"@other@", chain.otherHex}})
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  auto hr = otp::testing::RequestFromText(text, remote);
  const svc::KeyRequest r =
      svc::MakeKeyRequest(std::move(hr.method), std::move(hr.target), std::move(hr.headers), std::move(hr.body), remote);
  const svc::KeyReply reply = table.Serve(r);
  if (reply.status < 200 || reply.status > 599) std::abort();
  // An access token handed out reads back.
  if (reply.status == 200 && !reply.body.empty() && r.path.starts_with("/jwt/q/") && !vyn::format::authtoken::FromString(reply.body))
    std::abort();
  (void)api::IsLoopbackRemote(r.remoteAddr);
  return 0;
}
