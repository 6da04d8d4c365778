/*
 * Checks the ABI parser and the packing and unpacking built on it against encodings written out
 * word by word. Most cases share one ABI text, which is parsed afresh in each test and whose
 * entries are addressed by name or by position. Expected bytes are spelled as hex and compared as
 * hex strings, so a mismatch prints readably. Malformed input must come back as an error whose
 * text starts with "abi:", and oversized lengths must be refused rather than allocated. The last
 * test joins the pieces, encoding nested values and a log and reading them back.
 */
#include "eth/abi/abi.hpp"

#include <gtest/gtest.h>

#include "eth/abi/codec.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"

namespace eth::abi {
namespace {

Bytes hx(std::string_view s) {
  std::string clean;
  // Characters that are not hex digits are dropped, so spaces may separate the selector from the
  // words. A "0x" prefix would not vanish: its 0 would stay as an extra digit.
  for (char c : s)
    if (hexDigit(c) >= 0) clean += c;
  return *fromHex(clean);
}

// The order matters, since the tests index methods by position: baz 0, sam 1, f 2, the two
// canPublish 3 and 4, g 5. Constructor, fallback and event are stored elsewhere and do not shift
// these positions.
const char* kAbi = R"([
 {"constant":true,"inputs":[{"name":"x","type":"uint32"},{"name":"y","type":"bool"}],"name":"baz",
  "outputs":[{"name":"r","type":"bool"}],"payable":false,"stateMutability":"view","type":"function"},
 {"inputs":[{"name":"","type":"bytes"},{"name":"","type":"bool"},{"name":"","type":"uint256[]"}],"name":"sam",
  "outputs":[],"stateMutability":"nonpayable","type":"function"},
 {"inputs":[{"name":"","type":"uint256"},{"name":"","type":"uint32[]"},{"name":"","type":"bytes10"},
  {"name":"","type":"bytes"}],"name":"f","outputs":[{"name":"a","type":"uint8"},{"name":"b","type":"int8"},
  {"name":"c","type":"string"}],"stateMutability":"nonpayable","type":"function"},
 {"inputs":[{"name":"a","type":"address"}],"name":"canPublish","outputs":[{"name":"","type":"bool"}],
  "stateMutability":"view","type":"function"},
 {"inputs":[],"name":"canPublish","outputs":[{"name":"","type":"bool"}],"stateMutability":"view","type":"function"},
 {"inputs":[{"name":"p","type":"tuple[]","components":[{"name":"who","type":"address"},{"name":"v","type":"uint8"}]}],
  "name":"g","outputs":[],"stateMutability":"nonpayable","type":"function"},
 {"inputs":[{"name":"owner","type":"address"}],"payable":false,"stateMutability":"nonpayable","type":"constructor"},
 {"payable":true,"stateMutability":"payable","type":"fallback"},
 {"anonymous":false,"inputs":[{"indexed":true,"name":"from","type":"address"},{"indexed":true,"name":"tag","type":"string"},
  {"indexed":false,"name":"amount","type":"uint256"},{"indexed":false,"name":"note","type":"string"}],
  "name":"Moved","type":"event"}
])";

