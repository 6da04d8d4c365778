#pragma once
// The syntax tree of an expression, and the parser that builds it.
//
// Grammar (the CEL grammar without comprehension macros):
//   Expr     = Or ["?" Or ":" Expr]
//   Or       = And {"||" And}           And = Relation {"&&" Relation}
//   Relation = Add {("<"|"<="|">"|">="|"=="|"!="|"in") Add}
//   Add      = Mul {("+"|"-") Mul}      Mul = Unary {("*"|"/"|"%") Unary}
//   Unary    = Member | "!" {"!"} Member | "-" {"-"} Member
//   Member   = Primary {"." IDENT ["(" [Exprs] ")"] | "[" Expr "]"}
//   Primary  = IDENT ["(" [Exprs] ")"] | "(" Expr ")" | "[" [Exprs] [","] "]" | "{" [Inits] [","] "}" | literal
// Literals: integers (decimal, 0x hex), unsigned integers (suffix u), floats, strings ('', "", triple-quoted,
// r-prefixed raw), bytes (b-prefixed), true, false, null. "has(a.b)" tests the presence of a map key.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/analytics/cel/value.hpp"

namespace vyn::analytics::cel {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    Literal,  // value
    Ident,    // name
    Select,   // operand.name; testOnly for has()
    Call,     // name(args) or target.name(args); operators are calls of "_+_", "_&&_", "_?_:_", "_[_]", "@in", ...
    List,     // [args]
    Map,      // {entries}
  };
  Kind kind = Kind::Literal;
  size_t offset = 0;  // of the expression's first character (operators: of the operator)
  Val value;
  std::string name;
  ExprPtr operand;  // select operand, call target
  std::vector<ExprPtr> args;
  std::vector<std::pair<ExprPtr, ExprPtr>> entries;
  bool testOnly = false;

  // Set by the checker.
  TypePtr type;
  std::string ref;  // a qualified variable name a select chain resolved to
};

// One problem found in the source, at a byte offset.
struct Issue {
  size_t offset = 0;
  std::string message;
};

// Problems of one source, printed as the language's tools print them:
//   ERROR: <input>:1:1: undeclared reference to 'x' (in container '')
//    | x + 1
//    | ^
struct Issues {
  std::string source;
  std::vector<Issue> items;
  std::string String() const;
};

std::expected<ExprPtr, Issues> Parse(std::string_view source);

}  // namespace vyn::analytics::cel
