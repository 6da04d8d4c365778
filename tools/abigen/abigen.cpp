#include "tools/abigen/abigen.hpp"

#include <set>
#include <sstream>

#include "eth/common/hex.hpp"

namespace tools::abigen {

using eth::abi::Argument;
using eth::abi::Kind;
using eth::abi::Type;

namespace {

const std::set<std::string_view> kKeywords = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
    "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
    "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
    "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
    "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
    // names the generated operations use for their own parameters and locals
    "opts", "sink", "backend", "calldata", "contract", "log", "r", "c"};

bool fixedWidth(unsigned bits) { return bits == 8 || bits == 16 || bits == 32 || bits == 64; }

// A big integer that stands for a signed ABI integer (alone or as list elements).
bool signedBig(const Type& t) {
  if (t.kind == Kind::Int) return !fixedWidth(t.size);
  if ((t.kind == Kind::Slice || t.kind == Kind::Array) && t.elem) return signedBig(*t.elem);
  return false;
}

std::string valueExpr(const Type& t, const std::string& name) {
  return signedBig(t) ? "eth::bind::gen::sgn(" + name + ")" : name;
}

bool allNamed(const std::vector<Argument>& outs) {
  for (auto& a : outs)
    if (a.name.empty()) return false;
  return true;
}

// Unique C++ names for the inputs of one entry.
std::vector<std::string> paramNames(const std::vector<Argument>& in) {
  std::vector<std::string> r;
  std::set<std::string> seen;
  for (size_t i = 0; i < in.size(); ++i) {
    auto n = paramName(in[i].name, i);
    while (!seen.insert(n).second) n += "_" + std::to_string(i);
    r.push_back(n);
  }
  return r;
}

// Field names of a record; duplicates after the naming rule are a generator error.
eth::Result<std::vector<std::string>> fieldNames(const std::vector<Argument>& args, std::string_view owner) {
  std::vector<std::string> r;
  std::set<std::string> seen{"Raw"};
  for (size_t i = 0; i < args.size(); ++i) {
    auto n = args[i].name.empty() ? "Arg" + std::to_string(i) : memberName(args[i].name);
    if (!seen.insert(n).second) return eth::fail(std::string(owner) + ": two fields named " + n);
    r.push_back(n);
  }
  return r;
}

std::string quote(std::string_view s) {
  std::string r = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') r += '\\';
    r += ch;
  }
  return r + "\"";
}

std::string rawLiteral(std::string_view s) {
  std::string delim = "vynabi";
  while (s.find(")" + delim + "\"") != std::string_view::npos) delim += "x";
  return "R\"" + delim + "(" + std::string(s) + ")" + delim + "\"";
}

struct Param {
  std::string decl;  // "const eth::Address& _candidate"
  std::string expr;  // "_candidate" or "eth::bind::gen::sgn(x)"
};

eth::Result<std::vector<Param>> params(const std::vector<Argument>& in) {
  std::vector<Param> r;
  auto names = paramNames(in);
  for (size_t i = 0; i < in.size(); ++i) {
    auto t = cppType(in[i].type);
    if (!t) return std::unexpected(t.error());
    bool scalar = *t == "bool" || in[i].type.kind == Kind::Uint || in[i].type.kind == Kind::Int;
    r.push_back({(scalar && *t != "eth::BigInt" ? *t + " " : "const " + *t + "& ") + names[i],
                 valueExpr(in[i].type, names[i])});
  }
  return r;
}

std::string joinDecl(const std::vector<Param>& ps) {
  std::string r;
  for (auto& p : ps) r += ", " + p.decl;
  return r;
}
std::string argsExpr(const std::vector<Param>& ps) {
  std::string r = "eth::bind::gen::args(";
  for (size_t i = 0; i < ps.size(); ++i) r += (i ? ", " : "") + ps[i].expr;
  return r + ")";
}

}  // namespace

std::string memberName(std::string_view abiName) {
  std::string r;
  bool up = true;
  for (char ch : abiName) {
    if (ch == '_') {
      up = true;
      continue;
    }
    r += up && ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch;
    up = false;
  }
  return r;
}

std::string paramName(std::string_view abiName, size_t position) {
  if (abiName.empty()) return "arg" + std::to_string(position);
  std::string n(abiName);
  if (kKeywords.count(n)) n += "_";
  return n;
}

