#pragma once
// Fetching the documents behind NFT contract and token URIs for display. The URIs come from contracts that
// anyone may deploy, so the fetch is bounded (HTTP and HTTPS only, a time limit, a size limit, a few
// redirects) and the document is made safe for a terminal: control characters, among them the escape that
// starts terminal control sequences, are shown as \u00XX instead of being written.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"

namespace vyn::cmd {

struct FetchLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};         // the whole request
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  size_t maxBytes = 4 << 20;  // body
  long maxRedirects = 5;
};

// The response body of a GET of the URL, whatever the HTTP status, made terminal-safe.
errors::Result<std::string> FetchMetadata(const std::string& url, const FetchLimits& limits = {});

// The text with every control character but line feed and tab (C0, DEL and the C1 range U+0080..U+009F)
// written as \u00XX; invalid UTF-8 bytes become \xXX.
std::string TerminalSafe(std::string_view text);

}  // namespace vyn::cmd
