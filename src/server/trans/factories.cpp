// Factory check and replacement: whether a contract is a factory of a kind (by its version text), and the
// replacement of one factory of a content space.
#include <vector>

#include "src/contracts/build/20200803/BaseContentFactory.hpp"
#include "src/contracts/build/BaseAccessWalletFactory.hpp"
#include "src/contracts/build/BaseContentFactory.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseGroupFactory.hpp"
#include "src/contracts/build/BaseLibraryFactory.hpp"
#include "src/contracts/build/BaseTypeFactory.hpp"
#include "src/contracts/build/ContentFactoryHelper.hpp"
#include "src/contracts/build/Ownable.hpp"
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

// Gas limit for the content factory deployments and their helper; the other factories deploy with
// the options as they come.
constexpr uint64_t kBigDeployGas = 20'000'000;

const char* kBadFactoryMethod =
    "factory method provided is incorrect, please provide basefactory | baselibraryfactory | basecontentfactory | "
    "baseaccesswalletfactory | basegroupfactory";

using Setter = eth::Result<eth::Transaction> (cb::BaseContentSpaceTransactor::*)(const TransactOpts&,
                                                                                  const Address&) const;
using Getter = eth::bind::CallResult<Address> (cb::BaseContentSpaceCaller::*)(const eth::bind::CallOpts*) const;

// One row of the kinds table.
struct Kind {
  // A contract is of this kind if its version text starts with any one of these.
  std::vector<std::string_view> versionPrefixes;
  // Pointers to members of the space binding, so that SetFactory can run one sequence for all
  // kinds.
  Setter set;
  Getter get;
};

// The method's value is the row index. Rows 2 and 3 are equal on purpose: both are content
// factories in the same slot of the space, and they differ only in which contract SetFactory
// deploys.
const Kind* kindOf(ethutils::FactoryMethod m) {
  using T = cb::BaseContentSpaceTransactor;
  using C = cb::BaseContentSpaceCaller;
  static const Kind kinds[] = {
      {{"BaseFactory", "BaseTypeFactory"}, &T::SetFactory, &C::Factory},
      {{"BaseLibFactory"}, &T::SetLibraryFactory, &C::LibraryFactory},
      {{"BaseCtFactory"}, &T::SetContentFactory, &C::ContentFactory},
      {{"BaseCtFactory"}, &T::SetContentFactory, &C::ContentFactory},
      {{"BsAccWltFactory"}, &T::SetWalletFactory, &C::WalletFactory},
      {{"BaseGroupFactory"}, &T::SetGroupFactory, &C::GroupFactory},
  };
  // There are six rows, so 0 to 5 are valid, while -1 and 6 give null. The signed comparison keeps
  // a negative value from turning into a large index.
  if (m.value < 0 || m.value >= std::int64_t(std::size(kinds))) return nullptr;
  return &kinds[m.value];
}

// Works on a copy, because the options come in by const reference and the new limit is meant for
// one deployment only.
TransactOpts withGas(const TransactOpts& o, uint64_t gas) {
  TransactOpts c = o;
  c.gasLimit = gas;
  return c;
}

}  // namespace

// Compares version prefixes, so for a content factory it accepts either of the kinds 2 and 3. The
// version is read before the kind is checked, so a wrong kind is still reported after a call to
// the node.
errors::Result<void> TransactionManager::CheckFactoryAddrAndMethodInvokedMatches(ethutils::FactoryMethod factoryMethod,
                                                                                 const Address& factoryAddr) {
  VYN_TRY(client, MakeClient());
  ClientCloser closer(client);
  std::array<uint8_t, 32> version{};
  // A failed binding or call is not returned as an error: the version stays zeroed and the caller
  // gets the "not of type" message.
  if (auto own = cb::NewOwnable(factoryAddr, client)) {
    // A contract without a readable version has the empty version text.
    if (auto v = own->Version(nullptr); !v.err) version = v.value;
  }
  const std::string text = ethutils::Bytes32ToString(version);
  const Kind* kind = kindOf(factoryMethod);
  if (!kind) return failText(kBadFactoryMethod);
  for (auto prefix : kind->versionPrefixes)
    if (text.starts_with(prefix)) return {};
  return failText("provided factory address is not of type " + factoryMethod.String() + ", version = " + text);
}

