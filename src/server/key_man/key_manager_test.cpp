// The key manager with a real KMS authority against the fake content node.
#include "src/server/key_man/key_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "eth/common/testing.hpp"
#include "eth/crypto/bls12381.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/client/concrypt/testing.hpp"
#include "src/format/kid.hpp"
#include "src/format/kms_item.hpp"
#include "src/utc/utc.hpp"
#include "eth/rpc/runtime.hpp"
#include "src/server/trans/call_abort.hpp"
#include "tests/fakes/content_node.hpp"
#include "tests/fakes/mute_server.hpp"

namespace vyn::server::key_man {
namespace {

namespace id = format::id;
namespace keys = format::keys;
using client::concrypt::PrimaryKey;
using client::concrypt::testing::SampleRecord;
using tests::fakes::ContentNode;

eth::PrivateKey key(uint8_t k) {
  eth::Bytes b(32, 0);
  b[31] = k;
  return *eth::PrivateKey::fromBytes(b);
}

// The KMS authority, counting its Diffie-Hellman steps (one per KMS item read); each may be slowed down.
class CountingAuthority final : public auth::SecpAuthorizer {
 public:
  explicit CountingAuthority(std::shared_ptr<auth::SecpAuthorizer> a) : a_(std::move(a)) {}
  mutable std::atomic<int> ecdh{0};
  std::chrono::milliseconds delay{0};

  errors::Result<format::authtoken::TokenPtr> AuthorizeDirect(const id::ID& s, const id::ID& l, const id::ID& q,
                                                             std::string_view u, std::string_view g, std::int64_t t,
                                                             const errors::MapPtr& c) const override {
    return a_->AuthorizeDirect(s, l, q, u, g, t, c);
  }
  errors::Result<format::authtoken::TokenPtr> AuthorizePlainToken(const id::ID& s, const id::ID& l, const id::ID& q,
                                                                 std::string_view u, std::int64_t t,
                                                                 const errors::MapPtr& c) const override {
    return a_->AuthorizePlainToken(s, l, q, u, t, c);
  }
  bool ValidateTrustAddress(const eth::Address& x) const override { return a_->ValidateTrustAddress(x); }
  errors::Result<eth::Bytes> ECDH(eth::BytesView p) const override {
    ++ecdh;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);  // a slow decryption, to overlap the misses
    return a_->ECDH(p);
  }
  errors::Result<eth::PublicKey> ExternalUserPublicKey(eth::BytesView i, eth::BytesView u) const override {
    return a_->ExternalUserPublicKey(i, u);
  }
  errors::Result<eth::Bytes> ExternalUserSign(eth::BytesView i, eth::BytesView u, eth::BytesView d) const override {
    return a_->ExternalUserSign(i, u, d);
  }
  errors::Result<eth::PrivateKey> ExtractExternalUserKey(eth::BytesView i, eth::BytesView u) const override {
    return a_->ExtractExternalUserKey(i, u);
  }
  errors::Result<eth::Address> GetIssuerAddress(eth::BytesView i) const override { return a_->GetIssuerAddress(i); }
  eth::PublicKey GetPublicKey() const override { return a_->GetPublicKey(); }
  errors::Result<eth::Bytes> Sign(eth::BytesView d) const override { return a_->Sign(d); }

