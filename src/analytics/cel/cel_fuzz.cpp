// Export expressions as an operator writes them in an export definition: compiled against the variables
// of a usage row (texts, an integer, a list and a map) with parseRat, then evaluated on a fixed row. The
// same text also goes through parseRat's reader. Compile issues and evaluation errors are answers; a crash,
// a hang or an unbounded allocation is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/analytics/cel/env.hpp"
#include "src/analytics/cel/parse_rat.hpp"

namespace cel = vyn::analytics::cel;

namespace {

cel::Env makeEnv() {
  cel::Env env = cel::Env::Standard();
  for (const char* v : {"public_name", "price", "count", "tags"}) env.Variable(v, cel::Type::String_());
  env.Variable("n", cel::Type::Int());
  env.Variable("u", cel::Type::Uint());
  env.Variable("d", cel::Type::Double());
  env.Variable("l", cel::Type::ListOf(cel::Type::Int()));
  env.Variable("m", cel::Type::MapOf(cel::Type::String_(), cel::Type::Dyn()));
  env.Function(cel::kParseRat, cel::ParseRatOverload());
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const cel::Env env = makeEnv();
  static const cel::Activation row = {
      {"public_name", cel::Val("\"Big Buck Bunny\"")},
      {"price", cel::Val("\"12.50\"")},
      {"count", cel::Val("7")},
      {"tags", cel::Val("a,b")},
      {"n", cel::Val(int64_t(-3))},
      {"u", cel::Val(uint64_t(18446744073709551615ULL))},
      {"d", cel::Val(0.5)},
      {"l", cel::Val(cel::ValList{cel::Val(int64_t(1)), cel::Val(int64_t(2)), cel::Val(int64_t(3))})},
      {"m", cel::Val(cel::ValMap{{cel::Val("k"), cel::Val("v")}, {cel::Val("n"), cel::Val(int64_t(9))}})},
  };
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  (void)cel::ParseRat(src);
  auto ast = env.Compile(src);
  if (!ast) {
    (void)ast.error().String();
    return 0;
  }
  auto prg = env.MakeProgram(std::move(*ast));
  if (!prg) return 0;
  auto v = prg->Eval(row);
  if (v) (void)v->typeName();
  return 0;
}
