/*
 * Exercises the rules per token type and the signed-link check. Most table cases start from a good
 * token, break one thing and compare the collected reasons as an ordered list, so reordering the
 * checks in Token::Validate can fail a case even when its messages stay the same. The other tests
 * read the fields of the errors and follow a link token through encoding, decoding and expiry.
 */
#include <gtest/gtest.h>

#include "src/errors/error_list.hpp"
#include "src/format/authtoken/test_tokens.hpp"

namespace vyn::format::authtoken {
namespace {

using namespace testing;

// The reasons (or ops, for errors without a reason) collected by a failed validation, in order.
std::vector<std::string> reasons(const errors::Err& err) {
  std::vector<std::string> out;
  auto e = errors::asError(err);
  if (!e) return out;
  EXPECT_EQ(e->Op(), "validate auth token");
  auto cause = e->Cause();
  std::vector<errors::Err> list;
  // The cause may be a list or a single error; a single one is treated as a list of one so that
  // the loop handles both.
  if (auto l = std::dynamic_pointer_cast<errors::ErrorList>(cause)) list = l->Errors;
  else list = {cause};
  for (const auto& c : list) {
    auto r = errors::asError(c);
    auto reason = own(c, "reason");
    // An embedded token's error has no reason of its own, so it shows up by its op, "validate auth
    // token".
    out.push_back(reason != "<absent>" ? reason : r ? r->Op() : errors::message(c));
  }
  return out;
}

using Reasons = std::vector<std::string>;

// An empty want means that the token must be valid.
TEST(Validate, RulesPerType) {
  struct Case {
    std::string name;
    std::function<TokenPtr()> make;
    Reasons want;
  };
  const Case cases[] = {
      {"tx without hash, with qid",
       [] {
         // Starts unsigned and is signed last, so the signature rules pass and only the two claim
         // errors remain.
         auto t = New(Types.Tx(), Formats.Json(), SigTypes.Unsigned());
         t->SID = kSpace;
         t->QID = kQ;
         t->SignWith(userKey());
         return t;
       },
       {"tx-hash missing", "qid not allowed"}},
      {"state-channel without subject or context",
       [] {
         // Both are cleared because either one alone satisfies a state channel.
         auto t = stateChannel();
         t->Subject.clear();
         t->Ctx = nullptr;
         return t;
       },
       {"subject missing"}},
      {"state-channel with context only",
       [] {
         auto t = stateChannel();
         t->Subject.clear();
         return t;
       },
       {}},
      {"state-channel signed by anyone",
       [] {
         // Signing with this key still gives a valid token, as Validate compares no signer for
         // state channels.
         auto t = stateChannel();
         t->SignWith(userKey());
         return t;
       },
       {}},
      {"editor-signed naming another signer",
       [] {
         auto t = validToken(Types.EditorSigned(), Formats.Json());
         // The signature is left alone, so it no longer belongs to the address that the token
         // names.
         t->EthAddr = kmsKey().address();
         return t;
       },
       {"invalid trust address or auth token tampered with"}},
      {"anonymous with a signature",
       [] {
         // Changing the type of a signed plain token keeps its signature type and bytes. The bytes
         // are reported once by the signature rules and once by the anonymous branch; clearing the
         // address keeps "address not allowed" out of the list.
         auto t = validToken(Types.Plain(), Formats.Json());
         t->Type = Types.Anonymous();
         t->EthAddr = eth::Address();
         return t;
       },
       {"invalid signature type", "signature not allowed", "signature not allowed"}},
      {"client without embedded token",
       [] {
         // A client token may be unsigned, so the missing embedded token is the only error.
         auto t = New(Types.Client(), Formats.Json(), SigTypes.Unsigned());
         t->SID = kSpace;
         return t;
       },
       {"embedded token missing"}},
      {"unsigned client with an invalid embedded token",
       [] {
         auto t = New(Types.Client(), Formats.Json(), SigTypes.Unsigned());
         t->SID = kSpace;
         t->Embedded = stateChannel();
         // The fault lies in the inner token, yet the outer list has just one entry for it,
         // whatever the inner list holds.
         t->Embedded->Grant.clear();
         return t;
       },
       {"validate auth token"}},
      {"signed-link with a library source and no link",
       [] {
         auto t = validToken(Types.SignedLink(), Formats.Json());
         // Replacing the whole "vyn" map also removes the link. The library id is not empty, so
         // the source is reported as invalid and not as missing.
         auto vyn = std::make_shared<structured::Map>();
         (*vyn)["src"] = kLib.String();
         (*t->Ctx)["vyn"] = vyn;
         return t;
       },
       {"ctx/vyn/lnk missing", "ctx/vyn/src invalid"}},
      {"node without part hash",
       [] {
         // Node tokens need a signature, so this one is signed to leave the part hash as the only
         // gap.
         auto t = New(Types.Node(), Formats.Json(), SigTypes.Unsigned());
         t->SID = kSpace;
         t->SignWith(userKey());
         return t;
       },
       {"qp-hash missing"}},
      {"editor-signed expiring before issue",
       [] {
         auto t = validToken(Types.EditorSigned(), Formats.Json());
         // One millisecond too early fails, while the next case, with equal times, passes;
         // together they fix the boundary.
         t->Expires = kIssued.Add(std::chrono::milliseconds(-1));
         return t;
       },
       {"expires before issued at"}},
      {"editor-signed expiring at issue",
       [] {
         auto t = validToken(Types.EditorSigned(), Formats.Json());
         t->Expires = kIssued;
         return t;
       },
       {}},
      {"plain without space and with claims",
       [] {
         // The space id is checked before the rules of the type, so its error comes first.
         auto t = validToken(Types.Plain(), Formats.Json());
         t->SID = id::ID();
         t->Subject = "x";
         t->Grant = "read";
         return t;
       },
       {"space id missing", "subject not allowed", "grant not allowed"}},
      {"state-channel marked unsigned",
       [] {
         // The signature rules reject the unsigned type, and the state-channel branch then asks
         // for a signature on its own, hence two errors.
         auto t = stateChannel();
         t->SigType = SigTypes.Unsigned();
         return t;
       },
       {"invalid signature type", "signature missing"}},
  };
  for (const auto& c : cases) {
    auto t = c.make();
    auto err = t->Validate();
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << errors::message(err);
      continue;
    }
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(reasons(err), c.want) << c.name;
  }
  // The unknown type fails in the descriptor checks, so the cause is that error and no field rules
  // have run.
  auto unknown = New(Types.Unknown(), Formats.Json(), SigTypes.Unsigned());
  auto err = unknown->Validate();
  EXPECT_EQ(errors::asError(errors::asError(err)->Cause())->Op(), "validate token type");
}

TEST(Validate, TimeOrderFieldsAndClaimsText) {
  auto t = validToken(Types.EditorSigned(), Formats.Json());
  t->Expires = kIssued.Add(std::chrono::milliseconds(-1));
  auto err = t->Validate();
  auto field = errors::asError(errors::asError(err)->Cause());
  EXPECT_EQ(field->Op(), "validate field");
  EXPECT_EQ(own(field, "expires"), t->Expires.String());
  EXPECT_EQ(own(field, "issued_at"), kIssued.String());
  // Finding the subject in the token field shows that the error carries the claims as JSON.
  EXPECT_NE(own(err, "token").find("\"sub\":\"editor\""), std::string::npos);
  EXPECT_EQ(own(err, "type"), "editor-signed");
}

TEST(VerifySignedLink, ChecksTypeTimesSourceAndPath) {
  auto link = validToken(Types.SignedLink(), Formats.Json());
  link->Expires = utc::UTC();  // a signed link needs no expiry
  // Signed after the expiry was cleared, so that the signature belongs to the claims being
  // encoded.
  ASSERT_EQ(link->SignWith(userKey()), nullptr);
  // The check runs on a token decoded from its text form, as a received one would be.
  auto t = FromString(*link->Encode());
  ASSERT_TRUE(t);
  auto& tok = **t;
  EXPECT_EQ(tok.VerifySignedLink(kQ.String(), "/meta/a"), nullptr);
  auto wrongPath = tok.VerifySignedLink(kQ.String(), "/meta/b");
  EXPECT_EQ(own(wrongPath, "reason"), "link path differs");
  EXPECT_EQ(own(wrongPath, "expected"), "/meta/a");
  EXPECT_EQ(own(wrongPath, "actual"), "/meta/b");
  // The path is right here, so the failure can come only from the source.
  EXPECT_EQ(own(tok.VerifySignedLink("", "/meta/a"), "reason"), "src differs");

  // Another type, even a valid one, does not vouch for links.
  auto editor = validToken(Types.EditorSigned(), Formats.Json());
  (*editor->Ctx)["vyn"] = structured::Map{{"lnk", "/meta/a"}, {"src", kQ.String()}};
  // The token is signed and carries matching link claims, which leaves its type as the only ground
  // for refusal.
  editor->SignWith(userKey());
  auto notLink = editor->VerifySignedLink(kQ.String(), "/meta/a");
  EXPECT_EQ(own(notLink, "reason"), "not a signed-link token");

  // An expired link token fails; one without expiry does not expire.
  link->Expires = utc::UTC::UnixMilli(1000);
  // Both times lie just after the epoch, so the "not yet valid" check passes and the expiry check
  // is reached.
  link->IssuedAt = utc::UTC::UnixMilli(500);
  link->SignWith(userKey());
  EXPECT_EQ(own(link->VerifySignedLink(kQ.String(), "/meta/a"), "reason"), "token expired");
  // The issue time stays at 500 ms: with no expiry set, age alone does not end a link.
  link->Expires = utc::UTC();
  link->SignWith(userKey());
  EXPECT_EQ(link->VerifySignedLink(kQ.String(), "/meta/a"), nullptr);
  auto bad = validToken(Types.SignedLink(), Formats.Json());
  // An invalid link token fails before its times or path are compared, so the chain of ops is
  // "verify signed link", then "verify token".
  bad->Grant.clear();
  auto e = bad->VerifySignedLink(kQ.String(), "/meta/a");
  EXPECT_EQ(errors::asError(e)->Op(), "verify signed link");
  EXPECT_EQ(errors::asError(errors::asError(e)->Cause())->Op(), "verify token");
}

}  // namespace
}  // namespace vyn::format::authtoken
