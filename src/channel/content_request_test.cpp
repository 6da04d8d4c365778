// Signed access and finalize requests on eth/sim with the real contracts and the queue in LevelDB.
#include "src/channel/content_request.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "src/channel/testing.hpp"
#include "src/ethutils/conversions.hpp"

namespace vyn::channel {
namespace {

namespace id = format::id;
using eth::Address;
using testing::kNow;
using TokenPtr = format::authtoken::TokenPtr;

// The text to compare against: a token yields the placeholder "<token>", so a request that
// unexpectedly succeeds fails the comparison instead of asking a success for its error.
std::string msg(const errors::Result<TokenPtr>& r) { return r ? "<token>" : r.error()->Message(); }

// Grants the wallet a right on contents[0] only. contents[1] and contents[2] start without one,
// which the tests on denied and open access depend on.
class RequestTest : public testing::ChannelEnv {
 protected:
  void SetUp() override {
    ChannelEnv::SetUp();
    // A fatal failure in the base set-up only returns from that function, so without this check
    // the next line could use contents that were never created.
    if (HasFatalFailure()) return;
    grantWallet(space.contents[0]);
  }
  const Address& content() const { return space.contents[0]; }
  // Reads the charge back under space, tenant, user and time stamp. The content is not part of the
  // key, which is why one time stamp cannot serve two contents. A read error fails the test, while
  // an absent record just gives none.
  std::optional<server::vyn_db::ChannelRec> stored(const Address& userAddr, int64_t ts) {
    auto key = server::vyn_db::ChannelDB::makeChannelKey("CHAN", space.space, *ethutils::IdToAddress(tenantId),
                                                         userAddr, uint64_t(ts));
    auto r = ch->GetRecord(key, Address());
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
};

TEST_F(RequestTest, AccessRequestIsRecordedAndAnsweredWithAReadToken) {
  auto tok = access(content(), kNow - 5, R"({"device":"tv"})");
  ASSERT_TRUE(tok) << msg(tok);
  const auto& t = **tok;
  EXPECT_EQ(t.Subject, id::NewID(id::User, user.address().view()).String());
  EXPECT_EQ(t.Grant, "read");
  EXPECT_EQ(t.QID, id::NewID(id::Q, content().view()));
  EXPECT_EQ(t.SID, id::NewID(id::QSpace, space.space.view()));
  EXPECT_EQ(t.LID, id::NewID(id::QLib, space.library.view()));
  EXPECT_EQ(t.IssuedAt.UnixMilli(), kNow - 5);
  // The lifetime of one day, 86'400'000 ms, counts from the request's time stamp and not from the
  // node's clock.
  EXPECT_EQ(t.Expires.UnixMilli(), kNow - 5 + 86'400'000);
  ASSERT_TRUE(t.Ctx);
  EXPECT_EQ(t.Ctx->at("usr").text(), "map[device:tv]");
  // The user is in no group yet: the key is present with an empty list.
  EXPECT_EQ(t.Ctx->at("vyn:groupIds").text(), "[]");
  EXPECT_TRUE((*tok)->SignerAddress().value_or(Address()) == chain.keys[0].address());
  EXPECT_EQ(log.count("successfully recorded STATE CHANNEL transaction"), 1u);
  // The size is that of the raw JSON text, not the number of entries: {"device":"tv"} has 15
  // characters.
  EXPECT_EQ(log.field("successfully recorded STATE CHANNEL transaction", "context size"), "15");

  auto rec = stored(user.address(), kNow - 5);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Details.OpCode, 1u);
  EXPECT_EQ(rec->Details.To, content());
  // The client's context is stored as two parallel lists, the value at an index belonging to the
  // key at the same index.
  EXPECT_EQ(rec->Details.CtxKeys, std::vector<std::string>{"device"});
  EXPECT_EQ(rec->Details.CtxVals, std::vector<std::string>{"tv"});

  // The time stamp is the user's nonce: again, or for another content of the tenant, it is refused.
  grantWallet(space.contents[1]);
  EXPECT_EQ(msg(access(content(), kNow - 5)), "duplicate nonce (timestamp) disallowed");
  // The right on this content was granted just before, so the refusal can only come from the time
  // stamp and not from the access decision.
  EXPECT_EQ(msg(access(space.contents[1], kNow - 5)), "duplicate nonce (timestamp) disallowed");
  EXPECT_TRUE(access(space.contents[1], kNow - 4));
  // The charges at kNow - 5 and kNow - 4; the two refused requests left nothing behind.
  EXPECT_EQ(ch->CountAll(), 2u);

