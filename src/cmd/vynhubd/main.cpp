// vynhubd: the node of a vynhub chain with the node's own service.
#include "src/cmd/vynhubd/daemon.hpp"

int main(int argc, char** argv) {
  vyn::cmd::vynhubd::Context ctx;
  return vyn::cmd::vynhubd::Execute(argc, argv, ctx);
}
