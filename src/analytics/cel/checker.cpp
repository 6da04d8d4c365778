// Type checking: every node gets its static type; references are resolved against the declarations.
#include "src/analytics/cel/env.hpp"

namespace vyn::analytics::cel {
namespace {

// Used for equality, where int, uint and double may be mixed.
bool isNumeric(Type::Kind k) { return k == Type::Kind::Int || k == Type::Kind::Uint || k == Type::Kind::Double; }

TypePtr literalType(const Val& v) {
  switch (v.kind()) {
    case Type::Kind::Null: return Type::Null();
    case Type::Kind::Bool: return Type::Bool();
    case Type::Kind::Int: return Type::Int();
    case Type::Kind::Uint: return Type::Uint();
    case Type::Kind::Double: return Type::Double();
    case Type::Kind::String: return Type::String_();
    case Type::Kind::Bytes: return Type::Bytes();
    default: return Type::Dyn();
  }
}

// The type both may be: the same type, else dyn.
TypePtr join(const TypePtr& a, const TypePtr& b) {
  // Used for list elements, map keys and values, the branches of a conditional and the results of
  // several matching overloads. Once it has given dyn, joining further types keeps dyn.
  if (SameType(a, b)) return a;
  return Type::Dyn();
}

// "a.b.c" when the expression is a chain of selections on an identifier, else "".
std::string qualifiedName(const Expr& e) {
  // An empty result means that the chain does not start at an identifier, as in f(x).a, or
  // contains a presence test, and so cannot name a variable.
  if (e.kind == Expr::Kind::Ident) return e.name;
  if (e.kind == Expr::Kind::Select && !e.testOnly && e.operand) {
    std::string q = qualifiedName(*e.operand);
    return q.empty() ? q : q + "." + e.name;
  }
  return {};
}

// Walks the tree once, children before parents except where a select chain names a variable, and
// writes type and ref into the nodes. A problem is recorded and the walk goes on, so one pass can
// report several. Nodes that fail mostly get dyn, which keeps one mistake from causing further
// complaints in the expressions around it.
class Checker {
 public:
  explicit Checker(const Env::Decls& d) : d_(d) {}
  std::vector<Issue> issues;

  void check(Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Literal: e.type = literalType(e.value); return;
      case Expr::Kind::Ident: {
        auto it = d_.vars.find(e.name);
        if (it == d_.vars.end()) {
          undeclared(e.offset, e.name);
          e.type = Type::Dyn();
          return;
        }
        e.ref = e.name;
        e.type = it->second;
        return;
      }
      case Expr::Kind::Select: return select(e);
      case Expr::Kind::List: {
        // Stays null until the first element is seen. [1, 2] becomes a list of int, [1, 'a'] a
        // list of dyn, and an empty list also a list of dyn.
        TypePtr elem;
        for (auto& a : e.args) {
          check(*a);
          elem = elem ? join(elem, a->type) : a->type;
        }
        e.type = Type::ListOf(elem ? elem : Type::Dyn());
        return;
      }
      case Expr::Kind::Map: {
        TypePtr key, val;
        for (auto& [k, v] : e.entries) {
          check(*k);
          check(*v);
          // dyn is accepted here because the key's real type is not known before evaluation.
          // Double, null, bytes, lists and maps are reported.
          auto kk = k->type->kind;
          if (kk != Type::Kind::String && kk != Type::Kind::Int && kk != Type::Kind::Uint && kk != Type::Kind::Bool &&
              kk != Type::Kind::Dyn)
            issue(k->offset, "unsupported map key type: " + k->type->String());
          key = key ? join(key, k->type) : k->type;
          val = val ? join(val, v->type) : v->type;
        }
        e.type = Type::MapOf(key ? key : Type::Dyn(), val ? val : Type::Dyn());
        return;
      }
      case Expr::Kind::Call: return call(e);
    }
  }

 private:
  void issue(size_t at, std::string msg) { issues.push_back(Issue{at, std::move(msg)}); }
  void undeclared(size_t at, const std::string& name) {
    issue(at, "undeclared reference to '" + name + "' (in container '')");
  }

  void select(Expr& e) {
    // A chain a.b.c may name a declared variable "a.b.c" (the longest such name wins).
    if (!e.testOnly) {
      // The outermost select is tried first, which makes the longest name win: for a.b.c the order
      // is "a.b.c", then "a.b" through the recursive check, then a. On a match the operand is left
      // unchecked and without a type, so later code has to look at ref first.
      std::string q = qualifiedName(e);
      if (!q.empty()) {
        if (auto it = d_.vars.find(q); it != d_.vars.end()) {
          e.ref = q;
          e.type = it->second;
          return;
        }
      }
    }
    check(*e.operand);
    const TypePtr& t = e.operand->type;
    if (t->kind == Type::Kind::Map) {
      if (!Assignable(t->key, Type::String_()))
        issue(e.offset, "type '" + t->String() + "' does not support field selection");
      // has() asks whether the key is there and gives a bool; a plain select gives the type of the
      // map's values.
      e.type = e.testOnly ? Type::Bool() : t->elem;
    } else if (t->kind == Type::Kind::Dyn) {
      e.type = e.testOnly ? Type::Bool() : Type::Dyn();
    } else {
      issue(e.offset, "type '" + t->String() + "' does not support field selection");
      e.type = Type::Dyn();
    }
  }

