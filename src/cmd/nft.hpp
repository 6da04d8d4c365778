#pragma once
// The nft tree of the administrators' tool: deploys NFT collection contracts of both variants, mints tokens
// (plainly, or under a minter's signature that the operator supplies), sets token URIs through the
// contract's transfer-proxy registry, adds minters, sets the contract URI, burns tokens, and inspects any
// ERC-721 contract. Results are written to standard output, one line each.
//
// The subcommands' own options (cap, hold-time, chain-id, local, fetch-metadata) are read from the command
// line only; the connection settings are those of the prefix "nft".
#include <memory>
#include <string>
#include <vector>

#include "src/cmd/cli.hpp"

namespace vyn::cmd {

void AddNFTCommands(Tree& tree);

struct NftFlags {
  std::shared_ptr<util::settings::Flag> cap, holdTime, deployChainId, local, mintChainId, fetchMetadata;
};

using NftArgs = std::vector<std::string>;

errors::Result<void> runDeployNFT(Tool& t, const NftArgs& args, const NftFlags& f);
errors::Result<void> runMint(Tool& t, const NftArgs& args, const NftFlags& f);
errors::Result<void> runSetUris(Tool& t, const NftArgs& args, const NftFlags& f);
errors::Result<void> runExec(Tool& t, const NftArgs& args, const NftFlags& f);
errors::Result<void> runInspectNFT(Tool& t, const NftArgs& args, const NftFlags& f);

// The value of an option as given, else its default, as text.
std::string flagText(const util::settings::Flag& f);

}  // namespace vyn::cmd
