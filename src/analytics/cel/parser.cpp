/*
 * Turns expression text into a tree of Expr nodes and formats the issues found on the way. The
 * parser pulls tokens from the lexer one at a time and decides on the current token alone, with
 * one method for each level of operator precedence. Operators become Call nodes with names such as
 * "_+_", which the evaluator recognises. The first failure travels up through the return values
 * with its byte offset, and Parse wraps it in an Issues object.
 */
#include <charconv>
#include <cstdint>
#include <limits>

#include "src/analytics/cel/ast.hpp"

namespace vyn::analytics::cel {
namespace {

// The kind tells which of the last three fields holds the value; the others keep their defaults. A
// default Token is the end marker.
struct Token {
  enum class Kind { End, Ident, Int, Uint, Double, String, Bytes, Op };
  Kind kind = Kind::End;
  size_t offset = 0;
  std::string text;        // identifier, operator, decoded string or bytes
  uint64_t magnitude = 0;  // Int (unsigned magnitude), Uint
  double number = 0;       // Double
};

struct Failure {
  size_t offset;
  std::string message;
};

bool isIdentStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that isHex accepts. Setting bit 0x20 lowers the letter, so 'F' becomes 'f' and
// gives 5 + 10 = 15.
int hexVal(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Expects a valid code point; quoted() refuses surrogates and values above 0x10FFFF before
// calling. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Keeps only a view of the source, so the text must stay alive while tokens are being read.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  // At the end of the text it returns an End token, and does so again on each further call. The
  // string prefixes must be tested before identifiers, because r and b are also valid first
  // letters of a name.
  std::expected<Token, Failure> next() {
    skipSpace();
    Token t;
    t.offset = i_;
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    // Strings and bytes, with their prefixes.
    if (c == '"' || c == '\'') return quoted(false, false);
    if ((c == 'r' || c == 'R') && i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\'')) {
      ++i_;
      return quoted(true, false, t.offset);
    }
    // Only the order b then r is recognised. In rb"x" the letters rb are read as an identifier and
    // the string follows as a separate token.
    if ((c == 'b' || c == 'B') && i_ + 1 < s_.size()) {
      char d = s_[i_ + 1];
      if (d == '"' || d == '\'') {
        ++i_;
        return quoted(false, true, t.offset);
      }
      if ((d == 'r' || d == 'R') && i_ + 2 < s_.size() && (s_[i_ + 2] == '"' || s_[i_ + 2] == '\'')) {
        i_ += 2;
        return quoted(true, true, t.offset);
      }
    }
    if (isIdentStart(c)) {
      size_t b = i_;
      while (i_ < s_.size() && (isIdentStart(s_[i_]) || isDigit(s_[i_]))) ++i_;
      t.kind = Token::Kind::Ident;
      t.text = std::string(s_.substr(b, i_ - b));
      return t;
    }
    // Tested before the operators, so that ".5" is one Double and not a dot followed by 5.
    if (isDigit(c) || (c == '.' && i_ + 1 < s_.size() && isDigit(s_[i_ + 1]))) return number();
    static const char* kOps[] = {"&&", "||", "<=", ">=", "==", "!=", "<", ">", "+", "-", "*", "/", "%",
                                 "!",  "?",  ":",  ".",  ",",  "(",  ")", "[", "]", "{", "}"};
    // The first match wins, so the two-character operators must stay ahead of their one-character
    // prefixes; otherwise "<=" would be read as "<" and then fail at "=".
    for (const char* op : kOps) {
      std::string_view o(op);
      if (s_.substr(i_, o.size()) == o) {
        i_ += o.size();
        t.kind = Token::Kind::Op;
        t.text = std::string(o);
        return t;
      }
    }
    return std::unexpected(Failure{i_, "Syntax error: token recognition error at: '" + std::string(1, c) + "'"});
  }