 private:
  std::shared_ptr<auth::SecpAuthorizer> a_;
};

const id::ID kSpace = id::NewID(id::QSpace, eth::Bytes(20, 0x71));
const id::ID kLib = id::NewID(id::QLib, eth::Bytes(20, 0x72));
const id::ID kQid = id::NewID(id::Q, eth::Bytes(20, 0x73));
const id::ID kOtherQid = id::NewID(id::Q, eth::Bytes(20, 0x74));

class KeyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(node.Start(), "");
    authority = std::make_shared<CountingAuthority>(
        auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(kms), nullptr));
    cfg = std::make_shared<config::VynSvcConfig>();
    cfg->InitDefaults();
    cfg->FabricUrl = node.Url();
  }
  std::shared_ptr<KeyManager> manager() { return NewKeyManager(authority, cfg); }
  // The KMS item of a record, written for this KMS.
  std::string item(const PrimaryKey& k) {
    auto json = k.MarshalJSON();
    auto pub = kms.publicKey();
    return *format::KmsEncrypt(eth::asBytes(*json), eth::BytesView(pub.data(), pub.size()));
  }
  // Stores the record on the content node as the object's "tamr.caps" metadata value (a JSON string).
  void store(const id::ID& lib, const id::ID& qid, const PrimaryKey& k) {
    node.PutCrypt(lib, qid, "tamr.caps." + id::NewID(id::KMS, kms.address().view()).String(), "\"" + item(k) + "\"");
  }
  std::string capsRequests() {
    int n = 0;
    for (auto& r : node.Requests()) n += r.target.find("/crypt/tamr.caps.") != std::string::npos;
    return std::to_string(n);
  }

  eth::PrivateKey kms = key(21);
  ContentNode node{ContentNode::Options{.trustedKms = kms.address()}};
  std::shared_ptr<CountingAuthority> authority;
  std::shared_ptr<config::VynSvcConfig> cfg;
};

TEST_F(KeyManagerTest, Identity) {
  auto m = manager();
  EXPECT_EQ(m->GetKMSAddr(), kms.address());
  EXPECT_EQ(m->GetAddress(), kms.address());
  EXPECT_EQ(m->GetKMSId(), id::NewID(id::KMS, kms.address().view()));
  auto kid = format::KFromString(m->GetEncPublicKey());
  ASSERT_TRUE(kid);
  EXPECT_EQ(kid->Code(), format::EthPublicKey);
  ASSERT_EQ(kid->Bytes().size(), 33u);
  EXPECT_TRUE(kid->Bytes()[0] == 2 || kid->Bytes()[0] == 3);
  // The authority's operations pass through.
  EXPECT_TRUE(m->ValidateTrustAddress(kms.address()));
  EXPECT_FALSE(m->ValidateTrustAddress(eth::Address()));
  auth::SecpAuthorizer& asAuthority = *m;
  EXPECT_EQ(asAuthority.GetPublicKey(), kms.publicKey());
}

TEST_F(KeyManagerTest, KeysFromARecordTextAndFromTheNode) {
  auto m = manager();
  const auto mine = SampleRecord(1, kSpace, kQid);
  // From the caller's text: no content node involved.
  auto fromText = m->GetConk(kSpace, kLib, kQid, item(mine));
  ASSERT_TRUE(fromText) << fromText.error()->Message();
  EXPECT_EQ(**fromText, mine);
  EXPECT_EQ(capsRequests(), "0");

  // From the node, with a read-crypt token the node checks (signed by this KMS, for this object).
  store(kLib, kOtherQid, SampleRecord(2, kSpace, kOtherQid));
  auto fromNode = m->GetConk(kSpace, kLib, kOtherQid, "");
  ASSERT_TRUE(fromNode) << fromNode.error()->Message();
  EXPECT_EQ((*fromNode)->SymmKey, SampleRecord(2, kSpace, kOtherQid).SymmKey);
  ASSERT_EQ(capsRequests(), "1");
  EXPECT_EQ(node.Requests().back().auth, "access");

  // Cached by (space, library, content) and the record text: the same text again is a hit; another library is
  // another entry.
  int before = authority->ecdh;
  const std::string mineText = item(mine);
  ASSERT_TRUE(m->GetConk(kSpace, kLib, kQid, mineText));
  auto again = m->GetConk(kSpace, kLib, kQid, mineText);
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, mine);
  EXPECT_EQ(authority->ecdh, before + 1);
  auto otherLib = id::NewID(id::QLib, eth::Bytes(20, 0x99));
  ASSERT_TRUE(m->GetConk(kSpace, otherLib, kQid, mineText));
  EXPECT_EQ(authority->ecdh, before + 2);

  // Without bearer tokens the node (which wants them) refuses the read.
  cfg->FabricAuth = false;
  auto noAuth = manager()->GetConk(kSpace, kLib, kOtherQid, "");
  ASSERT_FALSE(noAuth);
  EXPECT_NE(noAuth.error()->Message().find("401"), std::string::npos);
}

