// get-meta and set-meta: metadata kept in the meta-object contracts of a deployment.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "eth/common/hex.hpp"
#include "src/cmd/admin.hpp"
#include "src/util/csv/csv.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/format/id/id.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"
#include "src/util/progress/progress.hpp"

namespace vyn::cmd {

// Reads and writes key-value metadata held by contracts on the chain. Reading resolves an id to a
// contract address and fetches one key with a view call; writing goes through a CSV file and sends
// each row through the transaction manager. Both pass the first failure up as an error.
errors::Result<void> runGetMetadata(Tool& t, const Args& args) {
  auto s = getETHMinDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  auto id = format::id::Parse(args.at(0));
  if (!id) return std::unexpected(id.error());
  auto ec = server::trans::DialMaker(s->url)();
  if (!ec) return std::unexpected(ec.error());
  server::trans::ClientCloser closer(*ec);
  // The payload is the contract's address (its last 20 bytes; a shorter one is padded in front).
  eth::Address addr = eth::BytesToAddress(id->Bytes());
  // For other kinds of id, the address in the payload is already the contract to ask. For a user
  // it is only the lookup key, and addr is replaced by the wallet found in the space.
  if (id->code() == format::id::User) {
    // A user stands for the wallet the space keeps for it.
    auto space = contracts::build::NewBaseContentSpace(s->space, *ec);
    if (!space) return std::unexpected(errors::Str(space.error().message));
    auto wallet = space->UserWallets(nullptr, addr);
    if (!wallet) return std::unexpected(errors::Str(wallet.err->message));
    addr = *wallet;
  }
  auto meta = contracts::build::NewMetaObject(addr, *ec);
  if (!meta) return std::unexpected(errors::Str(meta.error().message));
  // The contract stores keys and values as bytes, so the key text goes out byte for byte, and the
  // value is turned back into text below.
  auto value = meta->GetMeta(nullptr, eth::Bytes(args.at(1).begin(), args.at(1).end()));
  if (!value) return std::unexpected(errors::Str(value.err->message));
  report().Info("object metadata info", "meta_id", args.at(0), "meta_addr", eth::toChecksumHex(addr));
  report().Info("object metadata info", "meta_key", args.at(1));
  report().Info("object metadata info", "meta_value", std::string(value->begin(), value->end()));
  return {};
}

// Rows are applied one at a time as they are read, not as a single unit. If row 3 is malformed or
// refused, rows 1 and 2 have already been set.
errors::Result<void> runSetMetadata(Tool& t, const Args& args) {
  auto s = getETHSpaceDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "admin", s->url));
  if (!tm) return std::unexpected(tm.error());
  TransManCloser closeTm(tm->tm);
  std::ifstream in(args.at(0), std::ios::binary);
  if (!in) return std::unexpected(errors::Str("open " + args.at(0) + ": " + std::strerror(errno)));
  util::csv::Reader reader(in);
  util::progress::Bar bar("setting metadata", 0);
  while (true) {
    // Next has three outcomes: an error, an empty optional at the end of the file, or a record.
    auto rec = reader.Next();
    if (!rec) return std::unexpected(errors::Str("read " + args.at(0) + ": " + rec.error()));
    if (!*rec) break;
    const auto& f = **rec;
    // The row is joined again for the message, so a row of two fields a and b is shown as "a,b".
    if (f.size() != 3) {
      std::string joined;
      for (size_t i = 0; i < f.size(); ++i) joined += (i ? "," : "") + f[i];
      return std::unexpected(errors::Str("invalid input file line. expected format [meta object ID],[key],[value], got " + joined));
    }
    if (auto ok = tm->tm->SetObjectMeta(s->space, f[0], f[1], f[2]); !ok) return std::unexpected(ok.error());
    bar.Add();
  }
  return {};
}

}  // namespace vyn::cmd
