/*
 * Checks that links survive a trip through their text, JSON-map and CBOR-map forms, that blob
 * links decode their inline data, and that clones share nothing mutable. Most tests walk a table
 * whose rows hold an input and either the expected result or the expected error reason, an empty
 * reason meaning the row must succeed. Two helpers build hash texts from fixed bytes, so that
 * absolute links can be spelled out in the rows. The last test covers the JSON tree reader and
 * writer on their own, mainly the sign of zero.
 */
#include "src/format/link/link.hpp"

#include <gtest/gtest.h>

#include "src/format/link/tree_json.hpp"
#include "src/format/link/values.hpp"

namespace vyn::format::link {
namespace {

// Gives "<absent>" for a missing field, so an error lacking the field fails a comparison visibly
// instead of looking like an empty value. The error must not be null, because the result of
// asError is used unchecked.
std::string own(const errors::Err& e, std::string_view key) {
  auto [v, ok] = errors::asError(e)->Fields().Get(key);
  return ok ? v.text() : "<absent>";
}

// Content hashes carry an ID besides digest and size, unlike the part hash built below. The bytes
// are constant, so repeated calls give the same text.
std::string qhash() {
  auto h = std::make_shared<hash::Hash>();
  h->Type = {hash::Q, hash::Unencrypted};
  h->Digest = eth::Bytes(32, 0x21);
  h->Size = 77;
  h->ID = id::NewID(id::Q, eth::Bytes(20, 0x44));
  return h->String();
}

// The size of 100 matches the "#0-99" row of the text table, whose range spans the whole part.
std::string parthash() {
  auto h = std::make_shared<hash::Hash>();
  h->Type = {hash::QPart, hash::Unencrypted};
  h->Digest = eth::Bytes(32, 0x22);
  h->Size = 100;
  return h->String();
}

TEST(Link, TextTable) {
  const std::string q = qhash(), p = parthash();
  struct Case {
    std::string text;
    std::string reason;   // "" when valid
    std::string written;  // the text written back ("" = same as text)
    // The defaults are those of a fresh link, meaning no range, so rows that omit them also assert
    // that none was read. Both ends of a range are inclusive: "#5-9" gives offset 5 and length 9 -
    // 5 + 1 = 5. A suffix range such as "#-100" is held as offset -1 with length 100.
    int64_t off = 0, len = -1;
  };
  const Case cases[] = {
      {"/plyx/" + q, "selector required"},
      {"/plyx/" + p + "#0-99", "", "", 0, 100},
      {"/plyx/" + p + "/meta", "content part links may not specify a selector or path"},
      {"/plyx/" + q + "/files/a/b#5-9", "", "", 5, 5},
      {"./meta/a~1b/c", ""},
      {"./files/x#10-", "", "", 10, -1},
      {"./files/x#-100", "", "", -1, 100},
      {"./files/x#0-", "", "./files/x", 0, -1},
      // A segment ending in what reads as a range keeps it when the whole range is written after it.
      {"./files/0x##-", "", "./files/0x##0-", 0, -1},
      {"./meta/x##0-", "", "", 0, -1},
      {"./files/x#1-2/#0-", "", "", 0, -1},
      {"./files/x#9-1#", "", "./files/x#9-1#0-", 0, -1},
      {"./files/x#10-9", "first > last"},
      {"./files/x#1-2-3", "<cause>"},
      {"./meta/x#abc", "", "", 0, -1},
      {"./meta/x#0-9", "byte range not allowed for meta link"},
      {"./rep/x#0-9", "", "", 0, -1},
      {"./blob", ""},
      {"./other/x", "unknown selector"},
      {"./", "selector required"},
      {"/plyx/", "content hash or content part hash required"},
      {"meta/x", "invalid link - relative links must start with './', absolute links with '/plyx/'"},
      {"/plyx/hq__0/meta", "<cause>"},
  };
  for (const auto& c : cases) {
    Link l;
    auto err = l.UnmarshalText(c.text);
    if (!c.reason.empty()) {
      ASSERT_NE(err, nullptr) << c.text;
      auto e = errors::asError(err);
      EXPECT_EQ(e->Op(), "unmarshal link") << c.text;
      // The range error arrives wrapped, so the outer error is the link's and the "byte range"
      // operation is found on its cause.
      if (c.reason == "first > last") {
        EXPECT_EQ(errors::asError(e->Cause())->Op(), "byte range");
      } else if (c.reason == "<cause>") {
        // Here the reason is only a marker: the row asks for some underlying cause without fixing
        // its wording.
        EXPECT_NE(e->Cause(), nullptr);
      } else {
        EXPECT_EQ(e->GetField("reason").first, c.reason) << c.text;
      }
      // A failed read leaves nothing to print or read back.
      continue;
    }
    ASSERT_EQ(err, nullptr) << c.text << ": " << errors::message(err);
    EXPECT_EQ(l.Off, c.off) << c.text;
    EXPECT_EQ(l.Len, c.len) << c.text;
    EXPECT_EQ(l.String(), c.written.empty() ? c.text : c.written);
    // A second, fresh link is needed because reading does not reset earlier contents. Comparing
    // segments as well as text catches a path that prints alike but is split differently.
    Link back;
    ASSERT_EQ(back.UnmarshalText(l.String()), nullptr) << c.text;
    EXPECT_EQ(back.String(), l.String()) << c.text;
    EXPECT_EQ(back.Path.Segments(), l.Path.Segments()) << c.text;
  }
  // The escape "~1" stands for a slash inside a segment, so "a~1b/c" has two segments and not
  // three.
  Link rel;
  ASSERT_EQ(rel.UnmarshalText("./meta/a~1b/c"), nullptr);
  EXPECT_EQ(rel.Path.Segments(), (std::vector<std::string>{"a/b", "c"}));
  // For this selector "#0-9" stays part of the last segment, which is why its table row expects
  // the default offset and length.
  Link rep;
  ASSERT_EQ(rep.UnmarshalText("./rep/x#0-9"), nullptr);
  EXPECT_EQ(rep.Path.Segments(), (std::vector<std::string>{"x#0-9"}));
  Link sel;
  auto err = sel.UnmarshalText("./other/x");
  EXPECT_EQ(own(err, "selector"), "other");
}

TEST(Link, JSONMapForm) {
  Link l;
  auto err = l.UnmarshalJSON(R"({"/":"./meta/a","x":1,".":{"container":"c","auto_update":{"tag":"t"},"other":2}})");
  ASSERT_EQ(err, nullptr) << errors::message(err);
  // The container is taken out of the "." map but not stored, so input text cannot set it.
  EXPECT_EQ(l.Extra.Container, "");
  ASSERT_TRUE(l.Extra.AutoUpdate);
  EXPECT_EQ(l.Extra.AutoUpdate->Tag, "t");
  ASSERT_TRUE(l.Props);
  // The two left are "x" and the "." map; "/" has been consumed.
  EXPECT_EQ(l.Props->size(), 2u);
  // JSON numbers are read as doubles, hence 1.0 and not an integer.
  EXPECT_EQ(l.Props->at("x"), errors::Value(1.0));
  auto* dot = structured::AsMap(l.Props->at("."));
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->size(), 1u);
  EXPECT_TRUE(dot->contains("other"));