  // Settled (removed from the queue), the signed request still cannot be recorded again.
  ASSERT_TRUE(*ch->DeleteChannel(space.space, *ethutils::IdToAddress(tenantId), user.address(), kNow - 5));
  EXPECT_EQ(msg(access(content(), kNow - 5)), "duplicate nonce (timestamp) disallowed");
  EXPECT_EQ(ch->CountAll(), 1u);
  // A client left open by one of the requests above, refused ones included, would raise this
  // number.
  EXPECT_EQ(chain.OpenClients(), 2);  // the two transaction managers' own
}

TEST_F(RequestTest, TimestampWindowBounds) {
  // In seconds: four days against a window of three, so even a request at kNow - w gets a token
  // with a day left.
  authCfg->TokenExpiration = 4 * 86400;  // tokens outlive the window, so that only the window decides
  const int64_t w = TimestampWindowMillis;
  // Pins the constant to three days (3 * 86'400'000). The cases below are computed from it and
  // would not notice a changed window.
  ASSERT_EQ(w, 259'200'000);
  struct Case {
    int64_t ts;
    bool ok;
  } cases[] = {{kNow - w, true}, {kNow + w, true}, {kNow - w - 1, false}, {kNow + w + 1, false},
               {kNow / 1000, false}, {0, false}, {INT64_MIN, false}, {INT64_MAX, false}};
  // Both bounds are accepted and one millisecond beyond either is not. kNow / 1000 is a time stamp
  // sent in seconds. The extreme values check the distance calculation itself: kNow - INT64_MIN
  // does not fit in an int64_t.
  for (const auto& c : cases) {
    auto r = access(content(), c.ts);
    if (c.ok)
      EXPECT_TRUE(r) << c.ts << ": " << msg(r);
    else
      EXPECT_EQ(msg(r), "timestamp outside allowed window of +/- 3 days. note that expected unit is milliseconds")
          << c.ts;
  }
  EXPECT_EQ(ch->CountAll(), 2u);

  // With the default lifetime of a day, a request two days old would get a token that is already expired:
  // refused before anything is recorded.
  authCfg->TokenExpiration = 86400;
  // Two days old is inside the window, but a token issued then for one day expired a day ago.
  EXPECT_EQ(msg(access(content(), kNow - 2 * 86'400'000)),
            "request timestamp too old - its access token would already be expired");
  EXPECT_TRUE(access(content(), kNow - 86'400'000));  // expires exactly now
  // The two from the window bounds plus the one that expires exactly now.
  EXPECT_EQ(ch->CountAll(), 3u);
}

TEST_F(RequestTest, SignatureAndAmountRules) {
  const Address u = user.address();
  // V 27 and V 0 recover the same signer; the record holds V 0 either way.
  for (int64_t ts : {kNow - 100, kNow - 101}) {
    // Picks the form of V, the last of the 65 signature bytes (index 64), after R and S of 32
    // bytes each.
    const bool v27 = ts == kNow - 100;
    auto r = request().HandleContentRequest(1, u, content(), eth::BigInt(0L), ts,
                                            testing::ChannelEnv::chit(user, u, content(), eth::BigInt(0L), ts, v27),
                                            std::nullopt);
    ASSERT_TRUE(r) << msg(r);
    auto rec = stored(u, ts);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Details.Sig.size(), 65u);
    EXPECT_LT(rec->Details.Sig[64], 2);
  }
  // The low 64 bits of this amount are all zero, so a check that narrowed it to 64 bits would take
  // it for zero and let the access request pass.
  const eth::BigInt big = eth::BigInt::fromBigEndian(eth::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0});  // 2^64
  const eth::PrivateKey other = chain.keys[3];
  // The chit names the user whatever key signs it, so signing with the other key gives a
  // well-formed signature whose signer is not the user.
  auto sig = [&](const eth::PrivateKey& k, const eth::BigInt& amount, int64_t ts) {
    return chit(k, u, content(), amount, ts);
  };
  struct Case {
    std::string name;
    uint32_t op;
    // The amount handed to the handler, which may differ from the signed one. With 7 sent and 8
    // signed, recovery runs over another hash and yields some other address, hence the error about
    // the signer.
    std::optional<eth::BigInt> amount;
    int64_t ts;
    eth::Bytes sig;
    std::optional<std::string_view> ctx;
    std::string want;  // empty: recorded; "<json>": the JSON reader's error
  } cases[] = {
      {"access with amount 1", 1, eth::BigInt(1L), kNow - 1, sig(user, eth::BigInt(1L), kNow - 1), {},
       "non-zero access request value amount is not currently supported"},
      {"access with amount 2^64", 1, big, kNow - 2, sig(user, big, kNow - 2), {},
       "non-zero access request value amount is not currently supported"},
      {"finalize with amount 2^64", 2, big, kNow - 3, sig(user, big, kNow - 3), {}, ""},
      {"64-byte signature", 1, eth::BigInt(0L), kNow - 4, eth::Bytes(64, 1), {}, "invalid signature length"},
      {"signed by another key", 1, eth::BigInt(0L), kNow - 5, sig(other, eth::BigInt(0L), kNow - 5), {},
       "invalid access request - user and signer address do not match"},
      {"signed over another amount", 2, eth::BigInt(7L), kNow - 6, sig(user, eth::BigInt(8L), kNow - 6), {},
       "invalid access request - user and signer address do not match"},
      {"no amount", 1, std::nullopt, kNow - 7, sig(user, eth::BigInt(0L), kNow - 7), {},
       "invalid request - amount value required"},
      {"context value not a text", 1, eth::BigInt(0L), kNow - 8, sig(user, eth::BigInt(0L), kNow - 8), R"({"n":5})",
       "<json>"},
  };
  const auto before = ch->CountAll();
  for (auto& c : cases) {
    // Each case has a time stamp of its own, also apart from the two used above, so no expected
    // error can be masked by the duplicate check.
    auto r = request().HandleContentRequest(c.op, u, content(), c.amount, c.ts, c.sig, c.ctx);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << msg(r);
      EXPECT_EQ(stored(u, c.ts)->Details.Amount, *c.amount) << c.name;
      // The one case that is recorded is a finalize request, hence the fixed 2; a further accepted
      // case with op 1 would need c.op here.
      EXPECT_EQ(stored(u, c.ts)->Details.OpCode, 2u) << c.name;
    } else if (c.want == "<json>") {
      EXPECT_FALSE(r) << c.name;
    } else {
      EXPECT_EQ(msg(r), c.want) << c.name;
    }
  }
  EXPECT_EQ(ch->CountAll(), before + 1);

  // A node that is not the content's KMS.
  auto stranger = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(chain.keys[3]), authCfg);
  // Rights and signature are in order here; only the node's key differs.
  EXPECT_EQ(msg(request(stranger).HandleContentRequest(1, u, content(), eth::BigInt(0L), kNow - 9,
                                                       chit(user, u, content(), eth::BigInt(0L), kNow - 9),
                                                       std::nullopt)),
            "authorization failure - this service is not a valid KMS for specified content");
  EXPECT_EQ(MakeContentRequest(chain.Maker(), nullptr, nullptr, nullptr, nullptr).error()->Message(),
            "authorization failure - this service is not a KMS");
}

