/*
 * Serves a chosen subset of the node's RPC namespaces on an extra IPC path. newIpcEndpoint matches
 * the requested names against the modules the node has registered and returns null when there is
 * no path or no match, so a caller must test the result before start. start opens a listener over
 * the restricted server, and stop drops it.
 */
#include "src/server/ipc_endpoint.hpp"

#include <algorithm>
#include <cctype>

#include "src/errors/errors.hpp"
#include "src/log/log.hpp"

namespace vyn::server {

// Whitespace goes before the split, even inside a name, so "Eth, net" gives eth and net. Empty
// pieces stay: an empty text gives one empty name.
std::vector<std::string> ipcNamespaces(const std::string& ipcApi) {
  std::string s;
  for (char c : ipcApi)
    if (!std::isspace(static_cast<unsigned char>(c))) s += char(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

std::shared_ptr<IpcEndpoint> newIpcEndpoint(eth::node::Node& node, const std::string& ipcApi, const std::string& ipcPath) {
  auto& lg = log::Default();
  if (ipcPath.empty()) {
    lg.Warn("newIpcEndpoint: no ipc path specified. Disabling custom ipc end point");
    return nullptr;
  }
  if (ipcApi.empty()) lg.Warn("newIpcEndpoint: no ipc API specified");
  auto allowed = ipcNamespaces(ipcApi);
  std::vector<std::string> kept;
  for (const auto& [ns, version] : node.rpcServer()->modules()) {
    // rpc is left out even when asked for. ns is compared as registered, against lower-cased
    // requests.
    if (ns == "rpc" || std::find(allowed.begin(), allowed.end(), ns) == allowed.end()) continue;
    lg.Debug("newIpcEndpoint - IPC registered", "namespace", ns);
    kept.push_back(ns);
  }
  if (kept.empty()) {
    lg.Warn("newIpcEndpoint - no ipc API could be allowed. Disabling ipc end point");
    return nullptr;
  }
  return std::make_shared<IpcEndpoint>(node, node.resolvePath(ipcPath).string(), kept);
}

eth::Result<void> IpcEndpoint::start() {
  listener_ = std::make_unique<eth::rpc::IpcEndpoint>(node_.rpcServer()->restrictedTo(namespaces_), path_,
                                                      node_.config().ipcConfig());
  if (auto ok = listener_->start(); !ok) {
    // Dropped so that a later stop finds nothing to close.
    listener_.reset();
    auto e = errors::E("Start", errors::K::Invalid, "reason", "could not start custom IPC api server",
                       errors::Str(ok.error().message));
    return eth::fail(e->Message());
  }
  log::Default().Info("IPC endpoint opened (custom)", "url", path_);
  return {};
}

eth::Result<void> IpcEndpoint::stop() {
  if (listener_) {
    listener_->stop();
    listener_.reset();
    log::Default().Info("IPC endpoint closed (custom)", "url", path_);
  }
  return {};
}

}  // namespace vyn::server
