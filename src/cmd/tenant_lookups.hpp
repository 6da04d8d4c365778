#pragma once
// What the daemon knows of a tenant's libraries, asked through its JSON-RPC methods (CallRpcUrl on the chain
// endpoint): the tenant's usage and context libraries, the content objects of a library, and the space's
// library-to-tenant map.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::cmd {

// vyn_getTenantUsageMapping: the usage library, none when the tenant has none.
errors::Result<std::optional<format::id::ID>> daemonTenantUsageLibrary(const std::string& ethurl,
                                                                       const format::id::ID& spaceId,
                                                                       const format::id::ID& tenantId);
// vyn_getTenantContextMapping: the context library, none when the tenant has none.
errors::Result<std::optional<format::id::ID>> daemonTenantContextLibrary(const std::string& ethurl,
                                                                         const format::id::ID& spaceId,
                                                                         const format::id::ID& tenantId);
// vyn_getContentObjectsFull: the content ids of the library's first page (at most 10000).
errors::Result<std::vector<format::id::ID>> daemonLibraryObjectIds(const std::string& ethurl,
                                                                   const format::id::ID& spaceId,
                                                                   const format::id::ID& libId);
// vyn_getTenantLibraryMappings, page by page: library id text to tenant id. On a failure the map read so far
// comes with the error.
std::pair<std::map<std::string, format::id::ID>, errors::Err> daemonLibraryTenantMap(const std::string& ethurl,
                                                                                     const format::id::ID& spaceId);

}  // namespace vyn::cmd
