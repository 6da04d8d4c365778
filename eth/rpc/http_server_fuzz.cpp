// The HTTP server session's request reader, fed a connection's bytes (requests one after another, as a client
// that keeps the connection) whole and in pieces, under small limits. Each request it takes keeps within the
// head and body limits, has exactly the header fields of its head (names as sent, values as a plain reading of
// the head gives them; nothing of a chunked body's trailer), and looks up its headers by name without case; the
// same bytes read under larger limits give the same request, or a request over the small limits that they
// refuse with 431 or 413, and under the default limits the same request or, for a head over 64 KiB, 431 (a
// chunked body's trailer, or a chunk's extensions, over the head limit likewise); however the bytes are cut,
// the same requests and refusals come out; a request line is refused once it passes the head limit unended. A
// head that says two things (two Hosts, two Origins, a target outside RFC 3986 or naming another host, a
// Transfer-Encoding that is not chunked alone, or one beside a Content-Length) is never taken, nor an HTTP/1.1
// head without Host or any head whose Host names no host; a target in absolute form is taken as the origin form
// it holds, and either form only with a path and query within RFC 3986 (the query allowing the other printable
// characters but a backslash and "#"); HTTP/1.0 framed by a transfer coding closes the connection after it.
//
// Input: byte 0 sets the head limit (64 + 16 * b), byte 1 the body limit (16 * b), byte 2 the piece size
// (1 + b); the rest is what the client sends.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "eth/rpc/http_server.hpp"

namespace {

using eth::rpc::HttpRead;
using eth::rpc::HttpServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "http_server_fuzz: check at line %u failed\n", unsigned(at.line()));
  std::abort();
}

