/*
 * Wraps a few bytes of runtime code in creation code and deploys it through a transaction manager.
 * DeployRuntime decodes the hex, CreationCodeOf builds the wrapper, and DeployRaw sends it and
 * hands back the address.
 */
#include "tests/chainsim/raw_code.hpp"

#include "eth/abi/abi.hpp"
#include "eth/abi/bind/bound.hpp"
#include "eth/common/hex.hpp"

namespace vyn::tests::chainsim {

// For a runtime of 2 bytes the first opcode is 0x61 (PUSH2). MSTORE right-aligns the value in the
// word at 0, so the bytes lie at offsets 30 and 31, and RETURN takes offset 30 and length 2.
// Beyond 32 bytes there is no PUSH opcode to match.
eth::Bytes CreationCodeOf(eth::BytesView runtime) {
  const auto n = uint8_t(runtime.size());
  // PUSHn runtime; PUSH1 0; MSTORE (the code ends the word); PUSH1 n; PUSH1 32-n; RETURN
  eth::Bytes code{uint8_t(0x5f + n)};
  code.insert(code.end(), runtime.begin(), runtime.end());
  for (uint8_t b : {0x60, 0x00, 0x52, 0x60, int(n), 0x60, 32 - n, 0xf3}) code.push_back(uint8_t(b));
  return code;
}

errors::Result<eth::Address> DeployRaw(server::trans::TransactionManager& tm, eth::BytesView creationCode,
                                       uint64_t gas) {
  using Binding = std::shared_ptr<eth::bind::BoundContract>;
  auto client = tm.MakeClient();
  if (!client) return std::unexpected(client.error());
  // Closes the client on each way out, including the early error returns inside and after the
  // deployment.
  server::trans::ClientCloser closer(*client);
  const eth::Bytes code(creationCode.begin(), creationCode.end());
  auto d = tm.ExecWaitDeploy<Binding>([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::bind::Deployment<Binding>> {
    // An empty ABI will do, since the constructor gets no arguments and the binding is dropped
    // afterwards.
    auto abi = eth::abi::parseJSON("[]");
    if (!abi) return std::unexpected(abi.error());
    // The options arrive const, so the gas limit is set in a copy.
    auto opts = o;
    opts.gasLimit = gas;
    auto sent = eth::bind::deployContract(opts, *abi, code, *client, {});
    if (!sent) return std::unexpected(sent.error());
    return eth::bind::Deployment<Binding>{sent->address, std::move(sent->tx), sent->contract};
  });
  if (!d) return std::unexpected(d.error());
  return d->first;
}

errors::Result<eth::Address> DeployRuntime(server::trans::TransactionManager& tm, std::string_view runtimeHex) {
  auto runtime = eth::fromHex(runtimeHex);
  if (!runtime) return std::unexpected(errors::Str(runtime.error()));
  return DeployRaw(tm, CreationCodeOf(*runtime));
}

}  // namespace vyn::tests::chainsim
