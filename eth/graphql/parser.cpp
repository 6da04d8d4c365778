/*
 * Turns GraphQL query text into a Document by recursive descent. The Parser keeps one token of
 * lookahead, cur_, and advance() refills it from the Lexer. Grammar methods start with cur_ on the
 * first token of their construct and leave it on the token after it. The first error ends the
 * parse and travels up as a Result. Recursion is bounded by a depth argument in selectionSet(),
 * value() and typeRef(), so hostile nesting cannot exhaust the stack.
 */
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "eth/common/utf8.hpp"
#include "eth/graphql/graphql.hpp"

namespace eth::graphql {

namespace {

// For a String, text holds the content without quotes and with escapes resolved; for numbers it is
// the source text, converted later by value(). End has empty text, which is why unexpected() words
// it separately.
struct Token {
  enum class T { End, Punct, Name, Int, Float, String, Spread } t = T::End;
  std::string text;
  size_t pos = 0;
};

// Works on a view, so the source must outlive the lexer; tokens copy what they need. i_ is the
// next unread byte and doubles as the offset reported by err().
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Result<Token> next() {
    skip();
    Token tok;
    // Taken after skip(), so the offset points at the token and not at the blanks before it. At
    // the end of input i_ no longer moves, and further calls keep returning End.
    tok.pos = i_;
    if (i_ >= s_.size()) return tok;
    char c = s_[i_];
    if (c == '.' ) {
      // substr() clamps at the end of the source, so a trailing ".." compares unequal instead of
      // reading past it.
      if (s_.substr(i_, 3) == "...") {
        i_ += 3;
        tok.t = Token::T::Spread;
        tok.text = "...";
        return tok;
      }
      return err("unexpected character '.'");
    }
    if (std::string_view("!$():=@[]{}|&").find(c) != std::string_view::npos) {
      ++i_;
      tok.t = Token::T::Punct;
      tok.text = std::string(1, c);
      return tok;
    }
    // The casts matter: the cctype functions are undefined for negative char values, which bytes
    // from 0x80 up can be.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t b = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      tok.t = Token::T::Name;
      tok.text = std::string(s_.substr(b, i_ - b));
      return tok;
    }
    // Only the extent of the number is found here. Digits may be missing after an exponent, so
    // "1e" leaves as a Float and value() refuses it.
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      size_t b = i_;
      if (c == '-') ++i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      bool isFloat = false;
      if (i_ < s_.size() && s_[i_] == '.') {
        isFloat = true;
        ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        isFloat = true;
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      }
      tok.t = isFloat ? Token::T::Float : Token::T::Int;
      tok.text = std::string(s_.substr(b, i_ - b));
      if (tok.text == "-") return err("invalid number");
      return tok;
    }
    if (c == '"') {
      if (s_.substr(i_, 3) == "\"\"\"") {
        size_t end = s_.find("\"\"\"", i_ + 3);
        if (end == std::string_view::npos) return err("unterminated string");
        // Checks the body before it is copied. On a bad sequence i_ is moved there first, so that
        // err() reports that byte and not the opening quotes.
        for (size_t k = i_ + 3; k < end;) {
          const size_t n = utf8At(s_, k);
          if (n == 0) {
            i_ = k;
            return err("invalid UTF-8 in string");
          }
          k += n;
        }
        tok.t = Token::T::String;
        // i_ still stands on the opening quotes here. With them at 0 and a body of "ab", end is 5,
        // the length is 5 - 0 - 3 = 2 and i_ becomes 8. Moving i_ first would break the length.
        tok.text = std::string(s_.substr(i_ + 3, end - i_ - 3));
        i_ = end + 3;
        return tok;
      }
      ++i_;
      std::string out;
      // Ends either on the closing quote or at the end of the source; the test after the loop
      // tells the two apart.
      while (i_ < s_.size() && s_[i_] != '"') {
        // i_ moves past the byte at once, so the code below finds the current byte at i_ - 1.
        char d = s_[i_++];
        if (d == '\n') return err("unterminated string");
        if (d == '\\') {
          if (i_ >= s_.size()) return err("unterminated string");
          char e = s_[i_++];
          switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case '"': case '\\': case '/': out += e; break;
            case 'u': {
              auto cp = hex4();
              if (!cp) return err("bad escape");
              if (*cp >= 0xDC00 && *cp <= 0xDFFF) return err("bad escape");  // a low surrogate alone
              if (*cp >= 0xD800 && *cp <= 0xDBFF) {  // a high surrogate: its low half must follow
                if (s_.substr(i_, 2) != "\\u") return err("bad escape");
                i_ += 2;
                auto lo = hex4();
                if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return err("bad escape");
                *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
              }
              appendUtf8(out, *cp);
              break;
            }
            default: return err("bad escape");
          }
        } else if (const size_t n = utf8At(s_, i_ - 1); n == 0) {
          // Steps back onto the bad byte so that the reported offset is its own.
          --i_;
          return err("invalid UTF-8 in string");
        } else {
          out.append(s_.substr(i_ - 1, n));
          // The first byte was already consumed, so a two-byte character moves i_ by one more.
          i_ += n - 1;
        }
      }
      if (i_ >= s_.size()) return err("unterminated string");
      ++i_;
      tok.t = Token::T::String;
      tok.text = std::move(out);
      return tok;
    }
    // Control and non-ASCII bytes are shown as hex, which keeps the error text printable. Byte
    // 0xc3 gives the digits "c" and "3".
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(c);
      return err(std::string("unexpected byte 0x") + kHex[b >> 4] + kHex[b & 15]);
    }
    return err(std::string("unexpected character '") + c + "'");
  }

  size_t pos() const { return i_; }

 private:
  // The four hex digits of an escaped code unit.
  std::optional<uint32_t> hex4() {
    // Keeps the range handed to from_chars inside the source.
    if (i_ + 4 > s_.size()) return std::nullopt;
    uint32_t cp = 0;
    auto r = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, cp, 16);
    // Comparing the end pointer demands exactly four digits: "12g4" stops after two and is
    // refused. Four hex digits always fit in 32 bits, so overflow needs no test. i_ moves only on
    // success.
    if (r.ptr != s_.data() + i_ + 4) return std::nullopt;
    i_ += 4;
    return cp;
  }

  void skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      // Commas count as blanks, so "[1,2]" and "[1 2]" give the same tokens and the parser never
      // sees a comma. The last three values are the bytes of the UTF-8 byte order mark.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '\xef' || c == '\xbb' || c == '\xbf') {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }
  // Reports the current i_, so callers place i_ on the offending byte before calling.
  std::unexpected<Error> err(const std::string& m) { return fail("syntax error: " + m + " at offset " + std::to_string(i_)); }

  std::string_view s_;
  size_t i_ = 0;
};

