// Reading the usage parts of a day's usage object into rows.
#include "src/fabric/eth_handler.hpp"
#include "src/log/log.hpp"

namespace vyn::fabric {

namespace id = format::id;
namespace hash = format::hash;

errors::Err FabricEthHandler::ReadUsageData(const eth::Address& objAddr, std::string_view versionHash,
                                            const RowCallback& callback) {
  static const auto tmpl = errors::Template("ReadUsageData", errors::K::Invalid);
  const std::string address = objAddr.hex(), qhash(versionHash);
  auto fail = [&](auto&&... args) { return tmpl("address", address, "qhash", qhash, std::forward<decltype(args)>(args)...); };

  auto api = makeReadApi(targetLibraryId_, id::NewID(id::Q, objAddr.view()), versionHash);
  if (!api) return fail(api.error());
  auto list = api->ListParts();
  if (!list) return fail(list.error());
  if (list->Parts.empty()) return fail("reason", "invalid usage data - found part hash with empty parts list");

  for (const auto& p : list->Parts) {
    auto [h, err] = hash::QPart.FromString(p.Hash);
    if (err || !h) return fail(err ? err : errors::Str("empty part hash"));
    // The part is read whole: its declared size must be within the part limit before anything is allocated.
    auto bytes = readWholePart(*api, p.Hash, h->Size, usageLimits_.maxPartSize);
    if (!bytes) return fail(bytes.error());
    lg().Info("read usage part", "hash", p.Hash, "size", p.Size);
    // The part is in memory, so a preamble in front of its first row can be skipped by reading it again.
    auto rows = readUnpackPart(*bytes, true, false, true, usageLimits_);
    if (!rows) return fail(rows.error());
    for (auto& row : *rows)
      if (auto e = callback(row)) return fail(e);
  }
  return nullptr;
}

}  // namespace vyn::fabric
