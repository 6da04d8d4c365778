#pragma once
// `tenant export`: one export run of the definition files given (see src/analytics/export_def.hpp). The
// daemon's answers on the tenant's libraries come through the resolvers of tenant_lookups.hpp.
//
// A run reads the space's library-to-tenant map from the daemon, reads the definitions, runs the metadata
// exports, then the event and usage exports from where each definition stands in the state file of the
// first event definition's tenant (see tenant_state.hpp), and records the new progress once every sink is
// finished. The run acts as the KMS of its account towards the content nodes and only reads: it sends no
// transaction.
//
// Exit status: an event that could not be exported fails the command (after the progress of everything
// else is recorded); the next run retries it. Progress is shown on a terminal: blocks scanned, rows sent
// and their rate.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "src/cmd/cli.hpp"
#include "src/format/id/id.hpp"

namespace vyn::cmd {

struct TenantExportOptions {
  std::string ethurl;         // chain node and daemon
  eth::Address space;
  std::string privKey, keyFile, passphrase;  // the account (the KMS)
  std::string fabricUrl;      // content node
  int maxWorkers = 10;
  int64_t fromBlock = -1;     // -1: from the state file
  std::chrono::seconds fabricStall{120};  // a content-node request unanswered this long is given up
  std::string statePath;      // empty: <home>/.tamrin/cli/state-<tenant>.json
  bool showProgress = false;  // draw progress on standard error
};

// One export run of the ","-separated definition files.
errors::Result<void> RunTenantExport(const std::string& defPaths, const TenantExportOptions& opts);

// The command: tenant.ethurl, tenant.space, the key settings, tenant.fabric_url, tenant.max_workers and
// tenant.from_block.
errors::Result<void> runExport(Tool& t, const std::vector<std::string>& args);

}  // namespace vyn::cmd