// A record given by one caller answers only requests that give the same record: another caller who gives
// another valid record for the same content, or none (the node's record), gets the keys of that record, in
// whichever order the requests come and however often they alternate.
TEST_F(KeyManagerTest, ARecordAnswersOnlyForItself) {
  const auto owners = SampleRecord(12, kSpace, kQid);
  const auto planted = SampleRecord(13, kSpace, kQid);  // valid for the content, made by someone else
  store(kLib, kQid, owners);
  const std::string ownText = item(owners), plantText = item(planted);
  // The owner's record in another KMS item: another text of the same keys is checked for itself too.
  const std::string ownOtherText = item(owners);
  ASSERT_NE(ownText, ownOtherText);
  struct Step {
    const std::string* text;  // the record text given; empty: read from the node
    const PrimaryKey* want;
  };
  const std::string none;
  const std::vector<std::vector<Step>> orders = {
      {{&plantText, &planted}, {&ownText, &owners}, {&none, &owners}, {&plantText, &planted}},
      {{&plantText, &planted}, {&none, &owners}, {&ownText, &owners}, {&ownOtherText, &owners}},
      {{&none, &owners}, {&plantText, &planted}, {&none, &owners}, {&ownText, &owners}},
      {{&ownText, &owners}, {&plantText, &planted}, {&ownText, &owners}, {&none, &owners}},
  };
  for (size_t o = 0; o < orders.size(); ++o) {
    auto m = manager();
    ASSERT_TRUE(m->Caching());
    for (int round = 0; round < 2; ++round)  // the second round is answered from the entries of the first
      for (size_t i = 0; i < orders[o].size(); ++i) {
        SCOPED_TRACE("order " + std::to_string(o) + " round " + std::to_string(round) + " step " + std::to_string(i));
        const Step& st = orders[o][i];
        auto got = m->GetConk(kSpace, kLib, kQid, *st.text);
        ASSERT_TRUE(got) << got.error()->Message();
        EXPECT_EQ(**got, *st.want);
      }
  }
  // The same through the re-encryption keys: the planted record does not reach the node's caller.
  namespace bls = eth::bls12381;
  if (!bls::available()) return;
  auto m = manager();
  auto point = (bls::G2Point::generator() * bls::scalarFromBigEndian(eth::asBytes("reader"))).encode();
  eth::Bytes tk{0x04};
  tk.insert(tk.end(), point.begin(), point.end());
  const auto target = format::NewKID(format::TgtPublicKey, tk).String();
  auto byPlanter = m->GetReEncryptionKeys(kSpace, kLib, kQid, target, plantText);
  ASSERT_TRUE(byPlanter) << byPlanter.error()->Message();
  EXPECT_EQ(byPlanter->SymmetricKey, planted.SymmKey.String());
  for (const std::string* text : {&ownText, &none}) {
    auto k = m->GetReEncryptionKeys(kSpace, kLib, kQid, target, *text);
    ASSERT_TRUE(k) << k.error()->Message();
    EXPECT_EQ(k->SymmetricKey, owners.SymmKey.String());
  }
}

