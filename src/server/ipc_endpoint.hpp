#pragma once
// The public IPC endpoint: a second IPC file that serves only the listed JSON-RPC namespaces of the node,
// started and stopped with the node.
#include <memory>
#include <string>
#include <vector>

#include "eth/node/node.hpp"
#include "eth/rpc/http.hpp"

namespace vyn::server {

class IpcEndpoint final : public eth::node::Lifecycle {
 public:
  IpcEndpoint(eth::node::Node& node, std::string path, std::vector<std::string> namespaces)
      : node_(node), path_(std::move(path)), namespaces_(std::move(namespaces)) {}
  ~IpcEndpoint() override { (void)stop(); }
  eth::Result<void> start() override;
  eth::Result<void> stop() override;
  const std::string& path() const { return path_; }
  const std::vector<std::string>& namespaces() const { return namespaces_; }

 private:
  eth::node::Node& node_;
  std::string path_;
  std::vector<std::string> namespaces_;
  std::unique_ptr<eth::rpc::IpcEndpoint> listener_;
};

// The allowed namespaces of a list text: lower-cased, blanks removed, split at commas.
std::vector<std::string> ipcNamespaces(const std::string& ipcApi);

// The endpoint for ipcPath serving the namespaces of ipcApi that the node has (whatever their public flag), or
// null (logged as a warning) when the path is empty or no namespace is left. Call after every API has been
// registered on the node. A relative path lies in the node's instance folder.
std::shared_ptr<IpcEndpoint> newIpcEndpoint(eth::node::Node& node, const std::string& ipcApi, const std::string& ipcPath);

}  // namespace vyn::server
