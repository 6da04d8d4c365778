/*
 * Checks tokens and their claims from the outside: encoding to text and back across types and
 * formats, the byte layout of the payload, copies and accessors, and the refusal of deeply nested
 * data. The tokens and keys come from the shared test helpers, and each test builds its own, so
 * the tests do not depend on their order. The layout test pins exact bytes and key order, so it
 * fails on changes to the wire form that a round trip alone would miss.
 */
#include "src/format/authtoken/token.hpp"

#include <gtest/gtest.h>

#include "eth/common/testing.hpp"
#include "src/format/authtoken/test_tokens.hpp"
#include "src/format/authtoken/token_data.hpp"
#include "src/util/compress/compress.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::authtoken {
namespace {

using namespace testing;

const tokenType* allTypes[] = {Types.Anonymous(), Types.Tx(),         Types.StateChannel(),
                               Types.Client(),    Types.Plain(),      Types.EditorSigned(),
                               Types.Node(),      Types.SignedLink(), Types.ClientSigned()};
// With the nine types above this makes 45 pairs. The round trip skips two of them, the custom form
// for the two types that need a subject, and runs 43.
const tokenFormat* currentFormats[] = {Formats.Json(), Formats.JsonCompressed(), Formats.Cbor(),
                                       Formats.CborCompressed(), Formats.Custom()};

bool needsSubject(const tokenType* t) {
  // Types are compared by pointer, which relies on Types returning the same object at each call.
  return t == Types.EditorSigned() || t == Types.SignedLink();
}

TEST(AuthToken, EveryTypeAndFormatRoundTrips) {
  for (auto* type : allTypes) {
    for (auto* format : currentFormats) {
      if (format == Formats.Custom() && needsSubject(type)) continue;  // the custom form carries no subject
      // Names the type and format in failure messages, since the same checks run for many pairs.
      SCOPED_TRACE(std::string(type->Name) + "/" + std::string(format->Name));
      auto t = validToken(type, format);
      auto text = t->Encode();
      ASSERT_TRUE(text) << errors::message(text.error());
      // The first six characters are three for the type, one for the signature and two for the
      // format, as in "ascsj_".
      EXPECT_EQ(text->substr(0, 6), t->prefixText());
      auto back = FromString(*text);
      ASSERT_TRUE(back) << errors::message(back.error());
      auto& b = **back;
      EXPECT_EQ(b.Type, type);
      EXPECT_EQ(b.Format, format);
      EXPECT_EQ(b.SigType, t->SigType);
      EXPECT_EQ(b.Signature, t->Signature);
      EXPECT_EQ(b.SID, t->SID);
      EXPECT_EQ(b.QID, t->QID);
      EXPECT_EQ(b.EthAddr, t->EthAddr);
      EXPECT_EQ(b.EthTxHash, t->EthTxHash);
      // Compared as text, the same form in which the JSON and custom encodings carry the hash.
      EXPECT_EQ(hash::String(b.QPHash), hash::String(t->QPHash));
      EXPECT_EQ(b.Grant, t->Grant);
      EXPECT_EQ(b.IssuedAt, t->IssuedAt);
      EXPECT_EQ(b.Expires, t->Expires);
      EXPECT_EQ(b.Subject, format == Formats.Custom() ? "" : t->Subject);
      EXPECT_EQ(b.IPGeo(), t->IPGeo());
      if (HasSig(t->SigType)) {
        auto signer = b.SignerAddress();
        ASSERT_TRUE(signer);
        // State channel tokens are signed with the KMS key, and the other signed types here with
        // the user key.
        EXPECT_EQ(*signer, type == Types.StateChannel() ? kmsKey().address() : userKey().address());
      }
      if (type == Types.Client()) {
        // Must stop the test when missing, since the lines below dereference the embedded token.
        ASSERT_TRUE(b.Embedded);
        EXPECT_EQ(b.Embedded->Type, Types.StateChannel());
        EXPECT_EQ(b.GetQID(), kQ);  // from the embedded token
        EXPECT_EQ(*b.Embedded->SignerAddress(), kmsKey().address());
      }
      EXPECT_EQ(b.String(), *text);  // the received text is kept
      EXPECT_TRUE(Equal(&b, t.get()));
    }
  }
}

TEST(AuthToken, PayloadLayout) {
  // A client token's payload: varint(N) + embedded prefix + embedded body + token data, N = 6 + body.
  auto t = validToken(Types.Client(), Formats.Json());
  auto payload = t->payloadBytes();
  ASSERT_TRUE(payload);
  auto embBody = t->Embedded->encodeBytes();
  ASSERT_TRUE(embBody);
  // The length counts the six prefix characters and the embedded body, but not the varint itself.
  const uint64_t n = 6 + embBody->size();
  auto v = util::encoding::ReadUvarint(*payload);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, n);
  EXPECT_EQ(eth::asString(eth::BytesView(*payload).subspan(v->length, 6)), "ascsj_");
  auto data = t->tokenDataBytes();
  // The sizes must add up exactly, which shows that nothing else sits between or after the three
  // parts.
  EXPECT_EQ(payload->size(), v->length + n + data->size());
  // EmbeddedLength also includes the varint. With a body of 200 bytes, n is 206, its varint takes
  // two bytes, and EmbeddedLength is 208.
  EXPECT_EQ(t->EmbeddedLength, static_cast<int64_t>(n + v->length));

