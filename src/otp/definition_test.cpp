/*
 * Runs the definition operations end to end against an in-memory store: parameters are parsed and
 * turned into a definition, which is stored, updated, issued from and reported on. The refusal
 * cases compare messages, mostly in full, and where nothing may be stored they also compare the
 * store's write count before and after. Expected codes are recomputed through the same key and
 * password functions that issuing uses, so these tests pin which inputs go into a code rather than
 * its literal text. Each test that needs a store builds its own, so no state passes between tests.
 */
#include "src/otp/definition.hpp"

#include <gtest/gtest.h>

#include "src/otp/codes.hpp"
#include "src/otp/context.hpp"
#include "src/otp/testing.hpp"
#include "src/otp/tokens.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::otp {
namespace {

using testing::MemoryStore;

const auto kTenant = format::id::NewID(format::id::Tenant, eth::BytesView(eth::Address{}.data(), 20));
// Differs from kTenant, so that a test can tell the default KMS id from one given by the "kms"
// parameter.
const auto kKms = format::id::NewID(format::id::KMS, eth::BytesView(eth::HexToAddress("0x1234").data(), 20));
// Ids built this way differ in the last address byte alone and come out the same on every call, so
// a test may call it again wherever it needs the same id text.
std::string groupId(uint8_t b) {
  eth::Address a{};
  a[19] = b;
  return format::id::NewID(format::id::Group, eth::BytesView(a.data(), 20)).String();
}
std::string contentId(uint8_t b) {
  eth::Address a{};
  a[19] = b;
  return format::id::NewID(format::id::Q, eth::BytesView(a.data(), 20)).String();
}

// Gives an empty text on success, so one comparison with a case's error field covers both the
// accepted and the refused cases.
template <class T>
std::string message(const errors::Result<T>& r) {
  return r ? std::string() : errors::message(r.error());
}

CheckRightsFunc allowAll() {
  return [](const format::id::ID&) -> errors::Err { return nullptr; };
}

TEST(Params, KeyColonValueForms) {
  struct Case {
    Json in;
    std::string key, value, error;
  };
  // The key is the three characters before the first colon, and the rest is the value, further
  // colons included: "eml:a:b" gives "a:b". An empty value is accepted. "abc:1" has the right
  // shape and fails only because its key is unknown. Values that are not texts are refused, and a
  // list appears in the message as [a 1.5], not as JSON.
  const Case cases[] = {
      {"ntp:3", "ntp", "3", ""},
      {"exp:", "exp", "", ""},
      {"eml:a:b", "eml", "a:b", ""},
      {"xx:1", "", "", "invalid param format, must start with key ident 'XXX:': xx:1"},
      {"abcd", "", "", "invalid param format, must start with key ident 'XXX:': abcd"},
      {"abc:1", "", "", "invalid or (currently) unsupported parameter type or value: abc:1"},
      {3, "", "", "invalid or (currently) unsupported parameter type or value: 3"},
      {Json::array({"a", 1.5}), "", "", "invalid or (currently) unsupported parameter type or value: [a 1.5]"},
  };
  for (const auto& c : cases) {
    auto r = ParseParam(c.in);
    EXPECT_EQ(message(r), c.error) << c.in.dump();
    if (r) {
      EXPECT_EQ(*r, (std::pair{c.key, c.value}));
    }
  }
  // Later duplicates win; the first failure ends the list.
  auto all = ParseParams({"ntp:1", "sen:8", "ntp:2"});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all->at("ntp").Text(), "2");
  EXPECT_FALSE(ParseParams({"ntp:1", "bad"}));
}

