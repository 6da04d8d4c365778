// The token precompile: one attribute read out of an 80 KB token (Base64 of a JSON object), against a plain
// Base64 decode of the same text and against the whole parse the reader did before (decode, nesting check,
// JSON document, lookup). Throughput is of the Base64 text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "eth/common/nesting.hpp"
#include "src/server/precomp/precomp.hpp"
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

const std::string& tokenText() {
  static const std::string t = vyn::util::encoding::Base64Encode(eth::asBytes(claims()));
  return t;
}

eth::Bytes input(std::string_view attribute) {
  eth::Bytes in = {0x09, 0xe7, 0x2e, 0x41};  // getString
  eth::Bytes name(32, 0);
  std::copy(attribute.begin(), attribute.end(), name.begin());
  in.insert(in.end(), name.begin(), name.end());
  in.insert(in.end(), tokenText().begin(), tokenText().end());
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

void BM_Base64Decode80K(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vyn::util::encoding::Base64Decode(tokenText()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tokenText().size()));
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
BENCHMARK(BM_WholeParseRead80K);

}  // namespace

BENCHMARK_MAIN();
