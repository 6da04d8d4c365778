// Plain GET of provider documents, as work of the unit the calling thread runs.
#include "eth/net/http_client.hpp"
#include "src/oauth/verifier.hpp"

namespace vyn::oauth {

Fetcher HttpFetcher(std::chrono::milliseconds timeout, size_t maxBytes) {
  return [timeout, maxBytes](const std::string& url) -> errors::Result<std::string> {
    eth::net::Request req{.url = url};
    req.maxReplyBytes = maxBytes;
    req.timeout = timeout;
    req.maxRedirects = 3;
    auto reply = eth::net::fetch(req);  // the current unit's: it ends when the unit is aborted
    if (!reply) {
      const auto why = reply.error().why;
      if (why == eth::net::Why::Aborted || why == eth::net::Why::Stopped)
        return std::unexpected(errors::E("GET", errors::K::Cancelled, "url", url, "reason", reply.error().text));
      return std::unexpected(errors::Str("GET \"" + url + "\": " + reply.error().text));
    }
    if (reply->status != 200)
      return std::unexpected(errors::Str("GET \"" + url + "\": status " + std::to_string(reply->status)));
    return std::move(reply->body);
  };
}

}  // namespace vyn::oauth
