// vynhubcli: the administrators' tool of a vynhub deployment.
#include "src/cmd/vynhubcli/root.hpp"

int main(int argc, char** argv) {
  vyn::cmd::Tool tool;
  return vyn::cmd::vynhubcli::Execute(argc, argv, tool);
}
