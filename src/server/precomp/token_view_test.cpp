#include "src/server/precomp/token_view.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "eth/common/nesting.hpp"
#include "src/server/precomp/token_view_reference.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::server::precomp {
namespace {

using Json = nlohmann::json;

// The whole parse the view stands for: refused or not alike, and each member's value alike.
void expectAsParsedWhole(const std::string& text) {
  SCOPED_TRACE(text.substr(0, 120));
  auto whole = Json::parse(text, nullptr, false);
  auto view = TokenView::read(text);
  // The view that keeps only the members asked for checks the text alike.
  const std::string_view none[] = {"no such member"};
  auto narrow = TokenView::read(text, none);
  // Read where it stands when the text is padded, as a decoded token is: alike.
  const std::string padded = text + std::string(kTokenPadding, '\0');
  auto inPlace = TokenView::readPadded(std::string_view(padded).substr(0, text.size()), none);
  ASSERT_EQ(bool(inPlace), bool(narrow));
  if (!narrow) {
    EXPECT_EQ(inPlace.error().message, narrow.error().message);
  }
  if (whole.is_discarded()) {
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message, "invalid character in token JSON");
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error().message, view.error().message);
    return;
  }
  if (!whole.is_object()) {
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message, "json: cannot unmarshal " + std::string(whole.type_name()) + " into a map");
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error().message, view.error().message);
    return;
  }
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_TRUE(narrow) << narrow.error().message;
  for (const auto& [k, v] : whole.items()) {
    auto got = view->find(k);
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(*got, v) << k;
    const std::string_view keys[] = {"no such member", k};
    auto only = TokenView::read(text, keys);
    ASSERT_TRUE(only);
    auto kept = only->find(k);
    ASSERT_TRUE(kept) << k;
    EXPECT_EQ(*kept, v) << k;
    EXPECT_FALSE(narrow->find(k)) << k;  // not kept
  }
  EXPECT_FALSE(view->find("no such member"));
  EXPECT_FALSE(narrow->find("no such member"));
}

TEST(TokenView, RefusesAndAcceptsAsTheParser) {
  const std::string cases[] = {
      // objects and values
      R"({})", R"( { "a" : 1 , "b" : [ ] , "c" : { } } )", R"({"a":1,"a":2})", R"({"a":{"a":3},"a":[1,{"x":2}]})",
      R"({"id":"x","ord":5,"grp":["a",1,null,true,false,-0.5e-3,{"k":[[]]}]})", "\xEF\xBB\xBF{\"a\":1}",
      "\t\r\n{\"a\":\n1}\n", R"({"\u0069d":"x","id":"y"})", R"({"k\"q":1,"k\\":2,"\/":3})",
      // grammar errors
      "", " ", "{", "}", R"({"a"})", R"({"a":})", R"({"a":1,})", R"({,"a":1})", R"([1,])", R"({"a":1}x)",
      R"({"a":1}{})", R"({a:1})", R"({'a':1})", R"({"a":1 "b":2})", R"({"a":[1 2]})", "\xEF\xBB{}", "\xEF{}",
      R"({"a":tru})", R"({"a":truex})", R"({"a":nul})", R"({"a":True})", R"({"a":NaN})", R"({"a":Infinity})",
      R"({"a":1}/*c*/)", std::string("{\"a\":1}\0", 8), std::string("{\"a\":\"\0\"}", 8),
      std::string("{\"a\":1} \0trailing", 17), std::string("{\"a\":1\0}", 9), std::string("\0{}", 3),
      // numbers
      R"({"a":01})", R"({"a":-})", R"({"a":1.})", R"({"a":.5})", R"({"a":1e})", R"({"a":1e+})", R"({"a":+1})",
      R"({"a":-0})", R"({"a":0.0e0})", R"({"a":1E400})", R"({"a":-1e400})", R"({"a":1e-400})",
      R"({"a":18446744073709551615})", R"({"a":18446744073709551616})", R"({"a":-9223372036854775809})",
      "{\"a\":" + std::string(308, '9') + "}", "{\"a\":" + std::string(309, '9') + "}",
      "{\"a\":" + std::string(400, '9') + "}", "{\"a\":0." + std::string(400, '9') + "}",
      // strings: escapes, control characters, UTF-8
      R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\u12G4"})", R"({"a":"\uD834\uDD1E"})", R"({"a":"\uD834"})",
      R"({"a":"\uD834x"})", R"({"a":"\uD834\u0041"})", R"({"a":"\uDD1E"})", R"({"a":"\u0000"})", "{\"a\":\"\x01\"}",
      "{\"a\":\"\x7f\"}", "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xC3\"}", "{\"a\":\"\xE0\x80\xAF\"}",
      "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xED\x9F\xBF\"}", "{\"a\":\"\xF0\x9F\x98\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}",
      "{\"a\":\"\xF5\x80\x80\x80\"}", "{\"a\":\"\xFF\"}", "{\"a\":\"\x80\"}", R"({"a":"unterminated})",
      "{\"" + std::string(40, 'k') + "\xC3\xA9\":\"" + std::string(37, 'v') + "\\n" + std::string(20, 'w') + "\"}",
      // other top-level values
      "[1,2]", "\"s\"", "true", "false", "null", "12", "-1.5", "1,2", "1,2 ", "0,0,0 ", "1 ,2",
  };
  for (const auto& c : cases) expectAsParsedWhole(c);
}

