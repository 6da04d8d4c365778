#include "eth/common/chain_work.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace eth {
namespace {

// The secret goes to the addresses this process's endpoints listen on, and nowhere else: not to another port, a
// host name, another scheme or host, a URL with user information, nor to an address once its endpoint has gone.
// The header's value is the secret; nothing else is.
TEST(ChainWork, TheSecretGoesOnlyToThisProcesssOwnEndpoints) {
  std::optional<OwnEndpoint> loopback(std::in_place, "127.0.0.1", 40101), any(std::in_place, "0.0.0.0", 40102),
      v6(std::in_place, "::1", 40103);
  struct Row {
    std::string url;
    bool own;
  };
  const std::vector<Row> rows{
      {"http://127.0.0.1:40101", true},       {"http://127.0.0.1:40101/", true},
      {"HTTP://127.0.0.1:40101/rpc?x=1", true}, {"http://[::1]:40103", true},
      {"http://127.0.0.1:40102", true},       {"http://0.0.0.0:40102", true},
      {"http://127.0.0.1:40104", false},      {"http://localhost:40101", false},
      {"https://127.0.0.1:40101", false},     {"http://u@127.0.0.1:40101", false},
      {"http://10.1.2.3:40102", false},       {"http://127.0.0.1", false},
      {"http://127.0.0.1:040101", false},     {"http://127.0.0.1:40101x", false},
      {"http://[::1]40103", false},           {"127.0.0.1:40101", false},
  };
  std::string secret;
  for (const auto& row : rows) {
    const auto line = chainWorkHeaderFor(row.url);
    EXPECT_EQ(line.has_value(), row.own) << row.url;
    if (!line) continue;
    ASSERT_TRUE(line->starts_with(std::string(kChainWorkHeader) + ": ")) << *line;
    secret = line->substr(kChainWorkHeader.size() + 2);
  }
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_TRUE(isChainWorkSecret(secret));
  for (std::string other : {std::string(), secret.substr(1), secret + "a", std::string(64, '0')})
    EXPECT_FALSE(isChainWorkSecret(other)) << other;
  std::string flipped = secret;
  flipped[10] = flipped[10] == 'f' ? 'e' : 'f';
  EXPECT_FALSE(isChainWorkSecret(flipped));

  // Two registrations of one address: it stays own until both have gone.
  std::optional<OwnEndpoint> again(std::in_place, "127.0.0.1", 40101);
  loopback.reset();
  EXPECT_TRUE(chainWorkHeaderFor("http://127.0.0.1:40101"));
  again.reset();
  any.reset();
  v6.reset();
  for (const auto& row : rows) EXPECT_FALSE(chainWorkHeaderFor(row.url)) << row.url;
}

}  // namespace
}  // namespace eth
