#pragma once
// The JavaScript console: a duktape runtime whose web3 object (eth, net, personal, admin, txpool, clique, miner
// namespaces, extendable with web3._extend) sends JSON-RPC requests through a client of the node.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>

#include "eth/rpc/client.hpp"

namespace eth::console {

struct Config {
  std::filesystem::path dataDir;        // history file lives here
  std::shared_ptr<rpc::Client> client;
  std::string prompt = "> ";
  std::ostream* out = nullptr;          // default: standard output
};

class Console {
 public:
  static Result<std::unique_ptr<Console>> create(Config cfg);
  ~Console();

  // Evaluates a statement and prints its value (or "Error: ..."); false when it failed.
  bool evaluate(const std::string& statement);
  // The printed form of a statement's value, or the error.
  Result<std::string> eval(const std::string& statement);
  // Runs a script file in the runtime.
  Result<void> execute(const std::filesystem::path& file);
  void welcome();
  // Reads statements from the terminal (libedit) until "exit" or end of input.
  void interactive();
  void stop();

 private:
  explicit Console(Config cfg);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// False for statements that carry passphrases (they are not written to the history file).
bool mayKeepInHistory(const std::string& line);

}  // namespace eth::console
