// The token precompile: one attribute read out of an 80 KB token (Base64 of a JSON object), against a plain
// Base64 decode of the same text and against the whole parse the reader did before (decode, nesting check,
// JSON document, lookup); then the same read on 128 KiB tokens of the shapes that cost the reader most per
// byte (escaped keys, the smallest members, numbers that must be checked for overflow, one-digit array
// elements, empty containers, texts in other scripts, texts of escapes, the shortest texts and literals, deep
// nesting), each beside the plain decode of its own text and the reader's own decode. Throughput is of the
// Base64 text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "eth/common/nesting.hpp"
#include "src/server/precomp/precomp.hpp"
#include "src/server/precomp/token_view.hpp"
#include "src/util/encoding/encoding.hpp"

namespace {

using vyn::server::precomp::EncodedToken;
using vyn::server::precomp::IChainContext;

struct Context final : IChainContext {
  int64_t CurrentBlock() const override { return 0; }
  uint64_t NetworkId() const override { return 955101; }
};

// Claims of a one-time-code token whose group list makes it 80 KB: ids, numbers and a long array of texts.
std::string claims() {
  std::string j = R"({"id":"iq__2Jm5RWR2uMfSfJwWtjbdXz6eLcvj","ord":1234,"max":100,"iat":1600000000000,"grp":[)";
  for (int i = 0; j.size() < 80 * 1024 - 64; ++i) {
    if (i) j += ',';
    j += "\"igrp" + std::to_string(100000 + i) + "GkWqJ5ncaKvTnHXGwMp4e8cb9Tj\"";
  }
  j += R"(],"adr":"0x3d6c75A5b56eE5C3613fAc4eC49b3Cef8A21C2D4"})";
  return j;
}

// 128 KiB claims whose every member key holds escapes; "id" comes first, so its lookup passes every other key.
std::string escapedKeys() {
  std::string j = R"({"id":"iq__2Jm5RWR2uMfSfJwWtjbdXz6eLcvj","ord":1234)";
  for (int i = 0; j.size() < 128 * 1024 - 64; ++i) j += R"(,"\u0069\u0064)" + std::to_string(i) + R"(":)" + std::to_string(i);
  return j + "}";
}

// 128 KiB of the smallest members: one-letter keys and one-digit values.
std::string denseMembers() {
  std::string j = R"({"id":"iq__2Jm5RWR2uMfSfJwWtjbdXz6eLcvj")";
  for (int i = 0; j.size() < 128 * 1024 - 64; ++i) {
    j += ",\"";
    j += char('a' + i % 26);
    j += "\":";
    j += char('0' + i % 10);
  }
  return j + "}";
}

// 128 KiB of the values in turn in one array, the member called name.
std::string arrayOf(std::string_view name, std::initializer_list<std::string_view> values) {
  std::string j = R"({"id":"iq__2Jm5RWR2uMfSfJwWtjbdXz6eLcvj",")";
  j.append(name).append("\":[");
  for (size_t i = 0; j.size() < 128 * 1024 - 64; ++i) {
    if (i) j += ',';
    j += values.begin()[i % values.size()];
  }
  return j + "]}";
}

// 128 KiB of fractions and exponents in one array.
std::string numbers() {
  return arrayOf("n", {"1.25e2", "0.5", "-3.75E-4", "1e308", "123456.789", "-0.0", "9.99e-300"});
}

// 128 KiB of the smallest array elements: one digit each.
std::string digits() {
  std::string j = R"({"id":"iq__2Jm5RWR2uMfSfJwWtjbdXz6eLcvj","n":[0)";
  for (int i = 1; j.size() < 128 * 1024 - 64; ++i) {
    j += ',';
    j += char('0' + i % 10);
  }
  return j + "]}";
}

// 128 KiB of empty arrays and objects in one array.
std::string emptyContainers() {
  std::string j = R"({"id":"iq__2Jm5RWR2uMfSfJwWtjbdXz6eLcvj","e":[[])";
  for (int i = 1; j.size() < 128 * 1024 - 64; ++i) j += i % 2 ? ",{}" : ",[]";
  return j + "]}";
}

// 128 KiB of texts in other scripts: two-, three- and four-byte UTF-8 characters.
std::string foreignTexts() {
  return arrayOf("t", {"\"Zürich Ærø Ελληνικά Кириллица\"", "\"日本語のテキスト中文文本\"", "\"😀🎉🚀 €₿ ✓\""});
}

