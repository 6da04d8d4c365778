#pragma once
// The contract catalogue: the contracts of a deployment known by their ABIs. Built once before main from the
// built-in ABI texts (a text that does not parse stops the process) and read without locks afterwards:
//
//   - eleven parsed interfaces (ContentSpaceABI() ... TradableABI());
//   - a table of thirteen known contracts, current and dated, in a fixed order (ContractsInfo());
//   - a case-insensitive map from event names to the contracts that declare them (FindEventByName), which
//     answers a misspelt name with the closest known one.
#include <string>
#include <string_view>
#include <vector>

#include "eth/abi/abi.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/errors/errors.hpp"

namespace vyn::server::trans {

struct ContractInfo {
  std::string Name;  // as listed in the table
  std::string Code;  // creation code, "0x" + hexadecimal
  std::string ABI;   // ABI JSON text
  const eth::abi::ABI* ParsedABI = nullptr;
  bool operator==(const ContractInfo& o) const {
    return Name == o.Name && Code == o.Code && ABI == o.ABI && ParsedABI == o.ParsedABI;
  }
};

const eth::abi::ABI& ContentSpaceABI();
const eth::abi::ABI& LibraryABI();
const eth::abi::ABI& LibraryABIV2();  // BaseLibrary of 20190331
const eth::abi::ABI& NodeABI();
const eth::abi::ABI& AccessWalletABI();
const eth::abi::ABI& ContentFactoryABI();
const eth::abi::ABI& GroupABI();
const eth::abi::ABI& EditableABI();
const eth::abi::ABI& EditableABIV2();  // the earlier Editable interface
const eth::abi::ABI& TenantABI();
const eth::abi::ABI& TradableABI();

// The thirteen rows, in table order.
const std::vector<ContractInfo>& ContractsInfo();

// The id (first log topic) of the event named exactly `name` in the ABI text, parsed on every call.
errors::Result<eth::Hash> GetABIEventIdByName(std::string_view abiJson, std::string_view name);

// The creation events the system waits for after its own transactions.
errors::Result<contracts::build::BaseContentSpaceCreateLibrary> UnpackCreateLibrary(const eth::Log& log);
errors::Result<contracts::build::BaseContentSpaceCreateLibrary> FindAndUnpackCreateLibrary(
    const std::vector<eth::Log>& logs);
errors::Result<contracts::build::BaseLibraryContentObjectCreated> UnpackContentObjectCreated(const eth::Log& log);
errors::Result<contracts::build::BaseContentSpaceCreateGroup> FindAndUnpackCreateGroup(const std::vector<eth::Log>& logs);

struct EventLookup {
  std::string name;                // as the first declaring row spells it
  std::vector<ContractInfo> cis;   // the declaring rows in table order (one when a contract was named)
};
// The contracts declaring the event (any case); contractName, when not empty, narrows to that contract.
errors::Result<EventLookup> FindEventByName(std::string_view eventName, std::string_view contractName);

namespace catalogue_detail {
size_t levenshtein(std::string_view a, std::string_view b);
std::string findClosetEventName(std::string_view lname);
std::string findClosetContractName(std::string_view name);
}  // namespace catalogue_detail

}  // namespace vyn::server::trans
