#pragma once
// The expression environment: declared variables and functions, compilation (parse and type check) and
// programs that evaluate a checked expression against variable bindings.
//
//   cel::Env env = cel::Env::Standard();
//   env.Variable("price", cel::Type::String_());
//   env.Function("parseRat", {"parse_rat_double", {cel::Type::String_()}, cel::Type::Double(), false, impl});
//   auto ast = env.Compile("parseRat(price) * 2.0");        // or Issues: "ERROR: <input>:1:..."
//   auto prg = env.MakeProgram(std::move(*ast));
//   auto v = prg->Eval({{"price", cel::Val("12.50")}});      // 25.0
//
// Standard functions and operators: arithmetic on int, uint and double (integer overflow, division and
// modulus by zero are errors), + on strings, bytes and lists, comparisons (numbers compare across kinds),
// ==, !=, !, &&, || (an error on one side is absorbed when the other decides), ?:, indexing of lists and
// maps, field selection and has() on maps, "in" for lists and maps, size, contains, startsWith, endsWith,
// matches (RE2 syntax), and the conversions int, uint, double, string, bytes, bool and dyn.
//
// Programs keep no state between evaluations and may be used from several threads at once.
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/analytics/cel/ast.hpp"
#include "src/analytics/cel/value.hpp"

namespace vyn::analytics::cel {

using FunctionImpl = std::function<EvalResult(std::span<const Val> args)>;

struct Overload {
  std::string id;               // "parse_rat_double", "string_starts_with", ...
  std::vector<TypePtr> params;  // the receiver first for receiver-style overloads
  TypePtr result;
  bool receiver = false;        // called as target.name(args)
  FunctionImpl impl;            // may be supplied later (MakeProgram)
};

using Activation = std::map<std::string, Val, std::less<>>;

class Program {
 public:
  // The value of the expression; a variable missing from the bindings is an error
  // ("no such attribute: name").
  EvalResult Eval(const Activation& vars) const;

  struct Impl;
  explicit Program(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

class Env {
 public:
  // The standard functions and operators, no variables.
  static Env Standard();

  Env& Variable(std::string name, TypePtr type);
  // Adds an overload to the function of that name.
  Env& Function(const std::string& name, Overload overload);

  // Parses and type-checks; the issues name undeclared references, calls no overload accepts and syntax
  // errors, with their positions.
  std::expected<ExprPtr, Issues> Compile(std::string_view source) const;
  // A program of a checked expression; extra implementations (by overload id) fill overloads declared
  // without one. Fails when an overload the expression uses has no implementation.
  std::expected<Program, std::string> MakeProgram(ExprPtr checked,
                                                  const std::map<std::string, FunctionImpl>& impls = {}) const;

  struct Decls {
    std::map<std::string, TypePtr, std::less<>> vars;
    std::map<std::string, std::vector<Overload>, std::less<>> funcs;
  };

 private:
  std::shared_ptr<Decls> decls_ = std::make_shared<Decls>();
};

// Type-checks a parsed expression in place (exposed for the environment).
std::vector<Issue> Check(Expr& root, const Env::Decls& decls);

}  // namespace vyn::analytics::cel
