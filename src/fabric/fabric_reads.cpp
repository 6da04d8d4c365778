/*
 * Forms a request path from the given identifiers, joins it to the node's URL and performs one
 * GET, handing back the first failure met on the way. The metadata and crypt readers differ only
 * in the path they form; both pass it to getPathDataFromFabric, which parses the URL, then asks
 * for the token, then sends.
 */
#include "src/fabric/fabric_reads.hpp"

#include "src/client/api/http_client.hpp"

namespace vyn::fabric {

errors::Result<eth::Bytes> getPathDataFromFabric(std::string_view url, std::string_view path, const TokenMaker& token) {
  // A URL without a trailing slash gets "/q/ab/meta/x" appended, one with it "q/ab/meta/x"; the
  // error text below shows the path in that same form.
  std::string appended = url.ends_with('/') ? std::string(path) : "/" + std::string(path);
  std::string full = std::string(url) + appended;
  // Checked before the token maker runs, so a bad URL costs no signing.
  if (auto err = client::api::ParseURL(full)) return std::unexpected(err);
  client::api::HttpRequest req;
  req.method = "GET";
  req.url = full;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // Calling an empty std::function would throw, hence the test.
  if (token) {
    auto t = token();
    if (!t) return std::unexpected(t.error());
    req.headers.emplace_back("Authorization", "Bearer " + *t);
  }
  auto resp = client::api::HttpClient::Default().Do(req);
  if (!resp) return std::unexpected(resp.error());
  // Other 2xx replies, such as 204, count as failures too.
  if (resp->status != 200)
    return std::unexpected(
        errors::Str("getPathDataFromFabric: " + appended + ", " + resp->statusText + ".." + resp->body));
  return eth::Bytes(resp->body.begin(), resp->body.end());
}

errors::Result<eth::Bytes> GetContentMetaFromFabric(const format::id::ID& lib, const format::id::ID& qid,
                                                    std::string_view url, std::string_view metaPath,
                                                    std::string_view versionHash, const TokenMaker& token) {
  // With a version hash, lib and qid play no part in the path.
  std::string path = versionHash.empty()
                         ? "qlibs/" + lib.String() + "/q/" + qid.String() + "/meta/" + std::string(metaPath)
                         : "q/" + std::string(versionHash) + "/meta/" + std::string(metaPath);
  return getPathDataFromFabric(url, path, token);
}

errors::Result<eth::Bytes> GetFromContentCrypt(const format::id::ID& lib, const format::id::ID& qid,
                                               std::string_view url, std::string_view cryptPath,
                                               std::string_view versionHash, const TokenMaker& token) {
  while (cryptPath.starts_with('/')) cryptPath.remove_prefix(1);
  // By now "//a/b" has become "a/b", so exactly one slash follows "crypt"; slashes inside the path
  // stay.
  std::string path = versionHash.empty()
                         ? "qlibs/" + lib.String() + "/q/" + qid.String() + "/crypt/" + std::string(cryptPath)
                         : "q/" + std::string(versionHash) + "/crypt/" + std::string(cryptPath);
  return getPathDataFromFabric(url, path, token);
}

}  // namespace vyn::fabric