TEST(Abi, ParsesEntriesOverloadsAndSelectors) {
  auto abi = parseJSON(kAbi);
  ASSERT_TRUE(abi) << abi.error().message;
  // Six of the nine entries are functions.
  ASSERT_EQ(abi->methods.size(), 6u);
  EXPECT_EQ(abi->methods[0].sig, "baz(uint32,bool)");
  EXPECT_EQ(toHex(abi->methods[0].id), "cdcd77c0");
  EXPECT_TRUE(abi->methods[0].isView());
  EXPECT_EQ(abi->methods[1].sig, "sam(bytes,bool,uint256[])");
  EXPECT_EQ(toHex(abi->methods[1].id), "a5643bf2");
  // Overloads: the first keeps the name, the next takes the lowest free suffix; selectors come from the
  // real signatures.
  EXPECT_EQ(abi->methods[3].name, "canPublish");
  // The suffix appears in the name alone; rawName and sig keep the declared one, or the selector
  // would be that of a function the contract does not have.
  EXPECT_EQ(abi->methods[4].name, "canPublish0");
  EXPECT_EQ(abi->methods[4].rawName, "canPublish");
  EXPECT_EQ(abi->methods[4].sig, "canPublish()");
  // A tuple is written as its field types in parentheses, without the word tuple or the field
  // names, and the array suffix follows.
  EXPECT_EQ(abi->methods[5].sig, "g((address,uint8)[])");
  ASSERT_TRUE(abi->constructor && abi->fallback);
  EXPECT_TRUE(abi->fallback->payable);
  ASSERT_EQ(abi->events.size(), 1u);
  EXPECT_EQ(abi->events[0].sig, "Moved(address,string,uint256,string)");
  EXPECT_EQ(abi->events[0].id, Hash(keccak256(abi->events[0].sig)));
  // Compares addresses, not contents: the lookup must return the element stored in the vector.
  EXPECT_EQ(abi->methodById(hx("a5643bf2")), &abi->methods[1]);

  // In order: broken syntax, a document that is not a list, an entry that is not an object, three
  // types that must be refused (uint7, bytes33, a zero-length array) and an unknown entry kind.
  for (const char* bad : {"{", "{}", "[1]", R"([{"type":"function","name":"x","inputs":[{"type":"uint7"}]}])",
                          R"([{"type":"function","name":"x","inputs":[{"type":"bytes33"}]}])",
                          R"([{"type":"function","name":"x","inputs":[{"type":"uint8[0]"}]}])",
                          R"([{"type":"weird","name":"x"}])"}) {
    auto r = parseJSON(bad);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 can match at the start alone, so this tests the prefix.
    EXPECT_EQ(r.error().message.rfind("abi:", 0), 0u) << r.error().message;
  }
}

TEST(Abi, PacksTheStandardExamples) {
  auto abi = *parseJSON(kAbi);
  // Both types are static, so each value sits directly in its own word: 69 is 0x45 and true is 1.
  EXPECT_EQ(toHex(*abi.pack("baz", {Value::uint(69), Value::boolean(true)})),
            toHex(hx("cdcd77c0 0000000000000000000000000000000000000000000000000000000000000045"
                     "0000000000000000000000000000000000000000000000000000000000000001")));
  // Dynamic inputs leave an offset in the head, counted from after the selector. Three head words
  // make 96 bytes, so "dave" starts at 0x60. Its length word and one padded word add 64, which
  // puts the list at 0xa0.
  EXPECT_EQ(toHex(*abi.pack("sam", {Value::bytes(toBytes("dave")), Value::boolean(true),
                                    Value::list({Value::uint(1), Value::uint(2), Value::uint(3)})})),
            toHex(hx("a5643bf2"
                     "0000000000000000000000000000000000000000000000000000000000000060"
                     "0000000000000000000000000000000000000000000000000000000000000001"
                     "00000000000000000000000000000000000000000000000000000000000000a0"
                     "0000000000000000000000000000000000000000000000000000000000000004"
                     "6461766500000000000000000000000000000000000000000000000000000000"
                     "0000000000000000000000000000000000000000000000000000000000000003"
                     "0000000000000000000000000000000000000000000000000000000000000001"
                     "0000000000000000000000000000000000000000000000000000000000000002"
                     "0000000000000000000000000000000000000000000000000000000000000003")));
  // Four head words put the list at 0x80. Its length and two elements take 96 bytes, so the final
  // bytes start at 0xe0. Numbers are padded on the left, while bytes10 and the text are padded on
  // the right.
  EXPECT_EQ(toHex(*abi.pack("f", {Value::uint(0x123), Value::list({Value::uint(0x456), Value::uint(0x789)}),
                                  Value::bytes(toBytes("1234567890")), Value::bytes(toBytes("Hello, world!"))})),
            toHex(hx("8be65246"
                     "0000000000000000000000000000000000000000000000000000000000000123"
                     "0000000000000000000000000000000000000000000000000000000000000080"
                     "3132333435363738393000000000000000000000000000000000000000000000"
                     "00000000000000000000000000000000000000000000000000000000000000e0"
                     "0000000000000000000000000000000000000000000000000000000000000002"
                     "0000000000000000000000000000000000000000000000000000000000000456"
                     "0000000000000000000000000000000000000000000000000000000000000789"
                     "000000000000000000000000000000000000000000000000000000000000000d"
                     "48656c6c6f2c20776f726c642100000000000000000000000000000000000000")));
  // Constructor arguments have no selector.
  Address owner;
  // The last of the address's 20 bytes, so it ends up as the lowest byte of the left-padded word.
  owner[19] = 7;
  EXPECT_EQ(toHex(*abi.pack("", {Value::address(owner)})),
            "0000000000000000000000000000000000000000000000000000000000000007");

  struct Bad { const char* method; std::vector<Value> args; };
  // In order: a value one past the uint32 maximum, an argument too few, a string where a number
  // belongs, 9 bytes for a bytes10, and a method that does not exist.
  for (auto& [m, a] : std::vector<Bad>{{"baz", {Value::uint(uint256(1) << 32), Value::boolean(true)}},
                                       {"baz", {Value::uint(1)}},
                                       {"baz", {Value::string("x"), Value::boolean(true)}},
                                       {"f", {Value::uint(1), Value::list({}), Value::bytes(Bytes(9)), Value::bytes({})}},
                                       {"nope", {}}}) {
    auto r = abi.pack(m, a);
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().message.rfind("abi:", 0), 0u) << r.error().message;
  }
}