  // Compressed token data is a bare DEFLATE stream (no zlib or gzip header).
  auto c = validToken(Types.Plain(), Formats.JsonCompressed());
  auto raw = util::compress::Decompress(*c->payloadBytes(), util::compress::Format::Raw, 1 << 20);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, *c->tokenDataBytes());
  // Reading the same bytes as zlib has to fail, which shows that no zlib header was written.
  EXPECT_FALSE(util::compress::Decompress(*c->payloadBytes(), util::compress::Format::Zlib, 1 << 20));

  // JSON token data: Base64 hashes and addresses, milliseconds; the readable JSON shows hex and UTC texts.
  auto tx = validToken(Types.Tx(), Formats.Json());
  const std::string js(eth::asString(*tx->tokenDataBytes()));
  // Comparing the whole text pins the key order and shows that unset claims, here the times among
  // them, are left out.
  EXPECT_EQ(js, "{\"txh\":\"" + util::encoding::Base64Encode(tx->EthTxHash.view()) + "\",\"adr\":\"" +
                    util::encoding::Base64Encode(userKey().address().view()) + "\",\"spc\":\"" + kSpace.String() +
                    "\"}");
  EXPECT_NE(tx->AsJSON().find("\"txh\":\"0x7171"), std::string::npos);
  auto sc = stateChannel();
  EXPECT_NE(std::string(eth::asString(*sc->tokenDataBytes())).find("\"iat\":1700000000123"), std::string::npos);
  // The same instant as above: 1700000000 seconds is 22:13:20 on that day, and the remaining 123
  // milliseconds appear as the fraction.
  EXPECT_NE(sc->AsJSON().find("\"iat\":\"2023-11-14T22:13:20.123Z\""), std::string::npos);
}

TEST(AuthToken, CopiesAndAccessors) {
  auto t = validToken(Types.Client(), Formats.Json());
  // With no format given, the copy of a JSON token switches to compressed JSON and drops the
  // embedded token, but keeps the signature.
  auto copy = t->With();
  EXPECT_EQ(copy->Format, Formats.JsonCompressed());
  EXPECT_EQ(copy->Embedded, nullptr);
  EXPECT_EQ(copy->Signature, t->Signature);
  auto unset = New(Types.Unknown(), Formats.Json(), SigTypes.ES256K());
  EXPECT_TRUE(unset->IsNil());
  // A token of unknown type keeps its format when copied, unlike the client token above.
  EXPECT_EQ(unset->With()->Format, Formats.Json());

  // No address was set, so Signer returns the nil ID and does not build one from zero bytes.
  EXPECT_TRUE(New(Types.Plain(), Formats.Json(), SigTypes.Unsigned())->Signer().IsNil());
  EXPECT_EQ(t->Signer(), id::NewID(id::User, userKey().address().view()));
  auto bySubject = New(Types.StateChannel(), Formats.Json(), SigTypes.Unsigned());
  bySubject->Subject = "someone";
  // Without an address the subject is returned. The two checks below cover tokens that have one
  // and return its hex text.
  EXPECT_EQ(bySubject->LegacyAddr(), "someone");
  EXPECT_EQ(stateChannel()->LegacyAddr(), kmsKey().address().hex());
  EXPECT_EQ(t->LegacyAddr(), userKey().address().hex());

  // The custom form: no subject; a hash without grant; an issue time without expiry; truncated fields fail.
  TokenData d;
  d.Subject = "lost";
  d.QPHash = partHash();
  d.IssuedAt = kIssued;
  auto bytes = d.Encode();
  ASSERT_TRUE(bytes);
  TokenData back;
  ASSERT_EQ(back.Decode(*bytes), nullptr);
  EXPECT_EQ(back.Subject, "");
  EXPECT_EQ(back.Grant, "");
  EXPECT_EQ(hash::String(back.QPHash), hash::String(d.QPHash));
  EXPECT_EQ(back.IssuedAt, kIssued);
  EXPECT_TRUE(back.Expires.IsZero());
  // The 0 is an empty first field. The 20 then promises twenty bytes while two are left, so the
  // second field fails.
  eth::Bytes cut{0, 20, 1, 2};
  auto err = back.Decode(cut);
  ASSERT_NE(err, nullptr);
  // The operation named is that of Decode, which wraps the error from the field reader.
  EXPECT_EQ(errors::asError(err)->Op(), "decode token data");
}

