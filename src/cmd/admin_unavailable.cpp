// Commands whose chain operations this build does not have yet: they fail with a clear message.
#include "src/cmd/admin.hpp"

namespace vyn::cmd {

namespace {
errors::Result<void> unavailable(const char* what) {
  return std::unexpected(errors::Str(std::string(what) + " is not available in this build of vynhubcli"));
}
}  // namespace

errors::Result<void> runListAcctBalance(Tool&, const Args&) { return unavailable("admin list-account-balance"); }
errors::Result<void> runPendingCommitClear(Tool&, const Args&) { return unavailable("admin pending-commit clear"); }
errors::Result<void> runPendingCommitGet(Tool&, const Args&) { return unavailable("admin pending-commit get"); }
errors::Result<void> runPendingCommitWatcher(Tool&, const Args&) { return unavailable("admin pending-commit watcher"); }

}  // namespace vyn::cmd
