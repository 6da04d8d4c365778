#pragma once
// The node's three precompiled contracts, at 0x..ff, 0x..fe and 0x..fd, each costing no gas:
//
//   MakeIDString  the prefixed text of an identifier (a code and a 20-byte address);
//   EncodedToken  one attribute of a token given as Base64 text of a JSON object;
//   ExternalCall  a read-only call of a contract at a block, made through the node's own JSON-RPC endpoint.
//
// Their outputs enter block execution, so every node must answer byte for byte alike: the layouts below
// are fixed. The inputs are not ABI-encoded; each contract reads fixed byte positions:
//
//   MakeIDString  selector(4) code(4, big-endian; the last byte is the code) ignored(12) address(20)
//   EncodedToken  selector(4) attribute name(32, up to the first zero byte) token text(rest)
//   ExternalCall  selector(4) name(32, unused) address(32, last 20) block(32, last 4 big-endian) call data(rest)
//
// Outputs: a text is a word holding its length in byte 31 followed by its bytes zero-filled to 64 bytes
// (EncodedToken, ExternalCall: 96 bytes) or 32 bytes (MakeIDString: 64); a number is one big-endian word;
// an address is one word, 12 zero bytes and the 20 address bytes.
//
// Two answers depend on the node rather than the chain: MakeIDString answers in a legacy way on network
// 955303 while the newest head the node has seen is below block 33593, and ExternalCall depends on what the
// node's local endpoint answers. Nodes that disagree on either compute different blocks. So only an answer
// that comes from running the call (its result, or the failure of its own execution) enters a block; a
// failure to reach the endpoint or to read its answer, a time-out, and every answer about the endpoint rather
// than the call (any HTTP status but 200, an answer that is not JSON-RPC, the method absent or not enabled,
// busy, rate limited, too large, its call ran out of time or was stopped) are ErrorKind::MachineFault, which
// leaves the transaction out of a block being built and fails an import without a verdict on the block.
// ExternalCall is
// bounded: each call waits at most its time-out, and only a few may be in flight at once in the process
// (a call whose target calls ExternalCall again holds one slot per level), so a chain of nested calls
// cannot grow without end. The bound is kept twice, once for the chain's own work (blocks being built or
// imported: threads marked with eth::ChainWork) and once for every other caller (clients' calls), so calls
// from clients never take the room a block being built needs.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "eth/common/address.hpp"
#include "eth/vm/host.hpp"
#include "eth/vm/precompiles.hpp"

namespace vyn::server::precomp {

// What the contracts know of the node: the newest chain head it has seen and its network id.
class IChainContext {
 public:
  virtual ~IChainContext() = default;
  virtual int64_t CurrentBlock() const = 0;
  virtual uint64_t NetworkId() const = 0;
};

inline constexpr uint8_t kMakeIDStringByte = 0xff;
inline constexpr uint8_t kEncodedTokenByte = 0xfe;
inline constexpr uint8_t kExternalCallByte = 0xfd;

// The node's own endpoint that ExternalCall calls (fixed, not taken from the settings), and how many of its
// calls may be in flight in the process on each side (the chain's work, clients). The endpoint's lane for the
// chain's work needs a thread for each of them: a nested call waits for the one it called.
inline constexpr std::string_view kExternalCallHost = "127.0.0.1";
inline constexpr int kExternalCallPort = 8545;
inline constexpr int kExternalCallsInFlight = 4;

// The network and the head below which MakeIDString gives its legacy answer.
inline constexpr uint64_t kLegacyNetworkId = 955303;
inline constexpr int64_t kLegacyLastBlock = 33593;

class MakeIDString final : public eth::vm::PrecompiledContract {
 public:
  explicit MakeIDString(std::shared_ptr<const IChainContext> ctx) : Ctx(std::move(ctx)) {}
  uint64_t RequiredGas(eth::BytesView) const override { return 0; }
  eth::Result<eth::Bytes> Run(eth::BytesView input) const override;
  // 32 bytes of 0xff when bytes 4..7 read below 1000, else 32 zero bytes.
  eth::Result<eth::Bytes> legacyRun(eth::BytesView input) const;

  std::shared_ptr<const IChainContext> Ctx;
};

class EncodedToken final : public eth::vm::PrecompiledContract {
 public:
  explicit EncodedToken(std::shared_ptr<const IChainContext> ctx) : Ctx(std::move(ctx)) {}
  uint64_t RequiredGas(eth::BytesView) const override { return 0; }
  eth::Result<eth::Bytes> Run(eth::BytesView input) const override;

  std::shared_ptr<const IChainContext> Ctx;
};

class ExternalCall final : public eth::vm::PrecompiledContract {
 public:
  explicit ExternalCall(std::shared_ptr<const IChainContext> ctx) : Ctx(std::move(ctx)) {}
  uint64_t RequiredGas(eth::BytesView) const override { return 0; }
  // In an execution (a block built or imported, a read-only call), block N is the block at N on the chain the
  // execution runs on (eth::vm::Host::ancestorHash: the ancestor at N of the block built or imported, or of the
  // block a call is made at), sent to the endpoint by its hash as eth_call's block parameter in its object form
  // {"blockHash": ..., "requireCanonical": false}: a block of a side branch reads that branch as its builder
  // did, and on the canonical chain the block is the canonical one of that number, as always. A number past
  // the block the execution stands on (the parent of a block built or imported) is a machine fault.
  // The wait for the endpoint ends within milliseconds of the unit's abort (ErrorKind::Stopped).
  eth::Result<eth::Bytes> RunIn(eth::BytesView input, eth::vm::Host& host) const override;
  // Outside any execution there is no chain to name the block by: the number is sent as it is.
  eth::Result<eth::Bytes> Run(eth::BytesView input) const override;

  std::shared_ptr<const IChainContext> Ctx;
  std::string Endpoint = "http://" + std::string(kExternalCallHost) + ":" + std::to_string(kExternalCallPort);
  // The whole call, connection included (the node's default time limit of a JSON-RPC call); past it the
  // call is a machine fault. While a block is built the abort flag ends the wait sooner.
  std::chrono::milliseconds Timeout{5000};
  // Calls in flight in the process, nested ones included, on each side; a client's call past it waits its turn
  // within its unit (external_call_slots.hpp).
  int MaxInFlight = kExternalCallsInFlight;

 private:
  // The call of the input's target at block (eth_call's block parameter).
  eth::Result<eth::Bytes> call(eth::BytesView input, const nlohmann::json& block) const;
};

// The selectors the contracts accept (first 4 bytes of Keccak-256 of the signature texts).
struct Selectors {
  std::array<uint8_t, 4> getString, getUint, getAddress, callString, callUint, callAddress, makeId;
};
const Selectors& selectors();

// Puts a new instance of each contract, holding ctx, into the Byzantium and the Istanbul tables (six
// entries); a later registration replaces them. The tables of earlier rules are left alone.
void RegisterPrecompiles(const std::shared_ptr<const IChainContext>& ctx);

// Output encodings.
eth::Bytes TextResult(std::string_view text, size_t words);  // words: text words after the length word
eth::Bytes NumberResult(const std::array<uint8_t, 32>& word);
eth::Bytes AddressResult(const eth::Address& a);

}  // namespace vyn::server::precomp
