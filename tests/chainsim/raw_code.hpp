#pragma once
// Contracts of hand-written EVM code, deployed through a transaction manager: for tests that need a contract
// answering what no compiled contract would (a huge count, a view that reverts, a constructor that fails).
#include <string_view>

#include "src/server/trans/trans_man.hpp"

namespace vyn::tests::chainsim {

// Creation code that returns `runtime` (at most 32 bytes) as the contract's code.
eth::Bytes CreationCodeOf(eth::BytesView runtime);

// Sends the creation code with the given gas limit through ExecWaitDeploy (its errors) and answers the
// contract's address.
errors::Result<eth::Address> DeployRaw(server::trans::TransactionManager& tm, eth::BytesView creationCode,
                                       uint64_t gas = 300000);

// DeployRaw of CreationCodeOf the runtime code given in hex (without "0x").
errors::Result<eth::Address> DeployRuntime(server::trans::TransactionManager& tm, std::string_view runtimeHex);

}  // namespace vyn::tests::chainsim
