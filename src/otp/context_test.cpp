/*
 * Builds contexts over small in-memory definitions and checks the typed getters, the group and
 * identity lookups, the numeric reader, the password parameters and the redemption limit. Failures
 * are mostly compared by their full message, so rewording an error in the code under test breaks
 * these cases. Table rows each get a fresh definition, while the password test keeps one shared
 * definition and edits it between calls.
 */
#include "src/otp/context.hpp"

#include <gtest/gtest.h>

#include "eth/common/address.hpp"

namespace vyn::otp {
namespace {

// Success maps to an empty string, so one comparison covers both outcomes and a table row can give
// "" for no error.
template <class T>
std::string message(const errors::Result<T>& r) {
  return r ? std::string() : errors::message(r.error());
}

// The id and target are fixed, so results differ only through the parameters. The target's text is
// also the issuer that opens a password context.
std::shared_ptr<OTPDef> defWith(Params p) {
  auto d = std::make_shared<OTPDef>();
  d->ID = "QOTPabc";
  d->TargetId = format::id::NewID(format::id::Tenant, eth::BytesView(eth::HexToAddress("0x01").data(), 20));
  d->Params = std::move(p);
  return d;
}

TEST(Context, CheckedGetters) {
  // The values use different storage forms: "3" is a text, U32(7) a native number and Json(8) a
  // JSON number. A getter takes just its own form, so "ord" reads as uint32 but not as uint64.
  Context c(defWith({{"pwd", "secret"}, {"ord", ParamValue::U32(7)}, {"ntp", "3"}, {"sen", Json(8)},
                     {"exp", "-5"}, {"gp", Json::array({"a", "b"})}}));
  EXPECT_EQ(message(Context(defWith({})).GetPassword()), "invalid type for parameter - expected string: pwd");
  EXPECT_EQ(*c.GetPassword(), "secret");
  EXPECT_EQ(message(c.GetString("abc")), "invalid context parameter name: abc");
  EXPECT_EQ(message(c.GetStrUint64("pnd")), "invalid / unknown param name: pnd");
  EXPECT_EQ(message(c.GetString("sen")), "invalid type for parameter - expected string: sen");  // a number
  EXPECT_EQ(*c.GetUint32("ord"), 7u);
  EXPECT_EQ(message(c.GetUint32("ntp")), "invalid type for parameter - expected uint32: ntp");  // a text
  EXPECT_EQ(message(c.GetUint64("ord")), "invalid type for parameter - expected uint64: ord");
  EXPECT_EQ(*c.GetStrUint64("ntp"), 3u);
  EXPECT_EQ(message(c.GetStrUint64("sen")), "invalid param storage format: sen");
  EXPECT_EQ(*c.GetStrUint64Opt("nid", 9), 9u);
  EXPECT_EQ(*c.GetStrInt64("exp"), -5);
  EXPECT_EQ(message(c.GetStrUint64("exp")), "parsing \"-5\": invalid syntax");
  EXPECT_EQ(*c.GetStringOpt("eml", "alt"), "alt");
  EXPECT_FALSE(c.GetIDParam("pwd"));
}

TEST(Context, GroupIdsAndIdentity) {
  struct Case {
    Params p;
    std::vector<std::string> groups;
    std::string ident;
  };
  // An empty "gid" still yields one group, the empty text, while a missing one yields none. An
  // empty "eml" counts as present, so "alt" is used only when the key is absent.
  const Case cases[] = {
      {{{"gid", "a,b"}}, {"a", "b"}, "alt"},
      {{{"gid", ""}, {"eml", ""}}, {""}, ""},
      {{{"eml", "u1"}}, {}, "u1"},
  };
  for (const auto& c : cases) {
    Context cx(defWith(c.p));
    EXPECT_EQ(*cx.GetGroupIds(), c.groups);
    EXPECT_EQ(*cx.GetIdentOpt("alt"), c.ident);
  }
}

TEST(Context, NumbersAndPasswordParams) {
  struct Num {
    ParamValue v;
    std::string error;
    int64_t want;
  };
  const Num nums[] = {
      {Json(8), "", 8},
      {"8", "", 8},
      {Json(8.5), "failed to parse numeric param value: parsing \"8.5\": invalid syntax", -1},
      {"8a", "failed to parse numeric param value: parsing \"8a\": invalid syntax", -1},
  };
  for (const auto& n : nums) {
    auto r = Context(defWith({{"sen", n.v}})).getMaybeNum("sen", std::nullopt);
    EXPECT_EQ(message(r), n.error) << n.v.Print();
    // The -1 in the failing rows is only a filler, as the value is compared on success alone.
    if (r) {
      EXPECT_EQ(*r, n.want);
    }
  }
  EXPECT_EQ(message(Context(defWith({})).getOTPPasswordParams(true)), "missing required numeric param: sen");

  auto def = defWith({{"sen", Json(8)}, {"eml", "u1"}});
  Context c(def);
  auto with = c.getOTPPasswordParams(true);
  ASSERT_TRUE(with);
  const std::string issuer = def->TargetId.String();
  EXPECT_EQ(std::string(with->context.begin(), with->context.end()), issuer + "u1");
  EXPECT_EQ(with->sensitivity, 8);
  EXPECT_EQ(with->pinDigits, MinPINDigits);
  auto without = c.getOTPPasswordParams(false);
  EXPECT_EQ(std::string(without->context.begin(), without->context.end()), issuer);
  // The context sees what is set on its definition.
  def->Params.insert_or_assign("pnd", "6");
  EXPECT_EQ(c.getOTPPasswordParams(false)->pinDigits, 6);
  def->Params.insert_or_assign("pnd", "32");
  EXPECT_FALSE(c.getOTPPasswordParams(false));
  // Replaces the refused 32, so that it can't be what fails the next call.
  def->Params.insert_or_assign("pnd", "4");
  def->Params.insert_or_assign("sen", "-1");
  EXPECT_FALSE(c.getOTPPasswordParams(false));
  def->Params.insert_or_assign("eml", Json(5));
  // "sen" is still -1 here, yet the message names "eml": the identity is read before the
  // sensitivity is judged.
  EXPECT_EQ(message(c.getOTPPasswordParams(true)), "invalid type conversion to []byte for param 'eml'");
}

TEST(Context, RedemptionLimit) {
  struct Case {
    Params p;
    uint32_t count;
    std::string error;
  };
  // Without "ntp" the limit is 1. A count equal to the limit fails, so with "3" a count of 2
  // passes and 3 does not; an unreadable limit fails even at 0.
  const Case cases[] = {
      {{}, 0, ""},
      {{}, 1, "NTP password redemptions exceed configured maximum: 1"},
      {{{"ntp", "3"}}, 2, ""},
      {{{"ntp", "3"}}, 3, "NTP password redemptions exceed configured maximum: 3"},
      {{{"ntp", "x"}}, 0, "parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto e = Context(defWith(c.p)).validateNTPCount(ParamValue::U32(c.count));
    EXPECT_EQ(errors::message(e), c.error) << c.count;
  }
  // A merged count may come as a JSON number or a text.
  Context c(defWith({{"ntp", "3"}}));
  EXPECT_FALSE(c.validateNTPCount(Json(2)));
  EXPECT_TRUE(c.validateNTPCount("3"));
}

}  // namespace
}  // namespace vyn::otp
