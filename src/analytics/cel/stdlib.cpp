// The standard functions and operators of the environment.
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "src/analytics/cel/env.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::analytics::cel {
namespace {

// The accessors from here to M() each build their type on the first call and hand out the same
// shared pointer afterwards, so the many registrations below reuse a handful of type objects.
const TypePtr& I() { static const TypePtr t = Type::Int(); return t; }
const TypePtr& U() { static const TypePtr t = Type::Uint(); return t; }
const TypePtr& D() { static const TypePtr t = Type::Double(); return t; }
const TypePtr& S() { static const TypePtr t = Type::String_(); return t; }
const TypePtr& B() { static const TypePtr t = Type::Bytes(); return t; }
const TypePtr& Bool() { static const TypePtr t = Type::Bool(); return t; }
const TypePtr& Dyn() { static const TypePtr t = Type::Dyn(); return t; }
// A list of dyn elements serves as the parameter for every list: Assignable accepts list(int) or
// list(string) for it, because dyn matches on either side at each level.
const TypePtr& L() { static const TypePtr t = Type::ListOf(Type::Dyn()); return t; }
const TypePtr& M() { static const TypePtr t = Type::MapOf(Type::Dyn(), Type::Dyn()); return t; }

// Shared failure of the checked integer operators, returned as an error value rather than thrown.
EvalResult overflow() { return std::unexpected(std::string("return error for overflow")); }

template <class T>
const T& as(const Val& v) {
  // The value must already hold a T. getIf gives a null pointer for any other kind and the result
  // is dereferenced unchecked, so callers rely on the parameter types of their overload or test
  // the kind first.
  return *v.getIf<T>();
}

// Ordering of two values of comparable kinds: -1, 0, 1, or 2 when unordered (NaN).
int order(const Val& a, const Val& b) {
  // The arguments must not be NaN, for which both tests are false and the result would be 0, the
  // same as equal.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (a.is<int64_t>() && b.is<uint64_t>()) {
    int64_t x = as<int64_t>(a);
    // The sign is settled before the cast, since a negative number would turn into a huge unsigned
    // one. With -1 against 5u the answer is -1 at once; without the test, 18446744073709551615
    // would be compared with 5.
    return x < 0 ? -1 : cmp(static_cast<uint64_t>(x), as<uint64_t>(b));
  }
  if (a.is<uint64_t>() && b.is<int64_t>()) {
    int64_t y = as<int64_t>(b);
    return y < 0 ? 1 : cmp(as<uint64_t>(a), static_cast<uint64_t>(y));
  }
  // Numeric pairs other than int with uint meet here as long double. Where that type has a 64-bit
  // mantissa, as on x86-64 Linux, both integer kinds convert exactly: the int 9007199254740993
  // still ranks above the double 9007199254740992.0, which a cast to double would make equal.
  auto num = [](const Val& v) -> std::optional<long double> {
    if (v.is<int64_t>()) return static_cast<long double>(as<int64_t>(v));
    if (v.is<uint64_t>()) return static_cast<long double>(as<uint64_t>(v));
    if (v.is<double>()) return static_cast<long double>(as<double>(v));
    return std::nullopt;
  };
  if (auto x = num(a), y = num(b); x && y) {
    if (std::isnan(static_cast<double>(*x)) || std::isnan(static_cast<double>(*y))) return 2;
    return cmp(*x, *y);
  }
  // Only the kind of a is tested from here on, so b must be of the same kind; the registrations
  // below pair string with string, bytes with bytes and bool with bool. Strings compare by
  // unsigned byte, which for UTF-8 is also code point order. For bool, false ranks below true.
  if (a.is<std::string>()) return cmp(as<std::string>(a), as<std::string>(b));
  if (a.is<Bytes>()) return cmp(as<Bytes>(a).data, as<Bytes>(b).data);
  if (a.is<bool>()) return cmp(as<bool>(a), as<bool>(b));
  return 2;
}