 private:
  void skipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  // Reads unsigned numbers only. A minus sign is a separate token, which Parser::unary joins to
  // the literal.
  std::expected<Token, Failure> number() {
    Token t;
    t.offset = i_;
    size_t b = i_;
    if (s_[i_] == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
      i_ += 2;
      size_t db = i_;
      while (i_ < s_.size() && isHex(s_[i_])) ++i_;
      if (i_ == db) return std::unexpected(Failure{b, "Syntax error: invalid hex literal"});
      // The suffix letter u is no hex digit, so the digit loop stops in front of it: "0x1Fu" gives
      // magnitude 31 and then kind Uint. More than 64 bits is an error.
      auto [p, ec] = std::from_chars(s_.data() + db, s_.data() + i_, t.magnitude, 16);
      if (ec != std::errc()) return std::unexpected(Failure{b, "invalid int literal"});
      return integerSuffix(t);
    }
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    bool isFloat = false;
    // A dot belongs to the number only when a digit follows, so in "1.size()" the dot is left for
    // member access.
    if (i_ + 1 < s_.size() && s_[i_] == '.' && isDigit(s_[i_ + 1])) {
      isFloat = true;
      ++i_;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t e = i_ + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      // The exponent is looked at through e first, and i_ moves only when a digit is there. "1e"
      // therefore gives the Int 1 and then the identifier "e".
      if (e < s_.size() && isDigit(s_[e])) {
        isFloat = true;
        i_ = e;
        while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
      }
    }
    if (isFloat) {
      t.kind = Token::Kind::Double;
      auto [p, ec] = std::from_chars(s_.data() + b, s_.data() + i_, t.number);
      if (ec == std::errc::invalid_argument) return std::unexpected(Failure{b, "invalid double literal"});
      return t;
    }
    auto [p, ec] = std::from_chars(s_.data() + b, s_.data() + i_, t.magnitude, 10);
    if (ec != std::errc()) return std::unexpected(Failure{b, "invalid int literal"});
    return integerSuffix(t);
  }

  std::expected<Token, Failure> integerSuffix(Token t) {
    if (i_ < s_.size() && (s_[i_] == 'u' || s_[i_] == 'U')) {
      ++i_;
      t.kind = Token::Kind::Uint;
    } else {
      // The signed range is not checked here, because 9223372036854775808 is valid after a minus
      // and too large without one. Parser::unary and Parser::primary each apply their own limit.
      t.kind = Token::Kind::Int;
    }
    return t;
  }

