/*
 * Answers a JSON list of questions about one content object by calling its contract, and writes
 * the answers back as JSON. The handler opens a client, resolves the address, binds the contract,
 * and only then decodes the request and runs its entries in order. The entries share one set of
 * call options, so order matters: a getKmsInfo after a getAccessInfo is called with that user as
 * sender. The first failure returns an error and drops the answers gathered before it.
 */
#include "src/server/trans/content_methods.hpp"

#include <algorithm>

#include "src/contracts/build/BaseContent.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::server::trans {

namespace {

std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// params starts as an empty array, so an entry without params, or with null, reaches the handler's
// size check and gets its "requires 1 input" message.
struct Method {
  std::string name;
  util::jsonutil::Json params = util::jsonutil::Json::array();
};

// A null document and a missing or null "methods" give an empty list, not an error; a wrong JSON
// type at any level is refused with the type's name. Fields other than these are ignored, and a
// missing name stays empty, which the handler then rejects as not supported.
errors::Result<std::vector<Method>> decodeMethods(const std::string& js) {
  auto j = util::jsonutil::Parse(js);
  if (!j) return failText(j.error());
  std::vector<Method> out;
  if (j->is_null()) return out;
  if (!j->is_object()) return failText("json: cannot unmarshal " + std::string(j->type_name()) + " into MethodParamsIn");
  auto it = j->find("methods");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return failText("json: cannot unmarshal " + std::string(it->type_name()) + " into methods");
  for (auto& m : *it) {
    if (!m.is_object()) return failText("json: cannot unmarshal " + std::string(m.type_name()) + " into Method");
    Method x;
    if (auto n = m.find("name"); n != m.end() && !n->is_null()) {
      if (!n->is_string()) return failText("json: cannot unmarshal " + std::string(n->type_name()) + " into name");
      x.name = n->get<std::string>();
    }
    if (auto p = m.find("params"); p != m.end() && !p->is_null()) {
      if (!p->is_array()) return failText("json: cannot unmarshal " + std::string(p->type_name()) + " into params");
      x.params = *p;
    }
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

errors::Result<std::optional<MethodResults>> HandleGetAccessInfoAndKmsInfoForContent(
    const ClientMaker& makeClient, const std::string& contractIDorAddr, const std::string& methodParamsJSON) {
  // Tested before makeClient, so an empty request opens no client.
  if (methodParamsJSON.empty()) return std::optional<MethodResults>{};
  MethodResults results;
  auto client = makeClient();
  if (!client) return std::unexpected(client.error());
  // From here on each return, early or not, closes the client.
  ClientCloser closer(*client);
  auto addr = ethutils::UnkStringToAddress(contractIDorAddr);
  if (!addr) return std::unexpected(addr.error());
  auto content = contracts::build::NewBaseContent(*addr, *client);
  if (!content) return failText(content.error().message);
  // Decoded after the address is resolved, so a bad address is reported ahead of malformed JSON.
  auto methods = decodeMethods(methodParamsJSON);
  if (!methods) return std::unexpected(methods.error());

  // One set of call options for the whole list: the sender a getAccessInfo entry sets stays for later ones.
  eth::bind::CallOpts opts;
  for (const auto& m : *methods) {
    const std::string lname = lower(m.name);
    if (lname == "getkmsinfo") {
      if (m.params.size() != 1) return failText("method: getKmsInfo, requires 1 input: \"\" or \"prefix\"");
      if (!m.params[0].is_string()) return failText("method: getKmsInfo, params: input is not of type string");
      auto prefix = m.params[0].get<std::string>();
      auto r = content->GetKMSInfo(&opts, eth::Bytes(prefix.begin(), prefix.end()));
      if (r.err) return failText(r.err->message);
      // Keyed by the name as written: the same spelling twice keeps the later answer, while
      // "getKmsInfo" and "GETKMSINFO" give two.
      results[m.name] = KmsInfo{std::get<0>(r.value), std::get<1>(r.value)};
    } else if (lname == "getaccessinfo") {
      if (m.params.size() != 1) return failText("method: getAccessInfo, requires 1 input: <\"address\">");
      if (!m.params[0].is_string()) return failText("method: getAccessInfo, input is not of type string");
      auto a = m.params[0].get<std::string>();
      if (!eth::IsHexAddress(a)) return failText("method: getAccessInfo, requires valid address string");
      // The user asked about is passed as the sender of the call, not as an argument.
      opts.from = eth::HexToAddress(a);
      auto r = content->GetAccessInfo(&opts, 0, {}, {});
      if (r.err) return failText(r.err->message);
      results[m.name] = AccessInfo{std::get<0>(r.value), std::get<1>(r.value), std::get<2>(r.value)};
    } else {
      return failText("method not supported");
    }
  }
  return std::optional<MethodResults>(std::move(results));
}

std::string MethodResultsJSON(const MethodResults& r) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, v] : r) {
    if (!first) out += ",";
    first = false;
    // The name is the client's own text, so it is marshalled to be quoted and escaped.
    out += *util::jsonutil::Marshal(util::jsonutil::Json(name)) + ":";
    if (auto* k = std::get_if<KmsInfo>(&v)) {
      util::jsonutil::Json j = util::jsonutil::Json::object();
      j["Locators"] = k->Locators;
      j["Pubkey"] = k->Pubkey;
      out += *util::jsonutil::Marshal(j);
    } else {
      auto& a = std::get<AccessInfo>(v);
      // The charge is written as bare digits, which keeps a big integer exact. The codes are
      // uint8_t, and std::to_string turns them into numbers, not characters.
      out += "{\"VisibilyCode\":" + std::to_string(a.VisibilyCode) + ",\"AccessCode\":" +
             std::to_string(a.AccessCode) + ",\"CalculatedCharge\":" + a.CalculatedCharge.toDecimal() + "}";
    }
  }
  return out + "}";
}

}  // namespace vyn::server::trans
