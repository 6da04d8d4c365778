/*
 * Builds the genesis block of a clique chain from settings and carries it around as text, and
 * prepares the node's configuration. SetGenesisConfig reads and checks the settings;
 * CreateEncBlock puts them into the built-in genesis, funds the accounts and packs the result as
 * JSON, gzip and base64. GetGenesis undoes that packing. The key directory must hold something
 * before CreateEncBlock runs, since the accounts to fund are looked up there.
 */
#include "src/server/genesis.hpp"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

#include "eth/accounts/keystore.hpp"
#include "src/log/log.hpp"
#include "src/log/output.hpp"
#include "src/ethutils/units.hpp"
#include "src/server/dev.hpp"
#include "src/util/compress/compress.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/settings/settings.hpp"

namespace vyn::server {

namespace fs = std::filesystem;
using eth::Address;
using eth::Bytes;

namespace {

// The base genesis, decoded at every use (it is small).
constexpr const char* kDefaultGenesis = R"({
  "config": {
    "chainId": 955301,
    "homesteadBlock": 0,
    "eip150Block": 0,
    "eip150Hash": "0x0000000000000000000000000000000000000000000000000000000000000000",
    "eip155Block": 0,
    "eip158Block": 0,
    "byzantiumBlock": 0,
    "constantinopleBlock": 0,
    "petersburgBlock": 0,
    "istanbulBlock": 0,
    "clique": {"period": 0, "epoch": 1000}
  },
  "nonce": "0x0",
  "timestamp": "0x0",
  "extraData": "0x",
  "gasLimit": "0x1312D00",
  "difficulty": "0x1",
  "mixHash": "0x0000000000000000000000000000000000000000000000000000000000000000",
  "coinbase": "0x0000000000000000000000000000000000000000",
  "alloc": {},
  "number": "0x0",
  "gasUsed": "0x0",
  "parentHash": "0x0000000000000000000000000000000000000000000000000000000000000000"
})";

errors::Err plain(std::string text) { return errors::Str(std::move(text)); }

// Wei of an amount text ("200ether").
errors::Result<eth::uint256> weiOf(const std::string& amount) {
  // ToWei gives the wei as decimal text, for "200ether" a 2 followed by 20 zeros. fromDecimal then
  // makes the number or refuses the text.
  auto [num, unit] = ethutils::ToAmtAndUnit(amount);
  auto wei = ethutils::ToWei(num, unit);
  if (!wei) return std::unexpected(wei.error());
  auto v = eth::uint256::fromDecimal(*wei);
  if (!v) return std::unexpected(plain("amount out of range: " + amount));
  return *v;
}

// Enc-blocks are small; a larger decompressed text is refused rather than read into memory.
constexpr size_t kMaxGenesisBytes = 64u << 20;

}  // namespace

// Development mode only fills in what the settings leave empty. An empty amount is allowed and
// means that no other account gets funds, whereas an empty validators amount passes here and is
// refused by CreateEncBlock.
errors::Result<GenesisConfig> SetGenesisConfig(const util::settings::Registry& reg, bool dev) {
  GenesisConfig gc;
  gc.Amount = reg.getString("genesis.amount");
  if (dev && gc.Amount.empty()) gc.Amount = kDevAmount;
  auto bt = reg.getUint64("genesis.blocktime");
  if (!bt) return std::unexpected(plain(bt.error()));
  gc.BlockTime = *bt;
  auto ep = reg.getUint64("genesis.epoch");
  if (!ep) return std::unexpected(plain(ep.error()));
  gc.Epoch = *ep;
  gc.ValidatorsAmount = reg.getString("genesis.validators_amount");
  if (dev && gc.ValidatorsAmount.empty()) gc.ValidatorsAmount = kDevValidatorsAmount;
  // Read as a signed number so that a negative id can be refused below; the cast to unsigned comes
  // only after that check.
  auto id = reg.getInt("genesis.chainId");
  if (!id) return std::unexpected(plain(id.error()));
  // A chain id of zero or below would give a chain whose transactions no client can sign for.
  if (*id <= 0) return std::unexpected(plain("chain id must be a positive number: " + std::to_string(*id)));
  gc.ChainId = uint64_t(*id);
  auto gl = reg.getUint64("genesis.gaslimit");
  if (!gl) return std::unexpected(plain(gl.error()));
  gc.Gaslimit = *gl;
  gc.Validators = reg.getStringList("genesis.validators");
  if (gc.Validators.empty()) {
    if (!dev) return std::unexpected(plain("validators are NOT provided"));
    gc.Validators.push_back(std::string(dev::kValidator));
  }
  return gc;
}

