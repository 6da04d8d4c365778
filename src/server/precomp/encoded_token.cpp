// EncodedToken: one attribute of a token (Base64 text of a JSON object) as text, number or address.
#include <cmath>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "eth/common/bigint.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/server/precomp/precomp.hpp"
#include "src/server/precomp/token_view.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::server::precomp {

namespace {

using Json = nlohmann::json;
using eth::fail;

constexpr std::string_view kBadInvocation = "invalid function invocation: bad input length or bad signature";
constexpr size_t kMaxText = 64;

// A value as the contract sees it: a JSON value, or a machine integer of its own (array lengths).
struct Value {
  const Json* json = nullptr;
  std::optional<int64_t> integer;
};

// A double truncated toward zero to a signed 64-bit integer; values outside that range (the conversion of
// the x86-64 instruction) become the smallest one.
int64_t truncInt64(double f) {
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return int64_t(f);
}

// Appends the default print form of v, and stops once the text is longer than kMaxText: such a text is
// refused whole, so the rest is never needed. Each level of nesting adds at least one byte, so this also
// bounds the recursion to kMaxText + 1 levels, whatever the depth of the token.
bool appendText(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      util::jsonutil::appendFloatV(out, v.get<double>());
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        if (out.size() > kMaxText || !appendText(out, e)) return false;
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // Keys in ascending byte order (the object keeps them sorted).
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        if (out.size() > kMaxText || !appendText(out, e)) return false;
      }
      out += ']';
      break;
    }
    default:
      out += "<nil>";
  }
  return out.size() <= kMaxText;
}

eth::Result<eth::Bytes> toText(const Value& v) {
  std::string text;
  if (v.integer) text = std::to_string(*v.integer);
  else appendText(text, *v.json);
  if (text.size() > kMaxText) return fail("string value exceeds allowed 64 byte limit");
  return TextResult(text, 2);
}

eth::Result<eth::Bytes> magnitudeWord(const eth::BigInt& b) {
  auto mag = b.toBigEndian();
  if (mag.size() > 32) return fail("invalid input value - overflows uint256");
  eth::Bytes out(32, 0);
  std::copy(mag.begin(), mag.end(), out.end() - mag.size());
  return out;
}

eth::Result<eth::Bytes> toNumber(const Value& v) {
  if (v.integer) return magnitudeWord(eth::BigInt(long(*v.integer)));
  const Json& j = *v.json;
  if (j.is_number()) return magnitudeWord(eth::BigInt(long(truncInt64(j.get<double>()))));
  if (j.is_string()) {
    std::string_view s = j.get_ref<const std::string&>();
    std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
    auto b = digits.starts_with('-') && s.starts_with('+') ? std::nullopt : eth::BigInt::fromDecimal(digits);
    if (!b) return fail("could not convert value to big int: " + std::string(s));
    return magnitudeWord(*b);
  }
  return fail("could not convert value to big int");
}

eth::Result<eth::Bytes> toAddress(const Value& v) {
  if (v.json && v.json->is_string()) {
    auto a = ethutils::UnkStringToAddress(v.json->get_ref<const std::string&>());
    if (!a) return fail(errors::message(a.error()));
    return AddressResult(*a);
  }
  return fail("invalid map type for getAddress");
}

std::string withoutBlanks(std::string_view s, bool lower) {
  std::string out;
  for (char c : s) {
    if (c == ' ') continue;
    out += lower ? char(std::tolower(static_cast<unsigned char>(c))) : c;
  }
  return out;
}

// "segident(id,ord)": "<id>:<ord / 256>" in one word; "len(<key>)": the length of an array.
eth::Result<eth::Bytes> runFunction(const std::string& name, const TokenView& token) {
  std::string fn = withoutBlanks(name, true);
  if (fn == "segident(id,ord)") {
    auto id = token.find("id");
    if (!id || !id->is_string()) return fail("cannot get segident of token with 'id' attribute");
    auto ord = token.find("ord");
    if (!ord || !ord->is_number()) return fail("cannot get segident of token with 'ord' attribute");
    uint32_t seg = uint32_t(truncInt64(ord->get<double>())) / 256;
    std::string text = id->get<std::string>() + ":" + std::to_string(seg);
    eth::Bytes out(32, 0);
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 32), out.begin());
    return out;
  }
  if (fn.starts_with("len(")) {
    size_t close = fn.find(')', 4);
    std::string key = fn.substr(4, close == std::string::npos ? std::string::npos : close - 4);
    auto it = token.find(key);
    if (!it || !it->is_array()) return fail("invalid syntax or cannot get length of attribute that is not array: " + name);
    return toNumber(Value{nullptr, int64_t(it->size())});
  }
  return fail("unknown or bad function: " + name);
}

}  // namespace