// Numbers next to the largest double, where the reader decides by the digits: refused or not as the parser
// reads them (correctly rounded: from the halfway point to 2^1024 on, a number overflows).
TEST(TokenView, NumbersAtTheLargestDoubleAsTheParser) {
  const std::string halfway = "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  std::string below = halfway;
  below.back() = char(below.back() - 1);
  const std::string cases[] = {
      halfway, below, halfway + "0", halfway + "1", halfway + ".0", halfway + ".000001", below + ".999999",
      "0." + halfway + "e309", "0.000" + halfway + "e312", halfway.substr(0, 20) + "e288",
      halfway.substr(0, 1) + "." + halfway.substr(1) + "e308", halfway.substr(0, 1) + "." + below.substr(1) + "E+308",
      "-" + halfway, "-" + below, "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
      "1e308", "9.9999e308", "1e309", "10e307", "100e307", "0.1e309", "0.01e310", "0e999999999999", "0.0e400",
      "1e-999999999999", "1e99999999999999999999", "-1e308", "1.79769313486231580793728971405303415079934e308",
      "1.79769313486231570814527423731704356798070e308", "1" + std::string(308, '0'), "2" + std::string(308, '0'),
  };
  for (const auto& n : cases) expectAsParsedWhole("{\"n\":" + n + ",\"m\":[" + n + "]}");
}

// Keys written with escapes are found by what they decode to, as the parser finds them.
TEST(TokenView, EscapedKeysAsTheParser) {
  const std::string cases[] = {
      R"({"\u0069\u0064":"x","i\u0064x":1,"\u0069":2})", R"({"\u00e9":1,"\u00E9t\u00e9":2,"é":3})",
      R"({"\uD834\uDD1E":1,"\ud834\udd1e\u0041":2})", R"({"\n\t\r\b\f":1,"\/\\\"":2,"a\u0000b":3})",
      R"({"\u0800\uFFFF\u07FF\u0080\u007f":1})", R"({"long\u006b)" + std::string(100, 'k') + R"(":1})",
      R"({"a":1,"\u0061":2,"a":3,"\u0061":4})", R"({"\u0061b":1,"a\u0062":2})",
  };
  for (const auto& c : cases) expectAsParsedWhole(c);
  auto v = TokenView::read(R"({"\u0069\u0064":"x","\u0069\u0064x":"y","\u0069":"z","a\u0000":1})");
  ASSERT_TRUE(v);
  for (const char* absent : {"idxx", "", "a", "\\u0069"}) EXPECT_FALSE(v->find(absent)) << absent;
  EXPECT_EQ(*v->find("id"), "x");
  EXPECT_EQ(*v->find("idx"), "y");
  EXPECT_EQ(*v->find("i"), "z");
}

