/*
 * Checks how peer lists are split and how node settings become a server configuration, then runs a
 * server built from such a configuration. One fixed key yields the enode URL that serves as the
 * valid peer. The second test changes its settings object step by step, so its expectations depend
 * on the assignments above them.
 */
#include <gtest/gtest.h>

#include "eth/p2p/service/service.hpp"

namespace eth::p2p {
namespace {

const PrivateKey kKey = *PrivateKey::fromHex("b71204b21829f3c605517ef443efa3498f6ff36396a949d22954f1046eccf67b");
const std::string kUrl = enode::fromKey(kKey, "127.0.0.1", 40304, 40304).url();

// An entry after ", " begins with a space, so its scheme no longer reads as "enode"; a trailing
// comma leaves an empty entry, which gives the same error.
TEST(PeerList, SplitsAtCommasWithoutTrimming) {
  struct Case {
    std::string text;
    size_t want;     // entries when it parses
    std::string err;  // else the whole error
  } cases[] = {
      {"", 0, ""},
      {kUrl, 1, ""},
      {kUrl + "," + kUrl, 2, ""},
      {kUrl + ", " + kUrl, 0, "bootstrap URL invalid\n err = invalid URL scheme, want \"enode\""},
      {kUrl + ",", 0, "bootstrap URL invalid\n err = invalid URL scheme, want \"enode\""},
      {"enode://00@127.0.0.1:1", 0,
       "bootstrap URL invalid\n err = invalid public key (wrong length, want 128 hex chars)"},
  };
  for (const auto& c : cases) {
    auto r = parsePeerList(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->size(), c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.err);
    }
  }
}

TEST(ServerConfigFor, TakesTheNodeSettings) {
  node::P2PConfig p;
  p.listenAddr = "127.0.0.1:0";
  p.maxPeers = 0;  // keeps the default
  p.nat = "extip:10.1.2.3";
  p.staticNodes = {kUrl};
  p.trustedNodes = {kUrl};
  auto sc = serverConfigFor(p, kKey, "vynhubd", {});
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->maxPeers, ServerConfig{}.maxPeers);
  EXPECT_EQ(sc->nat.kind, nat::Kind::ExtIP);
  EXPECT_EQ(sc->staticNodes.size(), 1u);
  EXPECT_EQ(sc->trustedNodes.size(), 1u);

  p.nat = "stun";
  EXPECT_EQ(serverConfigFor(p, kKey, "vynhubd", {}).error().message, "unknown mechanism \"stun\"");
  // An empty setting skips the port-mapping parser, so the failure below can only come from the
  // static node URL.
  p.nat = "";
  p.staticNodes = {"enode://x"};
  EXPECT_FALSE(serverConfigFor(p, kKey, "vynhubd", {}).has_value());

  // As a life-cycle object the server listens between start and stop, announcing the external address.
  p.staticNodes.clear();
  p.nat = "extip:10.1.2.3";
  P2PService svc(*serverConfigFor(p, kKey, "vynhubd", {}));
  ASSERT_TRUE(svc.start().has_value());
  // The listen address asks for port 0, which lets the system choose one, so the test can only
  // expect a non-zero port.
  EXPECT_NE(svc.server()->listenPort(), 0);
  EXPECT_EQ(svc.server()->self().ip, "10.1.2.3");
  EXPECT_TRUE(svc.stop().has_value());
}

}  // namespace
}  // namespace eth::p2p