TEST_F(KeyManagerTest, MismatchAndLegacyRecords) {
  auto m = manager();
  // A record naming another object is refused; the same record without "qid" is a legacy record.
  auto foreign = SampleRecord(3, kSpace, kOtherQid);
  auto refused = m->GetConk(kSpace, kLib, kQid, item(foreign));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->Message(), "CONK FAILED content validation check");
  auto otherSpace = m->GetConk(id::NewID(id::QSpace, eth::Bytes(20, 1)), kLib, kOtherQid, item(foreign));
  EXPECT_FALSE(otherSpace);

  // A legacy record stored with the object is the object's own.
  auto legacy = SampleRecord(4, id::ID(), id::ID());
  store(kLib, kQid, legacy);
  auto own = m->GetConk(kSpace, kLib, kQid, "");
  ASSERT_TRUE(own) << own.error()->Message();
  EXPECT_EQ((*own)->SymmKey, legacy.SymmKey);

  // A legacy record from the caller must be the object's own record: another one is refused and not cached,
  // the right one (in another item of the same keys) accepted.
  auto m2 = manager();
  auto replayed = m2->GetConk(kSpace, kLib, kQid, item(SampleRecord(5, id::ID(), id::ID())));
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error()->Message(), "CONK FAILED content validation check");
  auto matching = m2->GetConk(kSpace, kLib, kQid, item(legacy));
  ASSERT_TRUE(matching) << matching.error()->Message();
  EXPECT_EQ((*matching)->SymmKey, legacy.SymmKey);

  // Without a content node to confirm it, a legacy record from the caller is refused.
  cfg->FabricUrl.clear();
  auto unconfirmed = manager()->GetConk(kSpace, kLib, kQid, item(legacy));
  ASSERT_FALSE(unconfirmed);
  EXPECT_NE(unconfirmed.error()->Message().find("fabric url is not configured"), std::string::npos);
  // A record naming the content needs no content node.
  EXPECT_TRUE(manager()->GetConk(kSpace, kLib, kQid, item(SampleRecord(6, kSpace, kQid))));
}

TEST_F(KeyManagerTest, FailuresAreNotCached) {
  auto m = manager();
  cfg->FabricUrl.clear();
  auto noUrl = m->GetConk(kSpace, kLib, kQid, "");
  ASSERT_FALSE(noUrl);
  EXPECT_EQ(noUrl.error()->Message(), "cannot get crypt item from fabric - fabric url is not configured");
  auto broken = m->GetConk(kSpace, kLib, kQid, "AAAA");
  ASSERT_FALSE(broken);
  // The next request builds again and succeeds.
  auto ok = m->GetConk(kSpace, kLib, kQid, item(SampleRecord(7, kSpace, kQid)));
  ASSERT_TRUE(ok) << ok.error()->Message();

  // An empty JSON string in the metadata: no record.
  cfg->FabricUrl = node.Url();
  node.PutCrypt(kLib, kOtherQid, "tamr.caps." + m->GetKMSId().String(), "\"\"");
  auto empty = manager()->GetConk(kSpace, kLib, kOtherQid, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error()->Message(), "kms '" + m->GetKMSId().String() + "' conk string not found in content metadata: " +
                                          kLib.String() + ", " + kOtherQid.String());
}

TEST_F(KeyManagerTest, ConcurrentMissesDecryptOnce) {
  auto m = manager();
  store(kLib, kQid, SampleRecord(8, kSpace, kQid));
  authority->delay = std::chrono::milliseconds(100);
  authority->ecdh = 0;
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<ConkPtr> got(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = m->GetConk(kSpace, kLib, kQid, "");
      if (r) got[i] = *r;
    });
  threads.clear();
  EXPECT_EQ(authority->ecdh, 1);
  EXPECT_EQ(capsRequests(), "1");
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
}

TEST_F(KeyManagerTest, MaxConkBoundsTheDecryptedRecordsInAll) {
  cfg->MaxConk = 5;
  auto m = manager();
  constexpr int kThreads = 4, kObjects = 12;
  std::vector<id::ID> qids;
  std::vector<std::string> texts;
  for (int i = 0; i < kObjects; ++i) {
    qids.push_back(id::NewID(id::Q, eth::Bytes(20, uint8_t(0x80 + i))));
    texts.push_back(item(SampleRecord(uint8_t(i + 1), kSpace, qids.back())));
  }
  // Every thread reads every object twice (a miss, then a hit) and keeps only weak references; while the
  // threads still run, no more than MaxConk records may be alive.
  std::mutex mu;
  std::vector<std::weak_ptr<const PrimaryKey>> seen;
  std::latch read(kThreads), done(1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kObjects; ++i) {
          auto r = m->GetConk(kSpace, kLib, qids[i], texts[i]);
          if (!r) {
            ADD_FAILURE() << r.error()->Message();
            continue;
          }
          std::lock_guard g(mu);
          seen.push_back(*r);
        }
      read.count_down();
      done.wait();
    });
  read.wait();
  std::set<const PrimaryKey*> alive;
  for (auto& w : seen)
    if (auto p = w.lock()) alive.insert(p.get());
  EXPECT_LE(alive.size(), 5u);
  EXPECT_FALSE(alive.empty());
  done.count_down();
}