// Puts a given factory, or a newly deployed one for the zero address, into the space's slot for
// the kind, and returns the old and new addresses. A given address is not checked against the kind
// here; CheckFactoryAddrAndMethodInvokedMatches does that separately.
errors::Result<TransactionManager::FactoryChange> TransactionManager::SetFactory(const Address& spcAddr,
                                                                                 ethutils::FactoryMethod factoryMethod,
                                                                                 const Address& factoryAddr) {
  VYN_TRY(client, MakeClient());
  ClientCloser closer(client);
  std::shared_ptr<eth::bind::ContractBackend> be = client;
  VYN_TRY(code, ok(client->codeAt(spcAddr, std::nullopt)));
  // An address without code is an ordinary account or unused, so there is no space to call.
  if (code.empty()) return failText("provided content space address doesn't exist in blockchain");
  VYN_TRY(space, ok(cb::NewBaseContentSpace(spcAddr, be)));
  const Kind* kind = kindOf(factoryMethod);
  // Checked before anything is deployed, so a wrong kind costs no transaction.
  if (!kind) return failText(kBadFactoryMethod);
  const std::string name = factoryMethod.String();

  Address factory = factoryAddr;
  if (factory.isZero()) {
    errors::Result<Address> deployed;
    // The deployments return different types; this reduces each to the new contract's address or
    // the error, so they fit one variable.
    auto take = [&](auto d) -> errors::Result<Address> {
      if (!d) return std::unexpected(d.error());
      return d->first;
    };
    switch (factoryMethod.value) {
      case 0:
        deployed = take(ExecWaitDeploy<cb::BaseTypeFactory>(
            [&](const TransactOpts& o) { return cb::DeployBaseTypeFactory(o, be, spcAddr); }));
        break;
      case 1:
        deployed = take(ExecWaitDeploy<cb::BaseLibraryFactory>(
            [&](const TransactOpts& o) { return cb::DeployBaseLibraryFactory(o, be, spcAddr); }));
        break;
      case 2: {
        // The helper goes first because its address is an argument of the factory's deployment.
        // Kind 2 thus sends three transactions in all: helper, factory and setter.
        VYN_TRY(helper, take(ExecWaitDeploy<cb::ContentFactoryHelper>([&](const TransactOpts& o) {
                  return cb::DeployContentFactoryHelper(withGas(o, kBigDeployGas), be);
                })));
        deployed = take(ExecWaitDeploy<cb::BaseContentFactory>([&](const TransactOpts& o) {
          return cb::DeployBaseContentFactory(withGas(o, kBigDeployGas), be, spcAddr, helper);
        }));
        break;
      }
      case 3:
        // The dated factory is deployed without the space's address, unlike the others.
        deployed = take(ExecWaitDeploy<cb::v20200803::BaseContentFactory>([&](const TransactOpts& o) {
          return cb::v20200803::DeployBaseContentFactory(withGas(o, kBigDeployGas), be);
        }));
        break;
      case 4:
        deployed = take(ExecWaitDeploy<cb::BaseAccessWalletFactory>(
            [&](const TransactOpts& o) { return cb::DeployBaseAccessWalletFactory(o, be, spcAddr); }));
        break;
      // Only 5 can arrive here, since kindOf has already refused values outside the table.
      default:
        deployed = take(ExecWaitDeploy<cb::BaseGroupFactory>(
            [&](const TransactOpts& o) { return cb::DeployBaseGroupFactory(o, be, spcAddr); }));
        break;
    }
    // A failed deployment ends here, with the space's slot untouched.
    if (!deployed) return std::unexpected(deployed.error());
    factory = *deployed;
    lg().Debug("New factory deployed: " + factory.hex() + "\n");
  }

  // Must be read before the setter runs, or the old address is lost to the caller.
  VYN_TRY(previous, ok((space.*kind->get)(nullptr)));
  lg().Debug("Current " + name + " address = " + previous.hex());
  VYN_TRY(receipt, ExecWaitTrans([&](const TransactOpts& o) { return (space.*kind->set)(o, factory); }, false));
  // Read back from the space, because a mined transaction alone does not show that the slot holds
  // the wanted address.
  VYN_TRY(now, ok((space.*kind->get)(nullptr)));
  if (now != factory)
    return failText("could not set " + name + " correctly: got " + now.hex() + ", expected " + factory.hex() + " ");
  lg().Debug("set " + name + " method implemented, tx hash: " + receipt.txHash.hex() + "\n");
  lg().Debug("New factory address: " + now.hex() + "\n");
  return FactoryChange{previous, now};
}

}  // namespace vyn::server::trans