bool sameNameRef(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string withCase(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) c = char(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The header fields of a head read plainly from its bytes: after the request line, one "name:value" line each
// up to the empty line; a line that begins with a space or a tab goes on with the value before it. Values lose
// the spaces and tabs around them, and the non-empty parts of a value that goes on are joined by one space.
Headers plainHead(std::string_view head) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  Headers out;
  size_t at = head.find("\r\n");
  check(at != std::string_view::npos);
  for (at += 2;;) {
    const size_t end = head.find("\r\n", at);
    check(end != std::string_view::npos);
    if (end == at) break;  // the empty line
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.front() == ' ' || line.front() == '\t') {
      check(!out.empty());
      const std::string_view more = trim(line);
      std::string& value = out.back().second;
      if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
      continue;
    }
    const size_t colon = line.find(':');
    check(colon != std::string_view::npos);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  check(at + 2 == head.size());
  return out;
}

// Fields as the request keeps them: a field whose name (without case) came before stands right after the last
// field of that name.
Headers grouped(Headers fields) {
  Headers out;
  for (auto& f : fields) {
    auto at = out.end();
    for (auto it = out.begin(); it != out.end(); ++it)
      if (sameNameRef(it->first, f.first)) at = it + 1;
    out.insert(at, std::move(f));
  }
  return out;
}

bool noLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The header lookup against a plain walk of the fields.
void checkHeaders(const eth::rpc::HttpServerRequest& req) {
  const Headers& h = req.headers;
  for (size_t i = 0; i < h.size(); ++i) {
    const auto& [name, value] = h[i];
    check(!name.empty() && noLineBreak(name) && noLineBreak(value));
    size_t first = 0;
    while (!sameNameRef(h[first].first, name)) ++first;
    for (const std::string& asked : {name, withCase(name, true), withCase(name, false)}) {
      const std::string* got = eth::rpc::findHeader(h, asked);
      check(got == &h[first].second);
      check(req.has(asked) && req.header(asked) == h[first].second);
    }
    if (i + 1 < h.size()) {
      const std::string& other = h[i + 1].first;
      check(eth::rpc::sameHeaderName(name, other) == sameNameRef(name, other));
      check(eth::rpc::sameHeaderName(other, name) == eth::rpc::sameHeaderName(name, other));
    }
  }
  const std::string absent = "x-absent-" + std::to_string(h.size());
  if (!std::any_of(h.begin(), h.end(), [&](const auto& f) { return sameNameRef(f.first, absent); }))
    check(!eth::rpc::findHeader(h, absent) && !req.has(absent) && req.header(absent).empty());
}

// The request line's target as sent.
std::string_view sentTarget(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const size_t from = line.find(' ') + 1;
  return line.substr(from, line.rfind(' ') - from);
}

// Whether every byte of s is in `allowed`, every "%" starting an escape of two hex digits.
bool plainOf(std::string_view s, std::string_view allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return false;
      i += 2;
    } else if (allowed.find(s[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// RFC 3986's path characters and slashes.
constexpr std::string_view kPathChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";

// Whether s is a path and query as a server takes them in either form: the path of RFC 3986's characters, the
// query of every printable ASCII character but a backslash and "#"; escapes of two hex digits in both.
bool plainPathAndQuery(std::string_view s) {
  const size_t q = s.find('?');
  if (!plainOf(s.substr(0, q), kPathChars)) return false;
  if (q == std::string_view::npos) return true;
  for (char c : s.substr(q + 1))
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '#') return false;
  return plainOf(s.substr(q + 1), std::string_view("\x21\x22\x24\x25\x26\x27\x28\x29\x2a\x2b\x2c\x2d\x2e\x2f"
                                                   "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
                                                   "abcdefghijklmnopqrstuvwxyz{|}~"));
}

// Whether s is an absolute target that RFC 3986 allows for an http server: "http" or "https" (any case), "://",
// a host without userinfo, an optional port of digits, then a path and query as above. Gives the authority and
// what follows it.
bool plainAbsolute(std::string_view s, std::string& authority, std::string& rest) {
  const std::string lower = withCase(s.substr(0, 8), false);
  const size_t skip = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
  if (skip == 0) return false;
  const size_t end = std::min(s.find('/', skip), s.find('?', skip));
  authority = std::string(s.substr(skip, end == std::string_view::npos ? std::string_view::npos : end - skip));
  rest = end == std::string_view::npos ? "" : std::string(s.substr(end));
  if (!plainOf(authority, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:[]") ||
      !plainPathAndQuery(rest))
    return false;
  // Brackets only around the whole host.
  const size_t open = authority.find('['), close = authority.find(']');
  if (open != std::string::npos || close != std::string::npos) {
    if (open != 0 || close == std::string::npos || authority.find_first_of("[]", close + 1) != std::string::npos ||
        authority.find('[', 1) != std::string::npos)
      return false;
  }
  return !authority.empty() && authority.front() != ':';
}

// Whether a Host value names a host: a name of RFC 3986's reg-name characters (escapes allowed) or an IPv6
// address in brackets, and optionally ":" and a port of 1 to 65535.
bool plainHost(std::string_view h) {
  std::string_view port;
  bool hasPort = false;
  if (h.starts_with("[")) {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    const std::string inner(h.substr(1, close - 1));
    unsigned char a[16];
    if (inet_pton(AF_INET6, inner.c_str(), a) != 1) return false;
    if (close + 1 < h.size()) {
      if (h[close + 1] != ':') return false;
      hasPort = true;
      port = h.substr(close + 2);
    }
  } else {
    const size_t colon = h.find(':');
    if (colon == 0 || !plainOf(h.substr(0, colon), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;="))
      return false;
    hasPort = colon != std::string_view::npos;
    if (hasPort) port = h.substr(colon + 1);
  }
  if (!hasPort) return true;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int n = std::atoi(std::string(port).c_str());
  return n >= 1 && n <= 65535;
}

// The request line's version, as ten times the major version and the minor: 11 for "HTTP/1.1".
unsigned sentVersion(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  check(line.size() >= 3 && line[line.size() - 2] == '.');
  return unsigned(line[line.size() - 3] - '0') * 10 + unsigned(line.back() - '0');
}

// A head that says two things is never taken: one Host field at most, one Origin field at most, a body framed
// one way only (a Transfer-Encoding field only when all such fields together say chunked and nothing else, and
// then no Content-Length), and a target in absolute form only when RFC 3986 allows it, beside a Host field that
// names its host; such a target reaches the service as the origin form it holds, any other as sent.
void checkSaysOneThing(const eth::rpc::HttpServerRequest& req, std::string_view head) {
  size_t hosts = 0, origins = 0, lengths = 0;
  std::string codings;
  bool anyCoding = false;
  for (const auto& [name, value] : req.headers) {
    hosts += sameNameRef(name, "host");
    origins += sameNameRef(name, "origin");
    lengths += sameNameRef(name, "content-length");
    if (sameNameRef(name, "transfer-encoding")) {
      anyCoding = true;
      codings += "," + value;
    }
  }
  check(hosts <= 1 && origins <= 1);
  // Host: required of HTTP/1.1, and a host when sent.
  const std::string* hostField = eth::rpc::findHeader(req.headers, "host");
  check(hostField ? plainHost(*hostField) : sentVersion(head) < 11);
  // HTTP/1.0 framed by a transfer coding: the connection closes after it.
  if (anyCoding && sentVersion(head) < 11) check(!req.keepAlive);
  if (anyCoding) {
    check(lengths == 0);
    std::vector<std::string> named;
    for (size_t at = 0; at <= codings.size();) {
      size_t end = codings.find(',', at);
      if (end == std::string::npos) end = codings.size();
      std::string one = codings.substr(at, end - at);
      while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.pop_back();
      while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.erase(0, 1);
      if (!one.empty()) named.push_back(withCase(one, false));
      at = end + 1;
    }
    check(named == std::vector<std::string>{"chunked"});
  }
  const std::string_view sent = sentTarget(head);
  if (sent == "*" || sent.starts_with("/")) {
    check(req.target == sent);
    check(sent == "*" || plainPathAndQuery(sent));
    return;
  }
  std::string authority, rest;
  check(plainAbsolute(sent, authority, rest));
  check(authority.find('@') == std::string::npos);
  check(req.target == (rest.starts_with("/") ? rest : "/" + rest));
  const std::string* host = eth::rpc::findHeader(req.headers, "host");
  check(host != nullptr);
  // The host part (before a port) is the same, without case.
  auto hostPart = [](std::string a) {
    const size_t colon = a.rfind(':');
    if (colon != std::string::npos && a.find(']', colon) == std::string::npos) a.resize(colon);
    return withCase(a, false);
  };
  std::string field = *host;
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
  check(hostPart(authority) == hostPart(field));
}

// The same outcome; for a request, the same request taking the same bytes. Bytes that hold no request may end
// otherwise when cut: the parser looks for the end of a head that came in parts before it reads the head, so
// a malformed head is refused at once (400) when whole, but in parts waits for its end, or is over the head
// limit first (431).
bool sameRead(const HttpRead& a, const HttpRead& b) {
  if (a.complete != b.complete) return false;
  if (!a.complete) return true;
  return a.used == b.used && a.headBytes == b.headBytes && a.request.method == b.request.method && a.request.target == b.request.target &&
         a.request.headers == b.request.headers && a.request.body == b.request.body &&
         a.request.keepAlive == b.request.keepAlive && a.request.upgrade == b.request.upgrade;
}

// What a request the reader takes must hold.
void checkRequest(const HttpRead& r, std::string_view in, const HttpServer::Options& o) {
  check(r.refusal == 0);
  check(r.headBytes > 0 && r.headBytes <= o.maxHeaderBytes && r.used <= in.size());
  check(r.trailerBytes <= o.maxHeaderBytes && r.extensionBytes <= o.maxHeaderBytes);
  check(r.headBytes + r.request.body.size() + r.trailerBytes <= r.used);
  check(r.request.body.size() <= o.maxBodyBytes);
  // A field line takes at least four bytes ("n:" and the line end).
  check(r.request.headers.size() * 4 <= r.headBytes);
  check(!r.request.method.empty() && noLineBreak(r.request.method));
  check(!r.request.target.empty() && noLineBreak(r.request.target));
  check(r.request.target == "*" || r.request.target.front() == '/');
  // The header fields are the head's, all of them and nothing else.
  check(r.request.headers == grouped(plainHead(in.substr(0, r.headBytes))));
  checkHeaders(r.request);
  checkSaysOneThing(r.request, in.substr(0, r.headBytes));
  // A body of a stated length is that long (Beast refuses a request that states both a length and chunks).
  if (const std::string* cl = eth::rpc::findHeader(r.request.headers, "content-length")) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec == std::errc() && end == cl->data() + cl->size()) check(r.request.body.size() == n);
  }
}

// The head limit of a session left at its default, as the services document it (answered 431 past it).
constexpr size_t kDefaultHeadLimit = 64 * 1024;

// A request line is held to the head limit before it ends: bytes whose first maxHeaderBytes hold no line end are
// refused (431, or 400 for a byte no request line has), never waited on.
void checkLineHeld(const HttpRead& r, std::string_view in, const HttpServer::Options& o) {
  if (in.size() >= o.maxHeaderBytes && in.substr(0, o.maxHeaderBytes).find('\n') == std::string_view::npos)
    check(r.refusal == 431 || r.refusal == 400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  HttpServer::Options small;
  small.maxHeaderBytes = 64 + 16 * size_t(data[0]);
  small.maxBodyBytes = 16 * size_t(data[1]);
  const size_t piece = 1 + size_t(data[2]);
  HttpServer::Options large;
  large.maxHeaderBytes = large.maxBodyBytes = 1 << 20;
  const HttpServer::Options usual;
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);

  // The requests of the connection, one after another, until one is refused or the bytes end.
  while (!in.empty()) {
    const HttpRead whole = eth::rpc::readHttpRequest(in, in.size(), small);
    const HttpRead cut = eth::rpc::readHttpRequest(in, piece, small);
    check(sameRead(whole, cut));
    check(!(whole.complete && whole.refusal != 0));
    check(whole.refusal == 0 || whole.refusal == 400 || whole.refusal == 413 || whole.refusal == 431 ||
          whole.refusal == 501);
    checkLineHeld(whole, in, small);
    checkLineHeld(cut, in, small);
    const HttpRead atDefaults = eth::rpc::readHttpRequest(in, in.size(), usual);
    checkLineHeld(atDefaults, in, usual);

    const HttpRead roomy = eth::rpc::readHttpRequest(in, in.size(), large);
    if (roomy.complete) {
      checkRequest(roomy, in, large);
      // A chunked body's trailer and its chunks' extensions are held to the head limit as a head is.
      const size_t headish = std::max({roomy.headBytes, roomy.trailerBytes, roomy.extensionBytes});
      const bool headOver = headish > small.maxHeaderBytes;
      const bool bodyOver = roomy.request.body.size() > small.maxBodyBytes;
      // Over both limits, either refusal may come first (a stated length is refused with the field).
      if (headOver && bodyOver) check(whole.refusal == 431 || whole.refusal == 413);
      else if (headOver) check(whole.refusal == 431);
      else if (bodyOver) check(whole.refusal == 413);
      else check(sameRead(whole, roomy));
      // Under the default limits: the head is held to 64 KiB (roomy's body limit is below the default one).
      if (headish > kDefaultHeadLimit) check(atDefaults.refusal == 431);
      else check(sameRead(atDefaults, roomy));
    }
    if (!whole.complete) break;
    checkRequest(whole, in, small);
    check(whole.used > 0);
    in.remove_prefix(whole.used);
  }
  return 0;
}