TEST_F(RequestTest, RightsAndTheAuthContext) {
  const Address denied = space.contents[1], open = space.contents[2];
  auto no = access(denied, kNow - 1);
  EXPECT_EQ(msg(no), "access denied for user " + user.address().hex() + ", content address " + denied.hex() +
                         ", space address " + space.space.hex());
  EXPECT_EQ(log.count("AUTH: access DENIED for user"), 1u);

  // Visibility 10: allowed without a right; the wallet's groups are still collected.
  const Address g = createGroup();
  // The membership lasts for the rest of the test, so the later tokens list this group too.
  addMember(g, user.address());
  setVisibility(open, 10);
  auto vis = access(open, kNow - 2);
  ASSERT_TRUE(vis) << msg(vis);
  EXPECT_EQ((*vis)->Ctx->at("vyn:groupIds").text(), "[" + id::NewID(id::Group, g.view()).String() + "]");

  // "_AUTH_CONTEXT" of content and wallet: the wallet wins on equal keys, but never over the KMS's keys.
  putMeta(owner, content(), "_AUTH_CONTEXT", R"({"a":"content","b":"content","vyn":"c"})");
  putMeta(userTm, wallet, "_AUTH_CONTEXT", R"({"b":"wallet","vyn:groupIds":["igrpforged"],"usr":{"x":"y"}})");
  auto merged = access(content(), kNow - 3);
  ASSERT_TRUE(merged) << msg(merged);
  const auto& ctx = *(*merged)->Ctx;
  EXPECT_EQ(ctx.at("a").text(), "content");
  EXPECT_EQ(ctx.at("b").text(), "wallet");
  EXPECT_EQ(ctx.at("vyn:groupIds").text(), "[" + id::NewID(id::Group, g.view()).String() + "]");
  EXPECT_FALSE(ctx.contains("usr"));  // the request sent no context
  EXPECT_EQ(ctx.at("vyn").text(), "c");  // the content owner's own key stays
  // The two are "vyn:groupIds" and "usr"; "b" is an ordinary key and passes.
  EXPECT_EQ(log.count("AUTH: wallet context key reserved for the KMS ignored"), 2u);

  // A value that is not a JSON object fails the request; JSON null counts as empty.
  putMeta(userTm, wallet, "_AUTH_CONTEXT", "[1,2]");
  EXPECT_EQ(msg(access(content(), kNow - 4)), "invalid _AUTH_CONTEXT metadata: not a JSON object");
  putMeta(userTm, wallet, "_AUTH_CONTEXT", "null");
  auto nul = access(content(), kNow - 5);
  ASSERT_TRUE(nul) << msg(nul);
  // With the wallet's context empty, nothing overrides the content's own "b".
  EXPECT_EQ((*nul)->Ctx->at("b").text(), "content");

  // A contract without getMeta(bytes) contributes an empty context without a call: the KMS manager.
  auto none = checkAuthContextMeta(client(), space.kmsManager);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
}