// Token data nested past its readers' bounds fails to decode, whatever the depth; shallow data decodes.
TEST(AuthToken, DeepTokenDataFails) {
  using eth::testing::nested;
  auto cborArrays = [](size_t n) {  // n one-element arrays around 0
    eth::Bytes b(n, 0x81);
    // The closing 0 completes the innermost array, so the data is well formed and can fail for its
    // depth alone.
    b.push_back(0x00);
    return b;
  };
  auto cborCtx = [&](size_t n) {  // {"ctx": {"a": n arrays}}
    // 0xa1 opens a map of one pair, 0x63 a text of three bytes and 0x61 a text of one byte.
    eth::Bytes b{0xa1, 0x63, 'c', 't', 'x', 0xa1, 0x61, 'a'};
    auto inner = cborArrays(n);
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
  };
  struct Case {
    const char* what;
    bool json;
    eth::Bytes data;
    const char* reason;  // part of the error text
  };
  // Two limits are covered. JSON 100000 deep is stopped by the scan of the raw text, while 200
  // levels pass that scan and fail when the context tree is built. The unclosed case expects the
  // nesting error because the scan runs before the parser, and the bare CBOR arrays fail on depth
  // before the check for a map.
  const Case cases[] = {
      {"JSON context 100000 deep", true, eth::toBytes(R"({"ctx":{"a":)" + nested("[", "", "]", 100'000) + "}}"),
       "nesting deeper than 10000 levels"},
      {"JSON unclosed 100000 deep", true, eth::toBytes(R"({"ctx":)" + std::string(100'000, '{')),
       "nesting deeper than 10000 levels"},
      {"JSON context past the tree bound", true, eth::toBytes(R"({"ctx":{"a":)" + nested("[", "", "]", 200) + "}}"),
       "nesting too deep"},
      {"CBOR context 100000 deep", false, cborCtx(100'000), "nesting too deep"},
      {"CBOR 100000 deep", false, cborArrays(100'000), "nesting too deep"},
  };
  for (const auto& c : cases) {
    TokenData d;
    auto err = c.json ? d.DecodeJSON(c.data) : d.DecodeCBOR(c.data);
    ASSERT_NE(err, nullptr) << c.what;
    // Checking part of the message proves which limit refused the data. A bare failure could also
    // come from a syntax error.
    EXPECT_NE(err->Message().find(c.reason), std::string::npos) << c.what << ": " << err->Message();
  }
  TokenData ok;
  // Twenty levels stay within both limits, so this shows that the refusals above come from depth
  // and not from arrays in a context.
  auto jsonErr = ok.DecodeJSON(eth::toBytes(R"({"ctx":{"a":)" + nested("[", "1", "]", 20) + "}}"));
  ASSERT_EQ(jsonErr, nullptr) << errors::message(jsonErr);
  ASSERT_TRUE(ok.Ctx);
  EXPECT_EQ(ok.Ctx->at("a").text(), nested("[", "1", "]", 20));
  TokenData okCbor;
  auto cborErr = okCbor.DecodeCBOR(cborCtx(20));
  ASSERT_EQ(cborErr, nullptr) << errors::message(cborErr);
  ASSERT_TRUE(okCbor.Ctx);
  // The innermost value is 0 here, not 1, because cborArrays ends with that integer.
  EXPECT_EQ(okCbor.Ctx->at("a").text(), nested("[", "0", "]", 20));
}

}  // namespace
}  // namespace vyn::format::authtoken