TEST(Definition, JsonCarriesEveryKeyInOrder) {
  OTPDef d;
  d.ID = "QOTPabc";
  d.CreateMillis = 1700000000000;
  d.TargetId = kTenant;
  d.Def = OTPCodeNTP;
  d.KmsId = kKms;
  d.Params = {{"ntp", "3"}, {"eml", "a<b"}, {"sen", Json(8.0)}};
  const std::string want = R"({"id":"QOTPabc","ts":1700000000000,"ti":")" + kTenant.String() + R"(","de":4,"ki":")" +
                           kKms.String() + R"(","mx":0,"ss":0,"pm":{"eml":"a\u003cb","ntp":"3","sen":8}})";
  EXPECT_EQ(*d.Write(), want);
  OTPDefResult r;
  static_cast<OTPDef&>(r) = d;
  // The listed form is the stored form plus a count: the closing brace is cut off the expected
  // text and "cnt" added as the last key.
  EXPECT_EQ(*r.Write(), want.substr(0, want.size() - 1) + R"(,"cnt":0})");
  auto back = DefFromWrite(*d.Write());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Write(), d.Write());
  EXPECT_EQ(message(DefFromWrite("")), "unknown ID or invalid OTP definition");
  auto id = NewOTPDefId();
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("QOTP"));
  // The prefix takes four characters, which leaves at most eleven for the rest of the id.
  EXPECT_LE(id->size(), 15u);
}

TEST(Definition, ParametersByType) {
  struct Case {
    OTPCode type;
    std::vector<Json> params;
    std::string pm, error;  // pm: the JSON of the parameters
  };
  // Type 1 stores its sensitivity as a number whether it came as 8 or "8", while type 4 keeps the
  // text "8" because its parameters are key-colon-value texts; both refuse 0. The type-3 amount is
  // kept as decimal text: the accepted one, 10 to the power 21, would not fit 64 bits.
  const Case cases[] = {
      {1, {8}, R"({"sen":8})", ""},
      {1, {"8"}, R"({"sen":8})", ""},
      {1, {8.5}, R"({"sen":8.5})", ""},
      {1, {0}, "", "invalid parameter for password OTP. 'sensitivity' should be at least 1: 0"},
      {1, {"8a"}, "", "invalid parameter for password OTP. 'sensitivity' should be valid integer: 8a"},
      {1, {8, 9}, "", "invalid parameters for password OTP. expect 1, got 2"},
      {2, {}, R"({"gp":[]})", ""},
      {2, {groupId(1)}, R"({"gp":[")" + groupId(1) + R"("]})", ""},
      {2, {contentId(1)}, "", "invalid group parameter for groups OTP - not a valid group ID: " + contentId(1)},
      {2, {5}, "", "invalid parameter type for groups OTP def: 5"},
      {3, {"1000000000000000000000"}, R"({"ma":"1000000000000000000000"})", ""},
      {3, {"1.5"}, "", "invalid parameter for funding OTP. max amount should be valid integer string: 1.5"},
      {3, {}, "", "invalid parameters for funding OTP. expect 1, got 0"},
      {4, {"ntp:3", "sen:8"}, R"({"ntp":"3","sen":"8"})", ""},
      {4, {"sen:0"}, "", "invalid parameter for password OTP. 'sensitivity' should be at least 1: 0"},
      {9, {}, "", "unknown OTP def type: 9"},
  };
  for (const auto& c : cases) {
    // Without a listing function no type-5 prefix can be assigned, so this test stays clear of the
    // store.
    auto p = MakeDefTypeParams(c.type, c.params, nullptr);
    EXPECT_EQ(message(p), c.error) << int(c.type) << " " << Json(c.params).dump();
    if (!p) continue;
    OTPDef d;
    d.Params = *p;
    // Compares the JSON form, which shows the difference between a number and a text that a lookup
    // of the value could hide.
    EXPECT_EQ(*util::jsonutil::Marshal(d.ToJson()["pm"]), c.pm);
  }
}