// The text is part of the program, so a failure to parse it is no input error and is not returned
// as one.
eth::core::Genesis loadDefaultGenesis() {
  auto g = eth::core::Genesis::parse(kDefaultGenesis);
  if (!g) log::ExitFatal("invalid default genesis string: " + g.error().message);
  return *g;
}

// The layout is 32 zero bytes, 20 bytes per signer and 65 zero bytes for the seal. Two signers
// give 32 + 40 + 65 = 137 bytes.
Bytes CliqueExtraData(const std::vector<Address>& signers) {
  Bytes extra(32, 0);
  for (const auto& a : signers) extra.insert(extra.end(), a.begin(), a.end());
  extra.resize(extra.size() + 65, 0);
  return extra;
}

// The inverse of CliqueExtraData. The least size is 32 + 65 = 97, and whatever exceeds it must be
// whole addresses: 137 bytes leave 40, so two signers. Exactly 97 bytes give an empty list, not an
// error.
errors::Result<std::vector<Address>> ExtraDataSigners(eth::BytesView extra) {
  size_t n = extra.size();
  if (n < 32) return std::unexpected(plain("extra-data 32 byte vanity prefix missing"));
  if (n < 97) return std::unexpected(plain("extra-data 65 byte signature suffix missing"));
  if ((n - 97) % 20 != 0) return std::unexpected(plain("invalid signer list in extra data"));
  std::vector<Address> out;
  // Stops where the seal begins: with 137 bytes the offsets are 32 and 52, as 72 + 65 is no longer
  // below 137.
  for (size_t off = 32; off + 65 < n; off += 20) out.push_back(eth::BytesToAddress(extra.subspan(off, 20)));
  return out;
}

errors::Result<EncBlock> CreateEncBlock(const GenesisConfig& gc, const eth::node::Config& nc) {
  eth::core::Genesis g = loadDefaultGenesis();
  if (gc.Validators.empty()) return std::unexpected(plain("validators not provided in genesis file"));
  std::vector<Address> validators;
  for (const auto& v : gc.Validators) {
    // A mistyped validator would make a chain that nobody can seal: refuse what is not an address.
    if (!eth::IsHexAddress(v)) return std::unexpected(plain("invalid validator address: " + v));
    validators.push_back(eth::HexToAddress(v));
  }
  g.config.clique = eth::params::CliqueConfig{gc.BlockTime, gc.Epoch, false};
  // Stays unset when no amount is configured, and then the accounts in the key directory are left
  // out of the allocation.
  std::optional<eth::uint256> amount;
  if (!gc.Amount.empty()) {
    auto w = weiOf(gc.Amount);
    if (!w) return std::unexpected(w.error());
    amount = *w;
  }
  if (gc.ValidatorsAmount.empty()) return std::unexpected(plain("validator amount is NOT provided"));
  auto vw = weiOf(gc.ValidatorsAmount);
  if (!vw) return std::unexpected(vw.error());

  fs::path keydir = nc.keyStoreDir.empty() ? nc.dataDir / "keystore" : nc.keyStoreDir;
  std::error_code ec;
  // For a directory that does not exist is_empty sets `ec`, so a missing one and an empty one end
  // in the same message.
  if (fs::is_empty(keydir, ec) || ec)
    return std::unexpected(plain("keydir:" + keydir.string() +
                                 " is empty: create the accounts first with 'vynhubd wallet create' ('vynhubd wallet "
                                 "create dev' for a development chain; 'vynhubd start dev' makes the wallet and the "
                                 "chain at once)"));
  eth::accounts::KeyStore ks(keydir, eth::node::kStandardScryptN, eth::node::kStandardScryptP);

  g.extraData = CliqueExtraData(validators);
  g.alloc.clear();
  // A validator named twice is still funded once, since the amount is assigned, not added.
  for (const auto& v : validators) g.alloc[v].balance = *vw;
  if (amount)
    for (const auto& acct : ks.Accounts()) {
      // A validator's key may lie in the same directory. It is skipped here so that the plain
      // amount does not overwrite the validators amount.
      bool isValidator = false;
      for (const auto& v : validators) isValidator = isValidator || v == acct.address;
      if (!isValidator) g.alloc[acct.address].balance = *amount;
    }
  g.gasLimit = gc.Gaslimit;
  // Replaces the id in the built-in text, so the configured one is what goes into the encoded
  // block.
  g.config.chainId = gc.ChainId;
  auto text = EncodeGenesis(g);
  if (!text) return std::unexpected(text.error());
  return EncBlock{*text, g};
}