TEST(Abi, UnpacksAnswersWithTheCallChecks) {
  auto abi = *parseJSON(kAbi);
  // uint8 5, int8 -2, "hi"
  auto answer = hx("0000000000000000000000000000000000000000000000000000000000000005"
                   "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
                   "0000000000000000000000000000000000000000000000000000000000000060"
                   "0000000000000000000000000000000000000000000000000000000000000002"
                   "6869000000000000000000000000000000000000000000000000000000000000");
  // The third head word, 0x60, points just past the three head words to the string's length, 2,
  // and its bytes 68 69. The int8 is sign-extended over the whole word, so -2 reads as ff...fe.
  auto out = abi.unpack("f", answer);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)[0].asUint(), uint256(5));
  EXPECT_EQ((*out)[1], Value::int64(-2));
  EXPECT_EQ((*out)[2].asString(), "hi");

  // baz declares one output, so an empty answer is an error and not a list of zero values.
  EXPECT_EQ(abi.unpack("baz", {}).error().message,
            "abi: attempting to unmarshall an empty string while arguments are expected");
  // Three bytes are not a whole word. The message shows the answer both as text and as decimal
  // bytes: o is 111, k is 107 and ! is 33.
  EXPECT_EQ(abi.unpack("baz", toBytes("ok!")).error().message,
            "abi: improperly formatted output: ok! - Bytes: [111 107 33]");

  // Hostile answers fail cleanly: lengths and offsets beyond the data, bad booleans, overlong small ints.
  struct Case { const char* method; std::string data; };
  // Each answer is made of whole words, so it gets past the length check and the decoder itself
  // has to refuse it. In order: a bool of 2, a uint8 of 0x1ff (511), a string offset far outside
  // the data, and a string length of 0xffffffff with no bytes behind it.
  for (auto& [m, d] : std::vector<Case>{
           {"baz", "0000000000000000000000000000000000000000000000000000000000000002"},
           {"f", "00000000000000000000000000000000000000000000000000000000000001ff"
                 "0000000000000000000000000000000000000000000000000000000000000000"
                 "0000000000000000000000000000000000000000000000000000000000000060"},
           {"f", "0000000000000000000000000000000000000000000000000000000000000001"
                 "0000000000000000000000000000000000000000000000000000000000000001"
                 "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff00"},
           {"f", "0000000000000000000000000000000000000000000000000000000000000001"
                 "0000000000000000000000000000000000000000000000000000000000000001"
                 "0000000000000000000000000000000000000000000000000000000000000060"
                 "00000000000000000000000000000000000000000000000000000000ffffffff"},
       }) {
    auto r = abi.unpack(m, hx(d));
    ASSERT_FALSE(r) << m << " " << d;
    EXPECT_EQ(r.error().message.rfind("abi:", 0), 0u) << r.error().message;
  }
  // uint8[] given as bytes encodes as a list of numbers.
  auto u8 = *parseJSON(R"([{"type":"function","name":"v","inputs":[{"name":"x","type":"uint8[]"}],"outputs":[]}])");
  EXPECT_EQ(*u8.pack("v", {Value::bytes({27, 28})}),
            *u8.pack("v", {Value::list({Value::uint(27), Value::uint(28)})}));
  // A slice whose length claims more elements than the data can hold.
  auto samAbi = *parseJSON(R"([{"type":"function","name":"s","inputs":[],"outputs":[{"name":"","type":"uint256[]"}]}])");
  // The offset 0x20 leads to a length of 0x3fffffff, over a billion elements, with no data after
  // it.
  auto r = samAbi.unpack("s", hx("0000000000000000000000000000000000000000000000000000000000000020"
                                 "000000000000000000000000000000000000000000000000000000003fffffff"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("would go over the data boundary"), std::string::npos);
  // So does a fixed-size array whose type holds more elements than the data: refused before anything is
  // set aside for them.
  for (const char* type : {"uint8[2000000000]", "string[3000000000]", "uint8[4000000000][4000000000]"}) {
    // 128 hex zeros are 64 bytes, just two words, against billions of declared elements.
    auto big = decode({*parseType(type)}, hx(std::string(128, '0')));
    ASSERT_FALSE(big) << type;
    EXPECT_NE(big.error().message.find("would go over the data boundary"), std::string::npos) << type;
  }
  // A type text with a long chain of array suffixes is refused before it is parsed, not by the stack.
  std::string deep = "uint8";
  // Exactly the permitted number of suffixes must still parse; the loop below starts one above it.
  for (int i = 0; i < kMaxArrayDimensions; ++i) deep += "[]";
  ASSERT_TRUE(parseType(deep));
  for (size_t n : {kMaxArrayDimensions + 1, 100000}) {
    std::string t = "uint8";
    for (size_t i = 0; i < n; ++i) t += "[2]";
    auto r = parseType(t);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message, "abi: type nesting too deep (more than 32 array dimensions)");
  }
}

