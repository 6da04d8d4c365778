// vynhubd: the node of a vynhub chain with the node's own service.
#include "src/cmd/vynhubd/daemon.hpp"
#include "src/server/api/extensions.hpp"
#include "src/server/svc/service.hpp"

// The first code of the process that is ours: an executable's pre-initialization functions run before the
// initializers of every shared library it loads, and before its own, though only once the dynamic loader has
// mapped those libraries (a signal before that meets the disposition the process was started with; see
// holdStopSignals). From here on a stop signal is recorded for the start (or given to the inherited
// disposition by any other command).
static void takeStopSignalsFirst(int, char**, char**) { vyn::cmd::vynhubd::holdStopSignals(); }
__attribute__((section(".preinit_array"), used)) static void (*gTakeStopSignalsFirst)(int, char**, char**) =
    takeStopSignalsFirst;

int main(int argc, char** argv) {
  vyn::cmd::vynhubd::Context ctx;
  ctx.nodeService = vyn::server::svc::MakeNodeServiceFactory(vyn::server::api::MakeExtensions());
  return vyn::cmd::vynhubd::Execute(argc, argv, ctx);
}