TEST_F(KeyManagerTest, NoCacheAndExpiry) {
  const auto text = item(SampleRecord(10, kSpace, kQid));
  cfg->MaxConk = 0;
  auto uncached = manager();
  EXPECT_FALSE(uncached->Caching());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(uncached->GetConk(kSpace, kLib, kQid, text));
  EXPECT_EQ(authority->ecdh, 3);

  // An entry expires ConkMaxAge after it was made.
  cfg->MaxConk = 100;
  auto m = manager();
  static std::atomic<std::int64_t> offsetNs{0};
  utc::nowFn = [] { return utc::SystemNow().Add(std::chrono::nanoseconds(offsetNs.load())); };
  struct Restore {
    ~Restore() { utc::nowFn = &utc::SystemNow; }
  } restore;
  authority->ecdh = 0;
  ASSERT_TRUE(m->GetConk(kSpace, kLib, kQid, text));
  offsetNs = std::chrono::nanoseconds(std::chrono::minutes(9)).count();
  ASSERT_TRUE(m->GetConk(kSpace, kLib, kQid, text));
  EXPECT_EQ(authority->ecdh, 1);
  offsetNs = std::chrono::nanoseconds(std::chrono::minutes(10)).count();
  ASSERT_TRUE(m->GetConk(kSpace, kLib, kQid, text));
  EXPECT_EQ(authority->ecdh, 2);
}

TEST_F(KeyManagerTest, JWTVerifierConfig) {
  auto m = manager();
  const auto group = id::NewID(id::Group, eth::Bytes(20, 0x75));
  auto pub = kms.publicKey();
  auto cfgItem = *format::KmsEncrypt(eth::asBytes(R"({"issuer":"https://id.example","claims":{"aud":"vyn"}})"),
                                     eth::BytesView(pub.data(), pub.size()));
  // Stored on the group's own object, in the library of the space's address.
  node.PutCrypt(id::NewID(id::QLib, kSpace.Bytes()), id::NewID(id::Q, group.Bytes()),
                "tamr.jwtv." + m->GetKMSId().String(), "\"" + cfgItem + "\"");
  auto got = m->GetJWTVerifierConfig(kSpace, group, "");
  ASSERT_TRUE(got) << got.error()->Message();
  EXPECT_EQ(got->Issuer, "https://id.example");
  EXPECT_EQ(got->Claims->at("aud").text(), "vyn");
  // The administrators' tool writes the item as a top-level member of the group object's metadata; it is read
  // the same way, also at that version's hash.
  const auto group2 = id::NewID(id::Group, eth::Bytes(20, 0x76));
  const auto hash = node.PutVersion(id::NewID(id::QLib, kSpace.Bytes()), id::NewID(id::Q, group2.Bytes()),
                                    R"({"tamr.jwtv.)" + m->GetKMSId().String() + R"(":")" + cfgItem + "\"}", {});
  for (const std::string& h : {std::string(), hash}) {
    auto fromMeta = m->GetJWTVerifierConfig(kSpace, group2, h);
    ASSERT_TRUE(fromMeta) << fromMeta.error()->Message();
    EXPECT_EQ(fromMeta->Issuer, "https://id.example");
  }
  // A version hash must be a content hash.
  EXPECT_FALSE(m->GetJWTVerifierConfig(kSpace, group, "hqp_abc"));
  EXPECT_FALSE(m->GetJWTVerifierConfig(kSpace, id::NewID(id::Group, eth::Bytes(20, 1)), ""));
}

