#pragma once
// Precompiled contracts and the process-wide tables that say which exist under which rules.
//
// There are three tables: one for the rules before Byzantium (addresses 1 to 4), one for Byzantium,
// Constantinople and Petersburg (1 to 8) and one for Istanbul (1 to 9, cheaper alt_bn128). They are filled at
// start and may be extended then (the node adds contracts of its own); a later registration at an address
// replaces the earlier one. Readers take an immutable snapshot, so registration is safe at any time.
#include <cstdint>
#include <map>
#include <memory>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/vm/rules.hpp"

namespace eth::vm {

class PrecompiledContract {
 public:
  virtual ~PrecompiledContract() = default;
  virtual uint64_t RequiredGas(BytesView input) const = 0;
  // An error makes the call fail: its state changes are undone and its gas is used up.
  virtual Result<Bytes> Run(BytesView input) const = 0;
};

using PrecompileTable = std::map<Address, std::shared_ptr<const PrecompiledContract>>;

enum class PrecompileSet : uint8_t { Homestead, Byzantium, Istanbul };
constexpr PrecompileSet precompileSetFor(Rules r) {
  return r >= Rules::Istanbul ? PrecompileSet::Istanbul
         : r >= Rules::Byzantium ? PrecompileSet::Byzantium
                                 : PrecompileSet::Homestead;
}

// The current table of a set (never null).
std::shared_ptr<const PrecompileTable> precompiles(PrecompileSet set);
inline std::shared_ptr<const PrecompileTable> precompiles(Rules r) { return precompiles(precompileSetFor(r)); }
void registerPrecompile(PrecompileSet set, const Address& a, std::shared_ptr<const PrecompiledContract> c);

// The address 0x00..00nn.
Address precompileAddress(uint8_t last);

// Gas and result of running a precompile with the given gas.
struct PrecompileResult {
  bool ok = false;  // false: out of gas or Run failed (all gas used)
  int64_t gasLeft = 0;
  Bytes output;
};
// An exception escaping the contract fails the call like an error from Run (reported with the contract's
// address `at` when given).
PrecompileResult runPrecompile(const PrecompiledContract& c, BytesView input, int64_t gas, const Address* at = nullptr);

// The BLAKE2b compression function F as the blake2f precompile applies it.
void blake2bCompress(uint64_t h[8], const uint64_t m[16], const uint64_t t[2], bool last, uint32_t rounds);

}  // namespace eth::vm