TEST(Abi, RoundTripsNestedValuesAndLogs) {
  auto abi = *parseJSON(kAbi);
  Address a;
  a[0] = 0xaa;
  // A tuple's value is a list of its fields, so this is a list of two (address, uint8) pairs. 255
  // is the largest uint8.
  auto tuples = Value::list({Value::list({Value::address(a), Value::uint(1)}),
                             Value::list({Value::address(Address()), Value::uint(255)})});
  auto data = *abi.pack("g", {tuples});
  // decode expects the arguments alone, and their offsets are counted from after the selector, so
  // its four bytes are cut off first.
  auto back = decode(typesOf(abi.method("g")->inputs), BytesView(data).subspan(4));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ((*back)[0], tuples);

  auto ev = abi.event("Moved");
  // Topic 0 is the event's id; the indexed inputs, from and tag, follow in declared order.
  std::vector<Hash> topics{ev->id, *topicOf(ev->inputs[0].type, Value::address(a)),
                           *topicOf(ev->inputs[1].type, Value::string("music"))};
  // The body holds just the inputs that are not indexed, amount and note, encoded as a list of
  // their own.
  auto body = *encode({ev->inputs[2].type, ev->inputs[3].type}, {Value::uint(10), Value::string("n")});
  auto vals = abi.unpackLog("Moved", topics, body);
  ASSERT_TRUE(vals) << vals.error().message;
  EXPECT_EQ((*vals)[0].asAddress(), a);
  EXPECT_EQ((*vals)[1].asBytes(), Hash(keccak256("music")).toBytes());  // indexed string: only its hash
  EXPECT_EQ((*vals)[2].asUint(), uint256(10));
  EXPECT_EQ((*vals)[3].asString(), "n");
  // With the id taken off, no topics remain for two indexed inputs.
  EXPECT_FALSE(abi.unpackLog("Moved", {topics[0]}, body));  // too few topics for the indexed inputs
  // An event that is not anonymous needs at least its id topic, so an empty list is refused before
  // any counting.
  EXPECT_FALSE(abi.unpackLog("Moved", {}, body));
  // Any log is read as the event asked for; empty data leaves the other inputs at zero.
  auto other = abi.unpackLog("Moved", {Hash(), topics[1], topics[2]}, {});
  // The zero first topic is no obstacle, since the number of topics still fits: three, less the
  // id, for two indexed inputs.
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ((*other)[2].asUint(), uint256());
  EXPECT_EQ((*other)[3].asString(), "");
}

}  // namespace
}  // namespace eth::abi
