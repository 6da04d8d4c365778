// Chain initialisation of a data directory and reading its stored genesis.
#include <filesystem>

#include "eth/core/rawdb.hpp"
#include "eth/db/kv.hpp"
#include "eth/state/statedb.hpp"
#include "src/log/log.hpp"
#include "src/log/output.hpp"
#include "src/server/genesis.hpp"
#include "src/server/vyn_db/channel_db.hpp"

namespace vyn::server {

namespace fs = std::filesystem;

namespace {

// Shared by the helpers below as well, so their errors also carry the name initDatabases and the
// kind Invalid unless another is given.
const auto initFail = errors::Template("initDatabases", errors::K::Invalid);

// Everything in the instance folder but the lock the node holds on it.
errors::Result<void> clearInstanceDir(const fs::path& dir) {
  std::error_code ec;
  // A folder that does not exist yet has nothing to clear, so a reset of a new data directory
  // succeeds.
  if (!fs::exists(dir, ec)) return {};
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // The calling node already holds this lock. Without the file, a second process could create a
    // new one and lock that while this one is still writing.
    if (e.path().filename() == "LOCK") continue;
    fs::remove_all(e.path(), ec);
    if (ec) return std::unexpected(initFail("reason", "failed to remove " + e.path().string(), errors::Str(ec.message())));
  }
  // When the folder cannot be opened, the iterator equals the end and the loop is skipped, so the
  // error is seen here.
  if (ec) return std::unexpected(initFail("reason", "failed to read " + dir.string(), errors::Str(ec.message())));
  return {};
}

// The access charges of the node database that are not settled: pending, in flight, failed and set aside.
errors::Result<uint64_t> countUnsettledCharges(const fs::path& dbPath) {
  auto db = eth::db::LevelDB::open(dbPath.string());
  if (!db) return std::unexpected(initFail("reason", "Failed to open the node database", "db_path", dbPath.string(),
                                           errors::Str(db.error().message)));
  // The database belongs to this local object and is closed on return, before the caller deletes
  // its files.
  vyn_db::ChannelDB charges(std::shared_ptr<eth::db::KeyValueStore>(std::move(*db)));
  uint64_t n = 0;
  // The four states are stored under separate prefixes, so the total is their sum: one pending and
  // two failed charges give 3.
  for (auto prefix : {vyn_db::channelPrefix, vyn_db::channelSentPrefix, vyn_db::channelFailedPrefix,
                      vyn_db::channelAsidePrefix})
    n += charges.countPrefix(prefix);
  return n;
}

// Works in one of three ways. With reset, the folder is cleared and both databases are new; with
// initGenesis, existing databases are opened and compared with the genesis; with neither, an
// existing database is an error. force matters only together with reset.
errors::Result<void> initDatabases(eth::node::Node& node, const eth::core::Genesis& genesis, bool reset,
                                   bool initGenesis, bool force) {
  fs::path inst = node.instanceDir();
  std::error_code ec;
  if (reset) {
    // The node's own database keeps access charges that exist nowhere else until they are settled: a reset
    // refuses while any are queued (pending, in flight, failed or set aside), unless forced.
    if (fs::exists(inst / "vyn-data", ec) && !force) {
      // A database that cannot be opened or counted stops the reset as well, since it may hold
      // charges.
      auto unsettled = countUnsettledCharges(inst / "vyn-data");
      if (!unsettled) return std::unexpected(unsettled.error());
      if (*unsettled > 0)
        return std::unexpected(initFail("reason",
                                        "the node database holds " + std::to_string(*unsettled) +
                                            " access charges not yet settled, which a reset would delete; settle "
                                            "them first, or add --force to delete them too",
                                        "db_path", (inst / "vyn-data").string()));
    }
    // Has to follow the count, which needs the files, and precede the opening of the chain
    // databases, which lie in the same folder.
    if (auto ok = clearInstanceDir(inst); !ok) return ok;
  }
  for (const char* name : {"chaindata", "lightchaindata"}) {
    fs::path dbPath = inst / name;
    // Tested before the opening, because openDatabase creates what is missing and the test would
    // then be true every time.
    if (fs::exists(dbPath, ec) && !reset && !initGenesis)
      return std::unexpected(initFail(
          "reason", "database currently exists and --reset (overwrite) is not specified: " + dbPath.string(), "db_path",
          dbPath.string()));
    auto db = node.openDatabase(name, 0, 0);
    if (!db) return std::unexpected(initFail("reason", "Failed to open database", errors::Str(db.error().message)));
    // An empty database receives the block. One with the same genesis hash takes over the chain
    // configuration, and one with another hash gives an error.
    auto setup = eth::core::setupGenesisBlock(**db, &genesis);
    if (!setup) return std::unexpected(initFail("reason", "Failed to write genesis block", errors::Str(setup.error().message)));
    log::Default().Info("Successfully wrote genesis state", "database", name, "hash", setup->genesisHash.hex(), "config",
                        setup->config.str());
  }
  return {};
}

// Ends the process when the node cannot be created, so the callers use the pointer without a
// check.
std::unique_ptr<eth::node::Node> createNode(const eth::node::Config& nc) {
  auto node = eth::node::Node::create(nc);
  if (!node) log::ExitFatal("Failed to create the protocol node: " + node.error().message);
  return std::move(*node);
}

}  // namespace