class Parser {
 public:
  Parser(std::string_view s, const Limits& l) : lex_(s), limits_(l) {}

  Result<Document> document() {
    // Loads the first token. Without it cur_ would still be the default End, and each source would
    // look empty.
    if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    Document doc;
    while (cur_.t != Token::T::End) {
      // The shorthand form without a keyword; kind and name keep the defaults of Operation.
      if (isPunct("{")) {
        Operation op;
        auto sel = selectionSet(0);
        if (!sel) return std::unexpected(sel.error());
        op.selections = std::move(*sel);
        doc.operations.push_back(std::move(op));
      } else if (cur_.t == Token::T::Name && (cur_.text == "query" || cur_.text == "mutation")) {
        auto op = operation();
        if (!op) return std::unexpected(op.error());
        doc.operations.push_back(std::move(*op));
      } else if (cur_.t == Token::T::Name && cur_.text == "fragment") {
        auto f = fragment();
        if (!f) return std::unexpected(f.error());
        // Must come before the store, since operator[] would silently replace the earlier
        // fragment.
        if (doc.fragments.count(f->name)) return fail("there can be only one fragment named \"" + f->name + "\"");
        doc.fragments[f->name] = std::move(*f);
      } else {
        // Other top-level words end here too, "subscription" among them.
        return unexpected();
      }
    }
    // Reached by empty input and by a document that holds only fragments.
    if (doc.operations.empty()) return fail("no operation in document");
    return doc;
  }

