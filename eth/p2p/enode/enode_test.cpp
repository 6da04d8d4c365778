/*
 * Checks enode URLs, signed node records and the port-mapping setting, mostly through tables of
 * input and expected result. The enode tests derive their URLs from one fixed key, so the expected
 * key, its hex form and its hash come from the same source. Failures are compared by exact
 * message, which also pins down which check fires first. Each loop prints the offending input,
 * since one test body covers many rows.
 */
#include <gtest/gtest.h>

#include "eth/p2p/enode/enode.hpp"
#include "eth/p2p/enode/nat.hpp"

namespace eth::p2p {
namespace {

// The order of these two constants matters: kHex is computed from kKey, and variables of one
// source file are initialised in the order they are defined.
const PrivateKey kKey = *PrivateKey::fromHex("b71204b21829f3c605517ef443efa3498f6ff36396a949d22954f1046eccf67b");
const std::string kHex = enode::fromKey(kKey, "127.0.0.1", 1, 1).pubHex();

TEST(Enode, ParseAndFormat) {
  // The last row spells out a discport equal to the TCP port: it parses to 7 and 7, and prints
  // without the query because url leaves out an equal UDP port.
  struct Case {
    std::string url;
    std::string ip;
    uint16_t tcp, udp;
    std::string formatted;  // empty: same as url
  } cases[] = {
      {"enode://" + kHex + "@127.0.0.1:40304", "127.0.0.1", 40304, 40304, ""},
      {"enode://" + kHex + "@10.3.58.6:30303?discport=30301", "10.3.58.6", 30303, 30301, ""},
      {"enode://" + kHex + "@[::1]:40304", "::1", 40304, 40304, ""},
      {"enode://" + kHex + "@127.0.0.1:7?discport=7", "127.0.0.1", 7, 7, "enode://" + kHex + "@127.0.0.1:7"},
  };
  for (const auto& c : cases) {
    auto n = enode::parseV4(c.url);
    // ASSERT rather than EXPECT, because the lines below dereference n.
    ASSERT_TRUE(n.has_value()) << c.url << ": " << n.error().message;
    EXPECT_EQ(n->pub, kKey.publicKey());
    EXPECT_EQ(n->ip, c.ip);
    EXPECT_EQ(n->tcp, c.tcp);
    EXPECT_EQ(n->udp, c.udp);
    EXPECT_EQ(n->url(), c.formatted.empty() ? c.url : c.formatted);
  }
  // 64 key bytes, two digits each.
  EXPECT_EQ(kHex.size(), 128u);
  EXPECT_EQ(enode::fromKey(kKey, "1.2.3.4", 5, 5).id(), keccak256(BytesView(kKey.publicKey()).subspan(1)));
}

// The example record of EIP-778 (this key, 127.0.0.1, UDP 30303, sequence 1), whose signature is the
// deterministic one; with a TCP port the record grows by that pair.
TEST(Enode, SignedRecordMatchesTheStandardExample) {
  // TCP port 0 leaves the tcp pair out, as the expected text requires. Comparing the whole text
  // covers pair order, signature and Base64 together.
  auto r = enode::signedRecord(kKey, "127.0.0.1", 0, 30303, 1);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r,
            "enr:-IS4QHCYrYZbAKWCBRlAy5zzaDZXJBGkcnh4MHcBFZntXNFrdvJjX04jRzjzCBOonrkTfj499SZuOh8R33Ls8RRcy5wBgmlkgnY0gmlwhH8"
            "AAAGJc2VjcDI1NmsxoQPKY0yuDUmstAHYpMa2_oxVtw0RW_QAdpzBQA8yWM0xOIN1ZHCCdl8");
  // The sequence number is left to its default of 1, so the tcp pair is the only change to the
  // signed content.
  auto withTcp = enode::signedRecord(kKey, "127.0.0.1", 30303, 30303);
  ASSERT_TRUE(withTcp);
  EXPECT_NE(*withTcp, *r);
  // An IPv6 address takes the branch with the ip6, tcp6 and udp6 keys; a host name is refused, not
  // resolved.
  EXPECT_TRUE(enode::signedRecord(kKey, "::1", 1, 1));
  EXPECT_FALSE(enode::signedRecord(kKey, "localhost", 1, 1));
}

TEST(Enode, ParseErrors) {
  // This has the right length, 128 digits, so it gets past the size check. Its leading 04 is then
  // the first byte of X, not a prefix, and Y is all zero; no point of the curve has that Y, so the
  // failure comes from UnmarshalPubkey.
  std::string badPoint = "04" + std::string(126, '0');
  // Most rows break one part of an otherwise valid URL. Dropping two digits of kHex leaves 63
  // bytes, which is valid hex of the wrong length, while "zz" fails in the hex decoder before the
  // length is looked at. The rows with an embedded NUL pass an explicit length, because a
  // std::string built from the bare literal would stop at the NUL and hold a valid address.
  struct Case {
    std::string url;
    std::string err;
  } cases[] = {
      {"http://" + kHex + "@127.0.0.1:1", "invalid URL scheme, want \"enode\""},
      {kHex, "invalid URL scheme, want \"enode\""},
      {"enode://" + kHex, "missing node ID or address"},
      {"enode://" + kHex.substr(2) + "@127.0.0.1:1", "invalid public key (wrong length, want 128 hex chars)"},
      {"enode://" + badPoint + "@127.0.0.1:1", "invalid public key (invalid public key)"},
      {"enode://zz" + kHex.substr(2) + "@127.0.0.1:1", "invalid public key (invalid hex character)"},
      {"enode://" + kHex + "@example.org:1", "invalid IP address"},
      {"enode://" + kHex + "@" + std::string("127.0.0.1\0junk", 14) + ":1", "invalid IP address"},
      {"enode://" + kHex + "@[" + std::string("::1\0", 4) + "]:1", "invalid IP address"},
      {"enode://" + kHex + "@127.0.0.1", "invalid port"},
      {"enode://" + kHex + "@127.0.0.1:65536", "invalid port"},
      {"enode://" + kHex + "@127.0.0.1:x", "invalid port"},
      {"enode://" + kHex + "@127.0.0.1:1?discport=-1", "invalid discport in query"},
      {" enode://" + kHex + "@127.0.0.1:1", "invalid URL scheme, want \"enode\""},
  };
  for (const auto& c : cases) {
    auto n = enode::parseV4(c.url);
    ASSERT_FALSE(n.has_value()) << c.url;
    EXPECT_EQ(n.error().message, c.err) << c.url;
  }
}

TEST(Nat, ParseSettings) {
  // "extip:::1" shows that only the first colon separates: the mechanism is "extip" and the
  // address "::1". "ANY" covers the case folding. In rows with an error, kind and ip are
  // placeholders that the loop does not compare.
  struct Case {
    const char* spec;
    nat::Kind kind;
    const char* ip;
    const char* err;  // non-null: expected failure
  } cases[] = {
      {"", nat::Kind::None, "", nullptr},
      {"none", nat::Kind::None, "", nullptr},
      {"any", nat::Kind::Any, "", nullptr},
      {"ANY", nat::Kind::Any, "", nullptr},
      {"upnp", nat::Kind::UPnP, "", nullptr},
      {"pmp", nat::Kind::PMP, "", nullptr},
      {"pmp:192.168.0.1", nat::Kind::PMP, "192.168.0.1", nullptr},
      {"extip:1.2.3.4", nat::Kind::ExtIP, "1.2.3.4", nullptr},
      {"extip:::1", nat::Kind::ExtIP, "::1", nullptr},
      {"extip", nat::Kind::None, "", "missing IP address"},
      {"extip:1.2.3", nat::Kind::None, "", "invalid IP address"},
      {"pmp:gateway", nat::Kind::None, "", "invalid IP address"},
      {"stun", nat::Kind::None, "", "unknown mechanism \"stun\""},
  };
  for (const auto& c : cases) {
    auto n = nat::parse(c.spec);
    if (c.err) {
      ASSERT_FALSE(n.has_value()) << c.spec;
      EXPECT_EQ(n.error().message, c.err) << c.spec;
      // A failed result has no value, so the comparisons below must be skipped.
      continue;
    }
    ASSERT_TRUE(n.has_value()) << c.spec << ": " << n.error().message;
    EXPECT_EQ(n->kind, c.kind) << c.spec;
    EXPECT_EQ(n->ip, c.ip) << c.spec;
  }
}

}  // namespace
}  // namespace eth::p2p
