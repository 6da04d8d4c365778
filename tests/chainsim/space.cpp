/*
 * Sets up a content space on a chain by sending ordinary transactions through a transaction
 * manager. The space is deployed first, then the contracts that need its address, and then the
 * space is told their addresses; after that a library and its content objects are created and
 * their addresses read from event logs. The first error ends the work and is returned, while
 * contracts deployed up to then stay on the chain. A second function points an existing space at a
 * content factory of the 20200803 build.
 */
#include "tests/chainsim/space.hpp"

#include "src/contracts/build/20200803/BaseContentFactory.hpp"
#include "src/contracts/build/BaseAccessWalletFactory.hpp"
#include "src/contracts/build/BaseContentFactory.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseGroupFactory.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/contracts/build/BaseLibraryFactory.hpp"
#include "src/contracts/build/BaseTypeFactory.hpp"
#include "src/contracts/build/ContentFactoryHelper.hpp"
#include "src/contracts/build/KmsManager.hpp"
#include "src/server/trans/catalogue.hpp"

namespace vyn::tests::chainsim {

namespace cb = contracts::build;
using eth::Address;
using server::trans::TransactionManager;

errors::Result<ContentSpace> DeployContentSpace(TransactionManager& tm, size_t contents) {
  auto client = tm.MakeClient();
  if (!client) return std::unexpected(client.error());
  // Closes the client when the function returns, on success or error; the bindings below use it
  // until then.
  server::trans::ClientCloser closer(*client);
  auto be = *client;
  ContentSpace s;
// Expands to several statements and declares var in the enclosing scope. It therefore needs a
// braced block, not the bare body of an if or for, and a new name for each use in a scope, which
// is why the unused results are called r1 to r6. A comma in expr must stand inside parentheses, or
// the preprocessor takes it for a further argument.
#define VYN_TRY(var, expr)                                \
  auto var = (expr);                                      \
  if (!var) return std::unexpected(var.error());

  // A deployment gives a pair: first is the contract's address, second the binding used to call
  // it.
  VYN_TRY(space, tm.ExecWaitDeploy<cb::BaseContentSpace>(
                     [&](const auto& o) { return cb::DeployBaseContentSpace(o, be, "a space"); }));
  s.space = space->first;
  cb::BaseContentSpace& sp = space->second;
  VYN_TRY(kms, tm.ExecWaitDeploy<cb::KmsManager>([&](const auto& o) { return cb::DeployKmsManager(o, be); }));
  s.kmsManager = kms->first;
  // The last argument is false where the receipt's logs are not used, and true for the two
  // creating calls below, whose logs are read.
  VYN_TRY(r1, tm.ExecWaitTrans([&](const auto& o) { return sp.SetKmsManager(o, s.kmsManager); }, false));
  VYN_TRY(type, tm.ExecWaitDeploy<cb::BaseTypeFactory>(
                    [&](const auto& o) { return cb::DeployBaseTypeFactory(o, be, s.space); }));
  VYN_TRY(r2, tm.ExecWaitTrans([&](const auto& o) { return sp.SetFactory(o, type->first); }, false));
  VYN_TRY(lib, tm.ExecWaitDeploy<cb::BaseLibraryFactory>(
                   [&](const auto& o) { return cb::DeployBaseLibraryFactory(o, be, s.space); }));
  // Must come before the content factory, whose constructor takes the helper's address.
  VYN_TRY(helper, tm.ExecWaitDeploy<cb::ContentFactoryHelper>(
                      [&](const auto& o) { return cb::DeployContentFactoryHelper(o, be); }));
  VYN_TRY(content, tm.ExecWaitDeploy<cb::BaseContentFactory>(
                       [&](const auto& o) { return cb::DeployBaseContentFactory(o, be, s.space, helper->first); }));
  s.contentFactory = content->first;
  VYN_TRY(wallet, tm.ExecWaitDeploy<cb::BaseAccessWalletFactory>(
                      [&](const auto& o) { return cb::DeployBaseAccessWalletFactory(o, be, s.space); }));
  VYN_TRY(group, tm.ExecWaitDeploy<cb::BaseGroupFactory>(
                     [&](const auto& o) { return cb::DeployBaseGroupFactory(o, be, s.space); }));
  // The remaining factories are registered here, before the library and the contents are created.
  VYN_TRY(r3, tm.ExecWaitTrans([&](const auto& o) { return sp.SetLibraryFactory(o, lib->first); }, false));
  VYN_TRY(r4, tm.ExecWaitTrans([&](const auto& o) { return sp.SetContentFactory(o, s.contentFactory); }, false));
  VYN_TRY(r5, tm.ExecWaitTrans([&](const auto& o) { return sp.SetWalletFactory(o, wallet->first); }, false));
  VYN_TRY(r6, tm.ExecWaitTrans([&](const auto& o) { return sp.SetGroupFactory(o, group->first); }, false));
  // A transaction hands no return value to its sender, so the new library's address has to come
  // from the event in the receipt's logs.
  VYN_TRY(made, tm.ExecWaitTrans([&](const auto& o) { return sp.CreateLibrary(o, tm.GetAddress()); }, true));
  VYN_TRY(created, server::trans::FindAndUnpackCreateLibrary(made->logs));
  s.library = created->LibraryAddress;
  auto library = cb::NewBaseLibrary(s.library, be);
  if (!library) return std::unexpected(errors::Str(library.error().message));
  // The first topic of a log is the hash of its event's signature, so comparing with this id picks
  // the creation events out of whatever else a receipt holds.
  const eth::Hash topic = server::trans::LibraryABI().event("ContentObjectCreated")->id;
  for (size_t i = 0; i < contents; ++i) {
    VYN_TRY(ct, tm.ExecWaitTrans([&](const auto& o) { return library->CreateContent(o, Address()); }, true));
    for (const auto& l : ct->logs)
      if (!l.topics.empty() && l.topics[0] == topic) {
        VYN_TRY(ev, server::trans::UnpackContentObjectCreated(l));
        s.contents.push_back(ev->ContentAddress);
      }
  }
  // Catches a transaction that went through without the expected event. With contents = 0 the loop
  // is skipped and both sides are 0.
  if (s.contents.size() != contents) return std::unexpected(errors::Str("content objects were not created"));
#undef VYN_TRY
  return s;
}

// Leaves s as it is: s.contentFactory still names the earlier factory afterwards, and the address
// of the new one is the return value. If SetContentFactory fails, the new factory is deployed but
// not registered by this call.
errors::Result<Address> UseLegacyContentFactory(TransactionManager& tm, const ContentSpace& s) {
  auto client = tm.MakeClient();
  if (!client) return std::unexpected(client.error());
  server::trans::ClientCloser closer(*client);
  auto be = *client;
  // Unlike the current factory, this one is deployed without a space or helper address.
  auto f = tm.ExecWaitDeploy<cb::v20200803::BaseContentFactory>(
      [&](const auto& o) { return cb::v20200803::DeployBaseContentFactory(o, be); });
  if (!f) return std::unexpected(f.error());
  auto sp = cb::NewBaseContentSpace(s.space, be);
  if (!sp) return std::unexpected(errors::Str(sp.error().message));
  auto r = tm.ExecWaitTrans([&](const auto& o) { return sp->SetContentFactory(o, f->first); }, false);
  if (!r) return std::unexpected(r.error());
  return f->first;
}

}  // namespace vyn::tests::chainsim