// Random texts near valid tokens: one byte changed, cut or doubled.
TEST(TokenView, MutatedTokensAsTheParser) {
  const std::string base =
      R"({"id":"iq__2Jm5RWR2uMfSfJwWtjbdXz6eLcvj","ord":1234,"grp":["a","\u00e9\uD834\uDD1E",1.5e3,null,true],)"
      R"("max":-7,"m":{"k":[{}]},"s":"caf)" "\xC3\xA9" R"( \"q\" \\"})";
  std::mt19937 rng(49);
  const std::string alphabet = "{}[]\",:\\u0123456789eE+-.tfnalsrx \t\n\xC3\xA9\xED\xA0\xF0\x9F\x80\x01";
  for (int i = 0; i < 20000; ++i) {
    std::string t = base;
    size_t at = rng() % t.size();
    switch (rng() % 3) {
      case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: t.resize(at); break;
      default: t.insert(at, 1, t[at]);
    }
    expectAsParsedWhole(t);
  }
}

// The string scan looks at the first bytes one by one and the rest sixteen (or eight) at a time: every byte
// that ends the plain run (a quote, an escape, a control character, UTF-8 whole, split or broken) is put at
// each place of the first blocks, with the string starting at different offsets of the text, and at the end
// of a text cut short.
TEST(TokenView, StringBytesAtEachPlaceOfABlockAsTheParser) {
  const std::string specials[] = {
      "\"", "\\\"", "\\\\", "\\/", "\\n", "\\u00e9", "\\uD834\\uDD1E", "\\uD834", "\\uDD1E", "\\x", "\\u12G4", "\\",
      "\\u0069\\u0064\\n\\\\", "\\n\\", "\\t\\u00", "\\uD834\\uDD1E\\uDD1E",
      "\x01", "\x1f", "\x7f", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98",
      "\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
  };
  for (const std::string key : {"k", "ke", "key"}) {
    for (size_t at = 0; at <= 40; ++at) {
      for (const auto& sp : specials) {
        const std::string inside = std::string(at, 'v') + sp + std::string(40 - at, 'w');
        expectAsParsedWhole("{\"" + key + "\":\"" + inside + "\"}");
        expectAsParsedWhole("{\"" + inside + "\":\"" + key + "\"," + "\"" + key + "\":1}");
        expectAsParsedWhole("{\"" + key + "\":\"" + std::string(at, 'v') + sp);  // the text ends inside
        expectAsParsedWhole("{\"" + key + "\":\"" + std::string(at, 'v') + sp + "\"}");
      }
    }
  }
}

