#pragma once
// For the access-request benchmarks: a chain whose contracts answer every view call of an access request from
// a table at once (so the chain's own speed is left out), and the node side that serves requests over it:
// the charge queue in LevelDB, the tenant context and the KMS.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/db/kv.hpp"
#include "src/auth/authorizer.hpp"
#include "src/channel/content_request.hpp"
#include "src/log/log.hpp"
#include "src/server/tenant/tenant_context.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/vyn_db/channel_db.hpp"

namespace vyn::bench {

inline eth::Address addr(uint8_t b) {
  eth::Address a;
  a.fill(b);
  return a;
}

inline int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One content object of one library in one space, the KMS, every user's wallet granting access, empty
// metadata, no groups. Read-only after construction.
class TableChain final : public server::trans::ChainClient {
 public:
  TableChain(eth::Address space, eth::Address lib, eth::Address kms, eth::Address wallet) {
    answers_[selector("contentSpace()")] = word(space);
    answers_[selector("addressKMS()")] = word(kms);
    answers_[selector("libraryAddress()")] = word(lib);
    answers_[selector("visibility()")] = word(uint64_t(0));
    answers_[selector("userWallets(address)")] = word(wallet);
    answers_[selector("checkRights(uint8,address,uint8)")] = word(uint64_t(1));
    answers_[selector("getAccessGroupsLength()")] = word(uint64_t(0));
    eth::Bytes empty = word(uint64_t(32));
    auto zero = word(uint64_t(0));
    empty.insert(empty.end(), zero.begin(), zero.end());
    answers_[selector("getMeta(bytes)")] = empty;
    code_ = {0x60, 0x80, 0x63, 0xac, 0x55, 0xc9, 0x06, 0x14};  // PUSH4 getMeta(bytes)
  }
  eth::Result<eth::Bytes> codeAt(const eth::Address&, std::optional<uint64_t>) override { return code_; }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& m, std::optional<uint64_t>) override {
    if (m.data.size() < 4) return eth::fail("no selector");
    const uint32_t s = uint32_t(m.data[0]) << 24 | uint32_t(m.data[1]) << 16 | uint32_t(m.data[2]) << 8 | m.data[3];
    auto it = answers_.find(s);
    if (it == answers_.end()) return eth::fail("abi: unknown method");
    return it->second;
  }
  eth::Result<eth::Bytes> pendingCodeAt(const eth::Address& a) override { return codeAt(a, std::nullopt); }
  eth::Result<uint64_t> pendingNonceAt(const eth::Address&) override { return 0; }
  eth::Result<eth::uint256> suggestGasPrice() override { return eth::uint256(1); }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg&) override { return 21000; }
  eth::Result<void> sendTransaction(const eth::Transaction&) override { return eth::fail("read only"); }
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery&) override { return std::vector<eth::Log>{}; }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery&, std::shared_ptr<eth::event::Chan<eth::Log>>) override {
    return eth::fail("no subscriptions");
  }
  eth::Result<uint64_t> networkID() override { return 955301; }
  eth::Result<uint64_t> chainID() override { return 955301; }
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t>) override { return eth::fail("no headers"); }
  eth::Result<eth::uint256> balanceAt(const eth::Address&, std::optional<uint64_t>) override { return eth::uint256(0); }
  eth::Result<uint64_t> nonceAt(const eth::Address&, std::optional<uint64_t>) override { return 0; }
  eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash&) override {
    return std::optional<eth::Receipt>{};
  }
  eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash&) override {
    return std::optional<std::pair<eth::Transaction, bool>>{};
  }
  void close() override {}

 private:
  static uint32_t selector(std::string_view sig) {
    auto h = eth::keccak256(eth::asBytes(sig));
    return uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  }
  static eth::Bytes word(const eth::Address& a) {
    eth::Bytes w(32, 0);
    std::copy(a.begin(), a.end(), w.begin() + 12);
    return w;
  }
  static eth::Bytes word(uint64_t v) {
    eth::Bytes w(32, 0);
    for (int i = 0; i < 8; ++i) w[31 - i] = uint8_t(v >> (8 * i));
    return w;
  }

  std::map<uint32_t, eth::Bytes> answers_;
  eth::Bytes code_;
};

// The node side of an access request over the table chain, shared by the benchmark threads: the charge
// queue in a LevelDB folder of its own (removed on destruction), the space's library mapped to a tenant,
// and the KMS. The request log lines are made at info level and dropped, to leave the terminal's speed out.
struct AccessNode {
  eth::Address space = addr(0x51), lib = addr(0x52), content = addr(0x53), wallet = addr(0x54);
  eth::PrivateKey kmsKey = *eth::PrivateKey::fromBytes(eth::Bytes(32, 0x21));
  std::shared_ptr<TableChain> chain = std::make_shared<TableChain>(space, lib, kmsKey.address(), wallet);
  std::filesystem::path dir;
  std::shared_ptr<server::vyn_db::ChannelDB> ch;
  std::unique_ptr<server::tenant::TenantContext> tenants;
  std::shared_ptr<auth::SecpAuthorizer> kms;
  log::Registry logs{log::Config{.Level = "info", .Handler = "discard"}};

  // tag names the LevelDB folder: "vyn-bench-<tag>-<pid>" in the temporary folder.
  explicit AccessNode(const std::string& tag)
      : dir(std::filesystem::temp_directory_path() / ("vyn-bench-" + tag + "-" + std::to_string(::getpid()))) {
    namespace id = format::id;
    std::filesystem::remove_all(dir);
    server::vyn_db::Database db(std::move(*eth::db::LevelDB::open(dir.string())));
    ch = std::make_shared<server::vyn_db::ChannelDB>(db);
    tenants = std::make_unique<server::tenant::TenantContext>(kmsKey.address());
    (void)tenants->AddMapping(id::NewID(id::QSpace, space.view()), id::NewID(id::QLib, lib.view()),
                              id::NewID(id::Tenant, addr(0x7e).view()));
    kms = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(kmsKey), nullptr);
  }
  ~AccessNode() { std::filesystem::remove_all(dir); }
  AccessNode(const AccessNode&) = delete;
  AccessNode& operator=(const AccessNode&) = delete;

  // An access request handler as the node makes one per request.
  errors::Result<channel::ContentRequest> makeRequest() {
    return channel::MakeContentRequest(
        [c = chain]() -> errors::Result<server::trans::ClientPtr> { return c; }, [] { return channel::CallContext{}; },
        kms,
        [c = ch](const eth::Address& s, const eth::Address& t, const eth::Address& u, uint64_t ts,
                 const server::vyn_db::ChannelDetail& d) { return c->PutDetail(s, t, u, ts, d); },
        tenants->LibraryMapper(), channel::RequestOptions{.lg = &logs.Default()});
  }
};

}  // namespace vyn::bench
