/*
 * Checks the expression language from source text to result, and the number reader behind parseRat
 * on its own. Most cases are tables of an expression and its expected value or error text. The run
 * helper takes each one through compilation, program creation and evaluation, and prefixes a
 * failure with the stage it came from, so a test also proves where an error arose. Compile errors
 * are matched with their positions, since those are part of what users see.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "src/analytics/cel/env.hpp"
#include "src/analytics/cel/parse_rat.hpp"

using namespace vyn::analytics::cel;

namespace {

// Declares names and types without values. The values come from an Activation at evaluation, which
// is why a variable can compile and still be absent later.
Env exportEnv() {
  Env env = Env::Standard();
  for (const char* v : {"public_name", "price", "count", "tags"}) env.Variable(v, Type::String_());
  env.Function(kParseRat, ParseRatOverload());
  return env;
}

// Compiles and evaluates; the error text (compile issues or evaluation failure) on failure.
std::expected<Val, std::string> run(const Env& env, const std::string& src, const Activation& vars) {
  auto ast = env.Compile(src);
  if (!ast) return std::unexpected("compile: " + ast.error().String());
  // The tree is moved into the program, so ast must not be used after this.
  auto prg = env.MakeProgram(std::move(*ast));
  if (!prg) return std::unexpected("program: " + prg.error());
  auto v = prg->Eval(vars);
  if (!v) return std::unexpected("eval: " + v.error());
  return *v;
}

// The quote marks in public_name and price are part of the values: size(public_name) is 14 + 2 =
// 16. parseRat(price) still gives 12.5, while count is a bare 7.
const Activation kRow = {{"public_name", Val("\"Big Buck Bunny\"")}, {"price", Val("\"12.50\"")}, {"count", Val("7")},
                         {"tags", Val("a,b")}};

}  // namespace

TEST(Cel, ExpressionTable) {
  const Env env = exportEnv();
  struct Case {
    const char* src;
    Val want;
  } cases[] = {
      {"parseRat(price)", Val(12.5)},
      {"parseRat(price) * 2.0", Val(25.0)},
      {"parseRat(count) + 0.5", Val(7.5)},
      {"parseRat('1/3') == 1.0/3.0", Val(true)},
      {"parseRat(public_name)", Val(Null{})},
      {"parseRat('')", Val(Null{})},
      {"int(parseRat(price))", Val(int64_t{12})},
      {"int(count) * 6", Val(int64_t{42})},
      {"uint(count) + 1u", Val(uint64_t{8})},
      {"double(count) / 2.0", Val(3.5)},
      {"size(public_name)", Val(int64_t{16})},
      {"public_name.size() > 10 && price.contains('12')", Val(true)},
      {"public_name.startsWith('\"Big') ? 'big' : 'small'", Val("big")},
      {"tags.endsWith(',b') || 1/0 == 1", Val(true)},  // the error on the right is absorbed
      {"1/0 == 1 && false", Val(false)},
      {"public_name + ' @ ' + count", Val("\"Big Buck Bunny\" @ 7")},
      {"public_name.matches('Bu[a-z]+y')", Val(true)},
      {"string(parseRat(price))", Val("12.5")},
      {"string(1000000.0)", Val("1e+06")},
      {"1 == 1.0 && 2u > 1 && -1 < 0u && 3 % 2 == 1", Val(true)},
      {"'b' in ['a', 'b'] && !('z' in {'a': 1})", Val(true)},
      {"{'k': [1, 2, 3]}.k[2]", Val(int64_t{3})},
      {"has({'k': 1}.k) && !has({'k': 1}.j)", Val(true)},
      {"[1, 2] + [3]", Val(ValList{Val(int64_t{1}), Val(int64_t{2}), Val(int64_t{3})})},
      {"-9223372036854775808", Val(std::numeric_limits<int64_t>::min())},
      {"0x10 + 1", Val(int64_t{17})},
      {"r'a\\d' + \"\\u00e9\" + '''x'''", Val("a\\d\xc3\xa9x")},
      {"b'\\xff' == bytes('\\u00ff')", Val(false)},
      {"dyn(count) == '7' // comment", Val(true)},
      {"null == parseRat('x')", Val(true)},
  };
  for (const auto& c : cases) {
    auto v = run(env, c.src, kRow);
    ASSERT_TRUE(v.has_value()) << c.src << ": " << v.error();
    // The kind is compared too, because the language treats 1 and 1.0 as equal and a result of the
    // wrong numeric type could otherwise pass.
    EXPECT_TRUE(Equal(*v, c.want) && v->kind() == c.want.kind()) << c.src << " gave a " << v->typeName();
  }
}

// Columns count from 1. An undeclared variable is reported at its first character, an overload
// error at the operator or the opening parenthesis: in "parseRat(price) * 2" the call takes 15
// columns and a space follows, so the star is at 17. Input that ends too early is reported one
// past its last character, so "price +" gives column 8.
TEST(Cel, CompileErrors) {
  const Env env = exportEnv();
  struct Case {
    const char* src;
    const char* want;  // the full issue text, or its first line
  } cases[] = {
      {"missing_field + price",
       "ERROR: <input>:1:1: undeclared reference to 'missing_field' (in container '')\n | missing_field + price\n | ^"},
      {"parseRat(price) + parseRat(cost)",
       "ERROR: <input>:1:28: undeclared reference to 'cost' (in container '')\n | parseRat(price) + parseRat(cost)\n | ...........................^"},
      {"price_num * 2.0", "ERROR: <input>:1:1: undeclared reference to 'price_num' (in container '')"},
      {"parseRat(price) * 2", "ERROR: <input>:1:17: found no matching overload for '_*_' applied to '(double, int)'"},
      {"parseRat(1)", "ERROR: <input>:1:9: found no matching overload for 'parseRat' applied to '(int)'"},
      {"price.nosuch()", "ERROR: <input>:1:13: undeclared reference to 'nosuch' (in container '')"},
      {"price.size", "ERROR: <input>:1:6: type 'string' does not support field selection"},
      {"price +", "ERROR: <input>:1:8: Syntax error: mismatched input '<EOF>'"},
      {"'open", "ERROR: <input>:1:1: Syntax error: unterminated string literal"},
      {"9223372036854775808", "ERROR: <input>:1:1: invalid int literal"},
      {"has(price)", "ERROR: <input>:1:1: invalid argument to has() macro"},
  };
  for (const auto& c : cases) {
    auto ast = env.Compile(c.src);
    ASSERT_FALSE(ast.has_value()) << c.src;
    const std::string text = ast.error().String();
    // Compares just as much text as the case gives, so a case may stop after the first line and
    // leave out the source excerpt.
    EXPECT_EQ(text.substr(0, std::string(c.want).size()), c.want) << c.src << "\n" << text;
  }
}

// These expressions pass the type check and fail on their values. parseRat('x') has the static
// type double but yields null at run time, so the multiplication finds no overload.
TEST(Cel, EvaluationErrors) {
  const Env env = exportEnv();
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"parseRat(price) * 2.0", "eval: no such attribute: price"},  // the metadata value was absent
      {"9223372036854775807 + 1", "eval: return error for overflow"},
      {"int(count) / 0", "eval: division by zero"},
      {"int(count) % 0", "eval: modulus by zero"},
      {"int(public_name)", "eval: cannot convert '\"Big Buck Bunny\"' to int"},
      {"[1][3]", "eval: index out of bounds: 3"},
      {"{'a': 1}.b", "eval: no such key: b"},
      {"parseRat('x') * 2.0", "eval: no such overload"},
      {"int(1e30)", "eval: range error"},
      {"count.matches('(')", "eval: invalid regular expression: missing ): ("},
  };
  // price stays declared in the environment and loses its value alone, which makes it a run-time
  // error rather than an undeclared reference.
  Activation withoutPrice = kRow;
  withoutPrice.erase("price");
  for (const auto& c : cases) {
    auto v = run(env, c.src, withoutPrice);
    ASSERT_FALSE(v.has_value()) << c.src;
    EXPECT_EQ(v.error(), c.want) << c.src;
  }
}

TEST(Cel, ProgramsNeedImplementationsAndRunConcurrently) {
  Env env = Env::Standard();
  env.Variable("x", Type::String_());
  Overload decl = ParseRatOverload();
  // Saved before the declaration is stripped, so that it can be supplied separately below.
  FunctionImpl impl = decl.impl;
  decl.impl = nullptr;
  env.Function(kParseRat, decl);
  auto ast = env.Compile("parseRat(x)");
  ASSERT_TRUE(ast.has_value());
  auto missing = env.MakeProgram(std::move(*ast));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("parse_rat_double"), std::string::npos);

  // The implementation is bound by overload id, not by function name.
  auto prg = env.MakeProgram(*env.Compile("parseRat(x) * 4.0"), {{"parse_rat_double", impl}});
  ASSERT_TRUE(prg.has_value());
  std::vector<std::jthread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Thread 3 with i = 2 evaluates "3.50" and expects (3 + 0.5) * 4 = 14. Quarters are exact
        // in binary, so the comparison needs no tolerance.
        auto v = prg->Eval({{"x", Val(std::to_string(t) + "." + std::to_string(i % 4 * 25))}});
        if (v && Equal(*v, Val((t + (i % 4) * 0.25) * 4.0))) ++ok;
      }
    });
  // Destroying the jthreads joins them, so the count is final when it is read.
  ts.clear();
  EXPECT_EQ(ok.load(), 8 * 500);
  // Declarations added to a copy leave the original alone.
  Env copy = env;
  copy.Variable("y", Type::String_());
  EXPECT_FALSE(env.Compile("y").has_value());
  EXPECT_TRUE(copy.Compile("y").has_value());
}

// Expected values are compared exactly, so an error in the last bit fails. Above 2^53 doubles are
// 2 apart: 9007199254740993 lies midway between ...992 and ...994 and goes to ...992, whose
// significand is even, while ...995 goes up to ...996.
TEST(ParseRat, CorrectlyRoundedVectors) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"12.50", 12.5},
      {"0.1", 0.1},
      {"-3/4", -0.75},
      {"1/3", 1.0 / 3.0},
      {"2/3", 2.0 / 3.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"-1.25E-3", -0.00125},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"9007199254740995", 9007199254740996.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},  // the smallest subnormal
      {"2.4703282292062328e-324", 4.9406564584124654e-324},  // just above half of it
      {"2.4703282292062327e-324", 0.0},                      // just below
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623159e308", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"0", 0.0},
  };
  for (const auto& c : cases) {
    auto d = ParseRat(c.text);
    // Overflow counts as a result: 1e400 reads as infinity, while 1e1234567 in the list below is
    // refused.
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // Spaces, hex, names such as inf, a zero or signed denominator and an incomplete exponent are
  // refused rather than read in part.
  for (const char* bad : {"", "abc", "1/0", "1.2.3", " 1", "1 ", "inf", "NaN", "0x10", "1e", "1/-2", "1e1234567", "--1", "."})
    EXPECT_FALSE(ParseRat(bad).has_value()) << bad;
}
