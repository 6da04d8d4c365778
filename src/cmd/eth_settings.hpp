#pragma once
// The connection settings of a command tree: the chain node's endpoint, the content space and the key that
// signs (a hexadecimal private key, or an encrypted key file and its passphrase), read under the tree's
// prefix ("admin", "nft", "tenant"); and the transaction manager a command builds from them.
//
// Secrets: the private key and the passphrase are best given through the environment (ADMIN_PRIV_KEY,
// ADMIN_PASSPHRASE) or through files (the flags private-key-file and passphrase-file, keys
// <prefix>.priv_key_file and <prefix>.passphrase_file, whose contents less surrounding blanks are the value).
// Given as command-line flags they are visible to every user of the machine; the getters warn when they are.
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/cmd/cli.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::cmd {

// Registers ethurl, keyfile, passphrase, space, private-key, private-key-file and passphrase-file on the
// command (its children accept them too), bound to <prefix>.ethurl ... <prefix>.passphrase_file.
void addETHDefaultFlags(Tree& tree, Command& cmd, std::string_view prefix);

struct EthSettings {
  std::string url;
  std::string keyFile;
  std::string passphrase;
  std::string privKey;  // hexadecimal without "0x"
  eth::Address space;   // zero unless read
};

struct KeyInfo {
  std::string keyFile;
  std::string passphrase;
  std::string privKey;
};

// <prefix>.ethurl; "ethurl flag is not set" when empty.
errors::Result<std::string> getEthUrl(const Tool& t, std::string_view prefix);
// <prefix>.space by UnkStringToAddress; "space address or ID is not provided" when empty.
errors::Result<eth::Address> getSpaceAddr(const Tool& t, std::string_view prefix);
// The space, then the URL.
errors::Result<EthSettings> getETHMinDefaults(const Tool& t, std::string_view prefix);
// The URL (required) and the key settings (optional).
errors::Result<EthSettings> getETHDefaults(const Tool& t, std::string_view prefix);
// getETHMinDefaults, then the key settings.
errors::Result<EthSettings> getETHSpaceDefaults(const Tool& t, std::string_view prefix);
// The key settings, one of which must do: a private key, or a key file with its passphrase
// ("passphrase is not provided", "private-key or keyfile is not provided").
errors::Result<KeyInfo> getKeyInfo(const Tool& t, std::string_view prefix);

// The private key of the text (hexadecimal, 32 bytes, a valid scalar), else of the key file.
errors::Result<eth::PrivateKey> getPK(std::string_view privKeyText, std::string_view keyFile, std::string_view passphrase);

struct TransMan {
  server::trans::TransManPtr tm;
  eth::PrivateKey key;
};

// Where a command reached the node, for the command an operator runs to ask it about a transaction
// (`vynhubcli admin call-rpc eth_getTransactionByHash`): the node's URL, the content space the command was given
// ("" for none) and the configuration file it read ("" for the default one).
struct NodeReach {
  std::string url;
  std::string space;
  std::string configFile;
};
// The reach of a command of the tree under prefix that uses the node at url.
NodeReach nodeReachOf(const Tool& t, std::string_view prefix, const std::string& url);

// A word as a POSIX shell reads it back: as it is when it holds no character the shell treats specially, else
// in single quotes.
std::string shellQuoted(std::string_view word);
// The command that asks the node for the transaction, ready to run in a shell as printed: call-rpc with the
// command's --config, --ethurl and --space (call-rpc requires a space even unsigned; without one, the zero
// address stands in, as the lookup does not use it). The program is named as installed: vynhubcli.
std::string CheckCommandText(const NodeReach& reach, const eth::Hash& hash);

// What a command says of a send whose answer was lost: the hash, whether the transaction was mined, and while it
// may still be, the command that asks the node for it (CheckCommandText).
std::string LostAnswerText(const server::trans::LostAnswer& l, const NodeReach& reach);
// What a command adds to the error of a send that failed: for a transaction the node refused or that cannot
// arrive, that it was not sent; "" for other errors (in doubt, its report names the check).
std::string SendFailureNote(const errors::Err& e);

// The transaction manager of the key: a new chain client on the URL for every client it asks for,
// transactions signed with the chain's id (EIP-155). Lost answers are reported on standard error
// (LostAnswerText with the reach).
errors::Result<TransMan> makeETHTransMan(const std::string& url, std::string_view privKeyText, std::string_view keyFile,
                                         std::string_view passphrase, const NodeReach& reach);

// Closes a transaction manager when it goes out of scope.
class TransManCloser {
 public:
  explicit TransManCloser(server::trans::TransManPtr tm) : tm_(std::move(tm)) {}
  ~TransManCloser() {
    if (tm_) tm_->Close();
  }
  TransManCloser(const TransManCloser&) = delete;
  TransManCloser& operator=(const TransManCloser&) = delete;

 private:
  server::trans::TransManPtr tm_;
};

// A secret given as a command-line flag: logs a warning naming the safer ways (the environment variable or
// the file flag). Nothing when the value came from elsewhere.
void warnIfSecretFlag(const Tool& t, std::string_view key, std::string_view fileFlag);

// The value of a secret setting: the key's value, else the contents of the file named by fileKey (surrounding
// blanks and line ends removed); a file that cannot be read is an error.
errors::Result<std::string> readSecret(const Tool& t, std::string_view key, std::string_view fileKey);

}  // namespace vyn::cmd
