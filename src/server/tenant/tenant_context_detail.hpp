#pragma once
// The per-space tables of the tenant context (shared by its implementation files only).
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/server/tenant/tenant_context.hpp"

namespace vyn::server::tenant {

struct TenantContext::SpaceContext {
  explicit SpaceContext(bool kms) {
    if (kms) {
      mapIdToCxtLibId.emplace();
      mapIdToUsageLibId.emplace();
    }
  }
  mutable std::shared_mutex rw;
  // Library id text to tenant id text (the default tenant for libraries without a usable label).
  std::unordered_map<std::string, std::string> mapLibIdToId;
  // Tenant id text to its context library id text; only on a KMS node.
  std::optional<std::unordered_map<std::string, std::string>> mapIdToCxtLibId;
  // Tenant id text to its usage library id texts in the order found; only on a KMS node.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> mapIdToUsageLibId;
  // Alias address to tenant address.
  std::map<eth::Address, eth::Address> mapAliasToId;
};

}  // namespace vyn::server::tenant
