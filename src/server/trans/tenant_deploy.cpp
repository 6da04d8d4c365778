// Tenant deployment and calls of the functions registered with a tenant.
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/TenantFuncsBase.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/op_detail.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::server::trans {

namespace cb = contracts::build;
using detail::failText;
using detail::ok;
using eth::Address;
using eth::bind::TransactOpts;

namespace {

// Set on the tenant contract's deployment only; the functions contract and the set-up calls keep
// the limit of the options they are given.
constexpr uint64_t kTenantDeployGas = 20'000'000;
constexpr uint64_t kFuncCallGas = 10'000'000;

// Zero becomes an empty optional, meaning that no value is attached and no transfer is made. 1000
// passes through as 1000; -1 is an error reading "invalid tenant fund: -1", and so is a number
// that does not fit in 256 bits.
errors::Result<std::optional<eth::uint256>> amountOf(const eth::BigInt& v, const char* what) {
  if (v.sign() == 0) return std::optional<eth::uint256>{};
  auto u = v.toUint256();
  if (!u || v.sign() < 0) return failText(std::string("invalid ") + what + ": " + v.toDecimal());
  return std::optional<eth::uint256>(*u);
}

// R, S and V of a 65-byte signature, V raised to 27/28; any other length gives zero R, S and V.
struct SigParts {
  std::array<uint8_t, 32> r{}, s{};
  uint8_t v = 0;
};
SigParts splitSig(eth::BytesView sig) {
  SigParts p;
  if (sig.size() != 65) return p;
  std::copy_n(sig.begin(), 32, p.r.begin());
  std::copy_n(sig.begin() + 32, 32, p.s.begin());
  // Recovery values of 0 and 1 become 27 and 28, while 27 and 28 pass unchanged.
  p.v = sig[64] < 27 ? uint8_t(sig[64] + 27) : sig[64];
  return p;
}

// Two lowercase digits for each byte and no 0x prefix: a byte of 0x0f gives "0f".
std::string selectorHex(const ethutils::Selector& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : s) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

// Sends four transactions at least: the tenant, its functions contract, AddFuncs and
// TransferOwnership. Attaching the admin group and funding the owner add one each, so six at most.
errors::Result<Address> TransactionManager::DeployTenant(const std::string& tenantName, const Address& spaceAddr,
                                                         const Address& ownerAddr,
                                                         const std::optional<Address>& maybeAdminGroupAddr) {
  VYN_TRY(client, MakeClient());
  ClientCloser closer(client);
  std::shared_ptr<eth::bind::ContractBackend> be = client;
  VYN_TRY(space, ok(cb::NewBaseContentSpace(spaceAddr, be)));

  VYN_TRY(spaceOwner, ok(space.Owner(nullptr)));
  // An account that does not own the space must be a KMS registered with it, under the ID formed
  // from its own address. This is settled by reads, so a refused account spends no gas.
  if (spaceOwner != GetAddress()) {
    const std::string kmsId = format::id::NewID(format::id::KMS, GetAddress().view()).String();
    VYN_TRY(registered, ok(space.CheckKMS(nullptr, kmsId)));
    if (registered.sign() == 0) return failText("tenant contract can only be created with space owner or kms account");
  }
  VYN_TRY(kmsAddr, ok(space.AddressKMS(nullptr)));
  // Both amounts are checked before the first transaction, so a bad configuration cannot leave a
  // half-made tenant behind.
  VYN_TRY(fund, amountOf(Conf->DefaultTenantFund, "tenant fund"));
  VYN_TRY(adminFund, amountOf(Conf->DefaultAdminFund, "admin fund"));

  VYN_TRY(deployed, ExecWaitDeploy<cb::BaseTenantSpace>([&](const TransactOpts& o) {
            TransactOpts c = o;
            c.gasLimit = kTenantDeployGas;
            // The tenant's fund travels with the deployment itself and needs no transaction of its
            // own.
            c.value = fund;
            return cb::DeployBaseTenantSpace(c, be, spaceAddr, tenantName, kmsAddr);
          }));
  const Address tenantAddr = deployed.first;
  const cb::BaseTenantSpace& tenant = deployed.second;

  // From here on the tenant contract exists: a later failure names it, so that the caller can say what was made.
  auto rest = [&]() -> errors::Result<void> {
    // The functions contract, registered under its two selectors.
    VYN_TRY(funcs, ExecWaitDeployAt<cb::TenantFuncsBase>(
                       [&](const TransactOpts& o) { return cb::DeployTenantFuncsBase(o, be); }));
    // One contract serves both selectors, so a single AddFuncs call registers it twice.
    const std::vector<std::array<uint8_t, 4>> selectors = {ethutils::Tt4Bytes(), ethutils::Ag4Bytes()};
    VYN_CHECK(ExecWaitTrans([&](const TransactOpts& o) { return tenant.AddFuncs(o, selectors, funcs); }, true));

    if (maybeAdminGroupAddr) {
      VYN_TRY(group, ok(cb::NewBaseAccessControlGroup(*maybeAdminGroupAddr, be)));
      // A group that is no access control group (a consumer group) has no manager view: it answers nothing,
      // and is not attached, as one the owner does not manage.
      auto manages = group.HasManagerAccess(nullptr, ownerAddr);
      // Only a clear yes attaches the group. A no and a failed read each log a warning and the
      // deployment goes on, so a caller that asked for a group can succeed without one.
      if (manages && *manages) {
        VYN_TRY(adminId, ok(tenant.GROUPIDADMIN(nullptr)));
        VYN_CHECK(ExecWaitTrans(
            [&](const TransactOpts& o) { return tenant.AddGroup(o, adminId, *maybeAdminGroupAddr); }, true));
      } else if (manages) {
        lg().Warn("owner address is not an admin of specified group - will not attach to tenant", "tenant ADDR",
                  tenantAddr.hex(), "owner ADDR", ownerAddr.hex(), "admin group ADDR", maybeAdminGroupAddr->hex());
      } else {
        lg().Warn("specified admin group does not answer hasManagerAccess (not an access control group?) - will not "
                  "attach to tenant",
                  "tenant ADDR", tenantAddr.hex(), "admin group ADDR", maybeAdminGroupAddr->hex(), "error",
                  manages.err->message);
      }
    }

    // The last of the tenant calls: AddFuncs and AddGroup go out before this account hands the
    // tenant over. The owner is funded only once the transfer is mined.
    VYN_CHECK(ExecWaitTrans([&](const TransactOpts& o) { return tenant.TransferOwnership(o, ownerAddr); }, false));
    if (adminFund) VYN_CHECK(SendFunds(client, ownerAddr, *adminFund));
    return {};
  };
  // The returns inside the lambda end only the lambda, which lets every later failure be wrapped
  // here with the tenant's address. Calling DeployTenant again does not resume the set-up; it
  // deploys another tenant.
  if (auto done = rest(); !done)
    return std::unexpected(errors::E("deploy tenant", done.error(), "tenant contract created",
                                     eth::toChecksumHex(tenantAddr), "reason",
                                     "the tenant contract was deployed but its set-up did not finish"));
  return tenantAddr;
}

errors::Result<void> TransactionManager::CallFuncUintAddr(const format::id::ID& tenantId,
                                                          const ethutils::Selector& func4Bytes,
                                                          const eth::BigInt& callUint, const Address& callAddr,
                                                          const std::string& encToken, eth::BytesView sigBytes) {
  VYN_TRY(client, MakeClient());
  ClientCloser closer(client);
  // An ID that does not hold an address fails here, before the chain is asked anything.
  VYN_TRY(tenantAddr, ethutils::IdToAddress(tenantId));
  VYN_TRY(tenant, ok(cb::NewBaseTenantSpace(tenantAddr, client)));
  const SigParts sig = splitSig(sigBytes);
  // The token's characters are passed as raw bytes; nothing is decoded.
  const eth::Bytes token(encToken.begin(), encToken.end());

  // A read that costs no gas, made with the same selector, token and signature as the call below.
  // callUint and callAddr are not part of it, so the transaction can still fail on them after the
  // check has passed.
  VYN_TRY(allowed, ok(tenant.CheckCallFunc(nullptr, func4Bytes, token, sig.v, sig.r, sig.s)));
  if (!allowed)
    return failText("pre-flight check of func call failed: " + tenantId.String() + ", " + selectorHex(func4Bytes));
  VYN_CHECK(ExecWaitTrans(
      [&](const TransactOpts& o) {
        TransactOpts c = o;
        c.gasLimit = kFuncCallGas;
        return tenant.CallFuncUintAddr(c, func4Bytes, callUint, callAddr, token, sig.v, sig.r, sig.s);
      },
      true));
  return {};
}

}  // namespace vyn::server::trans