  auto js = l.MarshalJSON();
  ASSERT_TRUE(js);
  // Keys come out in byte order, which puts "." before "/" and both before "x". The dropped
  // container does not reappear.
  EXPECT_EQ(*js, R"({".":{"auto_update":{"tag":"t"},"other":2},"/":"./meta/a","x":1})");

  Link bad;
  auto notALink = bad.UnmarshalJSON(R"({"x":1})");
  EXPECT_EQ(errors::asError(notALink)->Op(), "link.UnmarshalMap");
  EXPECT_EQ(own(notALink, "reason"), "not a link");
  // The "." map converts no types: a value of another kind fails the read, naming the field.
  struct Case {
    // The first text is spliced in as the whole "." map; the second is the dotted name the error
    // must report, such as "auto_update.tag" for a nested value.
    std::string dot, field;
  } wrongKinds[] = {
      {R"({"authorization":5})", "authorization"},
      {R"({"enforce_auth":"true"})", "enforce_auth"},
      {R"({"auto_update":"t"})", "auto_update"},
      {R"({"auto_update":{"tag":7}})", "auto_update.tag"},
  };
  for (const auto& c : wrongKinds) {
    Link w;
    auto e = w.UnmarshalJSON(R"({"/":"./meta/a",".":)" + c.dot + "}");
    ASSERT_NE(e, nullptr) << c.dot;
    EXPECT_EQ(errors::asError(e)->Kind(), errors::K::Invalid) << c.dot;
    EXPECT_EQ(own(e, "field"), c.field) << c.dot;
  }
  Link typed;
  ASSERT_EQ(typed.UnmarshalJSON(R"({"/":"./meta/a",".":{"authorization":"x","enforce_auth":true}})"), nullptr);
  EXPECT_EQ(typed.Extra.Authorization, "x");
  EXPECT_TRUE(typed.Extra.EnforceAuth);