// 128 KiB of texts made of escapes: line breaks, quotes and \u escapes in values.
std::string escapedTexts() { return arrayOf("t", {R"("\n\t\"q\"\\\u00e9\u20ac\ud83d\ude00\/")"}); }

// 128 KiB of the shortest texts and literals in one array.
std::string shortValues() { return arrayOf("v", {"\"\"", "\"a\"", "true", "false", "null"}); }

// 128 KiB of nesting: arrays 1,000 deep, one after the other.
std::string nesting() {
  std::string j = R"({"id":"iq__2Jm5RWR2uMfSfJwWtjbdXz6eLcvj","n":[)";
  for (int i = 0; j.size() < 128 * 1024 - 2100; ++i) {
    if (i) j += ',';
    j += std::string(1000, '[') + std::string(1000, ']');
  }
  return j + "]}";
}

enum Shape {
  kGroups80K, kEscapedKeys128K, kDense128K, kNumbers128K, kDigits128K, kEmpty128K, kForeign128K, kEscapes128K,
  kShort128K, kNesting128K
};

const std::string& tokenText(Shape shape = kGroups80K) {
  static const std::string t[] = {
      vyn::util::encoding::Base64Encode(eth::asBytes(claims())),
      vyn::util::encoding::Base64Encode(eth::asBytes(escapedKeys())),
      vyn::util::encoding::Base64Encode(eth::asBytes(denseMembers())),
      vyn::util::encoding::Base64Encode(eth::asBytes(numbers())),
      vyn::util::encoding::Base64Encode(eth::asBytes(digits())),
      vyn::util::encoding::Base64Encode(eth::asBytes(emptyContainers())),
      vyn::util::encoding::Base64Encode(eth::asBytes(foreignTexts())),
      vyn::util::encoding::Base64Encode(eth::asBytes(escapedTexts())),
      vyn::util::encoding::Base64Encode(eth::asBytes(shortValues())),
      vyn::util::encoding::Base64Encode(eth::asBytes(nesting())),
  };
  return t[shape];
}

eth::Bytes input(std::string_view attribute, Shape shape = kGroups80K) {
  eth::Bytes in = {0x09, 0xe7, 0x2e, 0x41};  // getString
  eth::Bytes name(32, 0);
  std::copy(attribute.begin(), attribute.end(), name.begin());
  in.insert(in.end(), name.begin(), name.end());
  in.insert(in.end(), tokenText(shape).begin(), tokenText(shape).end());
  return in;
}

void BM_EncodedTokenRead80K(benchmark::State& state) {
  EncodedToken reader(std::make_shared<Context>());
  const auto in = input("id");
  for (auto _ : state) {
    auto r = reader.Run(in);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokenText().size()));
}

// The same read on the tokens of other shapes (state.range(0) is the Shape).
void BM_EncodedTokenReadShape(benchmark::State& state) {
  const auto shape = Shape(state.range(0));
  EncodedToken reader(std::make_shared<Context>());
  const auto in = input("id", shape);
  for (auto _ : state) {
    auto r = reader.Run(in);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokenText(shape).size()));
}

void BM_Base64Decode80K(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vyn::util::encoding::Base64Decode(tokenText()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokenText().size()));
}

void BM_Base64DecodeShape(benchmark::State& state) {
  const auto shape = Shape(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vyn::util::encoding::Base64Decode(tokenText(shape)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokenText(shape).size()));
}

// The reader's own decode of the same text, into a buffer kept from run to run (part of the read above).
void BM_DecodeTokenTextShape(benchmark::State& state) {
  const auto shape = Shape(state.range(0));
  std::vector<uint8_t> buffer;
  for (auto _ : state) benchmark::DoNotOptimize(vyn::server::precomp::decodeTokenText(tokenText(shape), buffer));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokenText(shape).size()));
}

// What the reader did before: the whole token parsed into a document for one attribute.
void BM_WholeParseRead80K(benchmark::State& state) {
  for (auto _ : state) {
    auto raw = vyn::util::encoding::Base64Decode(tokenText());
    benchmark::DoNotOptimize(eth::jsonDepthWithin(eth::asString(*raw)));
    auto token = nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
    benchmark::DoNotOptimize(token.find("id"));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokenText().size()));
}

BENCHMARK(BM_EncodedTokenRead80K);
BENCHMARK(BM_Base64Decode80K);
// 1: escaped keys, 2: dense members, 3: numbers, 4: one-digit array elements, 5: empty containers, 6: texts
// in other scripts, 7: texts of escapes, 8: the shortest texts and literals, 9: nesting.
BENCHMARK(BM_EncodedTokenReadShape)->DenseRange(kEscapedKeys128K, kNesting128K);
BENCHMARK(BM_Base64DecodeShape)->DenseRange(kEscapedKeys128K, kNesting128K);
BENCHMARK(BM_DecodeTokenTextShape)->DenseRange(kGroups80K, kNesting128K);
BENCHMARK(BM_WholeParseRead80K);

}  // namespace

BENCHMARK_MAIN();
