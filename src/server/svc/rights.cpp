// Edit rights on content objects and groups, and the tenant of a content object.
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/server/svc/rights.hpp"
#include "src/server/svc/service.hpp"

namespace vyn::server::svc {

namespace {
errors::Err plain(std::string text) { return errors::Str(std::move(text)); }
}  // namespace

errors::Result<bool> EditRights(const trans::ClientPtr& ec, const format::id::ID& checkId, const eth::Address& checkAddr) {
  // The contract address is the rest of the id after its code byte: its last 20 bytes, or zero-filled on the
  // left when shorter.
  const auto payload = checkId.Bytes();
  // Starts as all zeros, so a short payload leaves its leading bytes zero. A payload of 01 02 03
  // gives n = 3 and fills at[17] to at[19]; one of 25 bytes gives n = 20 and drops its first 5.
  eth::Address at{};
  const size_t n = std::min<size_t>(payload.size(), 20);
  std::copy(payload.end() - long(n), payload.end(), at.end() - long(n));
  switch (uint8_t(checkId.code())) {
    case format::id::Q: {
      auto c = contracts::build::NewBaseContent(at, ec);
      if (!c) return std::unexpected(plain(c.error().message));
      // CanEdit takes no address argument: the contract judges the caller, so the address under
      // test has to go in as the sender of the call.
      eth::bind::CallOpts o;
      o.from = checkAddr;
      auto r = c->CanEdit(&o);
      if (r.err) return std::unexpected(plain(r.err->message));
      return r.value;
    }
    case format::id::Group: {
      auto g = contracts::build::NewBaseAccessControlGroup(at, ec);
      if (!g) return std::unexpected(plain(g.error().message));
      // Here the address is an argument of the call, so no sender is set.
      auto r = g->HasManagerAccess(nullptr, checkAddr);
      if (r.err) return std::unexpected(plain(r.err->message));
      return r.value;
    }
    default:
      return std::unexpected(plain("invalid check definition - only QID and GID are supported right now"));
  }
}

// Makes its own client for the one question and does not wait for readiness, since the answer
// comes from the contract alone and not from the tenant context.
errors::Result<bool> VynService::CheckEditRights(const format::id::ID& checkId, const eth::Address& checkAddr) const {
  auto ec = MakeEthClient();
  trans::ClientCloser closer(ec);
  return EditRights(ec, checkId, checkAddr);
}

errors::Result<eth::Address> VynService::MapObjAddrToTenantAddr(const eth::Address& contentAddr) const {
  // The lookup at the end goes through tenantContext_, whose boot PostStart spawns, so a request
  // that comes early waits here instead of asking too soon.
  if (auto ok = waitReady(); !ok) return std::unexpected(ok.error());
  auto ec = MakeEthClient();
  trans::ClientCloser closer(ec);
  auto c = contracts::build::NewBaseContent(contentAddr, ec);
  if (!c) return std::unexpected(plain(c.error().message));
  auto lib = c->LibraryAddress(nullptr);
  if (lib.err) return std::unexpected(plain(lib.err->message));
  auto space = c->ContentSpace(nullptr);
  if (space.err) return std::unexpected(plain(space.err->message));
  // Builds an id as the code byte followed by the 20 address bytes, 21 in all: the layout
  // EditRights takes apart.
  auto idOf = [](format::id::Code code, const eth::Address& a) {
    eth::Bytes raw{code};
    raw.insert(raw.end(), a.begin(), a.end());
    return format::id::ID(std::move(raw));
  };
  auto tenant = tenantContext_->MapLibraryIdToTenantId(idOf(format::id::QSpace, space.value), idOf(format::id::QLib, lib.value));
  if (!tenant) return std::unexpected(tenant.error());
  return ethutils::IdToAddress(*tenant);
}

}  // namespace vyn::server::svc