eth::Result<std::string> cppType(const Type& t) {
  switch (t.kind) {
    case Kind::Address: return std::string("eth::Address");
    case Kind::Bool: return std::string("bool");
    case Kind::String: return std::string("std::string");
    case Kind::Bytes: return std::string("eth::Bytes");
    case Kind::FixedBytes: return "std::array<uint8_t, " + std::to_string(t.size) + ">";
    case Kind::Uint: return fixedWidth(t.size) ? "uint" + std::to_string(t.size) + "_t" : std::string("eth::BigInt");
    case Kind::Int: return fixedWidth(t.size) ? "int" + std::to_string(t.size) + "_t" : std::string("eth::BigInt");
    case Kind::Slice:
    case Kind::Array: {
      auto e = cppType(*t.elem);
      if (!e) return e;
      return "std::vector<" + *e + ">";
    }
    default: return eth::fail("abigen: no binding type for " + t.canonical);
  }
}

namespace {

struct Writer {
  const Options& o;
  const eth::abi::ABI& abi;
  std::ostringstream h, s;

  std::string C() const { return o.contract; }

  eth::Result<void> record(const eth::abi::Event& ev) {
    auto names = fieldNames(ev.inputs, ev.name);
    if (!names) return std::unexpected(names.error());
    std::string rec = C() + memberName(ev.name);
    h << "\n// The " << ev.name << " event of " << C() << ", with the log it was read from.\n";
    h << "struct " << rec << " {\n";
    for (size_t i = 0; i < ev.inputs.size(); ++i) {
      auto t = cppType(ev.inputs[i].type);
      if (!t) return std::unexpected(t.error());
      h << "  " << *t << " " << (*names)[i] << "{};\n";
    }
    h << "  eth::Log Raw;  // empty when parsed from a lone log\n};\n";
    return {};
  }

  eth::Result<void> eventHalf(const eth::abi::Event& ev, std::ostringstream& decl) {
    std::string rec = C() + memberName(ev.name), op = memberName(ev.name);
    auto names = fieldNames(ev.inputs, ev.name);
    if (!names) return std::unexpected(names.error());
    h << "using " << rec << "Iterator = eth::bind::EventIterator<" << rec << ">;\n";
    // decoder shared by filter, watch and parse
    s << "\nstatic eth::Result<void> decode" << rec << "(const eth::bind::BoundContract& c, " << rec
      << "& r, const eth::Log& log) {\n  return eth::bind::gen::decodeLog(c, " << quote(ev.name) << ", log";
    for (size_t i = 0; i < ev.inputs.size(); ++i) s << ", " << valueExpr(ev.inputs[i].type, "r." + (*names)[i]);
    s << ");\n}\n";
    std::vector<Argument> indexed;
    for (auto& a : ev.inputs)
      if (a.indexed) indexed.push_back(a);
    auto pn = paramNames(indexed);
    std::string ruleDecl, rules = "{";
    for (size_t i = 0; i < indexed.size(); ++i) {
      auto t = cppType(indexed[i].type);
      if (!t) return std::unexpected(t.error());
      ruleDecl += ", const std::vector<" + *t + ">& " + pn[i];
      rules += std::string(i ? ", " : "") + "eth::bind::gen::rule(" + valueExpr(indexed[i].type, pn[i]) + ")";
    }
    rules += "}";
    std::string F = C() + "Filterer::";
    decl << "  eth::Result<std::unique_ptr<" << rec << "Iterator>> Filter" << op
         << "(const eth::bind::FilterOpts* opts" << ruleDecl << ") const;\n";
    decl << "  eth::Result<std::shared_ptr<eth::event::Subscription>> Watch" << op
         << "(const eth::bind::WatchOpts* opts, std::shared_ptr<eth::event::Chan<" << rec << ">> sink" << ruleDecl
         << ") const;\n";
    decl << "  eth::Result<" << rec << "> Parse" << op << "(const eth::Log& log) const;\n";
    s << "eth::Result<std::unique_ptr<" << rec << "Iterator>> " << F << "Filter" << op
      << "(const eth::bind::FilterOpts* opts" << ruleDecl << ") const {\n  return eth::bind::gen::filter<" << rec
      << ">(contract, opts, " << quote(ev.name) << ", " << rules << ", &decode" << rec << ");\n}\n";
    s << "eth::Result<std::shared_ptr<eth::event::Subscription>> " << F << "Watch" << op
      << "(const eth::bind::WatchOpts* opts, std::shared_ptr<eth::event::Chan<" << rec << ">> sink" << ruleDecl
      << ") const {\n  return eth::bind::gen::watch<" << rec << ">(contract, opts, " << quote(ev.name)
      << ", std::move(sink), " << rules << ", &decode" << rec << ");\n}\n";
    s << "eth::Result<" << rec << "> " << F << "Parse" << op << "(const eth::Log& log) const {\n"
      << "  return eth::bind::gen::parse<" << rec << ">(*contract, log, &decode" << rec << ");\n}\n";
    return {};
  }

