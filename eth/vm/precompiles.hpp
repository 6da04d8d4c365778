#pragma once
// Precompiled contracts and the process-wide tables that say which exist under which rules.
//
// There are three tables: one for the rules before Byzantium (addresses 1 to 4), one for Byzantium,
// Constantinople and Petersburg (1 to 8) and one for Istanbul (1 to 9, cheaper alt_bn128). They are filled at
// start and may be extended then (the node adds contracts of its own); a later registration at an address
// replaces the earlier one. Readers take an immutable snapshot, so registration is safe at any time.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/vm/rules.hpp"

namespace eth::vm {

class Host;

class PrecompiledContract {
 public:
  virtual ~PrecompiledContract() = default;
  virtual uint64_t RequiredGas(BytesView input) const = 0;
  // An error makes the call fail: its state changes are undone and its gas is used up. Two kinds of error are
  // no verdict on the input and never fail a call inside a block: ErrorKind::Stopped (the run was stopped: it saw
  // the abort flag, or something of the process's stop ended its wait, whether or not the flag was raised) and
  // ErrorKind::MachineFault (this machine failed: out of memory, no thread, no socket).
  //
  // It runs under the unit of the execution that called it (eth/common/unit.hpp). A contract whose work may
  // outlast a time limit reads the unit's abort flag (eth::unitAbortFlag(), null outside a unit: never raised)
  // at least every few milliseconds, its waits included, and then ends with ErrorKind::Stopped.
  virtual Result<Bytes> Run(BytesView input) const = 0;
  // Run as the machine calls it, with the host of the execution: for a contract that reads the block it runs in
  // or the chain below it (Host::txContext, Host::ancestorHash). The default needs neither.
  virtual Result<Bytes> RunIn(BytesView input, Host& host) const {
    (void)host;
    return Run(input);
  }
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
  // Failed: out of gas or Run failed (all gas used). Aborted: the run was stopped (ErrorKind::Stopped: the abort
  // flag or the process's stop), whether or not the unit's flag reads raised. Machine: this
  // machine failed (fault tells how); what the input would give is unknown.
  enum class Outcome : uint8_t { Ok, Failed, Aborted, Machine };
  Outcome outcome = Outcome::Failed;
  bool ok() const { return outcome == Outcome::Ok; }
  int64_t gasLeft = 0;
  Bytes output;
  std::string fault;
};
// Runs c under the unit the calling thread runs, with the execution's host when given (PrecompiledContract::RunIn). An exception escaping the contract is reported once (with the
// contract's address `at` when given); one that tells of the machine (std::bad_alloc, std::system_error) is an
// Outcome::Machine, any other fails the call like an error from Run: it depends on the input alone.
PrecompileResult runPrecompile(const PrecompiledContract& c, BytesView input, int64_t gas, const Address* at = nullptr,
                               Host* host = nullptr);

// The BLAKE2b compression function F as the blake2f precompile applies it.
void blake2bCompress(uint64_t h[8], const uint64_t m[16], const uint64_t t[2], bool last, uint32_t rounds);
// The same, stopping early (false, h then undefined) once abort (when given) is raised.
bool blake2bCompress(uint64_t h[8], const uint64_t m[16], const uint64_t t[2], bool last, uint32_t rounds,
                     const std::atomic<bool>* abort);

}  // namespace eth::vm
