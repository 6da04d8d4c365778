// The content-node client against the fake content node: an edit and publish cycle, ranged reads, and the
// node's failures.
#include "src/client/api/content_api.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::client::api {
namespace {

namespace id = format::id;
using tests::fakes::ContentNode;

eth::PrivateKey key(uint8_t k) {
  eth::Bytes b(32, 0);
  b[31] = k;
  return *eth::PrivateKey::fromBytes(b);
}

// The chain side of the client as a test double: transaction hashes made up, signatures real.
class TestHandler : public EthHandler {
 public:
  explicit TestHandler(eth::PrivateKey k) : key_(std::move(k)), signKey_(key_) {}
  std::atomic<int> updates{0}, accesses{0}, commits{0};
  std::string committedHash;
  // Signs with another key than the one AccountAddress names (a forged token).
  void signWith(const eth::PrivateKey& k) { signKey_ = k; }

  errors::Result<eth::Hash> AccessContent(const id::ID& qid, bool) override {
    ++accesses;
    return txHash("access", qid);
  }
  errors::Result<eth::Address> AccountAddress() override { return key_.address(); }
  errors::Result<eth::Transaction> CommitContent(const id::ID&, const format::hash::Ref& h) override {
    ++commits;
    committedHash = h->String();
    return eth::Transaction{};
  }
  errors::Result<EthTransaction> CreateContent(const id::ID&, const eth::Address&) override { return unsupported(); }
  errors::Result<std::shared_ptr<EthLibrary>> CreateLibrary(const id::ID&) override { return unsupported(); }
  errors::Result<std::shared_ptr<EthSpace>> CreateSpace(const std::string&) override { return unsupported(); }
  errors::Result<concrypt::DecryptionKey> GetContentDecryptionKeys(const id::ID&, const std::string&) override {
    return unsupported();
  }
  errors::Result<std::shared_ptr<KmsInfo>> GetContentKMSInfo(const id::ID&, const std::string&) override {
    return unsupported();
  }
  errors::Err SetSpace(const id::ID&) override { return nullptr; }
  errors::Result<eth::Bytes> SignFunc(eth::BytesView hash) override {
    auto s = eth::Sign(hash, signKey_);
    if (!s) return std::unexpected(errors::Str(s.error().message));
    return eth::Bytes(s->begin(), s->end());
  }
  errors::Result<eth::Hash> UpdateContent(const id::ID& qid) override {
    ++updates;
    return txHash("update", qid);
  }

