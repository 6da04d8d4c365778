/*
 * Checks the contracts called directly, through a running node, and inside transactions sealed by
 * a simulated chain. The direct tests lay out an input by byte position and compare the answer's
 * bytes or the exact error text. OnNode points ExternalCall back at its own node's HTTP endpoint,
 * so a contract call leaves the EVM and returns as a second JSON-RPC call. The reply and abort
 * tests put a fake HTTP server in the endpoint's place and share state with its handler under a
 * mutex. Tests that reach a contract by address register it first.
 */
#include "src/server/precomp/precomp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <mutex>
#include <new>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "eth/common/bigint.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/stack.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/common/testing.hpp"
#include "eth/common/unit.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/rpc/client.hpp"
#include "eth/service/service.hpp"
#include "eth/sim/backend.hpp"
#include "src/format/id/id.hpp"
#include "src/server/precomp/external_call_testing.hpp"
#include "src/util/encoding/encoding.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::server::precomp {
namespace {

using eth::Bytes;

// The fields are plain and mutable on purpose: a contract keeps the shared pointer, so a test can
// move the head or the network under a contract it has already built. The default network is not
// the legacy one, so block 0 alone does not bring the legacy answer.
struct FixedContext final : IChainContext {
  int64_t block = 0;
  uint64_t network = 955101;
  int64_t CurrentBlock() const override { return block; }
  uint64_t NetworkId() const override { return network; }
};

// The parts are views, so temporaries passed here live just long enough: until the end of the full
// expression that calls cat. The result owns its bytes.
Bytes cat(std::initializer_list<eth::BytesView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The view points into s and must not outlive it. That holds for selectors(), which returns a
// reference, but not for an array built on the spot and kept past the statement.
eth::BytesView view(const std::array<uint8_t, 4>& s) { return {s.data(), s.size()}; }

// Builds 4 + 4 + 12 + 20 = 40 bytes, the one length MakeIDString takes outside its legacy mode.
// The code goes in big-endian, so 0x1000000d becomes 10 00 00 0d and its last byte, 0d, is the one
// that counts.
Bytes idInput(uint32_t code, const eth::Address& a, uint8_t filler = 0) {
  Bytes in(view(selectors().makeId).begin(), view(selectors().makeId).end());
  for (int s = 24; s >= 0; s -= 8) in.push_back(uint8_t(code >> s));
  in.insert(in.end(), 12, filler);
  in.insert(in.end(), a.begin(), a.end());
  return in;
}

// Reads the length from byte 31 alone and the text from byte 32 on. The caller must know that the
// answer is a text answer; a bare 32-byte word has nothing behind it to read.
std::string textOf(const Bytes& out) { return std::string(out.begin() + 32, out.begin() + 32 + out[31]); }

// Pins the selectors as literal bytes. The other tests take them from selectors() and would still
// pass if a signature text changed, while callers that send the old bytes would be refused.
TEST(Precompiles, SelectorsAreThoseOfTheSignatureTexts) {
  const auto& s = selectors();
  EXPECT_EQ(eth::toHex(view(s.getString)), "09e72e41");
  EXPECT_EQ(eth::toHex(view(s.getUint)), "2a1ba691");
  EXPECT_EQ(eth::toHex(view(s.getAddress)), "a3bb7d17");
  EXPECT_EQ(eth::toHex(view(s.callString)), "fcef9cd5");
  EXPECT_EQ(eth::toHex(view(s.callUint)), "2bc95f6a");
  EXPECT_EQ(eth::toHex(view(s.callAddress)), "9b49af29");
  EXPECT_EQ(eth::toHex(view(s.makeId)), "c5faab7d");
}

// Covers the layout and prefixes first, then the refused inputs, then the switch between the two
// answers. One contract instance serves throughout, and only its context changes.
TEST(Precompiles, MakeIDStringTextsAndTheLegacyAnswer) {
  auto ctx = std::make_shared<FixedContext>();
  MakeIDString m(ctx);
  const auto a = eth::HexToAddress("0x00ff00000000000000000000000000000000abcd");
  EXPECT_EQ(m.RequiredGas(idInput(4, a)), 0u);
  auto out = m.Run(idInput(4, a, 0xee));  // bytes 8 to 19 may hold anything
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 64u);
  // The length fits in byte 31, so the 31 bytes before it must be zero for the word to read as a
  // number too.
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 31), Bytes(31, 0));
  // The expected text is formatted from 21 bytes, the code byte followed by the address, which is
  // the identifier the contract must assemble from two separate places in its input.
  Bytes raw{4};
  raw.insert(raw.end(), a.begin(), a.end());
  EXPECT_EQ(textOf(*out), format::id::ID(raw).String());
  EXPECT_EQ(textOf(*out).substr(0, 4), "iq__");
  // A code of 200 still yields a text, with a prefix of its own, rather than a failure.
  EXPECT_EQ(textOf(*m.Run(idInput(200, a))).substr(0, 4), "iukn");
  EXPECT_EQ(textOf(*m.Run(idInput(0x1000000d, a))).substr(0, 4), "iten");  // only the lowest byte counts

  // From one good 40-byte input come three bad ones: 39 bytes, 41 bytes, and the right length with
  // one bit of the selector flipped. All three must give the same error text.
  auto in = idInput(4, a);
  Bytes shortIn(in.begin(), in.end() - 1), longIn = in;
  longIn.push_back(0);
  Bytes otherSel = in;
  otherSel[0] ^= 1;
  for (const Bytes* bad : {&shortIn, &longIn, &otherSel}) {
    auto r = m.Run(*bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid function invocation: bad input length or bad signature");
  }

  // Network 955303 answers in the legacy way until its head reaches block 33593; other networks never do.
  ctx->network = kLegacyNetworkId;
  // One below the limit, the last head at which the legacy answer applies. The contract sees the
  // new value because it shares ctx.
  ctx->block = 33592;
  // 999 and 1000 sit on either side of the legacy limit: below 1000 the word is filled with 0xff,
  // from 1000 on with zeros.
  EXPECT_EQ(*m.Run(idInput(999, a)), Bytes(32, 0xff));
  EXPECT_EQ(*m.Run(idInput(1000, a)), Bytes(32, 0));
  // The legacy path checks neither the selector nor the full length. Eight bytes are enough, since
  // it reads only bytes 4 to 7, here the number 5; with seven bytes that number is incomplete and
  // the call fails.
  EXPECT_EQ(*m.Run(Bytes{1, 2, 3, 4, 0, 0, 0, 5}), Bytes(32, 0xff));
  EXPECT_FALSE(m.Run(Bytes{1, 2, 3, 4, 0, 0, 0}));
  ctx->block = 33593;
  EXPECT_EQ(textOf(*m.Run(idInput(4, a))).substr(0, 4), "iq__");
  // Block 0 is far below the limit, yet the answer is the current one: the network and the head
  // must both match for the legacy form.
  ctx->network = 955301;
  ctx->block = 0;
  EXPECT_EQ(textOf(*m.Run(idInput(4, a))).substr(0, 4), "iq__");
}

