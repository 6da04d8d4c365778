#pragma once
// A content space with its factories, one library and some content objects, deployed through a transaction
// manager (so it works the same on the simulated chain and on a node).
#include <vector>

#include "src/server/trans/trans_man.hpp"

namespace vyn::tests::chainsim {

struct ContentSpace {
  eth::Address space, kmsManager, contentFactory, library;
  std::vector<eth::Address> contents;
};

// The manager's account owns the space (and may settle its charges).
errors::Result<ContentSpace> DeployContentSpace(server::trans::TransactionManager& tm, size_t contents);

// Points the space's content factory at a newly deployed factory of version 20200803 (the six-list batch form).
errors::Result<eth::Address> UseLegacyContentFactory(server::trans::TransactionManager& tm, const ContentSpace& s);

}  // namespace vyn::tests::chainsim