  // 5000 levels are far beyond the bound of 100, so the read must return an error rather than
  // recurse to the end.
  std::string deep(5000, '[');
  EXPECT_NE(bad.UnmarshalJSON(deep + std::string(5000, ']')), nullptr);
  EXPECT_NE(bad.UnmarshalJSON("{"), nullptr);
}

TEST(Link, CBORMapForm) {
  Link l;
  ASSERT_EQ(l.UnmarshalText("/plyx/" + qhash() + "/files/a#-100"), nullptr);
  l.Extra.Authorization = "auth";
  // The "/" property would collide with the link text in the JSON form; the CBOR form must leave
  // it out while keeping "k".
  l.Props = std::make_shared<structured::Map>(structured::Map{{"/", "drop"}, {"k", "v"}});
  auto m = l.MarshalCBOR();
  EXPECT_FALSE(structured::AsMap(m->at("Props"))->contains("/"));
  Link back;
  ASSERT_EQ(back.UnmarshalCBOR(*m), nullptr);
  EXPECT_EQ(back.String(), l.String());
  EXPECT_EQ(back.Off, -1);
  EXPECT_EQ(back.Len, 100);
  EXPECT_EQ(back.Extra.Authorization, "auth");
  EXPECT_TRUE(back.IsSigned());

  // Without a range the link must come back with length -1, since 0 would mean an empty range.
  Link plain;
  ASSERT_EQ(plain.UnmarshalText("./files/a"), nullptr);
  Link plainBack;
  ASSERT_EQ(plainBack.UnmarshalCBOR(*plain.MarshalCBOR()), nullptr);
  EXPECT_EQ(plainBack.Off, 0);
  EXPECT_EQ(plainBack.Len, -1);

  structured::Map wrong{{"Target", "not a hash"}};
  EXPECT_NE(Link().UnmarshalCBOR(wrong), nullptr);
}

TEST(Link, BlobLinks) {
  struct Case {
    structured::Map props;
    std::string reason;  // "" when valid
    eth::Bytes data;
    encryption::Scheme scheme;
  };
  // "AQID" is Base64 for the bytes 1, 2, 3, while a ByteString is taken as raw bytes. The scheme
  // may be given as text or as a Scheme value. Leaving it out means None, but an empty text or a
  // number is an error.
  const Case cases[] = {
      {{{"data", "AQID"}}, "", {1, 2, 3}, encryption::None},
      {{{"data", ByteString{{9}}}, {"encryption", "cgck"}}, "", {9}, encryption::ClientGen},
      {{{"data", "AQID"}, {"encryption", encryption::ClientGen}}, "", {1, 2, 3}, encryption::ClientGen},
      {{{"data", "AQID"}, {"encryption", ""}}, "invalid encryption scheme", {}, {}},
      {{{"data", "AQID"}, {"encryption", 5}}, "invalid encryption scheme", {}, {}},
      {{{"data", "!!"}}, "invalid base64 encoding of data", {}, {}},
      {{{"data", 12}}, "invalid data type", {}, {}},
      {{}, "invalid data type", {}, {}},
  };
  for (const auto& c : cases) {
    Link l;
    l.Selector = S.Blob;
    l.Props = std::make_shared<structured::Map>(c.props);
    auto b = NewBlobLink(l);
    if (!c.reason.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(errors::asError(b.error())->Op(), "blob link");
      EXPECT_EQ(own(b.error(), "reason"), c.reason);
      continue;
    }
    ASSERT_TRUE(b) << errors::message(b.error());
    EXPECT_EQ(b->Data, c.data);
    EXPECT_EQ(b->EncryptionScheme, c.scheme);
  }
  Link meta;
  meta.Selector = S.Meta;
  EXPECT_EQ(own(NewBlobLink(meta).error(), "reason"), "not a blob");
  // Missing data is reported only when properties are included in the validation, so a link can be
  // checked before its data is attached.
  Link noData;
  noData.Selector = S.Blob;
  EXPECT_EQ(own(noData.Validate(true), "reason"), "no data specified for blob link");
  EXPECT_EQ(noData.Validate(false), nullptr);
}

// The nested map and the auto-update settings are both held by shared pointer, so a memberwise
// copy would let the edits made through the clone show up in the original.
TEST(Link, CloneIsDeep) {
  Link l;
  ASSERT_EQ(l.UnmarshalText("./files/a"), nullptr);
  l.Props = std::make_shared<structured::Map>(
      structured::Map{{"m", std::make_shared<structured::Map>(structured::Map{{"k", "v"}})}});
  l.Extra.AutoUpdate = std::make_shared<AutoUpdate>(AutoUpdate{"t"});
  Link c = l.Clone();
  (*structured::AsMap(c.Props->at("m")))["k"] = "changed";
  c.Extra.AutoUpdate->Tag = "u";
  EXPECT_EQ(structured::AsMap(l.Props->at("m"))->at("k"), errors::Value("v"));
  EXPECT_EQ(l.Extra.AutoUpdate->Tag, "t");
}

// A tree written as JSON reads back to the same tree: negative zero keeps its sign however it is written,
// and a "-0" inside a string or before a fraction is left as it is.
TEST(TreeJSON, NumbersKeepTheirSignAndStringsTheirText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"-0e3", "-0"},
      {"[-0,0,-0 ,-0]", "[-0,0,-0,-0]"},
      {R"({"a":-0,"b":"-0","c":"x\"-0"})", R"({"a":-0,"b":"-0","c":"x\"-0"})"},
      {"-0.5", "-0.5"},
      {"-10", "-10"},
  };
  // The output is read and written once more to show that it is stable: "-0e3" becomes "-0", which
  // then stays "-0".
  for (const auto& c : cases) {
    auto t = ParseJSONTree(c.in);
    ASSERT_TRUE(t) << c.in;
    auto w = WriteJSONTree(*t);
    ASSERT_TRUE(w) << c.in;
    EXPECT_EQ(*w, c.out) << c.in;
    auto back = ParseJSONTree(*w);
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(*WriteJSONTree(*back), c.out) << c.in;
  }
  // Restoring the sign of zero must not turn bad input into good: adding ".0" after the "-0" of
  // "-01" would yield the valid number "-0.01".
  for (std::string bad : {"-01", "-", "-0-", "[-0,]", "\"-0"})
    EXPECT_FALSE(ParseJSONTree(bad)) << bad;
}

}  // namespace
}  // namespace vyn::format::link
