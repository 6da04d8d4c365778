#pragma once
// The node service as the daemon's start-up sees it (see src/server/svc/node_service.hpp).
#include "src/server/svc/node_service.hpp"

namespace vyn::server {

using svc::NodeService;
using svc::NodeServiceFactory;

}  // namespace vyn::server
