/*
 * Parses the host as an IP literal and prints it back, so different spellings give one text.
 */
#include "eth/rpc/listen_address.hpp"

#include <boost/asio/ip/address.hpp>

namespace eth::rpc {

std::optional<std::string> listenAddress(const std::string& host) {
  boost::system::error_code ec;
  // No name lookup: other host names fail to parse.
  auto addr = boost::asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return std::nullopt;
  return addr.to_string();
}

}  // namespace eth::rpc