  // Expects i_ on the opening quote, after any prefix. start is the offset of the prefix, so that
  // the token and its errors point to the beginning of the literal; SIZE_MAX means there was none.
  std::expected<Token, Failure> quoted(bool raw, bool bytes, size_t start = SIZE_MAX) {
    Token t;
    t.offset = start == SIZE_MAX ? i_ : start;
    t.kind = bytes ? Token::Kind::Bytes : Token::Kind::String;
    const char q = s_[i_];
    // An empty string "" is not mistaken for a triple quote unless a third quote follows directly.
    // It skips one quote, and the loop then finds the closing one at once.
    const bool triple = s_.substr(i_, 3) == std::string(3, q);
    i_ += triple ? 3 : 1;
    for (;;) {
      if (i_ >= s_.size()) return std::unexpected(Failure{t.offset, "Syntax error: unterminated string literal"});
      char c = s_[i_];
      if (triple ? s_.substr(i_, 3) == std::string(3, q) : c == q) {
        i_ += triple ? 3 : 1;
        return t;
      }
      // Only triple-quoted literals may run over several lines.
      if (!triple && (c == '\n' || c == '\r'))
        return std::unexpected(Failure{t.offset, "Syntax error: unterminated string literal"});
      // In a raw literal the backslash is an ordinary character, so it cannot protect the closing
      // quote.
      if (c != '\\' || raw) {
        t.text.push_back(c);
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return std::unexpected(Failure{i_, "Syntax error: invalid escape sequence"});
      char e = s_[i_ + 1];
      // From here i_ is past the backslash and the escape letter, which is why the errors below
      // subtract 2 to point back to the backslash.
      i_ += 2;
      switch (e) {
        case 'a': t.text.push_back('\a'); break;
        case 'b': t.text.push_back('\b'); break;
        case 'f': t.text.push_back('\f'); break;
        case 'n': t.text.push_back('\n'); break;
        case 'r': t.text.push_back('\r'); break;
        case 't': t.text.push_back('\t'); break;
        case 'v': t.text.push_back('\v'); break;
        case '\\': case '\'': case '"': case '`': case '?': t.text.push_back(e); break;
        case 'x': case 'X': case 'u': case 'U': {
          const size_t n = (e == 'x' || e == 'X') ? 2 : (e == 'u' ? 4 : 8);
          if (i_ + n > s_.size()) return std::unexpected(Failure{i_ - 2, "Syntax error: invalid escape sequence"});
          uint32_t cp = 0;
          for (size_t k = 0; k < n; ++k) {
            if (!isHex(s_[i_ + k])) return std::unexpected(Failure{i_ - 2, "Syntax error: invalid escape sequence"});
            cp = cp * 16 + static_cast<uint32_t>(hexVal(s_[i_ + k]));
          }
          i_ += n;
          if (n == 2 && bytes) t.text.push_back(static_cast<char>(cp));
          else if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
            return std::unexpected(Failure{i_ - n - 2, "Syntax error: invalid unicode code point"});
          else appendUtf8(t.text, cp);
          break;
        }
        default:
          // Octal escapes have exactly three digits, and a first digit of at most 3 keeps the
          // value within 255. For example \101 is 64 + 0 + 1 = 65, the letter A.
          if (e >= '0' && e <= '3' && i_ + 1 < s_.size() && s_[i_] >= '0' && s_[i_] <= '7' && s_[i_ + 1] >= '0' &&
              s_[i_ + 1] <= '7') {
            uint32_t v = static_cast<uint32_t>((e - '0') * 64 + (s_[i_] - '0') * 8 + (s_[i_ + 1] - '0'));
            i_ += 2;
            if (bytes) t.text.push_back(static_cast<char>(v));
            else appendUtf8(t.text, v);
            break;
          }
          return std::unexpected(Failure{i_ - 2, "Syntax error: invalid escape sequence"});
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Each grammar method starts with tok_ on the first token of its construct and, on success, leaves
// it on the first token after it. Code that adds a construct has to keep this, or the callers test
// the wrong token.
class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src) {}

  std::expected<ExprPtr, Failure> parse() {
    if (auto e = advance(); !e) return std::unexpected(e.error());
    auto x = expr();
    if (!x) return x;
    // Without this test "1 2" would be accepted as 1 and the rest silently dropped.
    if (tok_.kind != Token::Kind::End) return std::unexpected(unexpected());
    return x;
  }

 private:
  using R = std::expected<ExprPtr, Failure>;

  // On failure tok_ keeps the previous token, so callers must return the error and not go on
  // parsing.
  std::expected<void, Failure> advance() {
    auto t = lex_.next();
    if (!t) return std::unexpected(t.error());
    tok_ = std::move(*t);
    return {};
  }
  bool isOp(std::string_view op) const { return tok_.kind == Token::Kind::Op && tok_.text == op; }
  Failure unexpected() const {
    if (tok_.kind == Token::Kind::End) return {tok_.offset, "Syntax error: mismatched input '<EOF>'"};
    std::string t = tok_.kind == Token::Kind::Op || tok_.kind == Token::Kind::Ident ? tok_.text : "literal";
    return {tok_.offset, "Syntax error: mismatched input '" + t + "'"};
  }
  std::expected<void, Failure> expect(std::string_view op) {
    if (!isOp(op)) {
      Failure f = unexpected();
      f.message += " expecting '" + std::string(op) + "'";
      return std::unexpected(f);
    }
    return advance();
  }

  // operand stays unset, which marks a plain call; member() fills it in for receiver-style calls.
  static ExprPtr call(std::string name, size_t offset, std::vector<ExprPtr> args) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Call;
    e->name = std::move(name);
    e->offset = offset;
    e->args = std::move(args);
    return e;
  }

  // The last branch calls expr() again, so "a ? b : c ? d : e" groups as "a ? b : (c ? d : e)".
  // The middle branch is read by orExpr(), so a conditional there needs parentheses.
  R expr() {
    auto c = orExpr();
    if (!c || !isOp("?")) return c;
    size_t at = tok_.offset;
    if (auto e = advance(); !e) return std::unexpected(e.error());
    auto a = orExpr();
    if (!a) return a;
    if (auto e = expect(":"); !e) return std::unexpected(e.error());
    auto b = expr();
    if (!b) return b;
    std::vector<ExprPtr> args;
    args.push_back(std::move(*c));
    args.push_back(std::move(*a));
    args.push_back(std::move(*b));
    return call("_?_:_", at, std::move(args));
  }

  // Parses one level of left-associative operators, where next is the level that binds tighter.
  // The loop wraps the tree built so far as the left operand of the next call, so "10 - 3 - 2"
  // becomes (10 - 3) - 2 = 5.
  template <class Next>
  R binary(Next next, std::initializer_list<std::pair<const char*, const char*>> ops) {
    auto left = (this->*next)();
    if (!left) return left;
    for (;;) {
      const char* fn = nullptr;
      for (const auto& [op, name] : ops) {
        // The lexer returns "in" as an identifier, so it needs a test of its own beside the Op
        // tokens.
        if ((tok_.kind == Token::Kind::Op && tok_.text == op) ||
            (tok_.kind == Token::Kind::Ident && tok_.text == op && std::string_view(op) == "in"))
          fn = name;
      }
      if (fn == nullptr) return left;
      size_t at = tok_.offset;
      if (auto e = advance(); !e) return std::unexpected(e.error());
      auto right = (this->*next)();
      if (!right) return right;
      std::vector<ExprPtr> args;
      args.push_back(std::move(*left));
      args.push_back(std::move(*right));
      left = call(fn, at, std::move(args));
    }
  }

  // The chain from here to unary() sets the precedence, loosest first. "a || b && c" becomes
  // _||_(a, _&&_(b, c)), because the right side of || is read by andExpr().
  R orExpr() { return binary(&Parser::andExpr, {{"||", "_||_"}}); }
  R andExpr() { return binary(&Parser::relation, {{"&&", "_&&_"}}); }
  // All comparisons and "in" share one level and group to the left, so "1 < 2 == true" compares
  // the result of 1 < 2 with true.
  R relation() {
    return binary(&Parser::addition, {{"<", "_<_"}, {"<=", "_<=_"}, {">", "_>_"}, {">=", "_>=_"}, {"==", "_==_"},
                                      {"!=", "_!=_"}, {"in", "@in"}});
  }
  R addition() { return binary(&Parser::multiplication, {{"+", "_+_"}, {"-", "_-_"}}); }
  R multiplication() { return binary(&Parser::unary, {{"*", "_*_"}, {"/", "_/_"}, {"%", "_%_"}}); }

  R unary() {
    if (isOp("!") || isOp("-")) {
      // Copied because advance() replaces tok_.
      const std::string op = tok_.text;
      size_t at = tok_.offset;
      if (auto e = advance(); !e) return std::unexpected(e.error());
      // A minus right before a number literal is part of the literal.
      if (op == "-" && (tok_.kind == Token::Kind::Int || tok_.kind == Token::Kind::Double)) {
        auto lit = std::make_unique<Expr>();
        lit->offset = at;
        if (tok_.kind == Token::Kind::Double) {
          lit->value = Val(-tok_.number);
        } else {
          // kMin is 2^63, the magnitude of the smallest int64_t. It does not fit as a positive
          // int64_t, so it is mapped to the minimum directly and not cast and negated like smaller
          // values.
          constexpr uint64_t kMin = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
          if (tok_.magnitude > kMin) return std::unexpected(Failure{at, "invalid int literal"});
          lit->value = Val(tok_.magnitude == kMin ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(tok_.magnitude));
        }
        if (auto e = advance(); !e) return std::unexpected(e.error());
        // Selectors after a negative literal apply to the negated number. For other operands the
        // minus comes last: "-a.b" negates the field b.
        return member(std::move(lit));
      }
      // The recursion allows repeated operators such as "!!x". A minus before a uint literal also
      // comes here and becomes a "-_" call.
      auto x = unary();
      if (!x) return x;
      std::vector<ExprPtr> args;
      args.push_back(std::move(*x));
      return call(op == "!" ? "!_" : "-_", at, std::move(args));
    }
    auto p = primary();
    if (!p) return p;
    return member(std::move(*p));
  }

  // Takes ownership of x and wraps it in one node for each suffix, so "a.b[0]" becomes an index
  // call around a selection around a. The loop ends at the first token that is neither a dot nor
  // an opening bracket.
  R member(ExprPtr x) {
    for (;;) {
      if (isOp(".")) {
        size_t at = tok_.offset;
        if (auto e = advance(); !e) return std::unexpected(e.error());
        // Any identifier may follow the dot, reserved words included, since the reserved list is
        // tested only in primary().
        if (tok_.kind != Token::Kind::Ident) return std::unexpected(unexpected());
        std::string name = tok_.text;
        if (auto e = advance(); !e) return std::unexpected(e.error());
        if (isOp("(")) {
          // Calls carry the offset of their opening parenthesis, while operators carry that of the
          // operator sign. Issues raised for these nodes point there.
          const size_t open = tok_.offset;
          auto args = argList(")");
          if (!args) return std::unexpected(args.error());
          auto c = call(name, open, std::move(*args));
          c->operand = std::move(x);
          x = std::move(c);
        } else {
          auto s = std::make_unique<Expr>();
          s->kind = Expr::Kind::Select;
          s->offset = at;
          s->name = std::move(name);
          s->operand = std::move(x);
          x = std::move(s);
        }
      } else if (isOp("[")) {
        size_t at = tok_.offset;
        if (auto e = advance(); !e) return std::unexpected(e.error());
        auto idx = expr();
        if (!idx) return idx;
        if (auto e = expect("]"); !e) return std::unexpected(e.error());
        std::vector<ExprPtr> args;
        // The indexed value is the first argument and not the operand; the evaluator reads it from
        // args[0].
        args.push_back(std::move(x));
        args.push_back(std::move(*idx));
        x = call("_[_]", at, std::move(args));
      } else {
        return x;
      }
    }
  }

  // Arguments after an opening bracket up to `close`; a trailing comma is allowed before "]" and "}".
  std::expected<std::vector<ExprPtr>, Failure> argList(std::string_view close) {
    // tok_ is on the opening bracket at this point. On success the closing bracket has been
    // consumed too, so callers must not expect it again.
    if (auto e = advance(); !e) return std::unexpected(e.error());
    std::vector<ExprPtr> out;
    while (!isOp(close)) {
      auto a = expr();
      if (!a) return std::unexpected(a.error());
      out.push_back(std::move(*a));
      if (isOp(",")) {
        if (auto e = advance(); !e) return std::unexpected(e.error());
        // The comma has been consumed already, so a closing parenthesis here means "f(a,)", which
        // is refused. For "]" the loop condition ends the list normally.
        if (close == ")" && isOp(close)) return std::unexpected(unexpected());
        continue;
      }
      if (!isOp(close)) {
        Failure f = unexpected();
        f.message += " expecting '" + std::string(close) + "'";
        return std::unexpected(f);
      }
    }
    if (auto e = advance(); !e) return std::unexpected(e.error());
    return out;
  }

  // Cases that break out of the switch leave tok_ on a one-token literal, which the shared
  // advance() at the end consumes. Cases that return directly have consumed their tokens
  // themselves. Plain literals do not set a kind and rely on the default of Expr.
  R primary() {
    auto lit = std::make_unique<Expr>();
    lit->offset = tok_.offset;
    switch (tok_.kind) {
      case Token::Kind::Int: {
        // Without a minus the largest literal is 9223372036854775807.
        if (tok_.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return std::unexpected(Failure{tok_.offset, "invalid int literal"});
        lit->value = Val(static_cast<int64_t>(tok_.magnitude));
        break;
      }
      case Token::Kind::Uint: lit->value = Val(tok_.magnitude); break;
      case Token::Kind::Double: lit->value = Val(tok_.number); break;
      case Token::Kind::String: lit->value = Val(tok_.text); break;
      case Token::Kind::Bytes: lit->value = Val(Bytes{tok_.text}); break;
      case Token::Kind::Ident: {
        // A copy is needed, because the name is still used after advance() has replaced tok_.
        const std::string name = tok_.text;
        if (name == "true" || name == "false") {
          lit->value = Val(name == "true");
          break;
        }
        if (name == "null") {
          lit->value = Val(Null{});
          break;
        }
        static const char* kReserved[] = {"in", "as", "break", "const", "continue", "else", "for", "function", "if",
                                          "import", "let", "loop", "package", "namespace", "return", "var", "void", "while"};
        for (const char* r : kReserved)
          if (name == r) return std::unexpected(Failure{tok_.offset, "reserved identifier: " + name});
        size_t at = tok_.offset;
        if (auto e = advance(); !e) return std::unexpected(e.error());
        if (isOp("(")) {
          const size_t open = tok_.offset;
          auto args = argList(")");
          if (!args) return std::unexpected(args.error());
          // has() leaves no call in the tree: its argument, which must be a field selection, is
          // marked testOnly and returned in its place. has(a.b) passes, while has(a) and
          // has(a.b()) fail. A method call x.has(y) goes through member() and is not affected.
          if (name == "has") {
            if (args->size() != 1 || (*args)[0]->kind != Expr::Kind::Select)
              return std::unexpected(Failure{at, "invalid argument to has() macro"});
            ExprPtr sel = std::move((*args)[0]);
            sel->testOnly = true;
            return sel;
          }
          return call(name, open, std::move(*args));
        }
        auto id = std::make_unique<Expr>();
        id->kind = Expr::Kind::Ident;
        id->offset = at;
        id->name = name;
        return id;
      }
      case Token::Kind::Op: {
        if (tok_.text == "(") {
          if (auto e = advance(); !e) return std::unexpected(e.error());
          // Parentheses only steer the grouping and add no node of their own.
          auto x = expr();
          if (!x) return x;
          if (auto e = expect(")"); !e) return std::unexpected(e.error());
          return x;
        }
        if (tok_.text == "[") {
          auto args = argList("]");
          if (!args) return std::unexpected(args.error());
          lit->kind = Expr::Kind::List;
          lit->args = std::move(*args);
          return lit;
        }
        if (tok_.text == "{") {
          lit->kind = Expr::Kind::Map;
          if (auto e = advance(); !e) return std::unexpected(e.error());
          // An empty map skips the loop, and a trailing comma is accepted because the condition is
          // tested again after it. Key kinds and repeated keys are not examined here but at
          // evaluation.
          while (!isOp("}")) {
            auto k = expr();
            if (!k) return k;
            if (auto e = expect(":"); !e) return std::unexpected(e.error());
            auto v = expr();
            if (!v) return v;
            lit->entries.emplace_back(std::move(*k), std::move(*v));
            if (isOp(",")) {
              if (auto e = advance(); !e) return std::unexpected(e.error());
            } else if (!isOp("}")) {
              Failure f = unexpected();
              f.message += " expecting '}'";
              return std::unexpected(f);
            }
          }
          if (auto e = advance(); !e) return std::unexpected(e.error());
          return lit;
        }
        return std::unexpected(unexpected());
      }
      case Token::Kind::End: return std::unexpected(unexpected());
    }
    if (auto e = advance(); !e) return std::unexpected(e.error());
    return lit;
  }

  Lexer lex_;
  Token tok_;
};

}  // namespace

// Formats each issue as a message line, the source line and a marker line. For "a +\n b c" and
// offset 7 the position is 2:4, and the marker is three dots and a caret under the c.
std::string Issues::String() const {
  std::string out;
  for (const auto& it : items) {
    // Line and column (1-based) of the offset, and the text of that line.
    size_t line = 1, lineStart = 0;
    // The bound on source.size() allows for an offset at the end of the text, as an End token has;
    // the marker then stands just after the last character.
    for (size_t i = 0; i < it.offset && i < source.size(); ++i)
      if (source[i] == '\n') ++line, lineStart = i + 1;
    size_t lineEnd = source.find('\n', lineStart);
    std::string_view text = std::string_view(source).substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
    size_t col = 1;  // in characters, not bytes
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so an accented letter
    // of two bytes moves the column by one.
    for (size_t i = lineStart; i < it.offset && i < source.size(); ++i)
      if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) ++col;
    if (!out.empty()) out.push_back('\n');
    out += "ERROR: <input>:" + std::to_string(line) + ":" + std::to_string(col) + ": " + it.message;
    out += "\n | " + std::string(text);
    out += "\n | " + std::string(col - 1, '.') + "^";
  }
  return out;
}

// Yields at most one issue, since the parser stops at its first failure. The Issues object takes
// its own copy of the source, so it can be formatted after the caller's text is gone.
std::expected<ExprPtr, Issues> Parse(std::string_view source) {
  Parser p(source);
  auto r = p.parse();
  if (!r) return std::unexpected(Issues{std::string(source), {Issue{r.error().offset, r.error().message}}});
  return std::move(*r);
}

}  // namespace vyn::analytics::cel
