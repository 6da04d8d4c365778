#pragma once
// Test support for the code logic: a target's one-time code state in memory (the contract rules the code
// relies on: empty metadata when never written, counters answering their value before an increment, used
// bits, a definition list) and a KMS trust provider over a fixed key.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/auth/trust_provider.hpp"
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

}  // namespace vyn::otp::testing