size_t utf8Length(const std::string& s) {
  size_t n = 0;
  // Counts the bytes that start a character by skipping continuation bytes, which have the bit
  // form 10xxxxxx. For "é", stored as C3 A9, C3 counts and A9 does not, giving 1. The input is not
  // checked for being valid UTF-8.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<int64_t> parseInt(const std::string& s) {
  std::string_view v = s;
  // from_chars does not accept a leading plus sign, so one is dropped here: "+42" yields 42.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // The whole text has to be consumed, so "12a" and "12 " yield nullopt, as do an empty string, a
  // lone "+" and a number outside the int64 range.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<uint64_t> parseUint(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  uint64_t out = 0;
  // For an unsigned target from_chars takes no minus sign, so "-1" is refused instead of wrapping
  // around.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<double> parseDouble(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double out = 0;
  // Without a format argument both fixed and scientific notation are read, so "1.5e3" gives 1500.
  // Parsing does not depend on the locale: the decimal separator is a point.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec == std::errc::invalid_argument || p != v.data() + v.size()) return std::nullopt;
  return out;
}

EvalResult matches(const std::string& text, const std::string& pattern) {
  RE2::Options opts;
  // A bad pattern comes back to the caller as an error value, so RE2 need not also write it to the
  // log.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return std::unexpected("invalid regular expression: " + re.error());
  // The match is unanchored: "b+" matches "abbc". A pattern that must cover the whole text needs
  // its own ^ and $.
  return Val(RE2::PartialMatch(text, re));
}

}  // namespace