TEST(Definition, CreationPrefixesAndRights) {
  MemoryStore store;
  auto make = [&](OTPCode t, std::vector<Json> p, CheckRightsFunc rights = allowAll()) {
    return MakeNewOTPDef(store, rights, kTenant, t, p, 0, kKms);
  };
  auto a = make(5, {"xpx:A", "sen:10"});
  auto b = make(5, {"xpx:B"});
  ASSERT_TRUE(a && b) << message(a) << message(b);
  // Names no prefix, so creation has to pick one that avoids the A and B already stored.
  auto c = make(5, {"sen:10"});
  ASSERT_TRUE(c);
  const std::string assigned = *c->Params.at("xpx").Text();
  EXPECT_EQ(assigned.size(), 1u);
  EXPECT_NE(assigned, "A");
  EXPECT_NE(assigned, "B");
  // No definition holds exactly "Bz", but it begins with the B in use, and a code starting with
  // "Bz" would also start with "B". The refused definition is not listed either: the three entries
  // counted below are a, b and c.
  EXPECT_EQ(message(make(5, {"xpx:Bz"})), "invalid NTP definition - prefix already used: Bz");
  // Stored under the id with every key; listed; the KMS id from "kms" when given.
  EXPECT_EQ(store.list.size(), 3u);
  EXPECT_EQ(*DefFromWrite(store.meta.at(a->ID))->Write(), *a->Write());
  EXPECT_EQ(a->KmsId, kKms);
  // The tenant's id serves here only as a value other than the default kKms.
  auto k = make(4, {"kms:" + kTenant.String()});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->KmsId, kTenant);
  // Every object named by "qid" and "gid" passes the rights check; nothing is stored on a refusal.
  std::vector<std::string> checked;
  // Records the id before answering, so a refused object shows up in the list and the ones after
  // it do not. That is how the expected list proves that checking stops at group 2 and never
  // reaches group 3.
  auto refuse = [&](const format::id::ID& id) -> errors::Err {
    checked.push_back(id.String());
    return id.String() == groupId(2) ? Fail("no rights on " + id.String()) : nullptr;
  };
  const int writes = store.writes;
  auto r = make(4, {"qid:" + contentId(1), "gid:" + groupId(1) + "," + groupId(2) + "," + groupId(3)}, refuse);
  EXPECT_EQ(message(r), "no rights on " + groupId(2));
  EXPECT_EQ(checked, (std::vector<std::string>{contentId(1), groupId(1), groupId(2)}));
  EXPECT_EQ(store.writes, writes);
  // The account whose rights were checked is recorded with the objects it named, and only then; it cannot
  // be given as a parameter.
  const auto maker = eth::HexToAddress("0x00000000000000000000000000000000000000c1");
  auto named = MakeNewOTPDef(store, allowAll(), kTenant, 4, {"qid:" + contentId(1)}, 0, kKms, maker);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named->Params.at("cby").Text(), eth::toChecksumHex(maker));
  EXPECT_EQ(*DefFromWrite(store.meta.at(named->ID))->Params.at("cby").Text(), eth::toChecksumHex(maker));
  auto plain = MakeNewOTPDef(store, allowAll(), kTenant, 4, {"sen:10"}, 0, kKms, maker);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Params.contains("cby"));
  // The key "cby" is refused at parsing like an unknown one, so this creation fails even though
  // every right is granted.
  EXPECT_FALSE(make(4, {"cby:0x00000000000000000000000000000000000000c2"}));
}

