// vynhubd: the node of a vynhub chain with the node's own service.
#include "src/cmd/vynhubd/daemon.hpp"
#include "src/server/api/extensions.hpp"
#include "src/server/svc/service.hpp"

// Before the program's other static initializers (a good part of its first moments): from here on a stop
// signal is never lost.
__attribute__((constructor(101))) static void takeStopSignalsFirst() { vyn::cmd::vynhubd::holdStopSignals(); }

int main(int argc, char** argv) {
  vyn::cmd::vynhubd::Context ctx;
  ctx.nodeService = vyn::server::svc::MakeNodeServiceFactory(vyn::server::api::MakeExtensions());
  return vyn::cmd::vynhubd::Execute(argc, argv, ctx);
}
