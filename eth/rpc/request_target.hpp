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

// Null for a target in none of the forms a server takes: a path or query outside RFC 3986 in either form (a
// byte outside its grammar, a backslash, a bad percent escape, a fragment, a control or a byte above 0x7f), of
// an absolute form also userinfo, which the http schemes do not have; an authority form, or anything else that
// begins neither with "/" nor with a scheme. A query may hold the other printable characters that clients send
// unencoded (braces and quotes of a GraphQL query in a GET): every reader finds the same query in them.
std::optional<RequestTarget> readRequestTarget(std::string_view target);

// Whether a Host field's value names a host as RFC 9112 3.2 requires: a registered name or an IPv4 address
// (RFC 3986's reg-name), or an IPv6 address in brackets, then optionally ":" and a port of 1 to 65535.
bool validHost(std::string_view host);

}  // namespace eth::rpc