// A stored definition may hold "qid" and "gid" in any JSON form. Every object that a reader of the
// redemption takes from either (GetContentID, GetGroupIds) passes the rights check, and a form the check
// cannot judge is refused before any object is checked.
TEST(Definition, RightsCheckedInEveryFormTheReadersTake) {
  // The message for "qid" is contained in the longer one for "gid", and the cases match by
  // substring, so the "gid" cases have to expect the longer text to tell the two apart.
  const std::string formError = "must be a text";
  const std::string gidFormError = "must be a text or a list of texts";
  struct Case {
    const char* name;
    Json pm;
    std::vector<std::string> checked;  // in order
    std::string error;                 // a part of the message; empty: accepted
  };
  const std::string g1 = groupId(1), g2 = groupId(2), g3 = groupId(3), q1 = contentId(1);
  // The form of the whole value is judged before any right is: a list of g2 and 7 fails on the 7
  // with nothing checked, although g2 would be refused. A text is split at commas but a list item
  // is not, so "g1,g3" as one item is an invalid id. Order is kept, so the list g3, g2, g1 stops
  // after g2, and "qid" is checked before "gid".
  const Case cases[] = {
      {"gid text", {{"gid", g1 + "," + g3}}, {g1, g3}, ""},
      {"gid text, refused group", {{"gid", g1 + "," + g2 + "," + g3}}, {g1, g2}, "no rights on " + g2},
      {"gid list", {{"gid", Json::array({g1, g3})}}, {g1, g3}, ""},
      {"gid list, refused group", {{"gid", Json::array({g3, g2, g1})}}, {g3, g2}, "no rights on " + g2},
      {"gid empty list", {{"gid", Json::array()}}, {}, ""},
      {"gid list item with a comma", {{"gid", Json::array({g1 + "," + g3})}}, {}, "invalid"},
      {"gid list with a number", {{"gid", Json::array({g1, 7})}}, {}, gidFormError},
      {"gid list with a refused group and a number", {{"gid", Json::array({g2, 7})}}, {}, gidFormError},
      {"gid nested list", {{"gid", Json::array({Json::array({g2})})}}, {}, gidFormError},
      {"gid object", {{"gid", {{"a", g2}}}}, {}, gidFormError},
      {"gid number", {{"gid", 7}}, {}, gidFormError},
      {"gid bool", {{"gid", true}}, {}, gidFormError},
      {"gid null", {{"gid", nullptr}}, {}, gidFormError},
      {"qid text", {{"qid", q1}}, {q1}, ""},
      {"qid text and gid list", {{"qid", q1}, {"gid", Json::array({g2})}}, {q1, g2}, "no rights on " + g2},
      {"qid list", {{"qid", Json::array({q1})}}, {}, formError},
      {"qid number", {{"qid", 7}}, {}, formError},
      {"qid object", {{"qid", {{"q", q1}}}}, {}, formError},
      {"qid null", {{"qid", nullptr}}, {}, formError},
  };
  for (const auto& c : cases) {
    // The definition is read from JSON because a creation parameter such as "gid:..." yields a
    // text and could not carry a number, an object or null.
    Json j = {{"id", "QOTPx"}, {"ti", kTenant.String()}, {"de", 4}, {"pm", c.pm}};
    auto d = DefFromJson(j);
    ASSERT_TRUE(d) << c.name;
    std::vector<std::string> checked;
    auto e = d->checkObjectsRights([&](const format::id::ID& id) -> errors::Err {
      checked.push_back(id.String());
      return id.String() == g2 ? Fail("no rights on " + id.String()) : nullptr;
    });
    // Compared for refused cases too, since the point at which checking stopped is part of what
    // each case expects.
    EXPECT_EQ(checked, c.checked) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << errors::message(e);
      // What the redemption reads of an accepted definition is what was checked.
      Context cxt(std::make_shared<OTPDef>(*d));
      auto groups = cxt.GetGroupIds();
      // Reading the groups has to succeed for every accepted definition, including one with only a
      // "qid".
      ASSERT_TRUE(groups) << c.name;
      for (const auto& g : *groups)
        EXPECT_NE(std::find(checked.begin(), checked.end(), g), checked.end()) << c.name << ": " << g;
      // Skipped when no content id is read, as for an accepted definition that has only "gid".
      if (auto q = cxt.GetContentID())
        EXPECT_NE(std::find(checked.begin(), checked.end(), q->String()), checked.end()) << c.name;
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_NE(errors::message(e).find(c.error), std::string::npos) << c.name << ": " << errors::message(e);
    }
  }
}