  std::string signature(const Expr& e, bool receiver) const {
    // A receiver call prints as "string.(int)", a plain call or an operator as "(double, int)".
    // With receiver set, the operand must be present and already checked.
    std::string s = receiver ? e.operand->type->String() + ".(" : "(";
    for (size_t i = 0; i < e.args.size(); ++i) {
      if (i) s += ", ";
      s += e.args[i]->type->String();
    }
    return s + ")";
  }

  void noOverload(const Expr& e, bool receiver) {
    issue(e.offset, "found no matching overload for '" + e.name + "' applied to '" + signature(e, receiver) + "'");
  }

  void call(Expr& e) {
    // Operand and arguments are typed first because each branch below reads their types. The
    // operator branches index arguments without a bounds check and rely on the parser to supply
    // the right number.
    if (e.operand) check(*e.operand);
    for (auto& a : e.args) check(*a);
    auto arg = [&](size_t i) -> const TypePtr& { return e.args[i]->type; };
    const std::string& n = e.name;

    if (n == "_&&_" || n == "_||_" || n == "!_") {
      // The first operand that cannot be a bool is reported and ends the loop. The result is bool
      // either way, so an enclosing condition is not reported as well.
      for (size_t i = 0; i < e.args.size(); ++i)
        if (!Assignable(Type::Bool(), arg(i))) return noOverload(e, false), void(e.type = Type::Bool());
      e.type = Type::Bool();
      return;
    }
    if (n == "_?_:_") {
      if (!Assignable(Type::Bool(), arg(0))) noOverload(e, false);
      // Branches of different types are allowed: c ? 1 : 'a' has the type dyn.
      e.type = join(arg(1), arg(2));
      return;
    }
    if (n == "_==_" || n == "_!=_") {
      const auto a = arg(0), b = arg(1);
      // Null may be compared with a value of another type, so null == parseRat('x') compiles, and
      // 1 == 1.0 passes as both sides are numeric.
      bool ok = Assignable(a, b) || a->kind == Type::Kind::Null || b->kind == Type::Kind::Null ||
                (isNumeric(a->kind) && isNumeric(b->kind));
      if (!ok) noOverload(e, false);
      e.type = Type::Bool();
      return;
    }
    if (n == "@in") {
      // The container is the right operand. For a map, the left side is tested against the keys
      // and not the values.
      const auto& c = arg(1);
      bool ok = c->kind == Type::Kind::Dyn || (c->kind == Type::Kind::List && Assignable(c->elem, arg(0))) ||
                (c->kind == Type::Kind::Map && Assignable(c->key, arg(0)));
      if (!ok) noOverload(e, false);
      e.type = Type::Bool();
      return;
    }
    if (n == "_[_]") {
      const auto& c = arg(0);
      const auto& k = arg(1);
      // Only the index type is checked here; [1][3] compiles and fails at evaluation.
      if (c->kind == Type::Kind::List && (k->kind == Type::Kind::Int || k->kind == Type::Kind::Uint || k->kind == Type::Kind::Dyn)) {
        e.type = c->elem;
      } else if (c->kind == Type::Kind::Map && Assignable(c->key, k)) {
        e.type = c->elem;
      } else if (c->kind == Type::Kind::Dyn) {
        e.type = Type::Dyn();
      } else {
        noOverload(e, false);
        e.type = Type::Dyn();
      }
      return;
    }

    // Operators without a branch above, such as "_*_", are looked up here like named functions, so
    // their overloads come from the declarations.
    auto it = d_.funcs.find(n);
    if (it == d_.funcs.end()) {
      undeclared(e.offset, n);
      e.type = Type::Dyn();
      return;
    }
    const bool receiver = e.operand != nullptr;
    std::vector<TypePtr> types;
    // The receiver comes first in the list, so the params of a receiver overload must start with
    // the receiver's type.
    if (receiver) types.push_back(e.operand->type);
    for (auto& a : e.args) types.push_back(a->type);
    TypePtr result;
    bool matched = false;
    for (const auto& ov : it->second) {
      if (ov.receiver != receiver || ov.params.size() != types.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < types.size() && ok; ++i) ok = Assignable(ov.params[i], types[i]);
      if (!ok) continue;
      // The loop does not stop at the first match, because dyn arguments can fit several
      // overloads. If their results differ, the call has the type dyn and the choice is left to
      // evaluation.
      result = matched ? join(result, ov.result) : ov.result;
      matched = true;
    }
    if (!matched) {
      bool anyReceiverForm = false;
      // Looks for an overload in the form of this call, with or without a receiver. A function
      // declared just as f(x) but called as x.f() is reported as undeclared; one with the right
      // form but other parameters gets the overload message.
      for (const auto& ov : it->second) anyReceiverForm |= ov.receiver == receiver;
      if (!anyReceiverForm) undeclared(e.offset, n);
      else noOverload(e, receiver);
      e.type = Type::Dyn();
      return;
    }
    e.type = result;
  }

  // Held by reference, so the declarations must outlive the checker.
  const Env::Decls& d_;
};

}  // namespace

// Annotates root in place, also when it finds problems, so the tree is fit for use only if the
// returned list is empty. Issues come in the order of the walk: one inside an argument precedes
// one about the call around it.
std::vector<Issue> Check(Expr& root, const Env::Decls& decls) {
  Checker c(decls);
  c.check(root);
  return std::move(c.issues);
}

}  // namespace vyn::analytics::cel
