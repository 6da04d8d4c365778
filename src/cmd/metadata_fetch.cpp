/*
 * Downloads a document over HTTP and rewrites its body so that it can be printed. FetchMetadata
 * copies the limits into one request, turns a failure into an error that names the URL, and passes
 * the body through TerminalSafe. TerminalSafe walks the bytes from front to back, copying
 * well-formed text and writing the rest as escapes with hex2. Nothing is kept between calls, and
 * TerminalSafe also serves callers whose text was never fetched.
 */
#include "src/cmd/metadata_fetch.hpp"

#include "eth/net/http_client.hpp"

namespace vyn::cmd {

namespace {

void hex2(std::string& out, unsigned v) {
  static const char* kDigits = "0123456789abcdef";
  out.push_back(kDigits[(v >> 4) & 15]);
  out.push_back(kDigits[v & 15]);
}

}  // namespace

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        out += "\\u00";
        hex2(out, c);
      } else {
        out.push_back(char(c));
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, 0 when it is not one.
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // A sequence cut off by the end of the text fails here: E2 82 promises three bytes but has
    // two, so each of them is escaped by itself.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      // E0 followed by a byte below A0 is an overlong form, and ED followed by A0 or above encodes
      // a surrogate.
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && len == 4) {
      // F0 followed by a byte below 90 is overlong, and F4 followed by 90 or above lies past
      // U+10FFFF.
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (!ok) {
      out += "\\x";
      hex2(out, c);
      // Only the lead byte is skipped, so a valid character directly after it is still recognised.
      ++i;
      continue;
    }
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {  // C1 controls (CSI is U+009B)
      out += "\\u00";
      hex2(out, static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

errors::Result<std::string> FetchMetadata(const std::string& url, const FetchLimits& limits) {
  eth::net::Request req{.url = url};
  req.maxReplyBytes = limits.maxBytes;
  req.timeout = limits.timeout;
  req.connectTimeout = limits.connectTimeout;
  req.maxRedirects = limits.maxRedirects;
  auto reply = eth::net::fetch(req);
  // Handled apart from other failures so that the message can state the limit that was exceeded.
  if (!reply && reply.error().why == eth::net::Why::TooLarge)
    return std::unexpected(errors::Str("Get \"" + url + "\": the document is larger than " +
                                       std::to_string(limits.maxBytes) + " bytes"));
  if (!reply) return std::unexpected(errors::Str("Get \"" + url + "\": " + reply.error().text));
  return TerminalSafe(reply->body);
}

}  // namespace vyn::cmd