// The cases cover three outcomes: keys that cannot be updated, values that do not parse, and
// accepted changes. Each case starts from the definition as created, because UpdateOTPDef takes it
// by value, so one case's change is not seen by the next.
TEST(Definition, Updates) {
  MemoryStore store;
  auto d = MakeNewOTPDef(store, allowAll(), kTenant, 5, {"xpx:C", "ntp:2"}, 0, kKms);
  ASSERT_TRUE(d);
  struct Case {
    std::vector<Json> params;
    std::string error;
    std::function<void(const OTPDef&)> check;
  };
  // A prefix can be removed but not set, so even the present value "C" is refused. An empty value,
  // as in "xpx:", removes the key instead of storing an empty text.
  const Case cases[] = {
      {{"sen:4"}, "update 'sen' currently not supported", nullptr},
      {{"qid:" + contentId(1)}, "update 'qid' currently not supported", nullptr},
      {{"xpx:C"}, "currently can only remove NTP prefix", nullptr},
      {{"max:ten"}, "parsing \"ten\": invalid syntax", nullptr},
      {{"max:10"}, "", [](const OTPDef& u) { EXPECT_EQ(u.Max, 10); }},
      {{"ntp:5", "sku:x"}, "", [](const OTPDef& u) { EXPECT_EQ(*u.Params.at("sku").Text(), "x"); }},
      {{"xpx:"}, "", [](const OTPDef& u) { EXPECT_FALSE(u.Params.contains("xpx")); }},
  };
  for (const auto& c : cases) {
    const int writes = store.writes;
    auto u = UpdateOTPDef(*d, c.params, store, allowAll());
    EXPECT_EQ(message(u), c.error) << Json(c.params).dump();
    // An accepted update writes exactly once and a refused one not at all.
    EXPECT_EQ(store.writes, writes + (u ? 1 : 0));
    if (u && c.check) {
      c.check(*u);
      // The returned definition has to match what was stored, or the caller would go on with a
      // state that the store does not hold.
      EXPECT_EQ(store.meta.at(d->ID), *u->Write());
    }
  }
  // A changed "gid" needs rights on every group it names, as at creation.
  auto refuse = [](const format::id::ID& id) -> errors::Err { return Fail("no rights on " + id.String()); };
  const int writes = store.writes;
  EXPECT_EQ(message(UpdateOTPDef(*d, {"gid:" + groupId(4)}, store, refuse)), "no rights on " + groupId(4));
  EXPECT_EQ(store.writes, writes);
  // The same update passes once rights are granted, so the refusal above came from the rights
  // check and not from the key.
  EXPECT_TRUE(UpdateOTPDef(*d, {"gid:" + groupId(4)}, store, allowAll()));
}

