/*
 * Builds the script that teaches the JavaScript console the node service's methods, then runs the
 * console over an RPC client. The table of APIs and argument counts is turned into script text,
 * the text is written to the data directory, and the console is created on the client. From there
 * control takes one of two ways: a single statement is evaluated and printed, or the script is
 * loaded and the interactive loop runs. Once created, the console is stopped on each way out.
 */
#include "src/server/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "eth/console/console.hpp"
#include "src/log/output.hpp"

namespace vyn::server {

namespace fs = std::filesystem;

const std::vector<ConsoleApi>& VynConsoleApis() {
  // Kept in step with the node service's API types: a method added there is added here with its argument count.
  static const std::vector<ConsoleApi> apis{
      {"KMS",
       {{"getEncryptionKey", 6}, {"getEncryptionKeyAuth", 6}, {"getFullDecryptKeys", 7}, {"getKMSInfo", 3},
        {"getKMSPublicKey", 0}, {"getRencKey", 7}, {"getRencKeyAuth", 7}, {"getSymmetricKey", 6},
        {"getSymmetricKeyAuth", 6}}},
      {"Channel", {{"channelContentFinalizeContext", 6}, {"channelContentRequest", 5}, {"channelContentRequestContext", 6}}},
      {"Content",
       {{"getContentObjects", 2}, {"getContentObjectsFull", 5}, {"getContentObjectsIfModified", 7},
        {"getContentVersions", 5}, {"getCurrentSpaceAddr", 0}, {"getLibraries", 1}, {"getVersion", 1},
        {"validateIndexes", 1}}},
      {"Admin",
       {{"batchProcessor", 2}, {"deployedContractHasMethod", 2}, {"flushChannels", 1}, {"getContract", 2},
        {"whenBlock", 1}}},
      {"Access",
       {{"checkContentAccessRights", 2}, {"getAccountProfile", 2}, {"getContentInfo", 2}, {"getSpaceTenants", 1},
        {"getTenantById", 2}, {"getTenantContextMapping", 2}, {"getTenantInfo", 2}, {"getTenantLibraryMappings", 3},
        {"getTenantUsageMapping", 2}, {"getTenantUsageTarget", 4}, {"getWalletCollection", 3}, {"hasLibAccess", 3}}},
      {"OTP",
       {{"createOTPInstance", 6}, {"getOTPInfo", 2}, {"issueOTPCode", 5}, {"listOTPInfo", 3}, {"updateOTPInstance", 6}}},
  };
  return apis;
}

std::string web3VynExt(const std::vector<ConsoleApi>& apis, const std::string& p) {
  std::string out = "web3._extend({\n\tproperty:'" + p + "',\n\tmethods:[\n";
  // The API grouping does not reach the script: methods of all APIs land in one array under p, so
  // a method name has to be unique across APIs. For p "vyn", the entry {"getKMSInfo", 3} becomes
  // name 'getKMSInfo', call 'vyn_getKMSInfo', params 3.
  for (const auto& api : apis) {
    // Sorting works on a copy because the table is const and shared by all callers.
    auto methods = api.methods;
    std::sort(methods.begin(), methods.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& m : methods)
      out += "\t\tnew web3._extend.Method({\n\t\t\tname:'" + m.name + "',\n\t\t\tcall:'" + p + "_" + m.name +
             "',\n\t\t\tparams:" + std::to_string(m.params) + "\n\t\t}),\n";
  }
  out += "\t]\n});\nvar " + p + " = web3." + p + ";\n";
  return out;
}

errors::Result<void> StartConsole(std::shared_ptr<eth::rpc::Client> client, const fs::path& dataDir, const std::string& exec) {
  fs::path js = dataDir / "js";
  std::error_code ec;
  if (!fs::exists(js, ec)) {
    fs::create_directories(js, ec);
    // Directories are created with the mode the umask leaves, so the owner-only mode is set
    // afterwards. A folder that already exists keeps its mode.
    if (!ec) fs::permissions(js, fs::perms::owner_all, ec);
    if (ec) return std::unexpected(errors::Str("create js folder failed : folder = " + js.string() + ", err = " + ec.message()));
  }
  fs::path file = js / "vyn.js";
  // O_TRUNC drops the previous script, so a shorter new one leaves no old tail behind. The mode
  // applies only when the file is created.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errors::Str("open " + file.string() + ": " + std::strerror(errno)));
  std::string text = web3VynExt(VynConsoleApis(), "vyn");
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);

  eth::console::Config cc;
  cc.dataDir = dataDir;
  cc.client = std::move(client);
  auto console = eth::console::Console::create(cc);
  if (!console) log::ExitFatal("Failed to start the JavaScript console: " + console.error().message);
  auto& c = **console;
  if (!exec.empty()) {
    // A statement that throws fails the command: scripts see it in the exit status.
    auto r = c.eval(exec);
    // Stopping comes before the result is looked at, so a failed statement stops the console too.
    c.stop();
    if (!r) return std::unexpected(errors::Str(r.error().message));
    std::cout << *r << "\n" << std::flush;
    return {};
  }
  // The script runs before the first prompt, so the vyn variable it declares is there when the
  // user starts typing.
  if (auto ok = c.execute(file); !ok) {
    c.stop();
    return std::unexpected(errors::Str(ok.error().message));
  }
  c.welcome();
  c.interactive();
  c.stop();
  return {};
}

}  // namespace vyn::server
