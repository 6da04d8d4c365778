#pragma once
// What this module adds to the node service: the vyn APIs, the key routes of a KMS node, the batch worker
// and the OAuth binding context. The daemon hands MakeExtensions() to the service factory.
#include "src/server/api/key_routes.hpp"
#include "src/server/svc/service.hpp"

namespace vyn::server::api {

svc::Extensions MakeExtensions();

// The key routes' view of the service.
KeyRouteEnv KeyEnvOf(svc::VynService& s);

// The OAuth binding context of the service, when it has one.
const oauth_binding::BindingContext* BindingOf(const svc::VynService& s);

// The content-request handler of the service (its client maker, call contexts, KMS authority, charge store
// and library-to-tenant mapper). Its chain reads end once the unit they are made in is aborted.
errors::Result<channel::ContentRequest> MakeServiceContentRequest(const svc::VynService& s);

}  // namespace vyn::server::api