// The token reader over tokens of JSON claims.
class Token : public ::testing::Test {
 protected:
  EncodedToken reader{std::make_shared<FixedContext>()};
  // The token is only the Base64 text of the JSON object, with no signature or header around it.
  std::string token(const std::string& json) {
    return util::encoding::Base64Encode(eth::asBytes(json));
  }
  // Lays out selector, name and token as the contract reads them. The name is zero-filled to 32
  // bytes so that it ends at the first zero byte; a longer name would be cut at 32 here.
  eth::Result<Bytes> read(const std::array<uint8_t, 4>& sel, std::string_view attr, const std::string& tok) {
    Bytes name(32, 0);
    std::copy_n(attr.begin(), std::min<size_t>(attr.size(), 32), name.begin());
    return reader.Run(cat({view(sel), name, eth::asBytes(tok)}));
  }
  // Folds a failure into a text starting with "error: ", so a table can state an answer or a
  // failure in one string. A text answer is 96 bytes, the length word and 64 bytes of room.
  std::string text(std::string_view attr, const std::string& json) {
    auto r = read(selectors().getString, attr, token(json));
    if (!r) return "error: " + r.error().message;
    EXPECT_EQ(r->size(), 96u);
    return textOf(*r);
  }
  std::string number(std::string_view attr, const std::string& json) {
    auto r = read(selectors().getUint, attr, token(json));
    if (!r) return "error: " + r.error().message;
    EXPECT_EQ(r->size(), 32u);
    return eth::BigInt::fromBigEndian(*r).toDecimal();
  }
};

// Numbers print as floating-point values: 123456 stays in full, while 1e6 becomes 1e+06 and
// 0.00001 becomes 1e-05. Since the text enters a block, a different but equal spelling of a number
// would be a different answer.
TEST_F(Token, ValueTextsAsTheDefaultPrintForm) {
  // The object m lists b before a, while the expected text has a first: keys are printed in sorted
  // order, not in the token's order. The text in long has 65 characters, one more than an answer
  // can hold.
  const std::string claims =
      R"({"million":1e6,"iat":1600000000000,"n":123456,"half":2.5,"small":0.00001,"none":null,"yes":true,)"
      R"("s":"text","grp":["a",1,null],"m":{"b":1,"a":"x"},"ord":5,"long":")" + std::string(65, 'x') + R"("})";
  const std::pair<const char*, const char*> cases[] = {
      {"million", "1e+06"}, {"iat", "1.6e+12"}, {"n", "123456"},     {"half", "2.5"},
      {"small", "1e-05"},   {"none", "<nil>"},  {"yes", "true"},     {"s", "text"},
      {"grp", "[a 1 <nil>]"}, {"m", "map[a:x b:1]"}, {"ord", "5"},
      {"long", "error: string value exceeds allowed 64 byte limit"},
      {"missing", "error: unknown value 'missing'"},
  };
  for (auto [attr, want] : cases) EXPECT_EQ(text(attr, claims), want) << attr;
}