 private:
  static std::unexpected<errors::Err> unsupported() { return std::unexpected(errors::Str("not supported")); }
  eth::Hash txHash(std::string_view what, const id::ID& qid) {
    std::string s(what);
    s += qid.String() + std::to_string(updates + accesses);
    return eth::keccak256(s);
  }
  eth::PrivateKey key_, signKey_;
};

// A source of n bytes of a pattern, handed out in pieces.
Reader patternSource(size_t n, std::string* copy) {
  auto off = std::make_shared<size_t>(0);
  copy->resize(n);
  for (size_t i = 0; i < n; ++i) (*copy)[i] = char('a' + (i * 7 + i / 4096) % 26);
  return [off, n, copy](std::span<uint8_t> buf) -> errors::Result<size_t> {
    size_t k = std::min({buf.size(), n - *off, size_t(100'000)});
    std::copy_n(copy->data() + *off, k, buf.data());
    *off += k;
    return k;
  };
}

std::string field(const errors::Err& e, std::string_view k) {
  auto rec = errors::asError(e);
  return rec ? rec->GetField(k).first : std::string();
}

class ContentApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(node.Start(), "");
    rest = std::make_shared<RestApi>(RestApi{node.Url(), ""});
    fabric = std::make_shared<FabricApi>(FabricApi{rest});
    handler = std::make_shared<TestHandler>(key(5));
  }
  AuthenticatedApi api() { return AuthenticatedApi(fabric, handler, space); }
  std::vector<ContentNode::Seen> requests(std::string_view contains) {
    std::vector<ContentNode::Seen> out;
    for (auto& r : node.Requests())
      if (r.target.find(contains) != std::string::npos) out.push_back(r);
    return out;
  }

  const id::ID space = id::NewID(id::QSpace, eth::Bytes(20, 0x51));
  const id::ID lib = id::NewID(id::QLib, eth::Bytes(20, 0x52));
  const id::ID qid = id::NewID(id::Q, eth::Bytes(20, 0x53));
  ContentNode node;
  std::shared_ptr<RestApi> rest;
  std::shared_ptr<FabricApi> fabric;
  std::shared_ptr<TestHandler> handler;
};

TEST_F(ContentApiTest, EditPublishAndReadBack) {
  auto a = api();
  auto draft = a.EditContent(lib, qid);
  ASSERT_TRUE(draft) << draft.error()->Message();
  EXPECT_EQ(draft->Q.Id, qid.String());
  EXPECT_FALSE(draft->Q.WriteToken.empty());
  EXPECT_TRUE(draft->Q.Hash.empty());
  EXPECT_EQ(draft->Qlib.Id, lib.String());
  EXPECT_EQ(handler->updates, 1);
  EXPECT_EQ(requests("/qid/").at(0).auth, "legacy");
  EXPECT_EQ(requests("/qid/").at(0).cookie, "");

  auto capi = a.contentApi(*draft, true, false, handler);
  ASSERT_TRUE(capi);
  EXPECT_EQ(handler->updates, 1);  // the draft's token is used as it is
  ASSERT_FALSE(capi->MergeMeta("/", R"({"public":{"name":"day one"},"kind":"ctx"})"));
  ASSERT_FALSE(capi->MergeMeta("public/asset", R"({"size":3})"));
  std::string bytes;
  auto part = capi->AddPartFromReader(format::encryption::None, patternSource(3 << 20, &bytes));
  ASSERT_TRUE(part) << part.error()->Message();
  EXPECT_EQ(part->Size, 3 << 20);
  // The REST client keeps the node's cookie.
  EXPECT_EQ(node.Requests().back().cookie, "fakenode=" + std::to_string(node.Port()));
  auto uploads = requests("/data");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].chunked);  // streamed without a declared length
  EXPECT_EQ(uploads[0].bodySize, size_t(3 << 20));
  EXPECT_EQ(node.Part(part->Hash), bytes);

  auto version = capi->FinalizeContent(true);
  ASSERT_TRUE(version) << version.error()->Message();
  EXPECT_FALSE(version->Q.Hash.empty());
  EXPECT_TRUE(version->AuthToken.empty());
  EXPECT_EQ(handler->commits, 1);
  EXPECT_EQ(handler->committedHash, version->Q.Hash);
  EXPECT_EQ(node.Meta(version->Q.Hash),
            R"({"public":{"name":"day one","asset":{"size":3}},"kind":"ctx"})");

  // Published on the node when there is no chain handler.
  Content v = *version;
  v.AuthToken = draft->AuthToken;
  EXPECT_TRUE(ContentApi(fabric, v, nullptr).CommitAndPublishContent());
  EXPECT_TRUE(node.Published(version->Q.Hash));

  // A reader opens the object by id: a read-access transaction, then the part in three ranges.
  Content byId{Q{qid.String(), "", "", ""}, QLib{lib.String()}, ""};
  auto reader = a.contentApi(byId, false, false, nullptr);
  ASSERT_TRUE(reader);
  EXPECT_EQ(handler->accesses, 1);
  auto list = reader->ListParts();
  ASSERT_TRUE(list) << list.error()->Message();
  ASSERT_EQ(list->Parts.size(), 1u);
  EXPECT_EQ(list->Parts[0], *part);
  EXPECT_EQ(list->Content.Hash, version->Q.Hash);

