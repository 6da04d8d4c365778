/*
 * Checks the two places where an HTTP request names what it is for: its target and its Host value.
 * Both are split at their delimiters first, then the pieces are matched against character classes
 * through onlyOf, which also checks percent escapes. Nothing is decoded or normalised except the
 * scheme's case, so the path and query handed on are the bytes that were checked. The two host
 * checks differ: authorityOk goes by grammar alone, while validHost also parses a bracketed
 * address and bounds the port.
 */
#include "eth/rpc/request_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace eth::rpc {

namespace {

// Plain ASCII ranges, so the locale has no say and bytes above 0x7f fail whether char is signed or
// not.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Whether every byte of s is `allowed` or starts a percent escape ("%" and two hex digits).
template <class Allowed>
bool onlyOf(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside s: "%4" has size 2, and 0 + 2 >= 2 refuses it before s[i + 2]
      // is read.
      if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool pchar(char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@'; }
bool pathChar(char c) { return pchar(c) || c == '/'; }
// RFC 3986's query characters, and the other printable ones clients send unencoded in a query: all but a
// backslash (a slash to some readers) and "#" (a fragment's start).
bool queryChar(char c) { return c > 0x20 && c < 0x7f && c != '\\' && c != '#'; }

// "/" path ["?" query], held to the rules above.
bool pathAndQueryOk(std::string_view s) {
  const size_t q = s.find('?');
  return onlyOf(s.substr(0, q), pathChar) && (q == std::string_view::npos || onlyOf(s.substr(q + 1), queryChar));
}

bool port1To65535(std::string_view port) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow; "65536" is then refused by
  // the range and "00080" passes as 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (!digit(c)) return false;
    v = v * 10 + unsigned(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// host [":" port], host an IP literal ("[" ... "]"), an IPv4 address or a registered name; no userinfo.
bool authorityOk(std::string_view a) {
  std::string_view host = a, port;
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    // IPv6 (hex digits, ":" and "." of an embedded IPv4 address) or IPvFuture ("v" hex "." ...).
    if (host.empty()) return false;
    if (host.front() == 'v' || host.front() == 'V') {
      const size_t dot = host.find('.');
      // The "v" is at index 0, so a dot at 2 or later leaves at least one hex digit between them:
      // "v1.x" passes, "v.x" and "v1." do not.
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == host.size()) return false;
      for (char c : host.substr(1, dot - 1))
        if (!hexDigit(c)) return false;
      for (char c : host.substr(dot + 1))
        if (!unreserved(c) && !subDelim(c) && c != ':') return false;
    } else {
      for (char c : host)
        if (!hexDigit(c) && c != ':' && c != '.') return false;
    }
  } else {
    // Userinfo fails through this split: in "user@host" the "@" is no host character, and in
    // "user:pw@host" it lands in the port, which takes digits only.
    const size_t colon = a.find(':');
    host = a.substr(0, colon);
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
    if (host.empty() || !onlyOf(host, [](char c) { return unreserved(c) || subDelim(c); })) return false;
  }
  // An empty port passes here, as in "host:", and its value is not bounded.
  for (char c : port)
    if (!digit(c)) return false;
  return true;
}

}  // namespace

bool validHost(std::string_view host) {
  std::string_view name = host, port;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // inet_pton wants a terminated string, which a view into the middle of host is not.
    const std::string inner(host.substr(1, close - 1));
    in6_addr a;
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    // Kept apart from port so that "host:" (a colon with nothing after it) is refused below, while
    // "host" passes.
    hasPort = !rest.empty();
    if (hasPort) port = rest.substr(1);
  } else {
    const size_t colon = host.find(':');
    name = host.substr(0, colon);
    hasPort = colon != std::string_view::npos;
    if (hasPort) port = host.substr(colon + 1);
    if (name.empty() || !onlyOf(name, [](char c) { return unreserved(c) || subDelim(c); })) return false;
  }
  return !hasPort || port1To65535(port);
}

std::optional<RequestTarget> readRequestTarget(std::string_view target) {
  if (target == "*") return RequestTarget{std::string(target), {}, {}};
  if (!target.empty() && target.front() == '/') {
    if (!pathAndQueryOk(target)) return std::nullopt;
    return RequestTarget{std::string(target), {}, {}};
  }
  // scheme ":" "//" authority path-abempty [ "?" query ]
  const size_t colon = target.find(':');
  // An empty target has no colon and returns before front() is called.
  if (colon == std::string_view::npos || colon == 0 || !alpha(target.front())) return std::nullopt;
  std::string scheme;
  for (char c : target.substr(0, colon)) {
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = target.substr(colon + 1);
  // The authority form ends here: "example.com:443" reads as the scheme "example.com" followed by
  // "443".
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // npos is the largest size_t, so min gives whichever delimiter comes first, or npos when there
  // is neither. In "h?x=1/2" the "?" at 1 wins over the "/" at 5, which belongs to the query.
  const size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (!authorityOk(authority)) return std::nullopt;
  const std::string_view pathAndQuery = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (!pathAndQueryOk(pathAndQuery)) return std::nullopt;
  RequestTarget out;
  out.originForm = pathAndQuery.starts_with("/") ? std::string(pathAndQuery) : "/" + std::string(pathAndQuery);
  out.scheme = std::move(scheme);
  out.authority = std::string(authority);
  return out;
}

}  // namespace eth::rpc