// Follows the attribute syntax through its forms: a plain name, name:ordinal for an array element,
// and function(arguments). The error texts are compared in full, including those that repeat the
// attribute as it was written.
TEST_F(Token, AttributesArrayElementsAndFunctions) {
  // The number in big is 2^256, one past the largest value a 32-byte word can hold. It is a text,
  // as is max, so these two check number conversion from strings, while ord, neg and huge are JSON
  // numbers.
  const std::string claims = R"({"id":"X","ord":300,"grp":["0x00000000000000000000000000000000000000a1","two"],)"
                             R"("max":"50","neg":-7,"big":")" + std::string("115792089237316195423570985008687907853269984665640564039457584007913129639936") +
                             R"(","huge":1e300})";
  // The selector plays two parts in a row: it says which conversion the contract is asked for and
  // how the test turns the answer back into text for comparison.
  struct Case {
    const char* what;
    std::array<uint8_t, 4> sel;
    const char* attr;
    std::string want;  // text, decimal number, 0x address, or "error: ..."
  };
  const auto& s = selectors();
  // Ordinals count from zero, so grp:1 is the second element and grp:2 is already out of bounds.
  // The length row shows that case and inner spaces do not matter in a function call. Numbers
  // follow two paths: the JSON number 1e300 answers 2^63, while a decimal text that is too large
  // is refused. A negative number gives its magnitude, -7 becoming 7, since the word has no sign.
  const Case cases[] = {
      {"number", s.getUint, "ord", "300"},
      {"text of a number", s.getString, "ord", "300"},
      {"number of a decimal text", s.getUint, "max", "50"},
      {"magnitude of a negative", s.getUint, "neg", "7"},
      {"out of the 64-bit range", s.getUint, "huge", "9223372036854775808"},
      {"overflowing text", s.getUint, "big", "error: invalid input value - overflows uint256"},
      {"text that is no number", s.getUint, "id", "error: could not convert value to big int: X"},
      {"array as a number", s.getUint, "grp", "error: could not convert value to big int"},
      {"element", s.getString, "grp:1", "two"},
      {"element as address", s.getAddress, "grp:0", "0x00000000000000000000000000000000000000a1"},
      {"past the end", s.getString, "grp:2", "error: invalid type for array access or out of bounds: grp:2"},
      {"negative ordinal", s.getString, "grp:-1", "error: invalid type for array access or out of bounds: grp:-1"},
      {"element of a non-array", s.getString, "id:0", "error: invalid type for array access or out of bounds: id:0"},
      {"bad ordinal", s.getString, "grp:x",
       "error: invalid number for attribute ordinal: grp:x, strconv.Atoi: parsing \"x\": invalid syntax"},
      {"two colons", s.getString, "grp:0:1", "error: invalid attrib name or format: grp:0:1"},
      {"length", s.getUint, "LEN( grp )", "2"},
      {"length of a text", s.getUint, "len(max)",
       "error: invalid syntax or cannot get length of attribute that is not array: len(max)"},
      {"unknown function", s.getUint, "sum(grp)", "error: unknown or bad function: sum(grp)"},
      {"address of a number", s.getAddress, "ord", "error: invalid map type for getAddress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read(c.sel, c.attr, token(claims));
    std::string got;
    // The answer carries no mark of its type, so the selector decides how to decode it. An address
    // is taken from byte 12 on, past the zero bytes that fill its word.
    if (!r) got = "error: " + r.error().message;
    else if (c.sel == s.getString) got = textOf(*r);
    else if (c.sel == s.getAddress) got = eth::toHex0x(eth::BytesView(*r).subspan(12));
    else got = eth::BigInt::fromBigEndian(*r).toDecimal();
    EXPECT_EQ(got, c.want);
  }

  // A function answers in its own form whatever the selector: a length is a number word.
  EXPECT_EQ(*read(s.getString, "len(grp)", token(claims)), *read(s.getUint, "len(grp)", token(claims)));
  // "<id>:<ord / 256>" in one word, whatever the selector.
  auto seg = read(s.getUint, "segident(id, ord)", token(claims));
  ASSERT_TRUE(seg);
  // The ord claim is 300, and 300 / 256 is 1 in whole numbers, which gives "X:1". The text starts
  // at byte 0 of the word with zeros behind it, and no length word comes first.
  Bytes want(32, 0);
  want[0] = 'X', want[1] = ':', want[2] = '1';
  EXPECT_EQ(*seg, want);
  // Here id is a JSON number instead of a text, and segident fails rather than print it.
  EXPECT_EQ(read(s.getUint, "segident(id,ord)", token(R"({"id":1,"ord":3})")).error().message,
            "cannot get segident of token with 'id' attribute");

  // An identifier text gives the address of its payload; true converts to no address.
  Bytes raw{3};
  // The identifier is a code byte, 3, and these 20 bytes. The code has to be dropped on the way
  // back, so the answer must equal lib exactly.
  auto lib = eth::HexToAddress("0x1234567890123456789012345678901234567890");
  raw.insert(raw.end(), lib.begin(), lib.end());
  auto addr = read(s.getAddress, "lib", token(R"({"lib":")" + format::id::ID(raw).String() + R"(","t":true})"));
  ASSERT_TRUE(addr);
  EXPECT_EQ(eth::BytesToAddress(eth::BytesView(*addr).subspan(12)), lib);
  EXPECT_EQ(read(s.getAddress, "t", token(R"({"t":true})")).error().message, "invalid map type for getAddress");

  // Malformed calls: short input, unknown selector, an ABI-padded token, a token that is no JSON object.
  EXPECT_FALSE(reader.Run(Bytes(35, 0)));
  // makeId is a real selector, but of another contract. The input is otherwise well formed, so the
  // selector alone causes the refusal.
  EXPECT_EQ(read(s.makeId, "ord", token(claims)).error().message,
            "invalid function invocation: bad input length or bad signature");
  // The token runs to the end of the input with no length of its own, so padding bytes become part
  // of it, and a zero byte is not a Base64 character.
  auto padded = token(claims) + std::string(5, '\0');
  EXPECT_FALSE(read(s.getUint, "ord", padded));
  // Valid JSON is not enough: an array has no attributes to look up. The next input is an object
  // that never closes.
  EXPECT_FALSE(read(s.getUint, "ord", token("[1,2]")));
  EXPECT_FALSE(read(s.getUint, "ord", token("{")));
}

// Tokens nested as deep as an attacker likes: "{"a":" + n x "[" + n x "]" + "}", or objects under "a".
std::string deepArrays(size_t n) { return R"({"a":)" + eth::testing::nested("[", "", "]", n) + "}"; }
// With n = 2 this is {"a":{"b":{"b":1}}}: n objects inside the outer one, so n + 1 levels in all.
std::string deepObjects(size_t n) { return R"({"a":)" + eth::testing::nested(R"({"b":)", "1", "}", n) + "}"; }

