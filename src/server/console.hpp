#pragma once
// The JavaScript console on a node's RPC client, with a "vyn" object whose methods call the node service's
// JSON-RPC methods: its script "vyn.js" is written into the data directory's "js" folder at every start.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "eth/rpc/client.hpp"
#include "src/errors/errors.hpp"

namespace vyn::server {

// One API object of the node service as the console sees it: its methods with their argument counts.
struct ConsoleMethod {
  std::string name;  // first letter lower case ("getKMSInfo")
  int params = 0;
};
struct ConsoleApi {
  std::string name;  // "KMS", "Channel", ...
  std::vector<ConsoleMethod> methods;
};

// The node service's APIs in their order (KMS, Channel, Content, Admin, Access, OTP), each with its methods.
const std::vector<ConsoleApi>& VynConsoleApis();

// The extension script: web3._extend({property: p, methods: [...]}) with each API's methods in ascending
// order of name, then "var p = web3.p;".
std::string web3VynExt(const std::vector<ConsoleApi>& apis, const std::string& property);

// Writes vyn.js (folder "js" made with mode 0700, the file with mode 0644), creates the console and either
// evaluates exec and returns, or loads vyn.js and runs the interactive loop until the user leaves it.
errors::Result<void> StartConsole(std::shared_ptr<eth::rpc::Client> client, const std::filesystem::path& dataDir,
                                  const std::string& exec);

}  // namespace vyn::server
