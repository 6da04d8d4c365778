#pragma once
// The peer server's administration methods, namespace "admin": nodeInfo, peers, addPeer, removePeer,
// addTrustedPeer and removeTrustedPeer, with the result shapes clients of the standard node expect. The API
// is private: a node serves it where it serves every API (its own IPC endpoint, its in-process console) and
// over HTTP or WebSocket only when "admin" is listed for them.
#include <memory>

#include "eth/p2p/server.hpp"
#include "eth/rpc/server.hpp"

namespace eth::p2p {

// The JSON texts of the methods (for callers that hold the server themselves).
std::string nodeInfoJson(const Server& s);
std::string peersJson(const Server& s);

// The API over the server; calls made after the server is gone fail with "peer server stopped".
rpc::API AdminAPI(std::weak_ptr<Server> server);

}  // namespace eth::p2p
