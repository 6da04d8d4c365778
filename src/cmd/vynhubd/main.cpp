// vynhubd: the node of a vynhub chain with the node's own service.
#include "src/cmd/vynhubd/daemon.hpp"
#include "src/server/api/extensions.hpp"
#include "src/server/svc/service.hpp"

int main(int argc, char** argv) {
  vyn::cmd::vynhubd::holdStopSignals();
  vyn::cmd::vynhubd::Context ctx;
  ctx.nodeService = vyn::server::svc::MakeNodeServiceFactory(vyn::server::api::MakeExtensions());
  return vyn::cmd::vynhubd::Execute(argc, argv, ctx);
}