// The call data of getString(attr, <Base64 of json>).
Bytes getStringOf(std::string_view attr, const std::string& json) {
  // The same layout as Token::read builds, but free of the fixture, because the node and chain
  // tests send it as call or transaction data.
  Bytes name(32, 0);
  std::copy_n(attr.begin(), std::min<size_t>(attr.size(), 32), name.begin());
  return cat({view(selectors().getString), name, eth::asBytes(util::encoding::Base64Encode(eth::asBytes(json)))});
}

// The chain-halting token with a readable attribute "b" beside the deep one, and a token of the same size
// whose "a" is a flat text: what tells them apart is the nesting alone.
std::string deepToken() { return R"({"b":"x","a":)" + std::string(45'000, '[') + std::string(45'000, ']') + "}"; }
// The two quotes take the place of two dashes: 2 + 89998 = 90000 characters, as many as the 45000
// + 45000 brackets of the deep token.
std::string flatToken() { return R"({"b":"x","a":")" + std::string(90'000 - 2, '-') + "\"}"; }

// Moves the nesting across two separate limits, the depth the parser accepts and the 64 bytes a
// text answer can hold. Which of the two errors comes back shows how far a read got.
TEST_F(Token, DeepTokensFailAndTheBoundedDepthReads) {
  const auto& s = selectors();
  struct Case {
    const char* what;
    std::string json;
    std::string want;  // getString text, or "error: ..."
  };
  // The outer object counts as a level. So 9999 arrays under it make 10000 and still parse, while
  // 10000 arrays make 10001 and fail.
  const std::string tooDeep = "error: invalid token JSON: nesting deeper than 10000 levels";
  // This error means that the token was parsed and the value found; only its printed form was too
  // long.
  const std::string tooLong = "error: string value exceeds allowed 64 byte limit";
  // Arrays 32 deep print as 64 brackets and just fit, while 33 deep need 66. The unclosed row
  // expects the depth error rather than a syntax error, so the parser must stop at the limit
  // before it reaches the missing end.
  const Case cases[] = {
      {"arrays 45000 deep (the chain-halting token)", deepArrays(45'000), tooDeep},
      {"arrays 100000 deep", deepArrays(100'000), tooDeep},
      {"objects 100000 deep", deepObjects(100'000), tooDeep},
      {"unclosed arrays 100000 deep", R"({"a":)" + std::string(100'000, '['), tooDeep},
      {"arrays at the bound", deepArrays(9'999), tooLong},
      {"objects at the bound", deepObjects(9'999), tooLong},
      {"one level past the bound", deepArrays(10'000), tooDeep},
      {"ordinary nesting", deepArrays(3), "[[[]]]"},
      {"ordinary objects", deepObjects(2), "map[b:map[b:1]]"},
      {"nesting that just fits the text", deepArrays(32), std::string(32, '[') + std::string(32, ']')},
      {"nesting one past the text", deepArrays(33), tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A precompile may be left with little more than 1 MiB of the EVM thread's stack.
    eth::runOnStack(size_t(1) << 20, [&] {
      EXPECT_EQ(text("a", c.json), c.want);
      // The attribute is an array or an object in each row, so neither conversion can succeed,
      // whatever the depth.
      for (auto sel : {s.getUint, s.getAddress}) {
        auto r = read(sel, "a", token(c.json));
        EXPECT_FALSE(r);
        // The exact text is compared only for tokens that are too deep, where the failure comes
        // before the selector matters. In the other rows the conversion fails with a message of
        // its own.
        if (c.want == tooDeep && !r) {
          EXPECT_EQ("error: " + r.error().message, tooDeep);
        }
      }
    });
  }
}

// A node whose chain holds small contracts: a relay (calldata = last address byte of the target, then the
// target's input; answers what the target answers), one that reverts, one that stops, and one that asks
// ExternalCall about itself (so each answer needs the next).
class OnNode : public ::testing::Test {
 protected:
  static constexpr const char* kRelay =
      "600136038060016000376000600082600060003560f81c5afa3d600060003e610027573d6000fd5b3d6000f3";
  static constexpr const char* kSelfCall =
      "632bc95f6a60e01b60005230602452602060006064600060fd5afa6100245760006000fd5b60206000f3";
  // The order matters: the contracts must be in the genesis before the service is created, and the
  // node must be running before its endpoint is read and given to ExternalCall.
  void SetUp() override {
    eth::node::Config nc = testing::nodeOverHttp(dir.path());
    auto n = eth::node::Node::create(nc);
    ASSERT_TRUE(n);
    node = std::move(*n);
    eth::service::Config sc;
    sc.genesis = eth::engines::testing::testGenesis({});
    sc.genesis->alloc[at(0xa0)].code = *eth::fromHex(kRelay);
    sc.genesis->alloc[at(0xa1)].code = *eth::fromHex("60006000fd");
    sc.genesis->alloc[at(0xa2)].code = Bytes{0x00};
    sc.genesis->alloc[at(0xa3)].code = *eth::fromHex(kSelfCall);
    auto svc = eth::service::Ethereum::create(*node, sc);
    ASSERT_TRUE(svc);
    ASSERT_TRUE(node->start());
    // Fills both tables with the three contracts, ExternalCall among them with its fixed endpoint.
    // The registration below must come after this one, because the later entry replaces the
    // earlier.
    RegisterPrecompiles(std::make_shared<FixedContext>());
    auto ec = std::make_shared<ExternalCall>(std::make_shared<FixedContext>());
    ec->Endpoint = node->httpEndpoint();
    // Two slots instead of the usual four, with a short time-out, so that a chain of nested calls
    // meets the limit after few levels.
    ec->MaxInFlight = 2;
    ec->Timeout = std::chrono::milliseconds(1500);
    // Kept as well as registered, so a test can call Run on the same instance without going
    // through the EVM.
    external = ec;
    // Both tables need the replacement; otherwise one would keep the instance that calls the fixed
    // port. TearDown leaves these entries in place, and each SetUp puts in its own.
    for (auto set : {eth::vm::PrecompileSet::Istanbul, eth::vm::PrecompileSet::Byzantium})
      eth::vm::registerPrecompile(set, eth::vm::precompileAddress(kExternalCallByte), ec);
    // The test's own calls run in process: a call served on the HTTP endpoint's first thread would keep
    // that thread, which also accepts connections, from taking the external call's connection.
    client = node->attach();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, when client may not be set
    // yet. The client is attached to the node in process, so it closes first.
    if (client) client->close();
    (void)node->close();
  }
  // The test contracts get addresses of the same form as the precompiled ones, which lets the
  // relay name either kind by a single byte.
  static eth::Address at(uint8_t last) { return eth::vm::precompileAddress(last); }
  // Returns the result as raw JSON text, a quoted 0x string, so callers parse the JSON first and
  // the hex after.
  eth::Result<std::string> call(const eth::Address& to, const Bytes& data) {
    return client->call("eth_call", {R"({"to":")" + eth::toHex0x(to.view()) + R"(","data":")" + eth::toHex0x(data) + R"("})",
                                     "\"latest\""});
  }
  // The address word is 31 zero bytes and the target's last byte. With the selector, the unused
  // name and the block word this makes 100 bytes, with no call data for the target.
  Bytes externalInput(const std::array<uint8_t, 4>& sel, uint8_t target) {
    Bytes in = cat({view(sel), Bytes(32, 0), Bytes(31, 0)});
    in.push_back(target);
    in.insert(in.end(), 32, 0);  // block 0
    return in;
  }
  Bytes viaRelay(uint8_t target, const Bytes& input) {
    Bytes d{target};
    d.insert(d.end(), input.begin(), input.end());
    return d;
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the node that
  // was created on it.
  eth::testing::TempDir dir{"precomp"};
  std::unique_ptr<eth::node::Node> node;
  std::shared_ptr<eth::rpc::Client> client;
  std::shared_ptr<ExternalCall> external;
};


// The relay makes each precompile the target of a call from contract code, not of the outer
// eth_call, so the input and the answer also pass through EVM memory.
TEST_F(OnNode, ContractCallsReachTheIdTextAndTheExternalCall) {
  const auto a = eth::HexToAddress("0x00ff00000000000000000000000000000000abcd");
  auto r = call(at(0xa0), viaRelay(kMakeIDStringByte, idInput(4, a)));
  ASSERT_TRUE(r) << r.error().message;
  auto out = eth::fromHex0x(nlohmann::json::parse(*r).get<std::string>());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 64u);
  EXPECT_EQ(textOf(*out).substr(0, 4), "iq__");

  const auto& s = selectors();
  // The target at 0xa2 stops without returning data, and the answer expected is still 100, as a
  // text here and as a number word below.
  auto str = call(at(0xa0), viaRelay(kExternalCallByte, externalInput(s.callString, 0xa2)));
  ASSERT_TRUE(str) << str.error().message;
  EXPECT_EQ(*eth::fromHex0x(nlohmann::json::parse(*str).get<std::string>()), TextResult("100", 2));
  auto num = call(at(0xa0), viaRelay(kExternalCallByte, externalInput(s.callUint, 0xa2)));
  ASSERT_TRUE(num);
  EXPECT_EQ(eth::BigInt::fromBigEndian(*eth::fromHex0x(nlohmann::json::parse(*num).get<std::string>())).toDecimal(), "100");
  // An address answer always fails, after the call; a reverting target fails with its error.
  EXPECT_FALSE(call(at(0xa0), viaRelay(kExternalCallByte, externalInput(s.callAddress, 0xa2))));
  // Run has no host and thus no chain, so block 0 goes to the endpoint as a number. The target's
  // revert must come back as the call's own error text.
  auto direct = external->Run(externalInput(s.callUint, 0xa1));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "execution reverted");
  // One byte short of the 100 that the fixed fields take.
  EXPECT_EQ(external->Run(Bytes(99, 0)).error().message,
            "invalid function invocation: bad input length or bad signature");
}

TEST_F(OnNode, ADeepTokenCallAnswersAnErrorAndTheNodeServesOn) {
  // Equal sizes leave the nesting as the only difference between the two calls below, so a size
  // limit cannot explain the failure.
  ASSERT_EQ(deepToken().size(), flatToken().size());
  // Attribute b is shallow and readable, yet the call fails: the token is parsed as a whole before
  // an attribute is looked up.
  EXPECT_FALSE(call(at(kEncodedTokenByte), getStringOf("b", deepToken())));
  auto fine = call(at(kEncodedTokenByte), getStringOf("b", flatToken()));
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(*eth::fromHex0x(nlohmann::json::parse(*fine).get<std::string>()), TextResult("x", 2));
  EXPECT_TRUE(client->call("eth_blockNumber", {}));
}

// The contract at 0xa3 asks ExternalCall about itself, and each level keeps its slot while it
// waits for the next. With MaxInFlight at 2, the third level finds no room, and its refusal
// travels back up through the waiting levels.
TEST_F(OnNode, NestedExternalCallsAreBounded) {
  auto start = std::chrono::steady_clock::now();
  auto r = call(at(0xa3), {});
  ASSERT_FALSE(r);
  // Refused past the count, as nested calls are: never left waiting for a place its own ancestors hold until
  // their calls time out.
  EXPECT_NE(r.error().message.find("too many external calls in flight"), std::string::npos) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The endpoint serves normally afterwards.
  EXPECT_TRUE(call(at(0xa0), viaRelay(kExternalCallByte, externalInput(selectors().callUint, 0xa2))));
}

// The endpoint's reply is read field by field with its type checked: each wrong shape fails the call with an
// error and never throws, as a machine fault; the well-formed replies pass or carry the node's error, which
// is the call's own only for a failure of its execution.
TEST(ExternalCallReplies, EveryShapeIsCheckedNeverThrown) {
  // Guards body and seenMethod, which the handler uses while it serves a request and the test uses
  // between requests.
  std::mutex mu;
  std::string body;
  std::string seenMethod;
  tests::fakes::HttpServer fake([&](const tests::fakes::HttpRequest& r) {
    std::lock_guard lk(mu);
    seenMethod = nlohmann::json::parse(r.body, nullptr, false).value("method", "");
    return tests::fakes::HttpResponse{200, "application/json", body};
  });
  ASSERT_EQ(fake.Start(), "");
  ExternalCall ec(std::make_shared<FixedContext>());
  EXPECT_EQ(ec.Endpoint, "http://127.0.0.1:8545");  // the node's fixed endpoint unless a test points it elsewhere
  ec.Endpoint = fake.BaseUrl();
  // Ample time for the reply of more than 5 MiB, so that a slow transfer does not show up as a
  // time-out in place of the error expected.
  ec.Timeout = std::chrono::milliseconds(10'000);
  // No real contract stands behind the address word filled with 0x0a. The input only has to be
  // well formed, as the fake server answers whatever it is asked.
  Bytes input = cat({view(selectors().callUint), Bytes(32, 0), Bytes(32, 0x0a), Bytes(32, 0)});

  struct Case {
    std::string reply;
    std::string error;  // "": the call passes
    // Stays 0 where the reply itself is malformed; a code from the node is carried over only from
    // a well-formed error.
    int code = 0;
    // True only for code -32000 together with the message "execution reverted". Either one without
    // the other, as in code 3 with the same message, counts as the machine's failure.
    bool callsOwn = false;  // the failure of the call's own execution, not of the machine
  };
  const std::string bad = "invalid JSON-RPC reply";
  // An answer to this request: members after the version and the id.
  auto answer = [](std::string members) { return R"({"jsonrpc":"2.0","id":1,)" + members + "}"; };
  // The out-of-range codes are chosen to expose silent narrowing: cut to 32 bits, 4294967296 would
  // become 0 and 18446744073709551615 would become -1. The number 1e999 does not fit a double, so
  // that reply fails as a whole, without a detail. Hex data needs the 0x prefix and an even number
  // of digits, in either case. The id must be the number 1, not the text "1". The long result has
  // 5242880 digits, past the limit of 4194304 bytes.
  const std::vector<Case> cases = {
      {answer(R"("result":"0x")"), ""},
      {answer(R"("result":"0x00Ff")"), ""},
      {answer(R"("error":null,"result":"0x")"), ""},
      {answer(R"("error":{"code":-32000,"message":"execution reverted"})"), "execution reverted", -32000, true},
      {answer(R"("error":{"code":-32000,"message":"execution reverted","data":"0x08c379a0"})"), "execution reverted",
       -32000, true},
      {answer(R"("error":{"code":-32000,"message":"execution reverted","data":"oops"})"),
       bad + ": error data is not hex data"},
      {answer(R"("error":{"code":-32000,"message":"execution aborted"})"), "execution aborted", -32000},
      {answer(R"("error":{"code":3,"message":"execution reverted"})"), "execution reverted", 3},
      {answer(R"("error":{"code":3,"message":null})"), "external call failed", 3},
      {answer(R"("error":{})"), "external call failed"},
      {answer(R"("error":{"code":-32000,"message":"x"},"result":"0x")"), bad + ": both a result and an error"},
      {answer(R"("error":{"code":"-32000","message":"x"})"), bad + ": error code is not a 32-bit integer"},
      {answer(R"("error":{"code":1.5,"message":"x"})"), bad + ": error code is not a 32-bit integer"},
      {answer(R"("error":{"code":4294967296,"message":"x"})"), bad + ": error code is not a 32-bit integer"},
      {answer(R"("error":{"code":-4294967296,"message":"x"})"), bad + ": error code is not a 32-bit integer"},
      {answer(R"("error":{"code":18446744073709551615,"message":"x"})"), bad + ": error code is not a 32-bit integer"},
      {answer(R"("error":{"code":1e999,"message":"x"})"), bad},
      {answer(R"("error":{"code":true,"message":"x"})"), bad + ": error code is not a 32-bit integer"},
      {answer(R"("error":{"code":[1],"message":"x"})"), bad + ": error code is not a 32-bit integer"},
      {answer(R"("error":{"code":-32000,"message":42})"), bad + ": error message is not a string"},
      {answer(R"("error":{"code":-32000,"message":{"text":"x"}})"), bad + ": error message is not a string"},
      {answer(R"("error":{"code":-32000,"message":["x"]})"), bad + ": error message is not a string"},
      {answer(R"("error":{"code":-32000,"message":false})"), bad + ": error message is not a string"},
      {answer(R"("error":"boom","result":"0x")"), bad + ": error is not an object"},
      {answer(R"("error":["boom"])"), bad + ": error is not an object"},
      {answer(R"("error":7)"), bad + ": error is not an object"},
      {answer(R"("result":5)"), bad + ": result is not hex data"},
      {answer(R"("result":{"data":"0x"})"), bad + ": result is not hex data"},
      {answer(R"("result":null)"), bad + ": result is not hex data"},
      {answer(R"("result":"00ff")"), bad + ": result is not hex data"},
      {answer(R"("result":"0x0")"), bad + ": result is not hex data"},
      {answer(R"("result":"0xzz")"), bad + ": result is not hex data"},
      {R"({"jsonrpc":"2.0","id":1})", bad},
      {R"({"result":"0x"})", bad + ": not JSON-RPC 2.0"},
      {R"({"error":{"code":-32000,"message":"execution reverted"}})", bad + ": not JSON-RPC 2.0"},
      {R"({"jsonrpc":"1.0","id":1,"result":"0x"})", bad + ": not JSON-RPC 2.0"},
      {R"({"jsonrpc":"2.0","id":2,"result":"0x"})", bad + ": not the answer to this call"},
      {R"({"jsonrpc":"2.0","id":"1","result":"0x"})", bad + ": not the answer to this call"},
      {R"({"jsonrpc":"2.0","result":"0x"})", bad + ": not the answer to this call"},
      {R"([{"jsonrpc":"2.0","id":1,"result":"0x"}])", bad},
      {R"("0x")", bad},
      {R"({"result":"0x")", bad},
      {"not json", bad},
      {"", bad},
      {answer("\"result\":\"0x" + std::string(5 << 20, '0') + "\""), bad + ": larger than 4194304 bytes"},
      {"{\"result\":" + std::string(20'000, '[') + std::string(20'000, ']') + "}", bad + ": nesting deeper than 10000 levels"},
  };
  for (const auto& c : cases) {
    {
      // The lock must be released before Run: the handler takes the same mutex to answer, and
      // holding it here would stall the call until its time-out.
      std::lock_guard lk(mu);
      body = c.reply;
    }
    // Cut to 80 characters because some replies are far too long for a failure message.
    const std::string what = c.reply.substr(0, 80);
    // Declared outside the macro so that the result can be examined after the check, and started
    // as a failure so that it cannot pass for an answer.
    eth::Result<Bytes> r = eth::fail("not run");
    ASSERT_NO_THROW(r = ec.Run(input)) << what;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << what << ": " << r.error().message;
      // The replies that pass carry different data, 0x and 0x00Ff, yet the same number, 100, is
      // expected for each.
      EXPECT_EQ(eth::BigInt::fromBigEndian(*r).toDecimal(), "100") << what;
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().message, c.error) << what;
      EXPECT_EQ(r.error().code, c.code) << what;
      // Only the failure of the call's own execution is a verdict on the input; every other answer tells of
      // the endpoint's machine.
      EXPECT_EQ(r.error().is(eth::ErrorKind::MachineFault), !c.callsOwn) << what;
    }
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seenMethod, "eth_call");
}

// The chain-halting transaction: a token nested 45000 levels deep sent to EncodedToken. The block holding
// it is sealed with the transaction failed (status 0), and the chain goes on sealing.
TEST(OnSimulatedChain, ADeepTokenFailsItsTransactionAndTheChainGoesOn) {
  RegisterPrecompiles(std::make_shared<FixedContext>());
  const auto key = eth::engines::testing::testKey(1);
  auto sim = eth::sim::SimulatedBackend::create({{key.address(), {.balance = eth::engines::testing::ether(100)}}});
  ASSERT_TRUE(sim);
  const auto precompile = eth::vm::precompileAddress(kEncodedTokenByte);
  // Sending must succeed even for a call that will fail. The failure shows only in the receipt,
  // once commit has sealed the block.
  auto send = [&](const Bytes& data) {
    // The gas has to cover the data. About 90000 bytes of JSON become about 120000 Base64
    // characters, which at 16 gas each, with the base 21000, come to roughly 1.94 million.
    auto tx = eth::engines::testing::signedTx(key, *sim->pendingNonceAt(key.address()), precompile, 0, 1337,
                                              eth::uint256(1), 2'500'000, data);
    auto r = sim->sendTransaction(tx);
    EXPECT_TRUE(r) << r.error().message;
    return tx.hash();
  };
  auto statusOf = [&](const eth::Hash& h) {
    auto r = sim->transactionReceipt(h);
    EXPECT_TRUE(r) << r.error().message;
    // 99 is neither of the two receipt statuses, so a missing receipt also fails the comparison in
    // the caller.
    return r ? r->status : uint64_t(99);
  };

  const auto deep = send(getStringOf("b", deepToken()));
  auto block1 = sim->commit();
  ASSERT_TRUE(block1) << block1.error().message;
  EXPECT_EQ(statusOf(deep), eth::kReceiptStatusFailed);
  // The same input as a read-only call, outside any transaction, must fail as well.
  eth::bind::CallMsg msg;
  msg.to = precompile;
  msg.gas = 2'500'000;
  msg.data = getStringOf("b", deepToken());
  auto call = sim->callContract(msg, std::nullopt);
  EXPECT_FALSE(call);

  // A token of the same size with the same gas succeeds in the next block, which ties the earlier
  // failure to the nesting and shows that the chain still accepts work.
  const auto fine = send(getStringOf("b", flatToken()));
  auto block2 = sim->commit();
  ASSERT_TRUE(block2) << block2.error().message;
  EXPECT_EQ(statusOf(fine), eth::kReceiptStatusSuccessful);
  EXPECT_EQ(sim->blockchain().currentBlock().number(), 2u);
}

// A precompiled contract that throws inside block execution fails only its transaction (status 0, like a
// failed Run), in the same block as a transaction that succeeds, and the chain goes on sealing. A throw that
// tells of the machine (out of memory) never enters a block: the transaction is refused.
TEST(OnSimulatedChain, APrecompileThatThrowsFailsItsTransactionAndTheChainGoesOn) {
  // The first input byte picks the behaviour: a standard exception, an out-of-memory error, a
  // thrown int that no handler for std::exception would catch, or a normal answer. Empty input
  // takes the default branch without reading in[0].
  struct Thrower final : eth::vm::PrecompiledContract {
    uint64_t RequiredGas(eth::BytesView) const override { return 0; }
    eth::Result<Bytes> Run(eth::BytesView in) const override {
      switch (in.empty() ? 0 : in[0]) {
        case 's': throw std::runtime_error("type_error");
        case 'm': throw std::bad_alloc();
        case 'n': throw 42;
        default: return Bytes{1};
      }
    }
  };
  // An address apart from the three contracts, so registering here replaces none of them.
  const auto at = eth::vm::precompileAddress(0xf7);
  // Only the Istanbul table gets the entry, so the simulated chain must run under those rules for
  // the calls to reach it.
  eth::vm::registerPrecompile(eth::vm::PrecompileSet::Istanbul, at, std::make_shared<Thrower>());
  const auto key = eth::engines::testing::testKey(1);
  auto sim = eth::sim::SimulatedBackend::create({{key.address(), {.balance = eth::engines::testing::ether(100)}}});
  ASSERT_TRUE(sim);
  std::vector<std::pair<eth::Hash, uint64_t>> sent;
  // The nonce is asked for anew on each round because the refused transaction must not use one up:
  // 's' takes 0, 'm' is refused at 1, 'n' takes 1 and 'x' takes 2.
  for (uint8_t b : {'s', 'm', 'n', 'x'}) {
    auto tx = eth::engines::testing::signedTx(key, *sim->pendingNonceAt(key.address()), at, 0, 1337, eth::uint256(1),
                                              100'000, Bytes{b});
    auto r = sim->sendTransaction(tx);
    if (b == 'm') {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(eth::ErrorKind::MachineFault)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    sent.emplace_back(tx.hash(), b == 'x' ? eth::kReceiptStatusSuccessful : eth::kReceiptStatusFailed);
  }
  auto block = sim->commit();
  ASSERT_TRUE(block) << block.error().message;
  for (const auto& [hash, status] : sent) {
    auto r = sim->transactionReceipt(hash);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, status);
    // All the accepted transactions share block 1, so the failing ones neither stop the block nor
    // spoil the one that succeeds.
    EXPECT_EQ(r->blockNumber, 1u);
  }
  auto next = sim->commit();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(sim->blockchain().currentBlock().number(), 2u);
}

// The wait for the endpoint ends within moments of the abort of the unit it runs in, as an abort (never a failed
// call), while the endpoint still holds the request; outside a unit the same call completes.
TEST(ExternalCallAbort, TheWaitEndsWhenTheFlagRises) {
  // Guards the flags and out, which the server's handler, the calling threads and the test share.
  // One condition variable serves them all, so each wait checks its own flag.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  tests::fakes::HttpServer fake([&](const tests::fakes::HttpRequest&) {
    std::unique_lock lk(mu);
    arrived = true;
    cv.notify_all();
    // Holds the reply back until the test releases it. The limit of 60 seconds lets the handler
    // end even if the test stops early and never sets release.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
    return tests::fakes::HttpResponse{200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":"0x"})"};
  });
  ASSERT_EQ(fake.Start(), "");
  ExternalCall ec(std::make_shared<FixedContext>());
  ec.Endpoint = fake.BaseUrl();
  // Longer than any wait in this test, so a call that ends early can only have been ended by the
  // abort.
  ec.Timeout = std::chrono::milliseconds(120'000);
  const Bytes input = cat({view(selectors().callUint), Bytes(32, 0), Bytes(32, 0x0a), Bytes(32, 0)});

  auto unit = std::make_shared<eth::CallGuard>();
  std::optional<eth::Result<Bytes>> out;
  bool done = false;
  std::jthread caller([&] {
    // Binds the unit to this thread. Run takes no guard as a parameter and finds the unit through
    // this scope.
    eth::UnitScope scope(unit);
    auto r = ec.Run(input);
    // Taken only after Run has returned, since the handler needs the same mutex to report that the
    // request arrived.
    std::lock_guard lk(mu);
    out = std::move(r);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    // Aborting before the request arrives would test only a call that never started waiting; this
    // puts the abort in the middle of the wait.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return arrived; }));
  }
  unit->abort();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return done; }));
    EXPECT_FALSE(release);  // it ended while the endpoint still held the request
    // Frees the handler of the first request, which would otherwise hold it for the rest of its 60
    // seconds.
    release = true;
    cv.notify_all();
  }
  // Once the thread has ended, out can be read without the lock.
  caller.join();
  ASSERT_TRUE(out && !*out);
  EXPECT_TRUE((*out).error().is(eth::ErrorKind::Stopped)) << (*out).error().message;

  // Through the machine: the call aborts the run rather than fail.
  eth::vm::PrecompileResult pr;
  {
    // Resets the flags, so that arrived reports the second request and its reply is held back in
    // turn.
    std::unique_lock lk(mu);
    arrived = false;
    release = false;
  }
  // A new guard, because the first one has already been aborted.
  auto second = std::make_shared<eth::CallGuard>();
  // runPrecompile blocks the test's own thread, so another thread has to wait for the request and
  // raise the abort.
  std::jthread raiser([&] {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, std::chrono::seconds(30), [&] { return arrived; })) second->abort();
  });
  {
    eth::UnitScope scope(second);
    // Zero gas is enough, as ExternalCall requires none.
    pr = eth::vm::runPrecompile(ec, input, 0);
  }
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  raiser.join();
  EXPECT_EQ(pr.outcome, eth::vm::PrecompileResult::Outcome::Aborted);

  // Outside a unit it completes.
  auto plain = ec.Run(input);
  ASSERT_TRUE(plain) << plain.error().message;
}

}  // namespace
}  // namespace vyn::server::precomp