eth::Result<eth::Bytes> EncodedToken::Run(eth::BytesView in) const {
  const auto& sel = selectors();
  auto is = [&](const std::array<uint8_t, 4>& s) { return std::equal(s.begin(), s.end(), in.begin()); };
  if (in.size() < 36 || !(is(sel.getString) || is(sel.getUint) || is(sel.getAddress)))
    return fail(std::string(kBadInvocation));
  auto nameField = in.subspan(4, 32);
  auto zero = std::find(nameField.begin(), nameField.end(), uint8_t(0));
  std::string name(nameField.begin(), zero);

  // The decoded token goes into a buffer of the thread's, kept from call to call unless it grew past 1 MiB.
  thread_local std::vector<uint8_t> buffer;
  struct Trim {
    ~Trim() {
      if (buffer.capacity() > (size_t(1) << 20)) std::vector<uint8_t>().swap(buffer);
    }
  } trim;
  auto raw = decodeTokenText(eth::asString(in.subspan(36)), buffer);
  if (!raw) return fail(raw.error());
  // The token is checked whole before any attribute (a token the JSON parser refuses, or one nested past the
  // bound, fails the call), but only the attribute asked for is parsed.
  // Only the members the name can ask for are kept: those of a function's arguments, or the name up to its
  // ordinal.
  const size_t open = name.find('(');
  const bool function = open != std::string::npos && name.find(')', open + 1) != std::string::npos;
  std::vector<std::string> wanted;
  if (!function) {
    wanted.push_back(name.substr(0, name.find(':')));
  } else if (std::string fn = withoutBlanks(name, true); fn == "segident(id,ord)") {
    wanted = {"id", "ord"};
  } else if (fn.starts_with("len(")) {
    const size_t close = fn.find(')', 4);
    wanted.push_back(fn.substr(4, close == std::string::npos ? std::string::npos : close - 4));
  }
  std::vector<std::string_view> keys(wanted.begin(), wanted.end());
  auto token = TokenView::readPadded(*raw, keys);
  if (!token) return std::unexpected(token.error());

  if (function) return runFunction(name, *token);

  Value v;
  std::optional<Json> found;
  size_t colon = name.find(':');
  if (colon == std::string::npos) {
    found = token->find(name);
    if (!found) return fail("unknown value '" + name + "'");
    v.json = &*found;
  } else {
    if (name.find(':', colon + 1) != std::string::npos) return fail("invalid attrib name or format: " + name);
    std::string_view ordText = std::string_view(name).substr(colon + 1);
    auto ord = eth::BigInt::fromDecimal(ordText.starts_with('+') ? ordText.substr(1) : ordText);
    if (!ord || (ordText.starts_with('+') && ordText.substr(1).starts_with('-')))
      return fail("invalid number for attribute ordinal: " + name + ", strconv.Atoi: parsing \"" + std::string(ordText) +
                  "\": invalid syntax");
    if (ord->bitLength() > 63)
      return fail("invalid number for attribute ordinal: " + name + ", strconv.Atoi: parsing \"" + std::string(ordText) +
                  "\": value out of range");
    found = token->find(name.substr(0, colon));
    int64_t i = ord->sign() < 0 ? -1 : int64_t(ord->toUint64());
    if (!found || !found->is_array() || i < 0 || uint64_t(i) >= found->size())
      return fail("invalid type for array access or out of bounds: " + name);
    v.json = &(*found)[size_t(i)];
  }
  if (is(sel.getString)) return toText(v);
  if (is(sel.getUint)) return toNumber(v);
  return toAddress(v);
}

}  // namespace vyn::server::precomp
