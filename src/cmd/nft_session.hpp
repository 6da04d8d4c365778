#pragma once
// What the transacting nft commands share: the connection settings of the prefix "nft", one chain client
// and the transaction manager of the account, all closed when the session ends; and the signing of one
// transaction for a chain id the operator names.
#include <memory>
#include <optional>
#include <string>

#include "eth/abi/bind/bound.hpp"
#include "src/cmd/cli.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::cmd {

struct NftSession {
  std::string url;
  server::trans::ClientPtr ec;
  std::optional<TransMan> tm;
  NftSession() = default;
  NftSession(const NftSession&) = delete;
  NftSession& operator=(const NftSession&) = delete;
  ~NftSession() {
    if (tm) tm->tm->Close();
    if (ec) ec->close();
  }
  server::trans::TransactionManager& man() { return *tm->tm; }
  const eth::PrivateKey& key() const { return tm->key; }
};

// Settings, client and manager; the first failure is returned.
errors::Result<std::unique_ptr<NftSession>> openNftSession(const Tool& t);

// The options as given, or (chainId other than -1) signing under EIP-155 for that chain with the account's key.
// Only the signer changes: the manager still records what is signed on them (TransactOpts::onSigned).
eth::bind::TransactOpts chainSigned(const eth::bind::TransactOpts& o, const eth::PrivateKey& key, int64_t chainId);

// An address argument: an id text or hexadecimal.
errors::Result<eth::Address> addressArg(const std::string& text);

// Writes one line to the tool's standard output.
void writeLine(Tool& t, const std::string& line);

}  // namespace vyn::cmd