  eth::Result<void> view(const eth::abi::Method& m, std::ostringstream& decl) {
    auto ps = params(m.inputs);
    if (!ps) return std::unexpected(ps.error());
    std::string op = memberName(m.name), ret, outs;
    if (m.outputs.empty()) {
      ret = "eth::Result<void>";
    } else if (m.outputs.size() == 1) {
      auto t = cppType(m.outputs[0].type);
      if (!t) return std::unexpected(t.error());
      ret = "eth::bind::CallResult<" + *t + ">";
      outs = ", " + valueExpr(m.outputs[0].type, "r.value");
    } else if (allNamed(m.outputs)) {
      auto names = fieldNames(m.outputs, m.name);
      if (!names) return std::unexpected(names.error());
      decl << "  struct " << op << "Output {\n";
      for (size_t i = 0; i < m.outputs.size(); ++i) {
        auto t = cppType(m.outputs[i].type);
        if (!t) return std::unexpected(t.error());
        decl << "    " << *t << " " << (*names)[i] << "{};\n";
        outs += ", " + valueExpr(m.outputs[i].type, "r.value." + (*names)[i]);
      }
      decl << "  };\n";
      ret = "eth::bind::CallResult<" + op + "Output>";
    } else {
      std::string tuple = "std::tuple<";
      for (size_t i = 0; i < m.outputs.size(); ++i) {
        auto t = cppType(m.outputs[i].type);
        if (!t) return std::unexpected(t.error());
        tuple += (i ? ", " : "") + *t;
        outs += ", " + valueExpr(m.outputs[i].type, "std::get<" + std::to_string(i) + ">(r.value)");
      }
      ret = "eth::bind::CallResult<" + tuple + ">>";
    }
    std::string sig = op + "(const eth::bind::CallOpts* opts" + joinDecl(*ps) + ") const";
    decl << "  " << ret << " " << sig << ";\n";
    std::string qret = ret;
    if (m.outputs.size() > 1 && allNamed(m.outputs)) qret = "eth::bind::CallResult<" + C() + "Caller::" + op + "Output>";
    s << qret << " " << C() << "Caller::" << sig << " {\n";
    if (m.outputs.empty()) {
      s << "  if (auto e = eth::bind::gen::call(*contract, opts, " << quote(m.name) << ", " << argsExpr(*ps)
        << ")) return std::unexpected(*e);\n  return {};\n}\n";
    } else {
      s << "  " << qret << " r;\n  r.err = eth::bind::gen::call(*contract, opts, " << quote(m.name) << ", "
        << argsExpr(*ps) << outs << ");\n  return r;\n}\n";
    }
    return {};
  }

  eth::Result<void> transaction(const eth::abi::Method& m, std::ostringstream& decl) {
    auto ps = params(m.inputs);
    if (!ps) return std::unexpected(ps.error());
    std::string sig = memberName(m.name) + "(const eth::bind::TransactOpts& opts" + joinDecl(*ps) + ") const";
    decl << "  eth::Result<eth::Transaction> " << sig << ";\n";
    s << "eth::Result<eth::Transaction> " << C() << "Transactor::" << sig << " {\n  return contract->transact(opts, "
      << quote(m.name) << ", " << argsExpr(*ps) << ");\n}\n";
    return {};
  }

