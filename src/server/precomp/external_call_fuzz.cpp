// ExternalCall (0x..fd) with its endpoint's answer taken from the input: the contract's endpoint points at
// a file holding the answer (a file URL answers with the file's bytes, as an HTTP endpoint answers with its
// body). The first byte picks the selector (or an input too short); the rest is the reply. Whatever the
// endpoint answers, the call either fails or gives the contract's constant answer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/server/precomp/precomp.hpp"

namespace precomp = vyn::server::precomp;

namespace {

struct Answer {
  std::string path = "/tmp/vyn-fuzz-external-call-" + std::to_string(getpid());
  ~Answer() { std::remove(path.c_str()); }
  void write(const uint8_t* data, size_t size) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Answer answer;
  static const auto call = [] {
    auto c = std::make_shared<precomp::ExternalCall>(nullptr);
    c->Endpoint = "file://" + answer.path;
    return c;
  }();
  if (size < 1) return 0;
  const auto& sel = precomp::selectors();
  const std::array<uint8_t, 4>* pick[] = {&sel.callString, &sel.callUint, &sel.callAddress, &sel.getString};
  const auto& s = *pick[data[0] % 4];
  eth::Bytes in(s.begin(), s.end());
  in.resize((data[0] & 4) ? 60 : 100 + 36, 0);  // too short, or name, address, block and some call data
  in[99 % in.size()] = 7;
  answer.write(data + 1, size - 1);
  auto out = call->Run(in);
  if (out && out->size() != 96 && out->size() != 32) std::abort();
  return 0;
}
