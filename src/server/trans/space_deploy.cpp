// Content-space deployment: the space, its KMS manager and its five factories, linked by transactions; and
// the registration of KMS locators with a space's KMS manager.
#include "src/contracts/build/20200206/BaseAccessWalletFactory.hpp"
#include "src/contracts/build/20200206/BaseContentFactory.hpp"
#include "src/contracts/build/20200206/BaseFactory.hpp"
#include "src/contracts/build/20200206/BaseGroupFactory.hpp"
#include "src/contracts/build/20200206/BaseLibraryFactory.hpp"
#include "src/contracts/build/BaseAccessWalletFactory.hpp"
#include "src/contracts/build/BaseContentFactory.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseGroupFactory.hpp"
#include "src/contracts/build/BaseLibraryFactory.hpp"
#include "src/contracts/build/BaseTypeFactory.hpp"
#include "src/contracts/build/ContentFactoryHelper.hpp"
#include "src/contracts/build/KmsManager.hpp"
#include "src/server/trans/op_detail.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::server::trans {

namespace cb = contracts::build;
using detail::failText;
using detail::ok;
using eth::Address;
using eth::bind::TransactOpts;

namespace {

// Gas limit for the four large deployments: the space, the KMS manager, the content factory and
// its helper. The other factories and the link transactions keep the limit of the options they are
// given.
constexpr uint64_t kBigDeployGas = 20'000'000;

// Works on a copy, so the nonce, the signer and the signing hook that ExecTrans put in the options
// stay as they are. Building fresh options here would lose the hook, and with it the hash by which
// a transaction is looked up after a lost answer.
TransactOpts withGas(const TransactOpts& o, uint64_t gas) {
  TransactOpts c = o;
  c.gasLimit = gas;
  return c;
}

// Deploys with the binding's generated Deploy function and answers the mined address.
template <class B, class F>
errors::Result<Address> deploy(TransactionManager& tm, F&& fn) {
  // B is named explicitly at each call because only the address comes back and the binding type
  // cannot be deduced from it.
  return tm.ExecWaitDeployAt<B>(std::forward<F>(fn));
}

}  // namespace

