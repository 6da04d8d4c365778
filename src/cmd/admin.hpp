#pragma once
// The admin tree of the administrators' tool: factories of a content space, deletion of old versions,
// wallet validation, account balances, JWT-verifier configurations of groups, raw transfers, contract
// metadata, pending commits, key encryption, content keys, free JSON-RPC calls to a node, access tokens and
// ticket redemption counts. AddAdminCommands hangs the tree under the root; the run steps below take the
// tool and the command's arguments.
#include <string>
#include <vector>

#include "eth/common/bytes.hpp"
#include "src/cmd/cli.hpp"

namespace vyn::cmd {

void AddAdminCommands(Tree& tree);

using Args = std::vector<std::string>;

// factory, delete, validate
errors::Result<void> runSetFactory(Tool& t, const Args& args);
errors::Result<void> runGetFactory(Tool& t, const Args& args);
errors::Result<void> runDelete(Tool& t, const Args& args);
errors::Result<void> runValidate(Tool& t, const Args& args);
// jwt-config
errors::Result<void> runCreateJWTVerifierConfig(Tool& t, const Args& args);
errors::Result<void> runDecryptJWTVerifierConfig(Tool& t, const Args& args);
// The configuration file's bytes after checking its shape: a JSON object with "issuer" and a "claims" object
// holding "aud".
errors::Result<std::string> readAndValidateJWTConfig(const std::string& path);
// get-meta, set-meta
errors::Result<void> runGetMetadata(Tool& t, const Args& args);
errors::Result<void> runSetMetadata(Tool& t, const Args& args);
// encrypt-privatekey, send-rawtx, access, call-rpc, token, tkt-redeem-count
errors::Result<void> runEncryptPrivatekey(Tool& t, const Args& args);
errors::Result<void> runSendRawTx(Tool& t, const Args& args);
errors::Result<void> runAccess(Tool& t, const Args& args);
errors::Result<void> runCallRpc(Tool& t, const Args& args);
errors::Result<void> runInspectToken(Tool& t, const Args& args);
errors::Result<void> runTicketRedeemCount(Tool& t, const Args& args);
// list-account-balance, pending-commit
errors::Result<void> runListAcctBalance(Tool& t, const Args& args);
errors::Result<void> runPendingCommitClear(Tool& t, const Args& args);
errors::Result<void> runPendingCommitGet(Tool& t, const Args& args);
errors::Result<void> runPendingCommitWatcher(Tool& t, const Args& args);

}  // namespace vyn::cmd