  node.ClearRequests();
  std::string got;
  auto r = reader->ReadPartToWriter(part->Hash, [&](eth::BytesView b) -> errors::Err {
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    return nullptr;
  });
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(r.n, 3 << 20);
  EXPECT_TRUE(got == bytes);
  auto reads = requests("/data/");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].range, "bytes=0-2097151");
  EXPECT_EQ(reads[1].range, "bytes=2097152-4194303");
  EXPECT_EQ(reads[2].range, "bytes=3145728-5242879");

  // The transaction is made once per object for this api.
  Content again{Q{qid.String(), "", "", ""}, QLib{lib.String()}, ""};
  ASSERT_TRUE(a.aquireContentToken(again, false, false) == nullptr);
  EXPECT_EQ(handler->accesses, 1);
}

TEST_F(ContentApiTest, RangedReadsEnd) {
  auto hash = node.PutVersion(lib, qid, "{}", {"", std::string(2 << 20, 'x'), "abc"});
  Content c{Q{qid.String(), "", "", hash}, QLib{lib.String()}, ""};
  auto reader = api().contentApi(c, false, false, nullptr);
  ASSERT_TRUE(reader);
  auto parts = reader->ListParts();
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->Parts.size(), 3u);
  auto read = [&](const std::string& phash, std::string* into = nullptr) {
    return reader->ReadPartToWriter(phash, [&](eth::BytesView b) -> errors::Err {
      if (into) into->append(reinterpret_cast<const char*>(b.data()), b.size());
      return nullptr;
    });
  };
  // An empty part ends at the first reply (416 with total 0); an exact range size takes one 416 more.
  node.ClearRequests();
  auto empty = read(parts->Parts[0].Hash);
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.n, 0);
  EXPECT_EQ(requests("/data/").size(), 1u);
  node.ClearRequests();
  EXPECT_EQ(read(parts->Parts[1].Hash).n, 2 << 20);
  EXPECT_EQ(requests("/data/").size(), 2u);

  // A node that ignores Range gives the whole part in its first reply.
  node.SetFault(ContentNode::Fault::IgnoreRange);
  node.ClearRequests();
  std::string got;
  auto whole = read(parts->Parts[2].Hash, &got);
  EXPECT_FALSE(whole.err);
  EXPECT_EQ(whole.n, 3);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(requests("/data/").size(), 1u);

  // A range without bytes before the end fails instead of looping.
  node.SetFault(ContentNode::Fault::EmptyRange);
  auto stuck = read(parts->Parts[2].Hash);
  ASSERT_TRUE(stuck.err);
  EXPECT_EQ(field(stuck.err, "reason"), "content node returned no bytes");

  // A 416 without the total fails with its status; the bytes before it were delivered.
  node.SetFault(ContentNode::Fault::NoContentRange416);
  auto noTotal = read(parts->Parts[1].Hash);
  ASSERT_TRUE(noTotal.err);
  EXPECT_EQ(noTotal.n, 2 << 20);
  EXPECT_EQ(field(noTotal.err, "http status code"), "416");

  // A sink that fails stops the read with its error.
  node.ClearFaults();
  auto sinkFail = reader->ReadPartToWriter(parts->Parts[1].Hash, [](eth::BytesView) { return errors::Str("disk full"); });
  ASSERT_TRUE(sinkFail.err);
  EXPECT_EQ(sinkFail.err->Message(), "disk full");
}

