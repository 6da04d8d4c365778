/*
 * Tests the older token forms with texts made by its own helpers instead of by the encoder. The
 * helpers build claims, sign them with the user's or the KMS key and join the parts, and
 * FromString must then find the right type, signer and embedded token. Later tests cover a token
 * carried inside claims, a signature appended to a current token, and copying claims in both
 * directions. Because the signed bytes are built independently here, a change of item order in the
 * code under test is noticed.
 */
#include <gtest/gtest.h>

#include "eth/rlp/rlp.hpp"
#include "src/format/authtoken/test_tokens.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::authtoken {
namespace {

using namespace testing;
namespace enc = util::encoding;

// Signs the Keccak-256 hash of the text and returns the signature's text form in Base64, the part
// that follows the dot.
std::string sigText(std::string_view signedText, const eth::PrivateKey& k) {
  auto s = eth::Sign(eth::keccak256(signedText), k);
  return enc::Base64Encode(eth::asBytes(sign::NewSig(sign::ES256K, eth::Bytes(s->begin(), s->end())).String()));
}

// A null signer gives the body alone. Otherwise the signature is made over the Base64 text, since
// that is the payload used when reading.
std::string legacyText(const TokenDataLegacy& l, const eth::PrivateKey* signer) {
  const std::string b = enc::Base64Encode(eth::asBytes(*l.MarshalJSON()));
  return signer ? b + "." + sigText(b, *signer) : b;
}

// The bytes the KMS signs for an old-style state-channel authorisation.
eth::Bytes authBytes(const TokenDataLegacy& l) {
  // The order must match Token::encodeLegacySigBytes, including the empty sixth item.
  std::vector<eth::Bytes> items{eth::rlp::encodeBytes(l.QSpaceID.raw()), eth::rlp::encodeBytes(l.QLibID.raw()),
                                eth::rlp::encodeString(l.EthAddr),       eth::rlp::encodeBytes(l.QID.raw()),
                                eth::rlp::encodeString(l.GrantType),     eth::rlp::encodeBytes({}),
                                eth::rlp::encodeUint(l.Expires),         eth::rlp::encodeUint(l.IssuedAt)};
  if (!l.IPGeo.empty()) items.push_back(eth::rlp::encodeString(l.IPGeo));
  return eth::rlp::encodeList(items);
}

// Leaves out library, grant, expiry and authorisation, so these claims are not taken for a client
// token.
TokenDataLegacy plainClaims() {
  TokenDataLegacy l;
  l.EthAddr = userKey().address().hex();
  l.QSpaceID = kSpace;
  return l;
}

TokenDataLegacy clientClaims(std::string addr, std::string ipGeo = "") {
  TokenDataLegacy l = plainClaims();
  l.EthAddr = std::move(addr);
  l.QLibID = kLib;
  l.QID = kQ;
  l.GrantType = "read";
  l.IssuedAt = 1'700'000'000;
  l.Expires = 1'700'003'600;
  l.IPGeo = std::move(ipGeo);
  // The authorisation is signed last, once the fields it covers are final. Changing one of them
  // afterwards would make a different signer come out.
  auto s = eth::Sign(eth::keccak256(authBytes(l)), kmsKey());
  l.AuthSig = sign::NewSig(sign::ES256K, eth::Bytes(s->begin(), s->end()));
  return l;
}

TEST(Legacy, TypeDecisionTable) {
  struct Case {
    std::string name;
    TokenDataLegacy claims;
    const eth::PrivateKey* signer;
    // The type depends on which claims are set and who signed.
    const tokenType* type;  // null when decoding fails
    std::string reason;
  };
  auto withTx = plainClaims();
  // 64 digits make a complete transaction hash, so that HasEthTxHash() holds after the copy.
  withTx.EthTxHash = "0x" + std::string(64, '7');
  auto withPart = plainClaims();
  withPart.QPHash = partHash()->String();
  auto badAddr = plainClaims();
  badAddr.EthAddr = "not-an-address";
  auto anon = plainClaims();
  anon.EthAddr.clear();  // an anonymous token names no address
  auto anonAFGH = anon;
  anonAFGH.AFGHPublicKey = "afgh";
  // The last two cases differ in who signs the text. The authorisation is signed by the KMS key in
  // both, so a text signed by that same key becomes an editor-signed token and not a client token.
  const Case cases[] = {
      {"signed", plainClaims(), &userKey(), Types.Plain(), ""},
      {"signed with tx", withTx, &userKey(), Types.Tx(), ""},
      {"signed with part hash", withPart, &userKey(), Types.Node(), ""},
      {"signed, unreadable address", badAddr, &userKey(), nullptr, "invalid ethereum address"},
      {"unsigned", anon, nullptr, Types.Anonymous(), ""},
      {"unsigned with AFGH key", anonAFGH, nullptr, nullptr, "anonymous token may not have AFGH key"},
      {"client", clientClaims("0xabc"), &userKey(), Types.Client(), ""},
      {"client signed by the KMS itself", clientClaims(kmsKey().address().hex()), &kmsKey(), Types.EditorSigned(), ""},
  };
  for (const auto& c : cases) {
    const std::string text = legacyText(c.claims, c.signer);
    auto t = FromString(text);
    // Rows without a type must fail, and the reason field in the message shows which check refused
    // them.
    if (!c.type) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_NE(errors::message(t.error()).find("reason [" + c.reason + "]"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name << ": " << errors::message(t.error());
    auto& tok = **t;
    EXPECT_EQ(tok.Type, c.type) << c.name;
    EXPECT_EQ(tok.Format, Formats.Legacy());
    EXPECT_EQ(tok.SigType, c.signer ? SigTypes.ES256K() : SigTypes.Unsigned());
    // The text read is kept, so it comes back unchanged even though the claims were taken apart.
    EXPECT_EQ(tok.String(), text);
    if (c.type == Types.Client()) {
      ASSERT_TRUE(tok.Embedded);
      EXPECT_EQ(tok.Embedded->Type, Types.StateChannel());
      // This is not a full address, which shows that a state channel keeps it as text in the
      // subject.
      EXPECT_EQ(tok.Embedded->Subject, "0xabc");
      EXPECT_EQ(tok.EthAddr,
                userKey().address());  // filled from the signature by validation
      // The KMS signer is found in the authorisation and not in the outer signature, so the user's
      // address is refused.
      EXPECT_EQ(tok.VerifyKMSSigner(kmsKey().address()), nullptr);
      EXPECT_NE(tok.VerifyKMSSigner(userKey().address()), nullptr);
      const std::string ex = tok.Explain();
      EXPECT_TRUE(ex.starts_with("legacy token: ")) << ex;
      EXPECT_NE(ex.find("\nEMBEDDED\n    MAPPED PREFIX                ascs__ | asc=state-channel s=ES256K __=legacy"), std::string::npos) << ex;
    }
    if (c.type == Types.EditorSigned()) {
      // An editor-signed token keeps the address text as its subject, and with one signer for both
      // parts nothing is embedded.
      EXPECT_EQ(tok.Subject, kmsKey().address().hex());
      EXPECT_EQ(tok.Embedded, nullptr);
    }
  }
}

TEST(Legacy, AuthorisationCoversEightOrNineItems) {
  // The region decides the item count: 8 without it, 9 with it.
  for (std::string ipGeo : {"", "eu-west"}) {
    auto l = clientClaims("0xabc", ipGeo);
    auto t = FromString(legacyText(l, &userKey()));
    ASSERT_TRUE(t) << errors::message(t.error());
    auto payload = (*t)->Embedded->payloadBytes();
    ASSERT_TRUE(payload);
    // Byte equality proves that the payload rebuilt from the claims is the one the KMS key signed.
    EXPECT_EQ(*payload, authBytes(l));
    auto list = eth::rlp::decode(*payload);
    ASSERT_TRUE(list);
    EXPECT_EQ(*eth::rlp::countItems(list->payload), ipGeo.empty() ? 8u : 9u);
    EXPECT_EQ((*t)->Embedded->IPGeo(), ipGeo);
  }
}

TEST(Legacy, CarriedAndLegacySignedTokens) {
  const std::string plain = *validToken(Types.Plain(), Formats.Cbor())->Encode();
  auto carrier = plainClaims();
  carrier.EthAddr.clear();
  carrier.Tok = plain;
  // A carried text counts only together with a valid content id.
  carrier.QID = kQ;
  auto carried = FromString(legacyText(carrier, nullptr));
  ASSERT_TRUE(carried) << errors::message(carried.error());
  // Type and format are those of the carried token; nothing of the wrapping claims remains.
  EXPECT_EQ((*carried)->Type, Types.Plain());
  EXPECT_EQ((*carried)->Format, Formats.Cbor());
  // With the id unset the carried text is ignored, and the remaining unsigned claims give an
  // anonymous token.
  carrier.QID = id::ID();
  auto ignored = FromString(legacyText(carrier, nullptr));
  ASSERT_TRUE(ignored);
  EXPECT_EQ((*ignored)->Type, Types.Anonymous());

  const std::string sc = *stateChannel()->Encode();
  // The signature is made over the complete state-channel text, prefix included.
  const std::string signedText = sc + "." + sigText(sc, userKey());
  auto ls = FromString(signedText);
  ASSERT_TRUE(ls) << errors::message(ls.error());
  EXPECT_EQ((*ls)->Type, Types.Client());
  EXPECT_EQ((*ls)->Format, Formats.LegacySigned());
  EXPECT_EQ((*ls)->EthAddr, userKey().address());
  ASSERT_TRUE((*ls)->Embedded);
  EXPECT_EQ((*ls)->Embedded->String(), sc);
  EXPECT_EQ((*ls)->String(), signedText);
  // The trusted address is that of the KMS key behind the embedded token, not of the user who
  // signed around it.
  EXPECT_TRUE(FromStringTrusted(signedText, kmsKey().address()));
  const std::string ex = (*ls)->Explain();
  EXPECT_TRUE(ex.starts_with("legacy-signed token: " + signedText + "\n")) << ex;
  // The embedded token is explained as a full token, so its own text opens the block at four
  // blanks.
  EXPECT_NE(ex.find("\nEMBEDDED\n    " + sc + "\n"), std::string::npos) << ex;

  // A second signature leaves a dot in the part before the last one, which is refused before the
  // inner token is decoded.
  auto twice = FromString(signedText + "." + sigText(sc, userKey()));
  ASSERT_FALSE(twice);
  EXPECT_NE(errors::message(twice.error()).find("reason [multiple legacy signatures!]"), std::string::npos);
}

TEST(Legacy, WritingAndReadingBack) {
  // A token written in the legacy form reads back with the same type and signer.
  auto t = validToken(Types.Plain(), Formats.Legacy());
  (*t->Ctx)["vyn:ip-geo"] = "eu";
  t->Grant.clear();
  auto plain = New(Types.Plain(), Formats.Legacy(), SigTypes.Unsigned());
  plain->SID = kSpace;
  ASSERT_EQ(plain->SignWith(userKey()), nullptr);
  auto text = plain->Encode();
  ASSERT_TRUE(text) << errors::message(text.error());
  // The dot shows that a signature was written after the body.
  ASSERT_NE(text->find('.'), std::string::npos);
  auto back = FromString(*text);
  ASSERT_TRUE(back) << errors::message(back.error());
  EXPECT_EQ((*back)->Type, Types.Plain());
  // Recovering the signer from the text read back proves that the signature still covers the same
  // Base64 body.
  EXPECT_EQ(*(*back)->SignerAddress(), userKey().address());

  // "vyn:ip-geo" travels as "ip_geo", never inside "ctx".
  auto sc = stateChannel(Formats.Legacy());
  TokenDataLegacy l;
  l.CopyFromTokenData(*sc);
  EXPECT_EQ(l.IPGeo, "eu-west");
  ASSERT_TRUE(l.Ctx);
  EXPECT_FALSE(l.Ctx->contains("vyn:ip-geo"));
  const std::string js = l.String();
  // The region stands before the context, and the context keeps only the remaining entry.
  EXPECT_NE(js.find("\"ip_geo\":\"eu-west\",\"ctx\":{\"num\":7}"), std::string::npos) << js;
  TokenDataLegacy read;
  ASSERT_EQ(read.UnmarshalJSON(js), nullptr);
  auto into = New(Types.Unknown(), Formats.Legacy(), SigTypes.Unsigned());
  read.CopyToTokenData(*into, Types.StateChannel());
  EXPECT_EQ(into->IPGeo(), "eu-west");
  // The address was written as text, and reading it for a state channel puts it in the subject.
  EXPECT_EQ(into->Subject, sc->EthAddr.hex());

  // Claims without a space ID write "qspace_id":"", which cannot be read back.
  TokenDataLegacy empty;
  EXPECT_NE(TokenDataLegacy().UnmarshalJSON(empty.String()), nullptr);

  // A client token written in the legacy form carries its embedded token's claims and signature.
  auto client = validToken(Types.Client(), Formats.Json());
  // The recursion in CopyFromTokenData takes the content id and signature from the embedded token,
  // while the AFGH key comes from the client. The client's own signature is not copied.
  TokenDataLegacy fromClient;
  fromClient.CopyFromTokenData(*client);
  EXPECT_EQ(fromClient.QID, kQ);
  EXPECT_EQ(fromClient.AuthSig, client->Embedded->Signature);
  EXPECT_EQ(fromClient.AFGHPublicKey, "afgh");
}

}  // namespace
}  // namespace vyn::format::authtoken
