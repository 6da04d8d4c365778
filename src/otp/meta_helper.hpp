#pragma once
// MetaHelper: the one-time code state of one target contract. Reads are view calls at the latest block;
// writes are transactions of the node's KMS account through its transaction manager, each waited for
// (bounded by the manager's wait options). A helper belongs to the request or call that made it; its chain
// client is its own and closed by Close (or when the helper is destroyed); the manager is shared.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/otp/store.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::otp {

// Replacements of the tenant operations that the code requests forward to; an empty one forwards to the
// KMS account's transaction manager (tests replace them where the chain lacks what the call needs).
struct TenantCalls {
  std::function<errors::Result<eth::Address>(server::trans::TransactionManager& tm, const std::string& tenantName,
                                             const eth::Address& spaceAddr, const eth::Address& ownerAddr,
                                             const std::optional<eth::Address>& maybeAdminGroupAddr)>
      DeployTenant;
  std::function<errors::Err(server::trans::TransactionManager& tm, const format::id::ID& tenantId,
                            const Selector& func4Bytes, const eth::BigInt& callUint, const eth::Address& callAddr,
                            std::string_view encToken, eth::BytesView sigBytes)>
      CallFuncUintAddr;
};

// Selectors whose PUSH4 in the deployed code tells that a target supports the definition list.
inline constexpr std::string_view kAddListItemSelector = "74daf3a0";  // addListItem(bytes32,string)
inline constexpr std::string_view kListLengthSelector = "11a3fa38";   // listLength(bytes32)

class MetaHelper final : public IMetaHelper {
 public:
  ~MetaHelper() override;

  errors::Result<uint32_t> AddSegmentCounter(eth::BytesView counterKey, uint8_t ord, uint32_t cnt) override;
  errors::Err CallFuncUintAddr(const format::id::ID& tenantId, const Selector& func4Bytes, const eth::BigInt& callUint,
                               const eth::Address& callAddr, std::string_view encToken,
                               eth::BytesView sigBytes) override;
  errors::Result<bool> CheckAdminAddr(const eth::Address& addr) override;
  errors::Result<bool> CheckOTPBitOrd(std::string_view otpId, uint32_t ord) override;
  errors::Err Close() override;
  errors::Err DeleteOTP(const OTPDef& def) override;
  errors::Result<eth::Address> DeployTenant(const std::string& tenantName, const eth::Address& spaceAddr,
                                            const eth::Address& ownerAddr,
                                            const std::optional<eth::Address>& maybeAdminGroupAddr) override;
  errors::Result<eth::Bytes> GetFunc(eth::BytesView storeKey) override;
  errors::Result<uint32_t> GetSegmentCounter(eth::BytesView counterKey, uint8_t ord) override;
  errors::Result<uint32_t> IncSegmentCounter(eth::BytesView counterKey, uint8_t ord) override;
  errors::Result<std::vector<OTPDefResult>> ListOTPDefs() override;
  errors::Err StoreDefFunc(eth::BytesView storeKey, eth::BytesView storeVal) override;
  errors::Err StoreFunc(eth::BytesView storeKey, eth::BytesView storeVal) override;

  const eth::Address& TargetAddr() const { return targetAddr_; }

  struct Impl;

 private:
  friend errors::Result<std::shared_ptr<MetaHelper>> MakeOTMetaHelper(const format::id::ID&, server::trans::TransManPtr,
                                                                      TenantCalls);
  explicit MetaHelper(std::unique_ptr<Impl> impl, eth::Address target);
  std::unique_ptr<Impl> impl_;
  eth::Address targetAddr_;
};

// A helper for the target over the transaction manager bt (the KMS account's): opens a client with the
// manager's client maker and binds the metadata and counter views at the target's address.
errors::Result<std::shared_ptr<MetaHelper>> MakeOTMetaHelper(const format::id::ID& targetId,
                                                             server::trans::TransManPtr bt, TenantCalls calls = {});

}  // namespace vyn::otp