Env Env::Standard() {
  // The table is built once, on the first call, and initialization of a local static is
  // thread-safe. Later calls only copy the finished object.
  static const Env std = [] {
    Env e;
    // Registers one overload. Overloads of an operator or function share the name and differ in
    // id; receiver marks the form called on its first argument, as in s.contains(t), and that
    // argument is then a[0].
    auto fn = [&](const char* name, const char* id, std::vector<TypePtr> params, TypePtr result, FunctionImpl impl,
                  bool receiver = false) {
      e.Function(name, Overload{id, std::move(params), std::move(result), receiver, std::move(impl)});
    };

    // Arithmetic.
    fn("_+_", "add_int64", {I(), I()}, I(), [](auto a) -> EvalResult {
      int64_t r;
      // The builtin reports whether the exact sum fits in r. A plain signed addition that
      // overflows would be undefined behavior.
      if (__builtin_add_overflow(as<int64_t>(a[0]), as<int64_t>(a[1]), &r)) return overflow();
      return Val(r);
    });
    fn("_+_", "add_uint64", {U(), U()}, U(), [](auto a) -> EvalResult {
      uint64_t r;
      // Unsigned addition would wrap silently, so the carry is turned into an error too.
      if (__builtin_add_overflow(as<uint64_t>(a[0]), as<uint64_t>(a[1]), &r)) return overflow();
      return Val(r);
    });
    fn("_+_", "add_double", {D(), D()}, D(), [](auto a) -> EvalResult { return Val(as<double>(a[0]) + as<double>(a[1])); });
    fn("_+_", "add_string", {S(), S()}, S(), [](auto a) -> EvalResult { return Val(as<std::string>(a[0]) + as<std::string>(a[1])); });
    fn("_+_", "add_bytes", {B(), B()}, B(), [](auto a) -> EvalResult { return Val(Bytes{as<Bytes>(a[0]).data + as<Bytes>(a[1]).data}); });
    fn("_+_", "add_list", {L(), L()}, L(), [](auto a) -> EvalResult {
      // List contents are shared and const inside a Val, so the left list is copied and the right
      // one appended to the copy; both operands stay unchanged.
      ValList out(*a[0].list());
      out.insert(out.end(), a[1].list()->begin(), a[1].list()->end());
      return Val(std::move(out));
    });
    fn("_-_", "subtract_int64", {I(), I()}, I(), [](auto a) -> EvalResult {
      int64_t r;
      if (__builtin_sub_overflow(as<int64_t>(a[0]), as<int64_t>(a[1]), &r)) return overflow();
      return Val(r);
    });
    fn("_-_", "subtract_uint64", {U(), U()}, U(), [](auto a) -> EvalResult {
      uint64_t r;
      // Any negative result counts as overflow: 3u - 5u is an error, not 18446744073709551614.
      if (__builtin_sub_overflow(as<uint64_t>(a[0]), as<uint64_t>(a[1]), &r)) return overflow();
      return Val(r);
    });
    fn("_-_", "subtract_double", {D(), D()}, D(), [](auto a) -> EvalResult { return Val(as<double>(a[0]) - as<double>(a[1])); });
    fn("_*_", "multiply_int64", {I(), I()}, I(), [](auto a) -> EvalResult {
      int64_t r;
      if (__builtin_mul_overflow(as<int64_t>(a[0]), as<int64_t>(a[1]), &r)) return overflow();
      return Val(r);
    });
    fn("_*_", "multiply_uint64", {U(), U()}, U(), [](auto a) -> EvalResult {
      uint64_t r;
      if (__builtin_mul_overflow(as<uint64_t>(a[0]), as<uint64_t>(a[1]), &r)) return overflow();
      return Val(r);
    });
    fn("_*_", "multiply_double", {D(), D()}, D(), [](auto a) -> EvalResult { return Val(as<double>(a[0]) * as<double>(a[1])); });
    fn("_/_", "divide_int64", {I(), I()}, I(), [](auto a) -> EvalResult {
      int64_t x = as<int64_t>(a[0]), y = as<int64_t>(a[1]);
      if (y == 0) return std::unexpected(std::string("division by zero"));
      // The smallest int64 divided by -1 would be 2^63, one above the largest int64, and the
      // division is undefined in C++. It must be caught before the operator runs.
      if (x == std::numeric_limits<int64_t>::min() && y == -1) return overflow();
      // Division truncates toward zero: -7 / 2 is -3.
      return Val(x / y);
    });
    fn("_/_", "divide_uint64", {U(), U()}, U(), [](auto a) -> EvalResult {
      if (as<uint64_t>(a[1]) == 0) return std::unexpected(std::string("division by zero"));
      return Val(as<uint64_t>(a[0]) / as<uint64_t>(a[1]));
    });
    // Division by zero is no error for doubles: under IEEE arithmetic 1.0 / 0.0 is infinity and
    // 0.0 / 0.0 is NaN.
    fn("_/_", "divide_double", {D(), D()}, D(), [](auto a) -> EvalResult { return Val(as<double>(a[0]) / as<double>(a[1])); });
    fn("_%_", "modulo_int64", {I(), I()}, I(), [](auto a) -> EvalResult {
      int64_t x = as<int64_t>(a[0]), y = as<int64_t>(a[1]);
      if (y == 0) return std::unexpected(std::string("modulus by zero"));
      // The remainder would be 0 mathematically, but C++ leaves it undefined when the matching
      // quotient does not fit, so this case is refused like the division.
      if (x == std::numeric_limits<int64_t>::min() && y == -1) return overflow();
      // The sign follows the dividend: -7 % 2 is -1.
      return Val(x % y);
    });
    fn("_%_", "modulo_uint64", {U(), U()}, U(), [](auto a) -> EvalResult {
      if (as<uint64_t>(a[1]) == 0) return std::unexpected(std::string("modulus by zero"));
      return Val(as<uint64_t>(a[0]) % as<uint64_t>(a[1]));
    });
    fn("-_", "negate_int64", {I()}, I(), [](auto a) -> EvalResult {
      // The smallest int64 has no positive counterpart in the type.
      if (as<int64_t>(a[0]) == std::numeric_limits<int64_t>::min()) return overflow();
      return Val(-as<int64_t>(a[0]));
    });
    fn("-_", "negate_double", {D()}, D(), [](auto a) -> EvalResult { return Val(-as<double>(a[0])); });
    fn("!_", "logical_not", {Bool()}, Bool(), [](auto a) -> EvalResult { return Val(!as<bool>(a[0])); });

    // Ordering, also across the numeric kinds.
    struct Rel {
      const char* name;
      const char* id;
      // Receives the result of order(): -1, 0, 1 or 2.
      bool (*test)(int);
    };
    // Each test names the results it accepts, and none accepts 2. So with a NaN operand all four
    // relations are false, which writing "greater or equal" as "not less" would break.
    const Rel rels[] = {{"_<_", "less", [](int c) { return c == -1; }},
                        {"_<=_", "less_equals", [](int c) { return c == -1 || c == 0; }},
                        {"_>_", "greater", [](int c) { return c == 1; }},
                        {"_>=_", "greater_equals", [](int c) { return c == 1 || c == 0; }}};
    const std::pair<const char*, TypePtr> kinds[] = {{"int64", I()}, {"uint64", U()}, {"double", D()}};
    for (const auto& r : rels) {
      // The function pointer is copied into the lambda, because the stored overloads outlive the
      // array and the loop variable r.
      auto impl = [test = r.test](auto a) -> EvalResult { return Val(test(order(a[0], a[1]))); };
      // Every ordered pair of numeric kinds gets its own overload, nine per relation. The second
      // kind appears in the id only when it differs: less_int64 for two ints, less_int64_uint64
      // for int with uint. Converting n1 to a string makes the comparison one of text, not of
      // pointers.
      for (const auto& [n1, t1] : kinds)
        for (const auto& [n2, t2] : kinds)
          fn(r.name, (std::string(r.id) + "_" + n1 + (std::string(n1) == n2 ? "" : std::string("_") + n2)).c_str(), {t1, t2},
             Bool(), impl);
      fn(r.name, (std::string(r.id) + "_string").c_str(), {S(), S()}, Bool(), impl);
      fn(r.name, (std::string(r.id) + "_bytes").c_str(), {B(), B()}, Bool(), impl);
      fn(r.name, (std::string(r.id) + "_bool").c_str(), {Bool(), Bool()}, Bool(), impl);
    }

    // Sizes and text tests.
    auto sizeOf = [](auto a) -> EvalResult {
      // One body serves all size overloads and picks by runtime kind. Strings count code points
      // and bytes count bytes, so "é" has size 1 as a string and 2 as bytes. The last return takes
      // whatever is left to be a map, which holds as long as only these four kinds are registered.
      const Val& v = a[0];
      if (v.is<std::string>()) return Val(static_cast<int64_t>(utf8Length(as<std::string>(v))));
      if (v.is<Bytes>()) return Val(static_cast<int64_t>(as<Bytes>(v).data.size()));
      if (const ValList* l = v.list()) return Val(static_cast<int64_t>(l->size()));
      return Val(static_cast<int64_t>(v.map()->size()));
    };
    // Each kind is registered twice, with the id parts swapped: size_string for size(s) and
    // string_size for s.size().
    for (const auto& [suffix, t] : std::vector<std::pair<std::string, TypePtr>>{{"string", S()}, {"bytes", B()}, {"list", L()}, {"map", M()}}) {
      fn("size", ("size_" + suffix).c_str(), {t}, I(), sizeOf);
      fn("size", (suffix + "_size").c_str(), {t}, I(), sizeOf, true);
    }
    // An empty second argument is found at position 0, so the result is true; the prefix and
    // suffix tests below treat it alike.
    fn("contains", "contains_string", {S(), S()}, Bool(),
       [](auto a) -> EvalResult { return Val(as<std::string>(a[0]).find(as<std::string>(a[1])) != std::string::npos); }, true);
    fn("startsWith", "starts_with_string", {S(), S()}, Bool(),
       [](auto a) -> EvalResult { return Val(as<std::string>(a[0]).starts_with(as<std::string>(a[1]))); }, true);
    fn("endsWith", "ends_with_string", {S(), S()}, Bool(),
       [](auto a) -> EvalResult { return Val(as<std::string>(a[0]).ends_with(as<std::string>(a[1]))); }, true);
    fn("matches", "matches", {S(), S()}, Bool(), [](auto a) { return matches(as<std::string>(a[0]), as<std::string>(a[1])); });
    fn("matches", "matches_string", {S(), S()}, Bool(), [](auto a) { return matches(as<std::string>(a[0]), as<std::string>(a[1])); },
       true);

    // Conversions.
    fn("int", "int64_to_int64", {I()}, I(), [](auto a) -> EvalResult { return a[0]; });
    fn("int", "uint64_to_int64", {U()}, I(), [](auto a) -> EvalResult {
      // The limit is compared as unsigned; anything above 9223372036854775807 has no int64 value.
      if (as<uint64_t>(a[0]) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::unexpected(std::string("range error"));
      return Val(static_cast<int64_t>(as<uint64_t>(a[0])));
    });
    fn("int", "double_to_int64", {D()}, I(), [](auto a) -> EvalResult {
      double d = as<double>(a[0]);
      // The cast is undefined for values that do not fit, so the range is tested first. Writing it
      // as a negated "inside" test also catches NaN, for which both comparisons are false. The
      // upper bound 2^63 is exact as a double and must stay excluded. Inside the range the
      // fraction is cut off: -2.9 becomes -2.
      if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return std::unexpected(std::string("range error"));
      return Val(static_cast<int64_t>(d));
    });
    fn("int", "string_to_int64", {S()}, I(), [](auto a) -> EvalResult {
      auto v = parseInt(as<std::string>(a[0]));
      if (!v) return std::unexpected("cannot convert '" + as<std::string>(a[0]) + "' to int");
      return Val(*v);
    });
    fn("uint", "uint64_to_uint64", {U()}, U(), [](auto a) -> EvalResult { return a[0]; });
    fn("uint", "int64_to_uint64", {I()}, U(), [](auto a) -> EvalResult {
      if (as<int64_t>(a[0]) < 0) return std::unexpected(std::string("range error"));
      return Val(static_cast<uint64_t>(as<int64_t>(a[0])));
    });
    fn("uint", "double_to_uint64", {D()}, U(), [](auto a) -> EvalResult {
      double d = as<double>(a[0]);
      // Truncation happens toward zero, so values between -1 and 0 are allowed: -0.5 becomes 0.
      // The upper bound 2^64 is excluded, and NaN fails as in the int conversion.
      if (!(d > -1.0 && d < 18446744073709551616.0)) return std::unexpected(std::string("range error"));
      return Val(static_cast<uint64_t>(d));
    });
    fn("uint", "string_to_uint64", {S()}, U(), [](auto a) -> EvalResult {
      auto v = parseUint(as<std::string>(a[0]));
      if (!v) return std::unexpected("cannot convert '" + as<std::string>(a[0]) + "' to uint");
      return Val(*v);
    });
    fn("double", "double_to_double", {D()}, D(), [](auto a) -> EvalResult { return a[0]; });
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.0.
    fn("double", "int64_to_double", {I()}, D(), [](auto a) -> EvalResult { return Val(static_cast<double>(as<int64_t>(a[0]))); });
    fn("double", "uint64_to_double", {U()}, D(), [](auto a) -> EvalResult { return Val(static_cast<double>(as<uint64_t>(a[0]))); });
    fn("double", "string_to_double", {S()}, D(), [](auto a) -> EvalResult {
      auto v = parseDouble(as<std::string>(a[0]));
      if (!v) return std::unexpected("cannot convert '" + as<std::string>(a[0]) + "' to double");
      return Val(*v);
    });
    fn("string", "string_to_string", {S()}, S(), [](auto a) -> EvalResult { return a[0]; });
    fn("string", "int64_to_string", {I()}, S(), [](auto a) -> EvalResult { return Val(std::to_string(as<int64_t>(a[0]))); });
    fn("string", "uint64_to_string", {U()}, S(), [](auto a) -> EvalResult { return Val(std::to_string(as<uint64_t>(a[0]))); });
    fn("string", "double_to_string", {D()}, S(), [](auto a) -> EvalResult { return Val(util::jsonutil::formatFloatV(as<double>(a[0]))); });
    fn("string", "bool_to_string", {Bool()}, S(), [](auto a) -> EvalResult { return Val(std::string(as<bool>(a[0]) ? "true" : "false")); });
    fn("string", "bytes_to_string", {B()}, S(), [](auto a) -> EvalResult { return Val(as<Bytes>(a[0]).data); });
    fn("bytes", "string_to_bytes", {S()}, B(), [](auto a) -> EvalResult { return Val(Bytes{as<std::string>(a[0])}); });
    fn("bytes", "bytes_to_bytes", {B()}, B(), [](auto a) -> EvalResult { return a[0]; });
    fn("bool", "bool_to_bool", {Bool()}, Bool(), [](auto a) -> EvalResult { return a[0]; });
    fn("bool", "string_to_bool", {S()}, Bool(), [](auto a) -> EvalResult {
      const std::string& s = as<std::string>(a[0]);
      // Only these exact spellings count; "tRUE" or " true" ends in the error below.
      if (s == "true" || s == "TRUE" || s == "True" || s == "t" || s == "1") return Val(true);
      if (s == "false" || s == "FALSE" || s == "False" || s == "f" || s == "0") return Val(false);
      return std::unexpected("type conversion error from 'string' to 'bool'");
    });
    // The value passes through untouched; what changes is the declared type, which becomes dyn and
    // so matches any parameter type.
    fn("dyn", "to_dyn", {Dyn()}, Dyn(), [](auto a) -> EvalResult { return a[0]; });
    return e;
  }();
  return std;
}

}  // namespace vyn::analytics::cel