// Configurations whose claims nest past the bound fail to read; the deepest accepted one reads.
TEST_F(KeyManagerTest, DeepJWTVerifierConfigs) {
  auto m = manager();
  auto pub = kms.publicKey();
  auto config = [](size_t claimLevels) {  // the document nests claimLevels + 1 levels
    return R"({"issuer":"https://id.example","claims":)" +
           eth::testing::nested(R"({"c":)", R"({"aud":"vyn"})", "}", claimLevels - 1) + "}";
  };
  struct Case {
    const char* what;
    size_t levels;
    bool reads;
  };
  const Case cases[] = {
      {"claims 40000 deep", 40'000, false},
      {"claims 100000 deep", 100'000, false},
      {"one level past the bound", 10'000, false},
      {"at the bound", 9'999, true},
      {"ordinary", 3, true},
  };
  uint8_t seed = 0x80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto group = id::NewID(id::Group, eth::Bytes(20, seed++));
    auto item = format::KmsEncrypt(eth::asBytes(config(c.levels)), eth::BytesView(pub.data(), pub.size()));
    ASSERT_TRUE(item);
    node.PutCrypt(id::NewID(id::QLib, kSpace.Bytes()), id::NewID(id::Q, group.Bytes()),
                  "tamr.jwtv." + m->GetKMSId().String(), "\"" + *item + "\"");
    auto got = m->GetJWTVerifierConfig(kSpace, group, "");
    if (!c.reads) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error()->Message().find("nesting deeper than 10000 levels"), std::string::npos)
          << got.error()->Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error()->Message();
    EXPECT_EQ(got->Issuer, "https://id.example");
    const errors::Map* claims = got->Claims.get();
    for (size_t i = 1; i < c.levels; ++i) {
      ASSERT_TRUE(claims->contains("c"));
      claims = claims->at("c").getIf<errors::MapPtr>()->get();
    }
    EXPECT_EQ(claims->at("aud").text(), "vyn");
  }
}

TEST_F(KeyManagerTest, ReEncryptionKeys) {
  namespace bls = eth::bls12381;
  if (!bls::available()) GTEST_SKIP() << "built without blst";
  auto m = manager();
  auto point = (bls::G2Point::generator() * bls::scalarFromBigEndian(eth::asBytes("reader"))).encode();
  eth::Bytes tk{0x04};
  tk.insert(tk.end(), point.begin(), point.end());
  const auto target = format::NewKID(format::TgtPublicKey, tk).String();
  const auto rec = SampleRecord(11, kSpace, kQid);
  auto keysOut = m->GetReEncryptionKeys(kSpace, kLib, kQid, target, item(rec));
  ASSERT_TRUE(keysOut) << keysOut.error()->Message();
  EXPECT_EQ(keysOut->SymmetricKey, rec.SymmKey.String());
  // A bad target is refused before the record is looked up.
  authority->ecdh = 0;
  auto bad = m->GetReEncryptionKeys(kSpace, kLib, kOtherQid, "ktpk1", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(authority->ecdh, 0);
  EXPECT_EQ(capsRequests(), "0");
}

// A content node that never answers holds a key request only while its call lasts: at the call's limit the
// read ends with "execution aborted", and the next call is answered by a node that does answer.
TEST_F(KeyManagerTest, AContentNodeReadEndsWithItsCall) {
  tests::fakes::MuteServer mute;
  ASSERT_EQ(mute.StartTcp(), "");
  cfg->FabricUrl = mute.Url();
  auto m = manager();
  const auto limit = std::chrono::milliseconds(300);
  {
    auto guard = std::make_shared<eth::rpc::CallGuard>();
    auto watch = eth::rpc::DeadlineTimer::process().watch(guard, eth::rpc::DeadlineTimer::Clock::now() + limit);
    ASSERT_TRUE(watch);
    eth::UnitScope scope(guard);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = m->GetConk(kSpace, kLib, kQid, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, limit + std::chrono::seconds(3));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), errors::K::Cancelled)) << r.error()->Message();
  }
  cfg->FabricUrl = node.Url();
  store(kLib, kQid, SampleRecord(9, kSpace, kQid));
  auto guard = std::make_shared<eth::rpc::CallGuard>();
  eth::UnitScope scope(guard);
  auto ok = manager()->GetConk(kSpace, kLib, kQid, "");
  ASSERT_TRUE(ok) << ok.error()->Message();
}

}  // namespace
}  // namespace vyn::server::key_man
