#pragma once
// A small list of read-only questions about one content object, answered from its content contract: which KMS
// serves it (getKmsInfo) and what access a user has (getAccessInfo). The request is JSON:
//
//   {"methods": [{"name": "getKmsInfo", "params": [""]}, {"name": "getAccessInfo", "params": ["0x..."]}]}
//
// Names are compared without regard to case; each answer is filed under the name as the client wrote it.
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "eth/common/bigint.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::server::trans {

struct KmsInfo {
  std::string Locators;
  std::string Pubkey;
};
struct AccessInfo {
  uint8_t VisibilyCode = 0;  // so spelled in the answer
  uint8_t AccessCode = 0;
  eth::BigInt CalculatedCharge;
};
using MethodResult = std::variant<KmsInfo, AccessInfo>;
using MethodResults = std::map<std::string, MethodResult>;

// None (and no error) for an empty request text. Any failure ends the whole request.
errors::Result<std::optional<MethodResults>> HandleGetAccessInfoAndKmsInfoForContent(const ClientMaker& makeClient,
                                                                                    const std::string& contractIDorAddr,
                                                                                    const std::string& methodParamsJSON);

// The JSON form of the answers: {"name":{"Locators":"..","Pubkey":".."}} or
// {"name":{"VisibilyCode":0,"AccessCode":0,"CalculatedCharge":<decimal>}}.
std::string MethodResultsJSON(const MethodResults& r);

}  // namespace vyn::server::trans
