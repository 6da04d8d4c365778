/*
 * Runs the reads against a fake content node and compares both the returned body and the request
 * target the node recorded. The fixture starts a node that trusts one KMS key, stores one content
 * version and one crypt item, and empties the request log, so a test sees only its own requests.
 * Tokens are first built by hand, with the grant, signer and object chosen freely, and in the last
 * test made by an authorizer holding the trusted key.
 */
#include "src/fabric/fabric_reads.hpp"

#include <gtest/gtest.h>

#include "eth/crypto/secp256k1.hpp"
#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/fabric/bearer.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/utc/utc.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::fabric {
namespace {

namespace id = format::id;
namespace at = format::authtoken;
using tests::fakes::ContentNode;

// Gives the same key on each run: key(9) is 31 zero bytes followed by 9. k must not be 0, which is
// no valid private key, since the result is dereferenced unchecked.
eth::PrivateKey key(uint8_t k) {
  eth::Bytes b(32, 0);
  b[31] = k;
  return *eth::PrivateKey::fromBytes(b);
}

// Different fill bytes keep the three identifiers apart, so swapping library and content in a path
// would show in the expected targets.
const id::ID kSpace = id::NewID(id::QSpace, eth::Bytes(20, 0x61));
const id::ID kLib = id::NewID(id::QLib, eth::Bytes(20, 0x62));
const id::ID kQid = id::NewID(id::Q, eth::Bytes(20, 0x63));

// A state-channel token of the KMS key for the object, with the grant.
TokenMaker kmsToken(const eth::PrivateKey& k, std::string grant, id::ID qid = kQid) {
  // Captured by value, because the maker is called after kmsToken has returned and its parameters
  // are gone. Each call builds a new token with its own issue time.
  return [k, grant, qid]() -> errors::Result<std::string> {
    auto t = at::New(at::Types.StateChannel(), at::Formats.Json(), at::SigTypes.ES256K());
    t->SID = kSpace;
    t->LID = kLib;
    t->QID = qid;
    // The subject follows the signing key, so a token of another signer is consistent in itself
    // and fails only because the node does not trust that key.
    t->Subject = k.address().hex();
    t->Grant = grant;
    t->IssuedAt = utc::Now();
    t->Expires = t->IssuedAt.Add(std::chrono::hours(1));
    // Signing comes after the fields are set, since a signature can cover only what is there when
    // it is made.
    if (auto err = t->SignWith(k)) return std::unexpected(err);
    return t->Encode();
  };
}

// Folds a failure into "<error>", so a comparison fails with a readable value instead of
// dereferencing an empty result.
std::string text(const errors::Result<eth::Bytes>& r) { return r ? std::string(r->begin(), r->end()) : "<error>"; }

class FabricReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start reports success as an empty string; a fatal failure here keeps the test body from
    // running.
    ASSERT_EQ(node.Start(), "");
    hash = node.PutVersion(kLib, kQid, R"({"public":{"name":"n1"},"x":1})");
    node.PutCrypt(kLib, kQid, "tamr.caps.ikms1", "\"ITEM\"");
    // The Failures test relies on the log being empty at its start.
    node.ClearRequests();
  }
  // Needs at least one recorded request, as back() on an empty list is undefined.
  std::string lastTarget() { return node.Requests().back().target; }

  // Must stay declared before node: members are initialised in declaration order, and node's
  // options use this key's address.
  eth::PrivateKey kms = key(9);
  ContentNode node{ContentNode::Options{.trustedKms = kms.address()}};
  std::string hash;
};

TEST_F(FabricReads, MetadataByHashOrByLibraryAndContent) {
  auto plain = kmsToken(kms, "read");
  auto byHash = GetContentMetaFromFabric(kLib, kQid, node.Url(), "public/name", hash, plain);
  // The value comes back as JSON, so a string keeps its quotes.
  EXPECT_EQ(text(byHash), R"("n1")");
  EXPECT_EQ(lastTarget(), "/q/" + hash + "/meta/public/name");
  // An empty hash selects the library form; the extra slash on the URL must not be doubled in the
  // target.
  auto byId = GetContentMetaFromFabric(kLib, kQid, node.Url() + "/", "public", "", plain);
  EXPECT_EQ(text(byId), R"({"name":"n1"})");
  EXPECT_EQ(lastTarget(), "/qlibs/" + kLib.String() + "/q/" + kQid.String() + "/meta/public");
  // A leading slash of a metadata path stays: a double slash after "meta".
  EXPECT_TRUE(GetContentMetaFromFabric(kLib, kQid, node.Url(), "/x", hash, plain));
  EXPECT_EQ(lastTarget(), "/q/" + hash + "/meta//x");
  // The URL with and without its trailing slash gives the same request.
  auto n = node.Requests().size();
  EXPECT_TRUE(GetContentMetaFromFabric(kLib, kQid, node.Url() + "/", "/x", hash, plain));
  // The target equals the previous one, so only the count proves that this call sent a request.
  EXPECT_EQ(node.Requests().size(), n + 1);
  EXPECT_EQ(lastTarget(), "/q/" + hash + "/meta//x");
}

