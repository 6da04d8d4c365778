#pragma once
// Single reads from a content node: a metadata value or a crypt item (an encrypted value kept beside the
// metadata) of a content object, addressed by a version hash or by library and content identifiers, with an
// optional bearer token made for the occasion. Requests go through the process's default HTTP client, which
// follows up to 10 redirects and never retries.
#include <functional>
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::fabric {

// Makes the bearer token of one request; an empty function sends none.
using TokenMaker = std::function<errors::Result<std::string>()>;

// GET <url>/<path> with JSON "Content-Type" and "Accept": the body of a 200 reply. A token maker's error
// is returned before anything is sent; any other status fails with
// "getPathDataFromFabric: <path as appended>, <status text>..<body>".
errors::Result<eth::Bytes> getPathDataFromFabric(std::string_view url, std::string_view path, const TokenMaker& token);

// A metadata value: "q/<hash>/meta/<path>" when a version hash is given, else
// "qlibs/<lib>/q/<qid>/meta/<path>"; the path is used as it is.
errors::Result<eth::Bytes> GetContentMetaFromFabric(const format::id::ID& lib, const format::id::ID& qid,
                                                    std::string_view url, std::string_view metaPath,
                                                    std::string_view versionHash, const TokenMaker& token);

// A crypt item: leading "/" are removed from the path, then "q/<hash>/crypt/<path>" or
// "qlibs/<lib>/q/<qid>/crypt/<path>".
errors::Result<eth::Bytes> GetFromContentCrypt(const format::id::ID& lib, const format::id::ID& qid,
                                               std::string_view url, std::string_view cryptPath,
                                               std::string_view versionHash, const TokenMaker& token);

}  // namespace vyn::fabric
