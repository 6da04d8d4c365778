// A stored definition as its target's metadata holds it, which whoever writes that metadata chooses. Its
// objects are put through the rights check: when the check accepts the definition, every object that a
// redemption reads from it (its content, its groups) is one that was checked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/format/id/id.hpp"
#include "src/otp/context.hpp"
#include "src/otp/def.hpp"

namespace otp = vyn::otp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = otp::DefFromWrite(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  std::vector<std::string> checked;
  auto e = d->checkObjectsRights([&](const vyn::format::id::ID& id) -> vyn::errors::Err {
    checked.push_back(id.String());
    return nullptr;
  });
  if (e) return 0;
  auto was = [&](std::string_view text) {
    auto id = vyn::format::id::Parse(text);
    return id && std::find(checked.begin(), checked.end(), id->String()) != checked.end();
  };
  otp::Context cxt(std::make_shared<otp::OTPDef>(*d));
  if (auto groups = cxt.GetGroupIds())
    for (const auto& g : *groups)
      if (!was(g)) std::abort();
  if (auto q = cxt.GetContentID(); q && !was(q->String())) std::abort();
  return 0;
}