TEST(Definition, IssueByType) {
  MemoryStore store;
  auto tp = testing::TestProvider();
  // Derives an address from issuer and user alone, so the test can call it again to work out the
  // user id that issuing should give.
  auto userAddr = [](std::string_view issuer, std::string_view user) -> errors::Result<eth::Address> {
    auto h = eth::keccak256(std::string(issuer) + "/" + std::string(user));
    return eth::BytesToAddress(eth::BytesView(h.data(), 32));
  };
  // The issue time is fixed, so that repeated calls differ only in definition, ordinal and
  // parameters.
  auto issue = [&](OTPDef& d, uint32_t ord, std::vector<Json> p = {}) {
    return makeOTPType(d, 1700000000000, ord, p, userAddr, *tp);
  };

  // Type 1: a token with exactly iid, iat, id, ord, otp and a four-digit PIN of the key's seed.
  auto pw = MakeNewOTPDef(store, allowAll(), kTenant, 1, {12}, 0, kKms);
  ASSERT_TRUE(pw);
  auto r1 = issue(*pw, 3);
  ASSERT_TRUE(r1) << message(r1);
  auto raw = util::encoding::Base64Decode(r1->Token);
  auto claims = Json::parse(raw->begin(), raw->end());
  std::vector<std::string> keys;
  for (auto it = claims.begin(); it != claims.end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order they have in the token, which is not alphabetical, so
  // reordering the claims fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"iid", "iat", "id", "ord", "otp"}));
  auto kb = getKeyBytes(pw->ID, *tp);
  const std::string issuer = kTenant.String();
  // The password comes from the ordinal 3, the sensitivity 12, the definition's key and the issuer
  // text as context. The PIN uses the same ordinal but the seed, and is formatted to four digits.
  EXPECT_EQ(claims["otp"], genOrdPassword(3, 12, kb->aes, eth::asBytes(issuer)));
  EXPECT_EQ(r1->Factor, formatPIN(getPINFromOrd(3, kb->seed, 4), 4));
  EXPECT_EQ(r1->Factor.size(), 4u);
  // Here -1 stands for no starting count, which this type does not have; type 4 below returns a
  // real one.
  EXPECT_EQ(r1->initNTPCount, -1);
  EXPECT_EQ(r1->ToJson().dump(), R"({"token":")" + r1->Token + R"(","factor":")" + r1->Factor + R"("})");

  // Type 2: the request's groups replace the stored ones.
  auto gr = MakeNewOTPDef(store, allowAll(), kTenant, 2, {groupId(1)}, 0, kKms);
  auto stored = DecodeGroupsToken(issue(*gr, 0)->Token);
  EXPECT_EQ(stored->GroupIds, (std::vector<std::string>{groupId(1)}));
  auto given = DecodeGroupsToken(issue(*gr, 1, {groupId(2), groupId(3)})->Token);
  EXPECT_EQ(given->GroupIds, (std::vector<std::string>{groupId(2), groupId(3)}));
  EXPECT_EQ(given->Ord, 1u);
  EXPECT_EQ(given->IssuerIDStr, issuer);

  // Type 3: the stored maximum, or the request's.
  auto fd = MakeNewOTPDef(store, allowAll(), kTenant, 3, {"500"}, 0, kKms);
  EXPECT_EQ(DecodeFundToken(issue(*fd, 0)->Token)->MaxAmountStr, "500");
  EXPECT_EQ(DecodeFundToken(issue(*fd, 1, {"-7"})->Token)->MaxAmountStr, "-7");

  // Type 4: the password with the user's e-mail in its context, a user id from the issuer address, the
  // starting count from "cnt"; merged parameters are not stored.
  auto ntp = MakeNewOTPDef(store, allowAll(), kTenant, 4, {"sen:10", "ntp:3"}, 0, kKms);
  // Taken before issuing, so the comparison at the end of this block shows that "eml" and "cnt"
  // did not reach the stored record.
  const std::string before = store.meta.at(ntp->ID);
  auto r4 = issue(*ntp, 2, {"eml:u1", "cnt:2"});
  ASSERT_TRUE(r4) << message(r4);
  auto kb4 = getKeyBytes(ntp->ID, *tp);
  // The context is the issuer text followed directly by the e-mail, so the same ordinal issued to
  // another user gives another password.
  EXPECT_EQ(r4->Token, genOrdPassword(2, 10, kb4->aes, eth::asBytes(issuer + "u1")));
  // The address is derived from the issued password, not from the e-mail, which has entered it
  // only through the password's context.
  auto addr = userAddr(issuer, r4->Token);
  EXPECT_EQ(r4->UserId, format::id::NewID(format::id::User, eth::BytesView(addr->data(), 20)).String());
  EXPECT_EQ(r4->initNTPCount, 2);
  EXPECT_TRUE(r4->Factor.empty());
  EXPECT_EQ(store.meta.at(ntp->ID), before);

  // Type 5: eml and xor are required; the factor is the ticket id, the password that of the ticket id.
  auto tk = MakeNewOTPDef(store, allowAll(), kTenant, 5, {"sen:14"}, 0, kKms);
  // makeOTPType takes the definition by non-const reference, so request parameters may stay in it.
  // Each attempt gets its own copy; otherwise the "xor" of the first could satisfy the second,
  // which has to fail for lack of it.
  OTPDef t1 = *tk;
  EXPECT_EQ(message(issue(t1, 0, {"xor:5"})), "invalid type for parameter - expected string: eml");
  OTPDef t2 = *tk;
  EXPECT_EQ(message(issue(t2, 0, {"eml:u@x.io"})), "invalid param storage format: xor");
  OTPDef t3 = *tk;
  auto r5 = issue(t3, 0, {"eml:u@x.io", "xor:5"});
  ASSERT_TRUE(r5) << message(r5);
  EXPECT_EQ(r5->Factor, genTID(tk->ID, "u@x.io", 5));
  // The end of the ticket id matches 5 written as eight bytes in base58: seven zero bytes give
  // seven 1s, and the value 5 is the sixth digit, "6".
  EXPECT_TRUE(r5->Factor.ends_with(".11111116"));
  auto kb5 = getKeyBytes(tk->ID, *tp);
  // The password depends on the ticket id instead of an ordinal. The e-mail is already part of
  // that id, so the context is the issuer alone.
  EXPECT_EQ(r5->Token, *genTIDPassword(r5->Factor, 14, kb5->aes, eth::asBytes(issuer)));
  EXPECT_EQ(r5->UserId, "u@x.io");

  // A stored sensitivity of 0 or 8.5 issues nothing.
  OTPDef zero = *ntp;
  // Set directly on a copy because creation refuses a sensitivity of 0; issuing has to refuse it
  // again for a record that came by another way.
  zero.Params.insert_or_assign("sen", "0");
  EXPECT_EQ(message(issue(zero, 0)), "invalid OTP sensitivity - must be at least 1: 0");
  OTPDef frac = *pw;
  // Creation accepts 8.5 for type 1, so issuing is where a fraction is stopped.
  frac.Params.insert_or_assign("sen", Json(8.5));
  EXPECT_EQ(message(issue(frac, 0)), "failed to parse numeric param value: parsing \"8.5\": invalid syntax");
}

TEST(Definition, Reports) {
  MemoryStore store;
  auto tp = testing::TestProvider();
  auto d = MakeNewOTPDef(store, allowAll(), kTenant, 4, {"sen:10", "ntp:3"}, 0, kKms);
  auto get = [&](eth::BytesView k, uint8_t s) { return store.GetSegmentCounter(k, s); };
  // "PasswordResult" is left out unless "pwd" is given; with a password that matches no code it is
  // -1, which differs from 0, a known code not yet redeemed.
  EXPECT_EQ(*report(*d, *tp, {}, get), R"({"CntIssued":0,"CntRedeemed":0,"TotalRedemptions":0})");
  EXPECT_EQ(*report(*d, *tp, {"pwd:nothing"}, get),
            R"({"CntIssued":0,"CntRedeemed":0,"PasswordResult":-1,"TotalRedemptions":0})");
  // Ten codes issued; ordinals 0 and 9 redeemed twice and once.
  store.counters[{IssueCounterKey(d->ID), 0}] = 10;
  // Redemption counters are grouped by eight ordinals to a segment, with the remainder as slot:
  // ordinal 0 is segment 0, slot 0, and ordinal 9 is segment 1, slot 1.
  store.counters[{SegmentKey(d->ID, 0), 0}] = 2;
  store.counters[{SegmentKey(d->ID, 1), 1}] = 1;
  auto kb = getKeyBytes(d->ID, *tp);
  const std::string pw9 = genOrdPassword(9, 10, kb->aes, eth::asBytes(kTenant.String() + "u1"));
  // Two ordinals have a count above zero, so "CntRedeemed" is 2, while the total adds the counts,
  // 2 + 1 = 3. The password is that of ordinal 9, redeemed once. It is found only with "eml:u1",
  // because the e-mail is part of its context.
  EXPECT_EQ(*report(*d, *tp, {"eml:u1", "pwd:" + pw9}, get),
            R"({"CntIssued":10,"CntRedeemed":2,"PasswordResult":1,"TotalRedemptions":3})");
  // A refused key among the parameters is left out.
  EXPECT_EQ(*report(*d, *tp, {"sen:4", "eml:u1", "pwd:" + pw9}, get),
            R"({"CntIssued":10,"CntRedeemed":2,"PasswordResult":1,"TotalRedemptions":3})");
}

}  // namespace
}  // namespace vyn::otp