// Runs strictly in order and returns at the first failure; transactions already mined are not
// undone. The current set takes 14 transactions: the space, the KMS manager and its link, the type
// factory and its link, the library factory, the helper, the content, wallet and group factories,
// then four links. The dated set has no helper and takes 13.
errors::Result<Address> TransactionManager::CreateContentSpace(const std::string& spaceName, bool useV2Factories) {
  VYN_TRY(client, MakeClient());
  // This client is separate from the one the manager keeps. The bindings below send and read
  // through it, while ExecTrans takes nonces and receipts from the kept one. The closer must
  // outlive every use of the bindings and closes the client on each return path.
  ClientCloser closer(client);
  std::shared_ptr<eth::bind::ContractBackend> be = client;

  auto spaceDeployed = ExecWaitDeploy<cb::BaseContentSpace>(
      [&](const TransactOpts& o) { return cb::DeployBaseContentSpace(withGas(o, kBigDeployGas), be, spaceName); });
  if (!spaceDeployed) return std::unexpected(spaceDeployed.error());
  const Address spaceAddr = spaceDeployed->first;
  // A reference into spaceDeployed, which therefore has to stay alive and unchanged until the last
  // link is made.
  const cb::BaseContentSpace& space = spaceDeployed->second;

  // Sends one link and reads it back: a mined transaction that left another value (or none) is an error, so
  // success is only reported for a space that is wired as asked.
  using Setter = eth::Result<eth::Transaction> (cb::BaseContentSpaceTransactor::*)(const TransactOpts&,
                                                                                    const Address&) const;
  using Getter = eth::bind::CallResult<Address> (cb::BaseContentSpaceCaller::*)(const eth::bind::CallOpts*) const;
  // Setter and getter must belong to the same field, or the comparison fails although the
  // transaction did its work. Both are member pointers of base classes of the binding, so one
  // lambda serves the KMS manager and four of the factories.
  auto link = [&](Setter set, Getter get, const Address& want, const char* what) -> errors::Result<void> {
    // No logs are demanded of the setter; the read that follows decides whether it took effect.
    VYN_CHECK(ExecWaitTrans([&](const TransactOpts& o) { return (space.*set)(o, want); }, false));
    VYN_TRY(got, ok((space.*get)(nullptr)));
    if (got != want)
      return failText(std::string("could not set space ") + what + " correctly: got " + got.hex() + ", expected " +
                      want.hex());
    return {};
  };

  // The KMS manager's constructor is not given the space, so the link below is what ties the two
  // together. SetSpaceKMSAddress later finds the manager through that field.
  VYN_TRY(kmsMan, deploy<cb::KmsManager>(
                      *this, [&](const TransactOpts& o) { return cb::DeployKmsManager(withGas(o, kBigDeployGas), be); }));
  VYN_CHECK(link(&cb::BaseContentSpaceTransactor::SetKmsManager, &cb::BaseContentSpaceCaller::KmsManAddr, kmsMan,
                 "KMS manager"));

  // The current factories take the space address in their constructors, so the space has to be
  // deployed before them. The dated ones take none and depend on the space's own links alone. The
  // same split repeats for each factory below.
  errors::Result<Address> typeFactory =
      useV2Factories ? deploy<cb::v20200206::BaseFactory>(
                           *this, [&](const TransactOpts& o) { return cb::v20200206::DeployBaseFactory(o, be); })
                     : deploy<cb::BaseTypeFactory>(
                           *this, [&](const TransactOpts& o) { return cb::DeployBaseTypeFactory(o, be, spaceAddr); });
  if (!typeFactory) return std::unexpected(typeFactory.error());
  // Sends and reads back as link does, with an error text of its own. It comes before the other
  // factories, so a mismatch here ends the operation after five transactions and not after all of
  // them.
  VYN_CHECK(ExecWaitTrans([&](const TransactOpts& o) { return space.SetFactory(o, *typeFactory); }, false));
  VYN_TRY(gotFactory, ok(space.Factory(nullptr)));
  if (gotFactory != *typeFactory)
    return failText("could not set space factory object correctly: got " + gotFactory.hex() + ", expected " +
                    typeFactory->hex());

  errors::Result<Address> libFactory =
      useV2Factories
          ? deploy<cb::v20200206::BaseLibraryFactory>(
                *this, [&](const TransactOpts& o) { return cb::v20200206::DeployBaseLibraryFactory(o, be); })
          : deploy<cb::BaseLibraryFactory>(
                *this, [&](const TransactOpts& o) { return cb::DeployBaseLibraryFactory(o, be, spaceAddr); });
  if (!libFactory) return std::unexpected(libFactory.error());

  // Assigned in both branches before it is tested. A failed helper deployment returns from the
  // whole function inside its branch and never reaches that test.
  errors::Result<Address> contentFactory;
  if (useV2Factories) {
    contentFactory = deploy<cb::v20200206::BaseContentFactory>(*this, [&](const TransactOpts& o) {
      return cb::v20200206::DeployBaseContentFactory(withGas(o, kBigDeployGas), be);
    });
  } else {
    // The content factory's constructor needs the helper's address, so the helper has to be
    // deployed first. This is the one extra transaction of the current set.
    VYN_TRY(helper, deploy<cb::ContentFactoryHelper>(*this, [&](const TransactOpts& o) {
              return cb::DeployContentFactoryHelper(withGas(o, kBigDeployGas), be);
            }));
    contentFactory = deploy<cb::BaseContentFactory>(*this, [&](const TransactOpts& o) {
      return cb::DeployBaseContentFactory(withGas(o, kBigDeployGas), be, spaceAddr, helper);
    });
  }
  if (!contentFactory) return std::unexpected(contentFactory.error());

  errors::Result<Address> walletFactory =
      useV2Factories
          ? deploy<cb::v20200206::BaseAccessWalletFactory>(
                *this, [&](const TransactOpts& o) { return cb::v20200206::DeployBaseAccessWalletFactory(o, be); })
          : deploy<cb::BaseAccessWalletFactory>(
                *this, [&](const TransactOpts& o) { return cb::DeployBaseAccessWalletFactory(o, be, spaceAddr); });
  if (!walletFactory) return std::unexpected(walletFactory.error());

  errors::Result<Address> groupFactory =
      useV2Factories
          ? deploy<cb::v20200206::BaseGroupFactory>(
                *this, [&](const TransactOpts& o) { return cb::v20200206::DeployBaseGroupFactory(o, be); })
          : deploy<cb::BaseGroupFactory>(
                *this, [&](const TransactOpts& o) { return cb::DeployBaseGroupFactory(o, be, spaceAddr); });
  if (!groupFactory) return std::unexpected(groupFactory.error());

  // The remaining links wait until every factory exists, so a failed factory deployment leaves
  // none of these four fields set by this operation.
  VYN_CHECK(link(&cb::BaseContentSpaceTransactor::SetWalletFactory, &cb::BaseContentSpaceCaller::WalletFactory,
                 *walletFactory, "wallet factory"));
  VYN_CHECK(link(&cb::BaseContentSpaceTransactor::SetLibraryFactory, &cb::BaseContentSpaceCaller::LibraryFactory,
                 *libFactory, "library factory"));
  VYN_CHECK(link(&cb::BaseContentSpaceTransactor::SetContentFactory, &cb::BaseContentSpaceCaller::ContentFactory,
                 *contentFactory, "content factory"));
  VYN_CHECK(link(&cb::BaseContentSpaceTransactor::SetGroupFactory, &cb::BaseContentSpaceCaller::GroupFactory,
                 *groupFactory, "group factory"));
  return spaceAddr;
}

// The manager is not passed in but read from the space, so the space must already have its KMS
// manager linked, as CreateContentSpace leaves it.
errors::Result<void> TransactionManager::SetSpaceKMSAddress(const Address& spaceAddr, const format::id::ID& kmsId,
                                                            const eth::Bytes& locator) {
  VYN_TRY(client, MakeClient());
  ClientCloser closer(client);
  VYN_TRY(space, ok(cb::NewBaseContentSpace(spaceAddr, client)));
  VYN_TRY(kmsManAddr, ok(space.KmsManAddr(nullptr)));
  VYN_TRY(kmsMan, ok(cb::NewKmsManager(kmsManAddr, client)));
  // The contract knows a KMS by the text form of its ID; a later CheckKMS has to use the same
  // String() form to find it.
  const std::string kmsIdText = kmsId.String();
  // Logs are required here: a mined transaction that emitted none counts as a failure, because
  // nothing is read back afterwards.
  VYN_CHECK(ExecWaitTrans([&](const TransactOpts& o) { return kmsMan.AddKMSLocator(o, kmsIdText, locator); }, true));
  return {};
}

}  // namespace vyn::server::trans