 private:
  // On failure cur_ keeps the old token, so callers must return the error and not go on parsing.
  Result<void> advance() {
    auto t = lex_.next();
    if (!t) return std::unexpected(t.error());
    cur_ = std::move(*t);
    return {};
  }
  // The type is compared as well as the text, because a String token may hold "{" as its content.
  bool isPunct(const char* p) const { return cur_.t == Token::T::Punct && cur_.text == p; }
  std::unexpected<Error> unexpected() {
    return fail("syntax error: unexpected " + (cur_.t == Token::T::End ? std::string("end of input") : "\"" + cur_.text + "\"") +
                " at offset " + std::to_string(cur_.pos));
  }
  Result<void> expect(const char* p) {
    if (!isPunct(p)) return unexpected();
    return advance();
  }
  // Copies the text before advance() overwrites cur_. Keywords are not reserved, so a field may be
  // called "query" or "on".
  Result<std::string> name() {
    if (cur_.t != Token::T::Name) return unexpected();
    std::string n = cur_.text;
    if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    return n;
  }

  // Expects cur_ on the "query" or "mutation" keyword, which document() has checked; the keyword
  // itself becomes the kind.
  Result<Operation> operation() {
    Operation op;
    op.kind = cur_.text;
    if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    if (cur_.t == Token::T::Name) {
      op.name = cur_.text;
      if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    }
    if (isPunct("(")) {
      if (auto ok = advance(); !ok) return std::unexpected(ok.error());
      // Unclosed input cannot loop forever: on End, expect("$") fails and leaves the loop.
      while (!isPunct(")")) {
        if (auto ok = expect("$"); !ok) return std::unexpected(ok.error());
        VariableDef v;
        auto n = name();
        if (!n) return std::unexpected(n.error());
        v.name = *n;
        if (auto ok = expect(":"); !ok) return std::unexpected(ok.error());
        auto t = typeRef(0);
        if (!t) return std::unexpected(t.error());
        v.type = *t;
        if (isPunct("=")) {
          if (auto ok = advance(); !ok) return std::unexpected(ok.error());
          // Default values are constants, so a "$" anywhere inside one is refused.
          auto d = value(true, 0);
          if (!d) return std::unexpected(d.error());
          v.defaultValue = std::move(*d);
        }
        op.variables.push_back(std::move(v));
      }
      if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    }
    // Parsed so that bad syntax is reported and the selection set is reached; the result is not
    // stored in the Operation.
    auto dirs = directives();
    if (!dirs) return std::unexpected(dirs.error());
    auto sel = selectionSet(0);
    if (!sel) return std::unexpected(sel.error());
    op.selections = std::move(*sel);
    return op;
  }

  // Rebuilds the type as text without blanks, so "[ Int ! ] !" becomes "[Int!]!". Depth starts at
  // 0, which lets eight brackets through and refuses the ninth.
  Result<std::string> typeRef(int depth) {
    if (depth > 8) return fail("type nesting too deep");
    std::string t;
    if (isPunct("[")) {
      if (auto ok = advance(); !ok) return std::unexpected(ok.error());
      auto inner = typeRef(depth + 1);
      if (!inner) return inner;
      if (auto ok = expect("]"); !ok) return std::unexpected(ok.error());
      t = "[" + *inner + "]";
    } else {
      auto n = name();
      if (!n) return n;
      t = *n;
    }
    if (isPunct("!")) {
      if (auto ok = advance(); !ok) return std::unexpected(ok.error());
      t += "!";
    }
    return t;
  }

  // Expects cur_ on the "fragment" keyword, already checked by document(). As in operation(),
  // directives are parsed but not kept.
  Result<Fragment> fragment() {
    Fragment f;
    if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    auto n = name();
    if (!n) return std::unexpected(n.error());
    f.name = *n;
    if (cur_.t != Token::T::Name || cur_.text != "on") return unexpected();
    if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    auto t = name();
    if (!t) return std::unexpected(t.error());
    f.typeCondition = *t;
    auto dirs = directives();
    if (!dirs) return std::unexpected(dirs.error());
    auto sel = selectionSet(0);
    if (!sel) return std::unexpected(sel.error());
    f.selections = std::move(*sel);
    return f;
  }

