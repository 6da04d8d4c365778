// Evaluation of checked expressions, and the environment operations that make programs.
#include <set>

#include "src/analytics/cel/env.hpp"

namespace vyn::analytics::cel {

// Filled once by MakeProgram and read-only from then on, so copies of a Program can share one
// Impl. decls is the overload table as it stood when the program was made, and call() needs it
// again to choose overloads by the runtime kinds of the arguments.
struct Program::Impl {
  ExprPtr root;
  std::shared_ptr<const Env::Decls> decls;
  std::map<std::string, FunctionImpl, std::less<>> impls;  // by overload id
};

namespace {

// Only the kind is compared, so nothing else that a parameter type carries is checked here. A Dyn
// parameter takes any value.
bool matchesRuntime(const TypePtr& param, const Val& v) {
  switch (param->kind) {
    case Type::Kind::Dyn: return true;
    default: return param->kind == v.kind();
  }
}

// Walks the tree recursively and returns either a value or the first error that is not absorbed.
// It holds only references to the program and the bindings, so it must not outlive the Eval call
// that builds it.
class Evaluator {
 public:
  Evaluator(const Program::Impl& p, const Activation& vars) : p_(p), vars_(vars) {}

  EvalResult eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Literal: return e.value;
      case Expr::Kind::Ident: return variable(e.ref.empty() ? e.name : e.ref);
      case Expr::Kind::Select: {
        // A non-empty ref turns the whole selection into one variable lookup, and the operand is
        // never evaluated. With ref "a.b" the bindings need a key "a.b", not a map named "a".
        if (!e.ref.empty()) return variable(e.ref);
        auto m = eval(*e.operand);
        if (!m) return m;
        const ValMap* map = m->map();
        if (map == nullptr) {
          if (e.testOnly) return std::unexpected("invalid type for field selection.");
          return std::unexpected("no such overload");
        }
        // Only string keys can match a field name; keys of other kinds are passed over. For has()
        // a hit gives true whatever the stored value is, and a miss gives false instead of an
        // error.
        for (const auto& [k, v] : *map) {
          if (auto* s = k.getIf<std::string>(); s && *s == e.name) return e.testOnly ? Val(true) : v;
        }
        if (e.testOnly) return Val(false);
        return std::unexpected("no such key: " + e.name);
      }
      case Expr::Kind::List: {
        ValList out;
        out.reserve(e.args.size());
        for (const auto& a : e.args) {
          auto v = eval(*a);
          // Elements are evaluated left to right, and the first error becomes the result of the
          // whole list.
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return Val(std::move(out));
      }
      case Expr::Kind::Map: {
        ValMap out;
        for (const auto& [k, v] : e.entries) {
          auto kv = eval(*k);
          if (!kv) return kv;
          auto kind = kv->kind();
          // The key kind is tested before the value is evaluated, so a double or null key fails
          // without running the value expression.
          if (kind != Type::Kind::String && kind != Type::Kind::Int && kind != Type::Kind::Uint && kind != Type::Kind::Bool)
            return std::unexpected("unsupported key type");
          auto vv = eval(*v);
          if (!vv) return vv;
          // Keys are compared with Equal, the same test that indexing and "in" use, so a lookup
          // and this check agree on what a repeated key is. The value has already been evaluated,
          // so an error in it is reported ahead of the repeated key.
          for (const auto& existing : out)
            if (Equal(existing.first, *kv)) return std::unexpected("Failed with repeated key");
          out.emplace_back(std::move(*kv), std::move(*vv));
        }
        return Val(std::move(out));
      }
      case Expr::Kind::Call: return call(e);
    }
    return std::unexpected("unknown expression");
  }

 private:
  EvalResult variable(const std::string& name) {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::unexpected("no such attribute: " + name);
    return it->second;
  }