TEST_F(FabricReads, CryptItemsWithReadCryptTokens) {
  auto crypt = kmsToken(kms, "read-crypt");
  // Both leading slashes have to go for the target below to match.
  auto item = GetFromContentCrypt(kLib, kQid, node.Url(), "//tamr.caps.ikms1", "", crypt);
  EXPECT_EQ(text(item), "\"ITEM\"");
  EXPECT_EQ(lastTarget(), "/qlibs/" + kLib.String() + "/q/" + kQid.String() + "/crypt/tamr.caps.ikms1");
  EXPECT_EQ(text(GetFromContentCrypt(kLib, kQid, node.Url(), "tamr.caps.ikms1", hash, crypt)), "\"ITEM\"");
  EXPECT_EQ(lastTarget(), "/q/" + hash + "/crypt/tamr.caps.ikms1");

  // The node checks the tokens: another grant, another signer, another object, or none are refused.
  for (auto& [name, maker] : std::vector<std::pair<std::string, TokenMaker>>{
           {"read grant", kmsToken(kms, "read")},
           {"other signer", kmsToken(key(10), "read-crypt")},
           {"other object", kmsToken(kms, "read-crypt", id::NewID(id::Q, eth::Bytes(20, 1)))},
           {"no token", nullptr}}) {
    auto r = GetFromContentCrypt(kLib, kQid, node.Url(), "tamr.caps.ikms1", "", maker);
    // Stops here on an unexpected success, because error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(r) << name;
    // A missing token gives 401 and an unacceptable one 403; the number reaches the message
    // through the status text.
    EXPECT_TRUE(r.error()->Message().find(name == "no token" ? "401" : "403") != std::string::npos)
        << name << ": " << r.error()->Message();
  }
}

TEST_F(FabricReads, Failures) {
  // A token maker that fails sends nothing.
  auto r = GetFromContentCrypt(kLib, kQid, node.Url(), "tamr.caps.ikms1", "",
                               []() -> errors::Result<std::string> { return std::unexpected(errors::Str("no key")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Message(), "no key");
  // Holds because the token is requested before the HTTP client is called.
  EXPECT_TRUE(node.Requests().empty());

  // Another status keeps the node's reply: the path as appended, the status text and the body.
  ContentNode open{ContentNode::Options{.requireAuth = false}};
  // This node asks for no token, so a null maker gets as far as the content lookup and its 404
  // instead of stopping at 401.
  ASSERT_EQ(open.Start(), "");
  auto missing = GetFromContentCrypt(kLib, kQid, open.Url(), "tamr.caps.none", "ab", nullptr);
  ASSERT_FALSE(missing);
  // The path begins with "/" because the node's URL has no trailing slash and the read adds one.
  EXPECT_TRUE(missing.error()->Message().starts_with("getPathDataFromFabric: /q/ab/crypt/tamr.caps.none, 404 Not Found.."))
      << missing.error()->Message();
  EXPECT_NE(missing.error()->Message().find("unknown content ab"), std::string::npos);

  // Redirects are followed (the fake's goes nowhere), a bad URL is refused before sending.
  open.SetFault(ContentNode::Fault::Redirect302, 1);
  auto moved = GetContentMetaFromFabric(kLib, kQid, open.Url(), "x", "ab", nullptr);
  ASSERT_FALSE(moved);
  // The last recorded target is the redirect's, which shows that the client sent the second
  // request itself.
  EXPECT_EQ(open.Requests().back().target, "/moved");
  // The bracket of the IPv6 host is never closed, so parsing the URL fails.
  EXPECT_FALSE(getPathDataFromFabric("http://[::1", "x", nullptr));
}

}  // namespace
}  // namespace vyn::fabric

namespace vyn::fabric {
namespace {

// Checks that the tokens of the authorizer work at the node like the hand-built ones, then parses
// one back to look at its fields.
TEST_F(FabricReads, TokensOfTheKmsAuthority) {
  auto authority = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(kms), nullptr);
  // Captures by reference, so the authority has to outlive both makers; all are locals of this
  // test.
  TokenMaker crypt = [&]() { return CreateBearerToken(*authority, "read-crypt", kSpace, kLib, kQid); };
  EXPECT_EQ(text(GetFromContentCrypt(kLib, kQid, node.Url(), "tamr.caps.ikms1", "", crypt)), "\"ITEM\"");
  TokenMaker plain = [&]() { return CreateBearerPlainToken(*authority, kSpace, kLib, kQid); };
  EXPECT_EQ(text(GetContentMetaFromFabric(kLib, kQid, node.Url(), "public/name", "", plain)), R"("n1")");
  // A plain token carries no grant: the node refuses it for crypt items.
  EXPECT_FALSE(GetFromContentCrypt(kLib, kQid, node.Url(), "tamr.caps.ikms1", "", plain));

  auto token = at::FromString(*CreateBearerToken(*authority, "read", kSpace, kLib, kQid));
  ASSERT_TRUE(token);
  // The result holds a pointer to the token, hence two dereferences.
  auto& t = **token;
  EXPECT_EQ(t.Type, at::Types.StateChannel());
  EXPECT_EQ(t.Subject, kms.address().hex());
  EXPECT_EQ(t.Grant, "read");
  EXPECT_EQ(t.IssuedAt.Nanosecond(), 0);  // whole seconds
  EXPECT_EQ(t.EthAddr, kms.address());
}

}  // namespace
}  // namespace vyn::fabric