// Compact JSON, then gzip, then base64; GetGenesis has to undo the steps in the reverse order.
errors::Result<std::string> EncodeGenesis(const eth::core::Genesis& g) {
  std::string json = g.toJson().dump();
  auto packed = util::compress::Compress(util::encoding::asBytes(json), util::compress::Format::Gzip);
  if (!packed) return std::unexpected(plain(packed.error()));
  return util::encoding::Base64Encode(*packed);
}

errors::Result<eth::core::Genesis> GetGenesis(std::string_view encBlock) {
  if (encBlock.empty()) return std::unexpected(plain("enc_block is NOT provided"));
  auto raw = util::encoding::Base64Decode(encBlock);
  if (!raw) return std::unexpected(plain(raw.error()));
  // The limit is 64 * 1048576 = 67108864 bytes and applies to the unpacked size, which the length
  // of the input does not reveal.
  auto json = util::compress::Decompress(*raw, util::compress::Format::Gzip, kMaxGenesisBytes);
  if (!json) return std::unexpected(plain(json.error()));
  // Only a view of the unpacked bytes, which live until the function returns.
  auto g = eth::core::Genesis::parse(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!g) return std::unexpected(plain(g.error().message));
  return *g;
}

// HOME wins if it is set and not empty, then the user's entry in the password database. With
// neither, the result is relative to the working directory.
std::string DefaultDataDir() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  else if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  return home.empty() ? std::string(".ethereum") : (fs::path(home) / ".ethereum").string();
}

// An empty parameter keeps a directory already in `cfg` and falls back to the default otherwise,
// without checking that it exists. A path given by the caller must exist, and on failure `cfg` is
// left unchanged.
errors::Result<void> CheckDataDirParam(const std::string& dataDir, eth::node::Config& cfg) {
  if (dataDir.empty()) {
    if (cfg.dataDir.empty()) cfg.dataDir = DefaultDataDir();
    return {};
  }
  std::error_code ec;
  if (!fs::exists(dataDir, ec)) return std::unexpected(plain("'datadir' path does not exist: " + dataDir));
  cfg.dataDir = dataDir;
  return {};
}

errors::Result<eth::node::Config> SetDefaultNodeConfig(const std::string& dataDir) {
  eth::node::Config nc;
  nc.httpModules.push_back("eth");
  nc.httpModules.push_back("vyn");
  nc.name = "vynhubd";
  // The directory is settled last; if the given path does not exist, no configuration is returned
  // at all.
  if (auto ok = CheckDataDirParam(dataDir, nc); !ok) return std::unexpected(ok.error());
  return nc;
}

}  // namespace vyn::server