  EvalResult call(const Expr& e) {
    const std::string& n = e.name;
    // The operators down to indexing are evaluated here and not through the overload table,
    // because && and || must tolerate an error on one side and ?: must leave one branch
    // unevaluated.
    if (n == "_&&_" || n == "_||_") {
      const bool isAnd = n == "_&&_";
      auto a = eval(*e.args[0]);
      // The deciding value is the one that differs from isAnd: false for &&, true for ||. An error
      // in the first operand does not return yet, so with a failing x, "x && false" still gives
      // false at the second test, while "x && true" gives the error of x.
      if (a && a->is<bool>() && *a->getIf<bool>() != isAnd) return *a;  // false && x, true || x
      auto b = eval(*e.args[1]);
      if (b && b->is<bool>() && *b->getIf<bool>() != isAnd) return *b;
      if (!a) return a;
      if (!b) return b;
      if (!a->is<bool>() || !b->is<bool>()) return std::unexpected("no such overload");
      return Val(isAnd);
    }
    if (n == "_?_:_") {
      auto c = eval(*e.args[0]);
      if (!c) return c;
      if (!c->is<bool>()) return std::unexpected("no such overload");
      // Only the chosen branch is evaluated, so an error in the other one never shows.
      return eval(*e.args[*c->getIf<bool>() ? 1 : 2]);
    }
    if (n == "_==_" || n == "_!=_") {
      auto a = eval(*e.args[0]);
      if (!a) return a;
      auto b = eval(*e.args[1]);
      if (!b) return b;
      return Val(Equal(*a, *b) == (n == "_==_"));
    }
    if (n == "@in") {
      auto x = eval(*e.args[0]);
      if (!x) return x;
      auto c = eval(*e.args[1]);
      if (!c) return c;
      if (const ValList* l = c->list()) {
        for (const auto& v : *l)
          if (Equal(v, *x)) return Val(true);
        return Val(false);
      }
      if (const ValMap* m = c->map()) {
        for (const auto& [k, v] : *m)
          if (Equal(k, *x)) return Val(true);
        return Val(false);
      }
      return std::unexpected("no such overload");
    }
    if (n == "_[_]") {
      auto c = eval(*e.args[0]);
      if (!c) return c;
      auto k = eval(*e.args[1]);
      if (!k) return k;
      if (const ValList* l = c->list()) {
        int64_t i;
        if (auto* si = k->getIf<int64_t>()) i = *si;
        else if (auto* ui = k->getIf<uint64_t>(); ui && *ui <= static_cast<uint64_t>(INT64_MAX)) i = static_cast<int64_t>(*ui);
        else if (auto* d = k->getIf<double>(); d && *d == static_cast<double>(static_cast<int64_t>(*d))) i = static_cast<int64_t>(*d);
        else return std::unexpected("unsupported index type '" + k->typeName() + "' in list");
        // The negative test comes before the cast to size_t, which would turn -1 into a huge
        // number. For a list of three elements 0 to 2 pass and 3 fails.
        if (i < 0 || static_cast<size_t>(i) >= l->size()) return std::unexpected("index out of bounds: " + std::to_string(i));
        return (*l)[static_cast<size_t>(i)];
      }
      if (const ValMap* m = c->map()) {
        for (const auto& [key, v] : *m)
          if (Equal(key, *k)) return v;
        std::string shown;
        if (auto* s = k->getIf<std::string>()) shown = *s;
        else if (auto* i = k->getIf<int64_t>()) shown = std::to_string(*i);
        else if (auto* u = k->getIf<uint64_t>()) shown = std::to_string(*u);
        else if (auto* b = k->getIf<bool>()) shown = *b ? "true" : "false";
        return std::unexpected("no such key: " + shown);
      }
      return std::unexpected("no such overload");
    }

    std::vector<Val> args;
    args.reserve(e.args.size() + 1);
    // The receiver goes first to line up with Overload::params, where it is the first parameter
    // too.
    if (e.operand) {
      auto t = eval(*e.operand);
      if (!t) return t;
      args.push_back(std::move(*t));
    }
    for (const auto& a : e.args) {
      auto v = eval(*a);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    auto fit = p_.decls->funcs.find(n);
    if (fit == p_.decls->funcs.end()) return std::unexpected("no such overload");
    // The first overload with the same call style, argument count and matching kinds wins. There
    // is no ranking, so the order of declaration matters when a Dyn overload stands beside a more
    // specific one.
    for (const auto& ov : fit->second) {
      if (ov.receiver != (e.operand != nullptr) || ov.params.size() != args.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < args.size() && ok; ++i) ok = matchesRuntime(ov.params[i], args[i]);
      if (!ok) continue;
      auto impl = p_.impls.find(ov.id);
      if (impl == p_.impls.end()) return std::unexpected("no implementation for overload '" + ov.id + "'");
      return impl->second(args);
    }
    return std::unexpected("no such overload");
  }

  const Program::Impl& p_;
  const Activation& vars_;
};

// The non-operator functions an expression calls.
void calledFunctions(const Expr& e, std::set<std::string>& out) {
  // Names of operators are collected as well, since they are Call nodes too; MakeProgram skips
  // those that have no entry in funcs.
  if (e.kind == Expr::Kind::Call) out.insert(e.name);
  if (e.operand) calledFunctions(*e.operand, out);
  for (const auto& a : e.args) calledFunctions(*a, out);
  for (const auto& [k, v] : e.entries) {
    calledFunctions(*k, out);
    calledFunctions(*v, out);
  }
}

}  // namespace

EvalResult Program::Eval(const Activation& vars) const {
  Evaluator ev(*impl_, vars);
  return ev.eval(*impl_->root);
}

Env& Env::Variable(std::string name, TypePtr type) {
  // Copies of an Env and the programs made from it share one Decls. Copying before the change
  // keeps a later declaration from altering them.
  if (decls_.use_count() > 1) decls_ = std::make_shared<Decls>(*decls_);
  decls_->vars[std::move(name)] = std::move(type);
  return *this;
}

Env& Env::Function(const std::string& name, Overload overload) {
  if (decls_.use_count() > 1) decls_ = std::make_shared<Decls>(*decls_);
  auto& list = decls_->funcs[name];
  for (auto& ov : list) {
    // An overload with a known id replaces the old one in its place, so its rank in the search
    // order of call() stays the same.
    if (ov.id == overload.id) {
      ov = std::move(overload);
      return *this;
    }
  }
  list.push_back(std::move(overload));
  return *this;
}

std::expected<ExprPtr, Issues> Env::Compile(std::string_view source) const {
  auto parsed = Parse(source);
  if (!parsed) return parsed;
  // Check works on the parsed tree in place, so the tree returned below is the checked one. A
  // syntax error returns earlier and no type check runs.
  auto issues = Check(**parsed, *decls_);
  if (!issues.empty()) return std::unexpected(Issues{std::string(source), std::move(issues)});
  return parsed;
}

std::expected<Program, std::string> Env::MakeProgram(ExprPtr checked, const std::map<std::string, FunctionImpl>& impls) const {
  auto p = std::make_shared<Program::Impl>();
  p->decls = decls_;
  std::set<std::string> used;
  calledFunctions(*checked, used);
  for (const auto& name : used) {
    auto it = decls_->funcs.find(name);
    if (it == decls_->funcs.end()) continue;  // an operator evaluated in place
    // Every overload of a called name needs an implementation, not just the one the arguments will
    // select, because the choice is made at evaluation. One passed in impls takes precedence over
    // the overload's own.
    for (const auto& ov : it->second) {
      if (auto x = impls.find(ov.id); x != impls.end()) p->impls[ov.id] = x->second;
      else if (ov.impl) p->impls[ov.id] = ov.impl;
      else return std::unexpected("no implementation for overload '" + ov.id + "' of function '" + name + "'");
    }
  }
  // The tree is moved last, since calledFunctions still reads it above.
  p->root = std::move(checked);
  return Program(std::move(p));
}

}  // namespace vyn::analytics::cel
