#pragma once
// The target of an HTTP request as a server reads it (RFC 7230 5.3): the origin form ("/path?query"), "*", or
// the absolute form ("http://host:port/path?query"), which is routed as the origin form it holds. An absolute
// target is held to RFC 3986's grammar byte by byte: readers that go by other rules (a backslash taken for a
// slash, userinfo taken for the host) must not find another host in it than the one this server checks.
#include <optional>
#include <string>
#include <string_view>

namespace eth::rpc {

struct RequestTarget {
  std::string originForm;  // the path ("/" when empty) and the query, as sent
  // Of the absolute form: the scheme (lower case) and the authority (host and port as sent); empty otherwise.
  std::string scheme, authority;
  bool absolute() const { return !scheme.empty(); }
};

// Null for a target in none of the forms a server takes: an absolute form outside RFC 3986 (a byte outside
// its grammar, a bad percent escape, userinfo, which the http schemes do not have, a fragment), an authority
// form, or anything else that begins neither with "/" nor with a scheme.
std::optional<RequestTarget> readRequestTarget(std::string_view target);

}  // namespace eth::rpc