// UTF-8 in strings: every lead byte with every second byte, and a third and fourth byte each plain, a quote,
// at either end of the continuation range or past it, refused or not as by the parser.
TEST(TokenView, EveryShortByteSequenceInAStringAsTheParser) {
  const unsigned char thirds[] = {0x00, 0x22, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  int mismatches = 0;
  for (int lead = 0x80; lead <= 0xFF; ++lead)
    for (int second = 0; second <= 0xFF; ++second)
      for (unsigned char third : thirds)
        for (unsigned char fourth : {0x41, 0x80, 0xBF, 0xC3}) {
          const std::string text = "{\"a\":\"" + std::string{char(lead), char(second), char(third), char(fourth)} + "A\"}";
          const bool parsed = !Json::parse(text, nullptr, false).is_discarded();
          if (bool(TokenView::read(text)) != parsed && ++mismatches <= 5) ADD_FAILURE() << ::testing::PrintToString(text);
        }
  EXPECT_EQ(mismatches, 0);
}

// Long texts in other scripts are checked sixteen bytes at a time, a character cut by a block's end left to the
// next block: each byte of such a text, at each offset in the block, changed or left out, refused or not as
// by the parser; and with an escape put at each byte.
TEST(TokenView, LongForeignTextsChangedAtEachByteAsTheParser) {
  std::string base;
  for (int i = 0; i < 3; ++i)
    base += "Z\xC3\xBCrich \xC3\x86r\xC3\xB8 \xCE\x95\xCE\xBB\xCE\xBB \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
            "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 \xE2\x82\xAC \xF4\x8F\xBF\xBF\xED\x9F\xBF\xE0\xA0\x80\xF0\x90\x80\x80\xDF\xBF";
  const unsigned char replacements[] = {0x80, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 'A', '"', '\\', 0x1F};
  int mismatches = 0;
  auto check = [&](const std::string& text) {
    const bool parsed = !Json::parse(text, nullptr, false).is_discarded();
    if (bool(TokenView::read(text)) != parsed && ++mismatches <= 5) ADD_FAILURE() << ::testing::PrintToString(text);
  };
  for (size_t offset = 0; offset < 16; ++offset) {
    const std::string open = "{\"a\":\"" + std::string(offset, 'v') + "\xC3\xA9";
    check(open + base + "\"}");
    for (size_t at = 0; at < base.size(); ++at) {
      for (unsigned char r : replacements) {
        std::string changed = base;
        changed[at] = char(r);
        check(open + changed + "\"}");
      }
      check(open + base.substr(0, at) + base.substr(at + 1) + "\"}");
      check(open + base.substr(0, at) + "\\n" + base.substr(at) + "\"}");  // an escape between or inside characters
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Whitespace is skipped sixteen bytes at a time: a run of each length, ended by every kind of byte.
TEST(TokenView, WhitespaceRunsAsTheParser) {
  const std::string blanks = " \t\n\r";
  const std::string ends[] = {"\"", "1", "}", "\x0b", "\x0c", "\xC2\xA0", "/", std::string(1, '\0')};
  for (size_t n = 0; n <= 40; ++n) {
    std::string run;
    for (size_t i = 0; i < n; ++i) run += blanks[i % blanks.size()];
    for (const auto& next : ends) {
      expectAsParsedWhole("{" + run + "\"a\"" + run + ":" + run + "[" + run + "1" + run + "]" + run + "," + run + next);
      expectAsParsedWhole("{\"a\":1}" + run + next);
      expectAsParsedWhole(run + next + "{\"a\":1}");
    }
  }
}

// Numbers whose exponent and digits put them just below or above the range of a double, where the reader
// passes them without looking at their digits or reads the digits.
TEST(TokenView, NumbersNearTheRangeByTheirExponentAsTheParser) {
  const std::string cases[] = {
      "1e307", "1e308", "1e309", "9e307", "12e306", "12e307", "123.4e305", "123.4e306", "0.5e309", "0.05e310",
      "1e0308", "1e0309", "1e00308", "1e00309", "1e+0308", "1e+00309", "1.5e-0400", "-1.5e-00400", "0e0999999",
      "0.0001e311", "0.0001e312", "1.0e308", "9.9e308", "00.5", "0.", "1.e5", "1e", "1e+", "-", "1.5E+2", "1E-2",
      // a first digit 1 at the power 308, with the digit after it on either side of 6
      "1.6e308", "1.69999e308", "16e307", "169e306", "1.7e308", "17e307", "1.8e308", "-1.6e308", "-1.7e308",
      "1.0e308", "10e307", "0.16e309", "0.17e309", "1.6E+308", "1.6e0308", "1.6e00308", "1.6e000308",
  };
  for (const auto& n : cases) {
    expectAsParsedWhole("{\"n\":" + n + "}");
    expectAsParsedWhole("{\"n\":[" + n + "," + n + "]}");
    expectAsParsedWhole("{\"n\":" + n);  // the text ends at the number
  }
}

// The shortest values take short ways: one-digit numbers and runs of them in arrays, a comma right after a
// value, empty containers. Each of those ways next to what must leave it (a longer number, a fraction, an
// exponent, a leading zero, a blank, a trailing comma, a missing end, a container that is not empty).
TEST(TokenView, ShortValuesAsTheParser) {
  const std::string cases[] = {
      R"({"a":[1,2,3]})", R"({"a":[1,2,34]})", R"({"a":[1,2,3.5]})", R"({"a":[1,2,3e2]})", R"({"a":[1,2,3E2]})",
      R"({"a":[1,2,03]})", R"({"a":[1,02]})", R"({"a":[0,0,0]})", R"({"a":[1,2,]})", R"({"a":[1,,2]})",
      R"({"a":[1,2)", R"({"a":[1,2,3)", R"({"a":[1 ,2, 3]})", R"({"a":[1,-2,3]})", R"({"a":[1,2,3]x})",
      R"({"a":[1,2,3],"b":4})", R"({"a":[1,2,"3"]})", R"({"a":[1,2,[3]]})", R"({"a":[1,2,{}]})", R"({"a":[9,8,7,6,5]})",
      R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,})", R"({"a":1 ,"b":2})", R"({"a":1,"b":2.})", R"({"a":1,"b":2e})",
      R"({"a":1,"b":2,"c")", R"({"a":1)", R"({"a":1,)", R"({"a":7})", R"({"a":7 })", R"({"a":07})",
      R"({"a":[[],{},[],{}]})", R"({"a":[[],{}],"b":{}})", R"({"a":[[ ],{ }]})", R"({"a":[[],{]})", R"({"a":[[}]})",
      R"({"a":{},"b":[]})", R"({"a":[]})", R"({"a":[])", R"({"a":{})", R"({"a":[[]]})", R"({"a":[[],[[]]]})",
      "{\"a\":[1,2,3]}\n", std::string("{\"a\":[1,2,3]}\0x", 15), R"([1,2,3])", R"(7)", R"([])", R"({})",
  };
  for (const auto& text : cases) expectAsParsedWhole(text);
}

// Texts around the nesting bound, a zero byte and padding-like ends, and random ones near them, answered as
// by the plain reader kept for reference, the error texts included (the parser itself stops short of them).
TEST(TokenView, AnswersAsTheReferenceReader) {
  auto expectAlike = [](const std::string& text) {
    SCOPED_TRACE(text.substr(0, 80));
    auto got = TokenView::read(text);
    auto want = testing::ReferenceTokenView::read(text);
    ASSERT_EQ(bool(got), bool(want));
    if (!want) {
      EXPECT_EQ(got.error().message, want.error().message);
      return;
    }
    const std::string_view keys[] = {"a", "b", "id", ""};
    for (auto k : keys) EXPECT_EQ(got->find(k), want->find(k)) << k;
  };
  const size_t n = eth::kMaxNesting;
  for (const std::string inner : {"[]", "{}", "[ ]", "{ }", "[1]", "{\"a\":1}", "[[]]", "", "x"}) {
    for (size_t levels : {n - 2, n - 1, n}) {
      expectAlike("{\"a\":" + std::string(levels - 1, '[') + inner + std::string(levels - 1, ']') + "}");
      expectAlike("{\"a\":" + std::string(levels - 1, '[') + inner);
    }
  }
  // Runs of brackets opened and closed at once, across the words of the stack, with objects between them,
  // closers that do not match, and the bound.
  for (size_t objectsAround : {0u, 1u, 3u}) {
    for (size_t run : {1u, 2u, 3u, 62u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
      for (const std::string inner : {"", "1", "{}", "[]", "{\"k\":[[2]]}", "]", "}"}) {
        std::string open = "{\"a\":", close = "}";
        for (size_t i = 0; i < objectsAround; ++i) open += "{\"b\":", close = "}" + close;
        const std::string text = open + std::string(run, '[') + inner + std::string(run, ']') + close;
        expectAlike(text);
        expectAlike(open + std::string(run, '[') + inner + std::string(run - 1, ']') + close);
        expectAlike(open + std::string(run, '[') + inner + std::string(run + 1, ']') + close);
        expectAlike(std::string(run, '[') + inner + std::string(run, ']'));
      }
    }
  }
  for (size_t before : {n - 130, n - 65, n - 3}) {
    for (size_t run : {1u, 2u, 3u, 64u, 129u}) {
      const std::string open = "{\"a\":" + std::string(before - 1, '[') + "{\"b\":";
      expectAlike(open + std::string(run, '[') + std::string(run, ']') + "}" + std::string(before - 1, ']') + "}");
    }
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    // A random stack of arrays and objects opened in runs, closed in runs, now and then with the wrong closer.
    std::string t = "{\"a\":", closers;
    for (int level = 0, levels = int(rng() % 6); level < levels; ++level) {
      const size_t run = 1 + rng() % 70;
      if (rng() % 3 == 0) {
        for (size_t j = 0; j < run; ++j) t += "{\"k\":", closers = "}" + closers;
      } else {
        t += std::string(run, '['), closers = std::string(run, ']') + closers;
      }
    }
    t += rng() % 2 ? "0" : "[]";
    if (rng() % 8 == 0 && !closers.empty()) closers[rng() % closers.size()] ^= '}' ^ ']';
    expectAlike(t + closers + "}");
  }
  const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"a\"", "\"b\"", "\"\\u0069\\u0064\"", "1", "-2.5e3",
                                "1e308", "true", "null", " ", "\n", std::string(1, '\0'), "\"\xC3\xA9\"", "\"\\n\""};
  for (int i = 0; i < 20000; ++i) {
    std::string t = "{";
    const size_t len = 1 + rng() % 24;
    for (size_t j = 0; j < len; ++j) t += pieces[rng() % std::size(pieces)];
    expectAlike(t);
  }
}

TEST(TokenView, NestingAsBoundedAndTheLastOfRepeatedMembers) {
  auto nested = [](size_t levels) { return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}"; };
  EXPECT_TRUE(TokenView::read(nested(eth::kMaxNesting)));
  auto deep = TokenView::read(nested(eth::kMaxNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "invalid token JSON: nesting deeper than 10000 levels");

  // Past a zero byte the text is not read, but its nesting counts.
  auto deepAfterEnd = TokenView::read(std::string("{}\0", 3) + std::string(eth::kMaxNesting + 1, '['));
  ASSERT_FALSE(deepAfterEnd);
  EXPECT_EQ(deepAfterEnd.error().message, "invalid token JSON: nesting deeper than 10000 levels");
  EXPECT_TRUE(TokenView::read(std::string("{}\0", 3) + std::string(eth::kMaxNesting, '[')));

  auto v = TokenView::read(R"({"a":1,"b":{"a":2},"\u0061":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("a"), 3);
  EXPECT_EQ(*v->find("b"), Json::parse(R"({"a":2})"));
}

// The token's Base64 text decodes as the general decoder decodes it, bytes and errors alike: texts of every
// length around the sixteen-character step, each character of the alphabet at each place of a step, and a
// stray character, a line break or padding put at each place; one buffer serves every text.
TEST(TokenText, DecodesAsTheBase64Decoder) {
  namespace enc = util::encoding;
  std::mt19937 rng(11);
  std::vector<uint8_t> buffer;
  auto expectAlike = [&](const std::string& text) {
    SCOPED_TRACE(text);
    auto want = enc::Base64Decode(text);
    auto got = decodeTokenText(text, buffer);
    ASSERT_EQ(bool(got), bool(want));
    if (want) {
      EXPECT_EQ(std::string(want->begin(), want->end()), std::string(*got));
    } else {
      EXPECT_EQ(got.error(), want.error());
    }
  };
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : alphabet) expectAlike(std::string(32, c) + "AAAA");
  const std::string strays[] = {"=", "==", "\r\n", "\n", "-", "_", "@", "[", "`", "{", ":", "*", ".", " ",
                                std::string(1, '\0'), "\x80", "\xFF", "\x7F", "A=", "AA=="};
  for (size_t len : {0u, 1u, 2u, 3u, 4u, 11u, 12u, 13u, 15u, 16u, 17u, 18u, 24u, 47u, 48u, 49u, 100u, 301u}) {
    eth::Bytes b(len);
    for (auto& x : b) x = uint8_t(rng());
    const std::string text = enc::Base64Encode(b);
    expectAlike(text);
    expectAlike(text.substr(0, text.size() - std::min<size_t>(text.size(), 1)));
    for (size_t at = 0; at <= text.size(); ++at)
      for (const auto& stray : strays) {
        std::string t = text;
        t.insert(at, stray);
        expectAlike(t);
        if (at < text.size()) expectAlike(text.substr(0, at) + stray + text.substr(at + 1));
      }
  }
}

}  // namespace
}  // namespace vyn::server::precomp
