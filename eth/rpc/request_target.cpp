#include "eth/rpc/request_target.hpp"

#include <algorithm>
#include <cctype>

namespace eth::rpc {

namespace {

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
      if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool pchar(char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@'; }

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
    const size_t colon = a.find(':');
    host = a.substr(0, colon);
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
    if (host.empty() || !onlyOf(host, [](char c) { return unreserved(c) || subDelim(c); })) return false;
  }
  for (char c : port)
    if (!digit(c)) return false;
  return true;
}

}  // namespace

std::optional<RequestTarget> readRequestTarget(std::string_view target) {
  if (target == "*") return RequestTarget{std::string(target), {}, {}};
  if (!target.empty() && target.front() == '/') return RequestTarget{std::string(target), {}, {}};
  // scheme ":" "//" authority path-abempty [ "?" query ]
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(target.front())) return std::nullopt;
  std::string scheme;
  for (char c : target.substr(0, colon)) {
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = target.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (!authorityOk(authority)) return std::nullopt;
  const std::string_view pathAndQuery = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  const size_t q = pathAndQuery.find('?');
  const std::string_view path = pathAndQuery.substr(0, q);
  if (!onlyOf(path, [](char c) { return pchar(c) || c == '/'; })) return std::nullopt;
  if (q != std::string_view::npos &&
      !onlyOf(pathAndQuery.substr(q + 1), [](char c) { return pchar(c) || c == '/' || c == '?'; }))
    return std::nullopt;
  RequestTarget out;
  out.originForm = path.empty() ? "/" + std::string(pathAndQuery) : std::string(pathAndQuery);
  out.scheme = std::move(scheme);
  out.authority = std::string(authority);
  return out;
}

}  // namespace eth::rpc