TEST_F(ContentApiTest, RepliesOfAnotherRangeFailTheRead) {
  auto hash = node.PutVersion(lib, qid, "{}", {"ABCDEFGH"});
  Content c{Q{qid.String(), "", "", hash}, QLib{lib.String()}, ""};
  auto reader = api().contentApi(c, false, false, nullptr);
  ASSERT_TRUE(reader);
  auto parts = reader->ListParts();
  ASSERT_TRUE(parts && parts->Parts.size() == 1u);
  struct Case {
    ContentNode::Fault fault;
    std::string delivered;  // what reached the sink before the failure
  };
  // The first half at every request: its first reply is a short but true range (ABCD at 0), its second
  // answers the offset 4 with ABCD again. A body longer than its range fails at once.
  for (const auto& c : {Case{ContentNode::Fault::StaleRange, "ABCD"}, Case{ContentNode::Fault::LongRange, ""}}) {
    node.SetFault(c.fault);
    std::string got;
    auto r = reader->ReadPartToWriter(parts->Parts[0].Hash, [&](eth::BytesView b) -> errors::Err {
      got.append(reinterpret_cast<const char*>(b.data()), b.size());
      return nullptr;
    });
    ASSERT_TRUE(r.err) << got;
    EXPECT_EQ(field(r.err, "reason"), "content node answered another byte range");
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(r.n, std::int64_t(c.delivered.size()));
  }
  node.ClearFaults();
}

TEST_F(ContentApiTest, ReplyBodiesAreCapped) {
  auto hash = node.PutVersion(lib, qid, "{}", {std::string(64 << 10, 'z')});
  Content c{Q{qid.String(), "", "", hash}, QLib{lib.String()}, ""};
  auto reader = api().contentApi(c, false, false, nullptr);
  ASSERT_TRUE(reader);
  auto parts = reader->ListParts();
  ASSERT_TRUE(parts && parts->Parts.size() == 1u);
  HttpRequest req;
  req.url = node.Url() + "/qlibs/" + lib.String() + "/q/" + hash + "/data/" + parts->Parts[0].Hash;
  req.headers = {{"Authorization", "Bearer " + reader->content().AuthToken}};
  // The client's cap, and a request's own smaller one.
  HttpClient small(HttpClient::Options{.maxReplyBody = 16 << 10});
  auto over = small.Do(req);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error()->Message().find("reply body larger than 16384 bytes"), std::string::npos)
      << over.error()->Message();
  req.maxReplyBody = 1000;
  auto overReq = HttpClient::Rest().Do(req);
  ASSERT_FALSE(overReq);
  EXPECT_NE(overReq.error()->Message().find("reply body larger than 1000 bytes"), std::string::npos);
  req.maxReplyBody = 0;
  auto whole = HttpClient::Rest().Do(req);
  ASSERT_TRUE(whole) << whole.error()->Message();
  EXPECT_EQ(whole->body.size(), size_t(64 << 10));
}

TEST_F(ContentApiTest, NodeFailures) {
  auto a = api();
  node.SetFault(ContentNode::Fault::Redirect302, 1);
  auto redirected = a.EditContent(lib, qid);
  ASSERT_FALSE(redirected);
  EXPECT_NE(redirected.error()->Message().find("auto redirect is disabled"), std::string::npos);

  node.SetFault(ContentNode::Fault::Conflict409, 1);
  auto conflict = a.EditContent(lib, qid);
  ASSERT_FALSE(conflict);
  auto rec = errors::asError(conflict.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Op(), "checkStatusCode");
  EXPECT_EQ(field(conflict.error(), "http status code"), "409");
  auto [server, found] = rec->Fields().Get("server error");
  ASSERT_TRUE(found);
  auto serverRec = errors::asError(server.asError());
  ASSERT_TRUE(serverRec);  // the one error of the list, as it is
  EXPECT_EQ(serverRec->GetField("reason").first, "conflicting edit in progress");

  // 204 is not among the statuses of publishing.
  Content v{Q{qid.String(), "", "", node.PutVersion(lib, qid, "{}")}, QLib{lib.String()}, ""};
  auto pub = a.contentApi(v, false, false, nullptr);
  ASSERT_TRUE(pub);
  node.SetFault(ContentNode::Fault::NoContent204, 1);
  auto published = pub->CommitAndPublishContent();
  ASSERT_FALSE(published);
  EXPECT_EQ(field(published.error(), "reason"), "unexpected http status code");
  EXPECT_EQ(field(published.error(), "http status code"), "204");

  // An error reply that is no error list fails and says so on standard output.
  node.SetFault(ContentNode::Fault::ErrorText500, 1);
  testing::internal::CaptureStdout();
  auto text500 = pub->ListParts();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(text500);
  EXPECT_EQ(field(text500.error(), "http status code"), "500");
  EXPECT_TRUE(out.starts_with("error un-marshalling server-error:  ")) << out;
  EXPECT_NE(out.find(" server-error internal failure"), std::string::npos) << out;

  // A JSON reply that does not decode fails.
  node.SetFault(ContentNode::Fault::BadJson, 1);
  EXPECT_FALSE(pub->ListParts());
}

