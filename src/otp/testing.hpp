#pragma once
// Test support for the code logic: a target's one-time code state in memory (the contract rules the code
// relies on: empty metadata when never written, counters answering their value before an increment, used
// bits, a definition list) and a KMS trust provider over a fixed key.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/auth/trust_provider.hpp"
#include "src/otp/http.hpp"
#include "src/otp/store.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::otp::testing {

class MemoryStore final : public IMetaHelper {
 public:
  errors::Result<uint32_t> AddSegmentCounter(eth::BytesView counterKey, uint8_t ord, uint32_t cnt) override {
    std::lock_guard g(mu);
    auto& c = counters[{key(counterKey), ord}];
    c += cnt;
    return c;
  }
  errors::Err CallFuncUintAddr(const format::id::ID&, const Selector& sel, const eth::BigInt& v, const eth::Address& a,
                               std::string_view token, eth::BytesView sig) override {
    std::lock_guard g(mu);
    calls.push_back({sel, v, a, std::string(token), eth::Bytes(sig.begin(), sig.end())});
    return nullptr;
  }
  errors::Result<bool> CheckAdminAddr(const eth::Address& addr) override {
    std::lock_guard g(mu);
    return admins.contains(addr);
  }
  errors::Result<bool> CheckOTPBitOrd(std::string_view otpId, uint32_t ord) override {
    std::lock_guard g(mu);
    return usedBits.contains({SegmentKey(otpId, ord / 256), uint8_t(ord % 256)});
  }
  errors::Err Close() override { return nullptr; }
  errors::Err DeleteOTP(const OTPDef& def) override {
    std::lock_guard g(mu);
    meta.erase(def.ID);
    std::erase(list, def.ID);
    return nullptr;
  }
  errors::Result<eth::Address> DeployTenant(const std::string& name, const eth::Address& space,
                                            const eth::Address& owner, const std::optional<eth::Address>&) override {
    std::lock_guard g(mu);
    deployed.push_back({name, space, owner});
    return eth::HexToAddress("0x00000000000000000000000000000000000000aa");
  }
  errors::Result<eth::Bytes> GetFunc(eth::BytesView storeKey) override {
    std::lock_guard g(mu);
    auto it = meta.find(key(storeKey));
    if (it == meta.end()) return eth::Bytes{};
    return eth::toBytes(it->second);
  }
  errors::Result<uint32_t> GetSegmentCounter(eth::BytesView counterKey, uint8_t ord) override {
    std::lock_guard g(mu);
    auto it = counters.find({key(counterKey), ord});
    return it == counters.end() ? 0 : it->second;
  }
  errors::Result<uint32_t> IncSegmentCounter(eth::BytesView counterKey, uint8_t ord) override {
    std::lock_guard g(mu);
    return counters[{key(counterKey), ord}]++;
  }
  errors::Result<std::vector<OTPDefResult>> ListOTPDefs() override {
    std::lock_guard g(mu);
    std::vector<OTPDefResult> out;
    for (const auto& id : list) {
      auto j = util::jsonutil::Parse(meta[id]);
      auto d = DefResultFromJson(*j);
      if (!d) return std::unexpected(d.error());
      auto it = counters.find({IssueCounterKey(id).substr(0, 32), 0});
      d->CurrentCnt = it == counters.end() ? 0 : it->second;
      out.push_back(*d);
    }
    return out;
  }
  errors::Err StoreDefFunc(eth::BytesView k, eth::BytesView v) override {
    if (auto e = StoreFunc(k, v)) return e;
    std::lock_guard g(mu);
    list.push_back(key(k));
    return nullptr;
  }
  errors::Err StoreFunc(eth::BytesView k, eth::BytesView v) override {
    std::lock_guard g(mu);
    ++writes;
    meta[key(k)] = std::string(v.begin(), v.end());
    return nullptr;
  }

  // The ident text as the contract keys it: cut after 32 bytes.
  static std::string key(eth::BytesView b) {
    return std::string(b.begin(), b.begin() + std::min<size_t>(b.size(), 32));
  }
  void setUsed(std::string_view otpId, uint32_t ord) {
    usedBits.insert({SegmentKey(otpId, ord / 256), uint8_t(ord % 256)});
  }
  uint32_t counter(const std::string& ident, uint8_t slot) {
    auto it = counters.find({ident.substr(0, 32), slot});
    return it == counters.end() ? 0 : it->second;
  }

  struct Call {
    Selector sel;
    eth::BigInt value;
    eth::Address addr;
    std::string token;
    eth::Bytes sig;
  };
  struct Deployed {
    std::string name;
    eth::Address space, owner;
  };

  std::mutex mu;
  std::map<std::string, std::string> meta;
  std::vector<std::string> list;
  std::map<std::pair<std::string, uint8_t>, uint32_t> counters;
  std::set<std::pair<std::string, uint8_t>> usedBits;
  std::set<eth::Address> admins;
  std::vector<Call> calls;
  std::vector<Deployed> deployed;
  int writes = 0;
};

// The trust provider of a fixed KMS key.
inline std::shared_ptr<auth::keyedSecpTrustProvider> TestProvider(uint8_t k = 7) {
  eth::Bytes b(32, 0);
  b[31] = k;
  return auth::NewKeyedSecpTrustProvider(*eth::PrivateKey::fromBytes(b));
}

// A request from its text as a client sends it: the request line ("POST /otp/ntp/<target>/<definition>
// HTTP/1.1"), header lines ("Name: value") up to an empty line, then the body. Lines end in a line feed, with
// or without a carriage return before it.
inline HTTPRequest RequestFromText(std::string_view text, std::string remoteAddr) {
  HTTPRequest r;
  r.remoteAddr = std::move(remoteAddr);
  auto line = [&]() {
    auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    return l;
  };
  std::string_view first = line();
  auto sp = first.find(' ');
  r.method = std::string(first.substr(0, sp));
  if (sp != std::string_view::npos) {
    std::string_view target = first.substr(sp + 1);
    r.target = std::string(target.substr(0, target.find(' ')));
  }
  while (!text.empty()) {
    std::string_view h = line();
    if (h.empty()) break;
    auto colon = h.find(':');
    std::string_view v = colon == std::string_view::npos ? std::string_view() : h.substr(colon + 1);
    while (v.starts_with(' ')) v.remove_prefix(1);
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
  }
  r.body = std::string(text);
  return r;
}

// A node service over one in-memory target state and the fixed KMS key: every target is the same store;
// redemptions are refused (they need a chain).
class MemoryService final : public IOtpServiceBase {
 public:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<auth::keyedSecpTrustProvider> provider = TestProvider();

  std::string GetExternalOTPId(std::string_view otpId) override { return std::string(otpId); }
  errors::Result<std::shared_ptr<const auth::SecpTrustProvider>> GetOTPTrustProvider() override { return provider; }
  errors::Result<MetaHelperPtr> MakeHelper(const format::id::ID&) override { return store; }
  errors::Result<eth::Address> MakeIssuerUserAddress(std::string_view, std::string_view) override {
    return eth::HexToAddress("0x00000000000000000000000000000000000000bb");
  }
  errors::Result<Json> MergeNtpState(std::string_view, std::string_view, std::string_view, const Json& state) override {
    return state;
  }
  errors::Result<format::authtoken::TokenPtr> RecordOTPRedemption(const IOTPContext&) override {
    return std::unexpected(errors::Str("redemptions are not recorded here"));
  }
  errors::Err CheckDefinitionGrants(const OTPDef&) override { return nullptr; }
};

}  // namespace vyn::otp::testing