// The genesis is complete before the node is created, so wrong parameters are reported before the
// instance folder is locked or cleared.
errors::Result<void> InitNode(const GenesisConfig& gc, const eth::node::Config& nc, bool overwrite, bool force) {
  eth::core::Genesis genesis;
  if (!gc.EncBlock.empty()) {
    auto g = GetGenesis(gc.EncBlock);
    if (!g) return std::unexpected(g.error());
    genesis = *g;
    log::Default().Info("RECOVERED GENESIS block from enc_block parameter");
  } else {
    auto eb = CreateEncBlock(gc, nc);
    if (!eb) return std::unexpected(eb.error());
    genesis = eb->genesis;
    // Logged so that the operator can hand this text to the other nodes, which then take the
    // branch above and get the same block.
    log::Default().Info("enc-block", "data", eb->text);
  }
  auto node = createNode(nc);
  // The result is kept until the node is closed, so that a failure releases the folder too.
  auto result = initDatabases(*node, genesis, overwrite, false, force);
  (void)node->close();
  return result;
}

errors::Result<void> InitNodeWithGenesis(const eth::core::Genesis& g, const eth::node::Config& nc) {
  auto node = createNode(nc);
  // No reset, but existing databases are allowed; setupGenesisBlock decides whether the genesis
  // fits them.
  auto result = initDatabases(*node, g, false, true, false);
  (void)node->close();
  return result;
}

errors::Result<StoredGenesis> ReadGenesisBlockDB(const eth::db::KeyValueStore& db) {
  static const auto fail = errors::Template("ReadGenesisBlockDB", errors::K::Invalid);
  // The hash of block 0 is the key for the header and the chain configuration, so it is read
  // first. An all-zero hash counts as none.
  auto hash = eth::rawdb::readCanonicalHash(db, 0);
  if (!hash || *hash == eth::Hash{})
    return std::unexpected(fail(errors::K::NotExist, "reason", "no genesis block in the database"));
  auto header = eth::rawdb::readHeader(db, *hash, 0);
  if (!header) return std::unexpected(fail(errors::K::NotExist, "reason", "genesis header missing", "hash", hash->hex()));
  // Opened only to prove that the state of the genesis root can be reached; the object is not used
  // further. The cast is needed because open takes a mutable store, though nothing is written
  // here.
  auto st = eth::state::StateDB::open(const_cast<eth::db::KeyValueStore*>(&db), header->root);
  if (!st) return std::unexpected(fail("reason", "cannot initialize state", errors::Str(st.error().message)));
  auto cfg = eth::rawdb::readChainConfig(db, *hash);
  if (!cfg) return std::unexpected(fail("reason", "Found genesis block without chain config"));
  // A missing number for the head is only logged, since the genesis data returned does not depend
  // on it.
  if (auto head = eth::rawdb::readHeadHeaderHash(db); head && !eth::rawdb::readHeaderNumber(db, *head))
    log::Default().Warn("missing block number for head header hash");
  return StoredGenesis{*header, *hash, *cfg};
}

}  // namespace vyn::server