TEST_F(ContentApiTest, HandleChecksComeBeforeRequests) {
  auto a = api();
  Content both{Q{qid.String(), "", "tqw__x", "hq__y"}, QLib{lib.String()}, "token"};
  ContentApi capi(fabric, both, nullptr);
  auto fin = capi.FinalizeContent(false);
  ASSERT_FALSE(fin);
  EXPECT_EQ(field(fin.error(), "reason"), "not a draft");
  EXPECT_EQ(field(fin.error(), "hash"), "hq__y");
  Content noToken{Q{qid.String(), "", "", ""}, QLib{lib.String()}, "token"};
  EXPECT_EQ(field(ContentApi(fabric, noToken, nullptr).FinalizeContent(false).error(), "reason"), "no write token");
  EXPECT_EQ(field(ContentApi(fabric, Content{}, nullptr).MergeMeta("/", "{}"), "reason"), "no ID");
  Content draft{Q{qid.String(), "", "tqw__x", ""}, QLib{lib.String()}, ""};
  EXPECT_EQ(field(ContentApi(fabric, draft, nullptr).CommitAndPublishContent().error(), "reason"), "draft content");
  Content idOnly{Q{qid.String(), "", "", ""}, {}, ""};
  EXPECT_EQ(*idOnly.EnsureFinalized(), qid.String());
  EXPECT_TRUE(node.Requests().empty());
  // A handle with a token makes no chain call.
  ASSERT_FALSE(a.aquireContentToken(both, true, false));
  EXPECT_EQ(handler->updates + handler->accesses, 0);
}

TEST_F(ContentApiTest, MetaPathsAndTokens) {
  auto a = api();
  auto draft = a.EditContent(lib, qid);
  ASSERT_TRUE(draft);
  auto capi = a.contentApi(*draft, true, false, handler);
  ASSERT_TRUE(capi);
  node.ClearRequests();
  ASSERT_FALSE(capi->MergeMeta("/", "{}"));
  ASSERT_FALSE(capi->MergeMeta("a/b", "1"));
  ASSERT_FALSE(capi->MergeMeta("", "{}"));
  auto seen = node.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].target.ends_with("/" + draft->Q.WriteToken + "/meta"));
  EXPECT_TRUE(seen[1].target.ends_with("/meta/a/b"));
  EXPECT_TRUE(seen[2].target.ends_with("/meta"));

  // The node checks the legacy token for real: one signed by another key than its address is refused.
  handler->signWith(key(6));
  auto forged = api().EditContent(lib, qid);
  ASSERT_FALSE(forged);
  EXPECT_EQ(field(forged.error(), "http status code"), "403");
  // So is a request without a token, and a token for another library.
  Content anon = *draft;
  anon.AuthToken.clear();
  EXPECT_EQ(field(ContentApi(fabric, anon, nullptr).ListParts().error(), "http status code"), "401");
  Content otherLib{Q{qid.String(), "", "", ""}, QLib{id::NewID(id::QLib, eth::Bytes(20, 9)).String()}, draft->AuthToken};
  EXPECT_EQ(field(ContentApi(fabric, otherLib, nullptr).ListParts().error(), "http status code"), "404");
}

}  // namespace
}  // namespace vyn::client::api
