#pragma once
// The contract inspector: reads the public state of one deployed content contract and returns it as a flat
// map from attribute name to value, for display and diagnosis. The caller names the contract type; the
// inspector binds that type's ABI and calls its views by name at the latest block with no sender.
//
// A view call that fails only marks its attribute: "[UNDEFINED]" for a scalar, the empty text for `version`, a
// missing element for a list, a missing right, a missing version pair; so an address without code gives a map
// full of "[UNDEFINED]" and empty lists rather than an error. What stops an inspection: an address text that
// does not convert, a type name outside the table, a list whose reported length is beyond
// ethutils::kMaxListEntries (a contract can claim any length: such a list is refused, not walked), and the
// abort of the unit it runs in (the RPC call's time limit, its connection's end), read before every view call.
//
// Values are kept as JSON texts, the form the RPC layer returns: numbers of any size as JSON numbers,
// addresses as lower-case hex, address lists as checksummed hex, times as RFC 3339 in the local time zone.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eth/abi/abi.hpp"
#include "eth/abi/bind/backend.hpp"
#include "eth/abi/bind/bound.hpp"
#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"

namespace vyn::server::inspect {

inline constexpr const char* kUndefined = "[UNDEFINED]";

// A type name as given; compared after lower-casing.
struct contractTypes {
  std::string name;
  errors::Result<std::shared_ptr<const eth::abi::ABI>> parseABI() const;
};

// The result map: attribute name -> JSON text of its value (keys in byte order, as the RPC layer writes them).
using AttribMap = std::map<std::string, std::string>;

class contractConfig {
 public:
  // Fills res with the attributes of the contract's type. Fails for a type outside the table, a list too long
  // to read, or once the unit it runs in is aborted (eth::unitAborted); what was read by then is left in res.
  errors::Result<void> CallContract();

  const AttribMap& Result() const { return res; }
  AttribMap& MutableResult() { return res; }
  const eth::Address& ContractAddr() const { return contractAddr; }

  // The reading primitives.
  // Calls the view; success stores the value under name, failure "[UNDEFINED]". The value on success.
  std::optional<std::vector<eth::abi::Value>> attribMapGetter(const std::string& name,
                                                              const std::vector<eth::abi::Value>& args = {});
  // The same call; returns the value, stores nothing.
  std::optional<std::vector<eth::abi::Value>> attribGetter(const std::string& name,
                                                           const std::vector<eth::abi::Value>& args = {}) const;
  void metaStringMapGetter(const std::string& key, const std::string& resultName = "");
  void getAddressArr(const std::string& lengthName, const std::string& listName);
  void getAcsIndexorObjRights(const std::string& listName, const std::string& rightsView);
  void getVersionHashes();

  void getOwnable();
  void getEditable(bool withVersionHashes);
  void getContainer();
  void getNodeSpace();
  void getUserSpace();
  void getAccessible();
  void getAccessIndexor();
  void getBaseContentSpace();
  void getBaseContentType();
  void getBaseLibrary();
  void getBaseContent(bool withVersionHashes);
  void getBaseAccessWallet();
  void getBaseAccessControlGroup();

 private:
  friend errors::Result<std::unique_ptr<contractConfig>> NewContractConfig(const eth::Address&, std::string_view,
                                                                           std::string_view,
                                                                           std::shared_ptr<eth::bind::ContractCaller>);
  contractConfig() = default;
  // Scalar read followed by the bytes32-to-text conversion ("" when the read failed).
  void versionText();
  // The number of entries of a list to read: the count a contract reported, or none (and the inspection's
  // failure set) when it is beyond the bound.
  std::optional<uint64_t> listLength(const std::string& listName, const eth::uint256& count);
  // Whether the inspection has stopped (its failure is set); sets it when the unit has been aborted.
  bool stopped() const;

  std::shared_ptr<eth::bind::ContractCaller> ec;
  eth::bind::CallOpts co;
  AttribMap res;
  std::string ct;
  std::unique_ptr<eth::bind::BoundContract> bc;
  eth::Address contractAddr;
  eth::Address maybeSpaceAddr;
  // The address lists read so far, by list name (the rights reader turns them into maps).
  std::map<std::string, std::vector<eth::Address>> lists_;
  mutable errors::Err failure_;  // what ended the inspection early
};

// Prepares an inspection of the contract named by an identifier text or a hex address as the given type. For
// a wallet (type baseAccessWallet) and a non-zero space address, a user address or id is first looked up in the
// space's wallets; a failed lookup keeps the given address.
errors::Result<std::unique_ptr<contractConfig>> NewContractConfig(const eth::Address& spaceAddr, std::string_view idOrAddr,
                                                                  std::string_view contractType,
                                                                  std::shared_ptr<eth::bind::ContractCaller> ec);

// The local-time RFC 3339 text of Unix seconds ("2021-03-04T05:06:07+01:00", "Z" for UTC).
std::string LocalTimeText(int64_t unixSeconds);

}  // namespace vyn::server::inspect
