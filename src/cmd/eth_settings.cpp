/*
 * Registers the connection and key flags of a command tree, reads them back from the settings
 * registry, and builds from them the transaction manager that signs and sends. Flags and getters
 * meet only through the key text "<prefix>.<name>", so a name changed on one side must change on
 * the other. The getters gather text; getPK turns it into a private key, and makeETHTransMan joins
 * that key with the chain id asked from the node. A NodeReach travels along so that messages about
 * a lost answer can print a command that reaches the same node.
 */
#include "src/cmd/eth_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "eth/common/hex.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/priv_key.hpp"

namespace vyn::cmd {

namespace {

using util::settings::FlagSpec;
using util::settings::Type;

// For example, "admin" and "ethurl" give "admin.ethurl".
std::string key(std::string_view prefix, std::string_view name) { return std::string(prefix) + "." + std::string(name); }

// Text of nothing but blanks is emptied by the first loop, so the second stops at 0 and the result
// is "".
std::string trimmed(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Removes one prefix at most: "0xab12" becomes "ab12", and "0x" alone becomes "".
std::string drop0x(std::string s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.erase(0, 2);
  return s;
}

// Fills in the key fields and leaves the URL and space of s as the caller set them. Missing key
// settings are no error here, since some commands need no signature; getKeyInfo and getPK are the
// ones that insist on a key. The warnings come last, so a secret file that cannot be read ends the
// call before they are logged.
errors::Result<EthSettings> keySettings(const Tool& t, std::string_view prefix, EthSettings s) {
  s.keyFile = t.reg.getString(key(prefix, "keyfile"));
  auto pass = readSecret(t, key(prefix, "passphrase"), key(prefix, "passphrase_file"));
  if (!pass) return std::unexpected(pass.error());
  s.passphrase = *pass;
  auto pk = readSecret(t, key(prefix, "priv_key"), key(prefix, "priv_key_file"));
  if (!pk) return std::unexpected(pk.error());
  s.privKey = drop0x(*pk);
  warnIfSecretFlag(t, key(prefix, "priv_key"), "private-key-file");
  warnIfSecretFlag(t, key(prefix, "passphrase"), "passphrase-file");
  return s;
}

}  // namespace

void addETHDefaultFlags(Tree& tree, Command& cmd, std::string_view prefix) {
  tree.flag(cmd, FlagSpec{"ethurl", 0, Type::Text, "http://127.0.0.1:8545", "HTTP-RPC server listening interface"},
            key(prefix, "ethurl"));
  tree.flag(cmd, FlagSpec{"keyfile", 0, Type::Text, "", "keystore file"}, key(prefix, "keyfile"));
  tree.flag(cmd, FlagSpec{"passphrase", 0, Type::Text, "", "passphrase for keystore file"}, key(prefix, "passphrase"));
  tree.flag(cmd, FlagSpec{"space", 0, Type::Text, "", "content space address or ID string"}, key(prefix, "space"));
  // The flag's name and its settings key differ: "private-key" on the command line is "priv_key"
  // in the registry, and readers must use the latter.
  tree.flag(cmd, FlagSpec{"private-key", 0, Type::Text, "", "hex-encoded private key"}, key(prefix, "priv_key"));
  tree.flag(cmd, FlagSpec{"private-key-file", 0, Type::Text, "", "file holding the hex-encoded private key"},
            key(prefix, "priv_key_file"));
  tree.flag(cmd, FlagSpec{"passphrase-file", 0, Type::Text, "", "file holding the passphrase for the keystore file"},
            key(prefix, "passphrase_file"));
}

void warnIfSecretFlag(const Tool& t, std::string_view k, std::string_view fileFlag) {
  auto f = t.reg.boundFlag(k);
  // Warns only for a flag that was changed and holds text. An empty value reveals nothing, and the
  // log names the flag but leaves out its value.
  if (!f || !f->changed || f->text.empty()) return;
  log::Default().Warn("a secret given on the command line can be read by other users of this machine: prefer the environment variable or a file",
                      "flag", f->name, "environment", util::settings::Registry::envName(k), "file_flag", std::string(fileFlag));
}

// The direct value wins and is returned untouched; only file contents are trimmed, as an editor
// usually ends a file with a newline. When neither setting is given the result is an empty string,
// not an error, so callers must test for it.
errors::Result<std::string> readSecret(const Tool& t, std::string_view k, std::string_view fileKey) {
  std::string v = t.reg.getString(k);
  if (!v.empty()) return v;
  std::string path = t.reg.getString(fileKey);
  if (path.empty()) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::Str("open " + path + ": " + std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return trimmed(ss.str());
}

errors::Result<std::string> getEthUrl(const Tool& t, std::string_view prefix) {
  std::string url = t.reg.getString(key(prefix, "ethurl"));
  if (url.empty()) return std::unexpected(errors::Str("ethurl flag is not set"));
  return url;
}

errors::Result<eth::Address> getSpaceAddr(const Tool& t, std::string_view prefix) {
  std::string space = t.reg.getString(key(prefix, "space"));
  if (space.empty()) return std::unexpected(errors::Str("space address or ID is not provided"));
  return ethutils::UnkStringToAddress(space);
}

errors::Result<EthSettings> getETHMinDefaults(const Tool& t, std::string_view prefix) {
  EthSettings s;
  auto space = getSpaceAddr(t, prefix);
  if (!space) return std::unexpected(space.error());
  s.space = *space;
  auto url = getEthUrl(t, prefix);
  if (!url) return std::unexpected(url.error());
  s.url = *url;
  return s;
}

errors::Result<EthSettings> getETHDefaults(const Tool& t, std::string_view prefix) {
  EthSettings s;
  auto url = getEthUrl(t, prefix);
  if (!url) return std::unexpected(url.error());
  s.url = *url;
  return keySettings(t, prefix, std::move(s));
}

errors::Result<EthSettings> getETHSpaceDefaults(const Tool& t, std::string_view prefix) {
  auto s = getETHMinDefaults(t, prefix);
  if (!s) return s;
  return keySettings(t, prefix, std::move(*s));
}

// Starts from empty settings, so neither a URL nor a space is required.
errors::Result<KeyInfo> getKeyInfo(const Tool& t, std::string_view prefix) {
  auto s = keySettings(t, prefix, EthSettings{});
  if (!s) return std::unexpected(s.error());
  KeyInfo k{s->keyFile, s->passphrase, s->privKey};
  // A private key settles the matter: a key file given beside it is then not checked for its
  // passphrase.
  if (!k.privKey.empty()) return k;
  if (!k.keyFile.empty()) {
    if (k.passphrase.empty()) return std::unexpected(errors::Str("passphrase is not provided"));
    return k;
  }
  return std::unexpected(errors::Str("private-key or keyfile is not provided"));
}

// The text takes precedence, as in getKeyInfo, and the key file is opened only when the text is
// empty.
errors::Result<eth::PrivateKey> getPK(std::string_view privKeyText, std::string_view keyFile, std::string_view passphrase) {
  if (privKeyText.empty()) {
    // Without either setting there is no key to read: say so rather than what opening "" does.
    if (keyFile.empty()) return std::unexpected(errors::Str("private-key or keyfile is not provided: the command signs with a key"));
    auto k = server::trans::GetPrivKey(keyFile, passphrase);
    if (!k) return std::unexpected(errors::E("read key file", k.error(), "keyfile", std::string(keyFile)));
    return k;
  }
  auto raw = eth::fromHex(privKeyText);
  if (!raw) return std::unexpected(errors::Str("invalid private-key: " + raw.error()));
  auto k = eth::PrivateKey::fromBytes(*raw);
  if (!k) return std::unexpected(errors::Str("invalid private-key: " + k.error().message));
  return *k;
}

NodeReach nodeReachOf(const Tool& t, std::string_view prefix, const std::string& url) {
  // The space is kept as the operator wrote it, address or ID, without being parsed, so that the
  // printed command repeats it.
  return NodeReach{url, t.reg.getString(key(prefix, "space")), t.configFile};
}

std::string shellQuoted(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-+=@%,./:").find(c) != std::string_view::npos;
  };
  // The empty word needs its own test: all_of holds for no characters, and an unquoted empty word
  // would vanish from the command line. It comes out as ''.
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
    // written, and a new quote is opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string CheckCommandText(const NodeReach& reach, const eth::Hash& hash) {
  std::string out = "vynhubcli";
  // Flags as --name=value: a value that begins with "-" is not taken for a flag of its own.
  if (!reach.configFile.empty()) out += " " + shellQuoted("--config=" + reach.configFile);
  // The argument is a JSON list with one string; its brackets and double quotes make shellQuoted
  // wrap it in single quotes.
  out += " admin call-rpc eth_getTransactionByHash " + shellQuoted("[\"" + hash.hex() + "\"]");
  out += " " + shellQuoted("--ethurl=" + reach.url);
  out += " " + shellQuoted("--space=" + (reach.space.empty() ? eth::Address().hex() : reach.space));
  return out;
}

// Mined, pending and not sent are settled answers and return at once. Every other state falls to
// the default branch, the only one that adds the check command. A mined transaction with a receipt
// reads, for example, "it is mined in block 120, status 1"; without one, just "it is mined".
std::string LostAnswerText(const server::trans::LostAnswer& l, const NodeReach& reach) {
  using server::trans::SendState;
  std::string out = "the node's answer to transaction " + l.hash.hex() + " (nonce " + std::to_string(l.nonce) +
                    ") was lost (" + l.error + "): ";
  switch (l.state) {
    case SendState::Mined:
      out += "it is mined";
      if (l.receipt)
        out += " in block " + std::to_string(l.receipt->blockNumber) + ", status " + std::to_string(l.receipt->status);
      return out;
    case SendState::Pending:
      return out + "it is pending, not mined yet";
    case SendState::NotSent:
      return out + "the node does not know it: it was not sent";
    default:
      if (l.mayArrive)
        out += "the node does not know it yet, but the request was written and may still reach it: it may still be "
               "mined, so its nonce is not free yet";
      else
        out += "the node could not be asked for it: it may still be mined";
      return out + "; check with: " + CheckCommandText(reach, l.hash);
  }
}

std::string SendFailureNote(const errors::Err& e) {
  using server::trans::SendState;
  auto se = server::trans::SendErrorOf(e);
  // A note is made only when the error carries a hash and its state rules out arrival. Saying "not
  // sent" in any other state could lead an operator to send the same transfer twice.
  if (!se || !se->hash || (se->state != SendState::Refused && se->state != SendState::NotSent)) return "";
  // The nonce is optional in the error and is left out when absent. Both notes begin with " - " so
  // that they can follow the error text directly.
  const std::string tx = "transaction " + se->hash->hex() + (se->nonce ? " (nonce " + std::to_string(*se->nonce) + ")" : "");
  if (se->state == SendState::Refused) return " - the node refused " + tx + " and does not know it: it was not sent";
  return " - " + tx + " was not sent";
}

errors::Result<TransMan> makeETHTransMan(const std::string& url, std::string_view privKeyText, std::string_view keyFile,
                                         std::string_view passphrase, const NodeReach& reach) {
  // The key is settled before the node is dialled, so a bad key fails without any connection.
  auto key = getPK(privKeyText, keyFile, passphrase);
  if (!key) return std::unexpected(key.error());
  auto maker = server::trans::DialMaker(url);
  // Transactions are signed for this chain only: the chain id comes from the node.
  auto ec = maker();
  if (!ec) return std::unexpected(ec.error());
  // This first client serves only to ask for the chain id. It is closed before the answer is
  // examined, so the failing path releases it too; the manager gets the maker and dials its own
  // clients. The report set below captures reach by value, because it can run after this call has
  // returned.
  auto chainId = (*ec)->chainID();
  (*ec)->close();
  if (!chainId) return std::unexpected(errors::Str(chainId.error().message));
  auto tm = server::trans::TransactionManager::MakeTransMan(maker, server::trans::NewKeyedTransactor(*key, *chainId));
  if (!tm) return std::unexpected(tm.error());
  (*tm)->SetLostAnswerReport([reach](const server::trans::LostAnswer& l) { std::cerr << LostAnswerText(l, reach) << std::endl; });
  // The caller gets an open manager and has to close it, for which TransManCloser serves.
  return TransMan{*tm, *key};
}

}  // namespace vyn::cmd