  // Returns an empty list and consumes nothing when cur_ is not "@", so callers need no test
  // before the call.
  Result<std::vector<Directive>> directives() {
    std::vector<Directive> out;
    while (isPunct("@")) {
      if (auto ok = advance(); !ok) return std::unexpected(ok.error());
      Directive d;
      auto n = name();
      if (!n) return std::unexpected(n.error());
      d.name = *n;
      if (isPunct("(")) {
        auto a = arguments();
        if (!a) return std::unexpected(a.error());
        d.args = std::move(*a);
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  // The caller must have seen "(", as it is skipped unchecked. Pairs keep source order, and a
  // repeated name stays in the list twice.
  Result<std::vector<std::pair<std::string, ValueNode>>> arguments() {
    std::vector<std::pair<std::string, ValueNode>> out;
    if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    while (!isPunct(")")) {
      auto n = name();
      if (!n) return std::unexpected(n.error());
      if (auto ok = expect(":"); !ok) return std::unexpected(ok.error());
      auto v = value(false, 0);
      if (!v) return std::unexpected(v.error());
      out.emplace_back(*n, std::move(*v));
    }
    if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    return out;
  }

  Result<ValueNode> value(bool isConst, int depth) {
    // The outermost value has depth 0. With maxDepth 2, "[[1]]" passes with its number at depth 2,
    // while in "[[[1]]]" the number is at depth 3 and fails.
    if (depth > limits_.maxDepth) return fail("value nesting too deep");
    ValueNode v;
    switch (cur_.t) {
      case Token::T::Int: {
        int64_t n = 0;
        auto r = std::from_chars(cur_.text.data(), cur_.text.data() + cur_.text.size(), n);
        // The lexer delivers only an optional minus and digits, so range is the one possible
        // failure. 9223372036854775807 stays a number; 9223372036854775808 becomes a string.
        if (r.ec != std::errc()) v.v = json(cur_.text);  // beyond 64 bits: keep the digits (BigInt accepts them)
        else v.v = json(n);
        break;
      }
      case Token::T::Float: {
        // A literal out of the double's range (1e999, 1e-400) is refused rather than rounded to inf or 0.
        double d = 0;
        auto r = std::from_chars(cur_.text.data(), cur_.text.data() + cur_.text.size(), d);
        if (r.ec == std::errc::result_out_of_range)
          return fail("syntax error: number out of range \"" + cur_.text.substr(0, 32) + "\" at offset " + std::to_string(cur_.pos));
        // The end pointer catches partly read text: for "1e" from_chars takes the "1" and stops at
        // the "e". Both messages quote at most 32 characters, so a huge literal does not swell the
        // error.
        if (r.ec != std::errc() || r.ptr != cur_.text.data() + cur_.text.size())
          return fail("syntax error: invalid number \"" + cur_.text.substr(0, 32) + "\" at offset " + std::to_string(cur_.pos));
        v.v = json(d);
        break;
      }
      // Strings and enum values both become JSON strings, so later code cannot tell RED from "RED"
      // by the value alone.
      case Token::T::String: v.v = json(cur_.text); break;
      case Token::T::Name:
        if (cur_.text == "true") v.v = json(true);
        else if (cur_.text == "false") v.v = json(false);
        else if (cur_.text == "null") v.v = json(nullptr);
        else v.v = json(cur_.text);  // enum value
        break;
      case Token::T::Punct:
        if (cur_.text == "$" && !isConst) {
          if (auto ok = advance(); !ok) return std::unexpected(ok.error());
          auto n = name();
          if (!n) return std::unexpected(n.error());
          v.v = Variable{*n};
          // Returns here because name() has already moved past the variable; the shared advance()
          // below would swallow one token more.
          return v;
        }
        if (cur_.text == "[") {
          if (auto ok = advance(); !ok) return std::unexpected(ok.error());
          ValueList l;
          // A missing "]" ends in an error, since value() refuses the End token.
          while (!isPunct("]")) {
            auto item = value(isConst, depth + 1);
            if (!item) return item;
            l.push_back(std::move(*item));
          }
          v.v = std::move(l);
          break;
        }
        if (cur_.text == "{") {
          if (auto ok = advance(); !ok) return std::unexpected(ok.error());
          ValueObject o;
          while (!isPunct("}")) {
            auto n = name();
            if (!n) return std::unexpected(n.error());
            if (auto ok = expect(":"); !ok) return std::unexpected(ok.error());
            auto item = value(isConst, depth + 1);
            if (!item) return item;
            o.emplace_back(*n, std::move(*item));
          }
          v.v = std::move(o);
          break;
        }
        // Also takes "$" in a constant, which the test above lets fall through.
        return unexpected();
      default:
        return unexpected();
    }
    // The cases that break leave cur_ on the last token of the value: the scalar itself or the
    // closing bracket.
    if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    return v;
  }

  Result<SelectionSet> selectionSet(int depth) {
    // The outermost set has depth 0, so maxDepth 3 allows "{a{b{c}}}" and refuses a fourth level.
    // Inline fragments count as a level; a named fragment's body is counted from 0 at its
    // definition.
    if (depth >= limits_.maxDepth) return fail("query nesting deeper than " + std::to_string(limits_.maxDepth));
    if (auto ok = expect("{"); !ok) return std::unexpected(ok.error());
    SelectionSet out;
    while (!isPunct("}")) {
      Selection s;
      if (cur_.t == Token::T::Spread) {
        if (auto ok = advance(); !ok) return std::unexpected(ok.error());
        // After "..." a name other than "on" is a spread. "on", "@" and "{" all begin an inline
        // fragment, whose type condition is optional.
        if (cur_.t == Token::T::Name && cur_.text != "on") {
          s.kind = Selection::Kind::FragmentSpread;
          s.name = cur_.text;
          if (auto ok = advance(); !ok) return std::unexpected(ok.error());
          auto d = directives();
          if (!d) return std::unexpected(d.error());
          s.directives = std::move(*d);
        } else {
          s.kind = Selection::Kind::InlineFragment;
          if (cur_.t == Token::T::Name && cur_.text == "on") {
            if (auto ok = advance(); !ok) return std::unexpected(ok.error());
            auto t = name();
            if (!t) return std::unexpected(t.error());
            s.typeCondition = *t;
          }
          auto d = directives();
          if (!d) return std::unexpected(d.error());
          s.directives = std::move(*d);
          auto sel = selectionSet(depth + 1);
          if (!sel) return sel;
          s.selections = std::move(*sel);
        }
      } else {
        // Whether this name is an alias shows only at the next token: in "small: pic" it is the
        // alias and "pic" the field.
        auto n = name();
        if (!n) return std::unexpected(n.error());
        if (isPunct(":")) {
          if (auto ok = advance(); !ok) return std::unexpected(ok.error());
          auto real = name();
          if (!real) return std::unexpected(real.error());
          s.alias = *n;
          s.name = *real;
        } else {
          s.name = *n;
        }
        if (isPunct("(")) {
          auto a = arguments();
          if (!a) return std::unexpected(a.error());
          s.args = std::move(*a);
        }
        auto d = directives();
        if (!d) return std::unexpected(d.error());
        s.directives = std::move(*d);
        // Braces are optional on a field, unlike on an inline fragment, where selectionSet()
        // insists on them.
        if (isPunct("{")) {
          auto sel = selectionSet(depth + 1);
          if (!sel) return sel;
          s.selections = std::move(*sel);
        }
      }
      out.push_back(std::move(s));
    }
    if (auto ok = advance(); !ok) return std::unexpected(ok.error());
    return out;
  }

  Lexer lex_;
  Limits limits_;
  Token cur_;
};

}  // namespace

// The size limit is applied before any token is read. The Parser lives only for this call, so its
// view of source does not outlast the caller's text.
Result<Document> parse(std::string_view source, const Limits& limits) {
  if (source.size() > limits.maxQueryBytes) return fail("query too large");
  return Parser(source, limits).document();
}

}  // namespace eth::graphql