TEST_F(RequestTest, AHundredGroupsAreListedAHundredAndOneAreNot) {
  std::vector<Address> groups;
  // One group more than MaxCtxGroups; the user joins the last one only after the first request.
  for (int i = 0; i < 101; ++i) groups.push_back(createGroup());
  for (int i = 0; i < 100; ++i) addMember(groups[i], user.address());
  auto hundred = access(content(), kNow - 1);
  ASSERT_TRUE(hundred) << msg(hundred);
  auto* ids = (*hundred)->Ctx->at("vyn:groupIds").getIf<errors::ListPtr>();
  // Checks both the pointer, null if the value is not a list, and the list it points to.
  ASSERT_TRUE(ids && *ids);
  EXPECT_EQ((*ids)->size(), 100u);
  addMember(groups[100], user.address());
  auto more = access(content(), kNow - 2);
  ASSERT_TRUE(more) << msg(more);
  // Above the limit the list is left out as a whole, not cut to 100, and access is still granted.
  EXPECT_FALSE((*more)->Ctx && (*more)->Ctx->contains("vyn:groupIds"));
}

TEST_F(RequestTest, ThirtyTwoThreadsOnOneKeyRecordOneCharge) {
  // One signature for all threads, so that they compete for the same user and time stamp.
  const eth::Bytes sig = chit(user, user.address(), content(), eth::BigInt(0L), kNow - 1);
  std::atomic<int> ok{0}, dup{0};
  std::vector<std::string> other;
  std::mutex mu;
  std::barrier start(32);
  {
    // The threads join at the end of this block, so the counters below are read only after all of
    // them are done.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 32; ++i)
      ts.emplace_back([&] {
        auto req = request();
        // Handlers are built before the barrier, so that the requests themselves start together
        // and overlap.
        start.arrive_and_wait();
        auto r = req.HandleContentRequest(1, user.address(), content(), eth::BigInt(0L), kNow - 1, sig, std::nullopt);
        if (r) {
          ++ok;
        } else if (r.error()->Message() == "duplicate nonce (timestamp) disallowed") {
          ++dup;
        } else {
          std::lock_guard g(mu);
          other.push_back(r.error()->Message());
        }
      });
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(dup.load(), 31);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(other.empty()) << other.front();
  EXPECT_EQ(ch->CountAll(), 1u);
}

}  // namespace
}  // namespace vyn::channel