  eth::Result<void> write() {
    const std::string c = C();
    h << "#pragma once\n// " << (o.dataOnly ? "Texts" : "Binding") << " of the contract " << c << ", generated by abigen from " << o.origin
      << ": do not edit.\n#include <map>\n#include <string>\n#include <string_view>\n\n"
      << "#include \"eth/abi/bind/generated.hpp\"\n\nnamespace " << o.ns << " {\n\n";
    s << "// Generated by abigen from " << o.origin << ": do not edit.\n#include \"" << o.headerInclude
      << "\"\n\nnamespace " << o.ns << " {\n\n";

    h << "// The contract's ABI as a compact JSON text.\nextern const std::string_view " << c << "ABIJSON;\n";
    s << "extern const std::string_view " << c << "ABIJSON = " << rawLiteral(o.abiJson) << ";\n";
    if (o.bin) {
      h << "// The creation code: \"0x\" and lower-case hexadecimal.\nextern const std::string_view " << c << "Bin;\n";
      s << "extern const std::string_view " << c << "Bin = " << quote(*o.bin) << ";\n";
    }
    h << "// Function selector (8 hexadecimal digits) to canonical signature, for every function.\n"
      << "extern const std::map<std::string, std::string> " << c << "FuncSigs;\n";
    s << "extern const std::map<std::string, std::string> " << c << "FuncSigs = {\n";
    for (auto& m : abi.methods)
      s << "    {\"" << eth::toHex(eth::BytesView(m.id.data(), m.id.size())) << "\", " << quote(m.sig) << "},\n";
    s << "};\n";

    if (o.dataOnly) {
      for (auto& name : o.records) {
        auto ev = abi.event(name);
        if (!ev) return eth::fail("abigen: no event " + name + " in " + c);
        if (auto ok = record(*ev); !ok) return ok;
      }
      return finish();
    }

    std::ostringstream caller, transactor, filterer;
    for (auto& ev : abi.events) {
      if (auto ok = record(ev); !ok) return ok;
      if (auto ok = eventHalf(ev, filterer); !ok) return ok;
    }
    s << "\n";
    for (auto& m : abi.methods) {
      auto ok = m.isView() ? view(m, caller) : transaction(m, transactor);
      if (!ok) return ok;
    }
    if (abi.fallback) {
      transactor << "  // Sends the call data as it is: no selector, no encoding.\n"
                 << "  eth::Result<eth::Transaction> Fallback(const eth::bind::TransactOpts& opts, const eth::Bytes& "
                    "calldata) const;\n";
      s << "eth::Result<eth::Transaction> " << c << "Transactor::Fallback(const eth::bind::TransactOpts& opts, "
        << "const eth::Bytes& calldata) const {\n  return contract->rawTransact(opts, calldata);\n}\n";
    }
    auto half = [&](const char* suffix, const char* what, const std::ostringstream& body) {
      h << "\n// " << what << "\nstruct " << c << suffix << " {\n  std::shared_ptr<eth::bind::BoundContract> contract;\n"
        << body.str() << "};\n";
    };
    half("Caller", "Calls of the view functions: outputs beside the error, zero values when it is set.", caller);
    half("Transactor", "Transactions: each returns the signed transaction as sent, without waiting for it.",
         transactor);
    half("Filterer", "Events: past logs through an iterator, new logs into a sink, and single logs.", filterer);
    h << "\n// The binding: every operation of the three halves, over one bound contract.\nstruct " << c << " : " << c
      << "Caller, " << c << "Transactor, " << c << "Filterer {\n  explicit " << c
      << "(std::shared_ptr<eth::bind::BoundContract> c) : " << c << "Caller{c}, " << c << "Transactor{c}, " << c
      << "Filterer{c} {}\n};\n\n";

    h << "// Binds the contract at an address; nothing is asked of the chain.\neth::Result<" << c << "> New" << c
      << "(const eth::Address& address, std::shared_ptr<eth::bind::ContractBackend> backend);\n";
    s << "\nstatic eth::Result<std::shared_ptr<eth::bind::BoundContract>> bind" << c
      << "(const eth::Address& address, std::shared_ptr<eth::bind::ContractCaller> caller,\n"
      << "    std::shared_ptr<eth::bind::ContractTransactor> transactor, std::shared_ptr<eth::bind::ContractFilterer> "
         "filterer) {\n  return eth::bind::gen::bindContract("
      << c << "ABIJSON, address, std::move(caller), std::move(transactor), std::move(filterer));\n}\n";
    s << "eth::Result<" << c << "> New" << c
      << "(const eth::Address& address, std::shared_ptr<eth::bind::ContractBackend> backend) {\n  auto b = bind" << c
      << "(address, backend, backend, backend);\n  if (!b) return std::unexpected(b.error());\n  return " << c
      << "(*b);\n}\n";
    if (o.bin) {
      std::vector<Argument> none;
      auto ps = params(abi.constructor ? abi.constructor->inputs : none);
      if (!ps) return std::unexpected(ps.error());
      std::string sig = "Deploy" + c + "(const eth::bind::TransactOpts& opts, std::shared_ptr<eth::bind::ContractBackend> backend" + joinDecl(*ps) + ")";
      h << "// Sends the creation transaction; the address is known before it is mined.\neth::Result<eth::bind::Deployment<"
        << c << ">> " << sig << ";\n";
      s << "eth::Result<eth::bind::Deployment<" << c << ">> " << sig << " {\n  return eth::bind::gen::deploy<" << c
        << ">(" << c << "ABIJSON, " << c << "Bin, opts, std::move(backend), " << argsExpr(*ps) << ");\n}\n";
    }
    return finish();
  }

  eth::Result<void> finish() {
    h << "\n}  // namespace " << o.ns << "\n";
    s << "\n}  // namespace " << o.ns << "\n";
    return {};
  }
};

}  // namespace

eth::Result<Output> generate(const Options& o) {
  auto abi = eth::abi::parseJSON(o.abiJson);
  if (!abi) return std::unexpected(abi.error());
  Writer w{o, *abi, {}, {}};
  if (auto ok = w.write(); !ok) return std::unexpected(ok.error());
  return Output{w.h.str(), w.s.str()};
}

}  // namespace tools::abigen
