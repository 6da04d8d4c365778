/*
 * Turns the raw JSON text of a parameter into a typed value, and typed results back into JSON
 * text. Parameters that arrive as JSON strings pass through one helper that removes the quotes and
 * escapes, and then through the hex or quantity parser; integers and big numbers are read from the
 * raw digits, so no precision is lost on the way. The first error met is handed up as a failed
 * Result. The writers build compact text, and one variant gives up as soon as its output would
 * exceed a given size.
 */
#include "eth/rpc/params.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/common/json_text.hpp"
#include "eth/common/nesting.hpp"

namespace eth::rpc {

namespace {

// The type name only shapes the error text. The opening quote is tested here so that null, numbers
// and objects get that message; a malformed literal gets the error of unquote.
Result<std::string> str(std::string_view raw, const char* type) {
  raw = trim(raw);
  if (raw.empty() || raw.front() != '"') return fail(std::string("json: cannot unmarshal non-string into ") + type);
  return unquote(raw);
}

template <class T>
Result<T> integer(std::string_view raw, const char* type) {
  raw = trim(raw);
  T v{};
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Both tests are needed: an overflowing number is consumed to its end and shows only in ec,
  // while "1.5" or "1e3" parses as 1 without error and shows only in r.ptr stopping early.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size())
    return fail(std::string("json: cannot unmarshal ") + std::string(raw) + " into " + type);
  return v;
}

// Takes "0X" as well as "0x", unlike parseQuantity. The size test comes first, so the indexing and
// substr(2) stay in range.
Result<Bytes> hexBytes(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return fail("hex string without 0x prefix");
  auto b = fromHex(text.substr(2));
  if (!b) return fail(b.error() == "odd length hex string" ? "hex string of odd length" : "invalid hex string");
  return b;
}

}  // namespace

Result<std::string> Param<std::string>::decode(std::string_view raw) { return str(raw, "string"); }

Result<bool> Param<bool>::decode(std::string_view raw) {
  raw = trim(raw);
  if (raw == "true") return true;
  if (raw == "false") return false;
  return fail("json: cannot unmarshal " + std::string(raw) + " into bool");
}

Result<int32_t> Param<int32_t>::decode(std::string_view raw) { return integer<int32_t>(raw, "int32"); }
Result<int64_t> Param<int64_t>::decode(std::string_view raw) { return integer<int64_t>(raw, "int64"); }
Result<uint64_t> Param<uint64_t>::decode(std::string_view raw) { return integer<uint64_t>(raw, "uint64"); }

Result<Bytes> Param<Bytes>::decode(std::string_view raw) {
  auto s = str(raw, "bytes");
  if (!s) return std::unexpected(s.error());
  return hexBytes(*s);
}

Result<Address> Param<Address>::decode(std::string_view raw) {
  auto s = str(raw, "address");
  if (!s) return std::unexpected(s.error());
  auto b = hexBytes(*s);
  if (!b) return std::unexpected(b.error());
  // The message counts hex digits, not bytes: "0x1234" decodes to 2 bytes and is reported as
  // length 4. The subtraction cannot wrap, since hexBytes refused anything shorter than its
  // prefix.
  if (b->size() != 20) return fail("hex string has length " + std::to_string(s->size() - 2) + ", want 40 for address");
  Address a;
  std::copy(b->begin(), b->end(), a.begin());
  return a;
}

Result<Hash> Param<Hash>::decode(std::string_view raw) {
  auto s = str(raw, "hash");
  if (!s) return std::unexpected(s.error());
  auto b = hexBytes(*s);
  if (!b) return std::unexpected(b.error());
  if (b->size() != 32) return fail("hex string has length " + std::to_string(s->size() - 2) + ", want 64 for hash");
  Hash h;
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

// Checks the form and keeps the text, so size is no limit. "-" alone and "007" are refused; "0"
// and "-0" pass, as a single digit may be zero.
Result<BigNumber> Param<BigNumber>::decode(std::string_view raw) {
  raw = trim(raw);
  std::string_view d = raw;
  if (!d.empty() && d.front() == '-') d.remove_prefix(1);
  bool ok = !d.empty() && (d.size() == 1 || d.front() != '0');
  for (char c : d) ok = ok && c >= '0' && c <= '9';
  if (!ok) return fail("json: cannot unmarshal " + std::string(raw) + " into big integer");
  return BigNumber{std::string(raw)};
}

Result<uint256> parseQuantity(std::string_view s) {
  // Quantities have one form: lower-case "0x", digits without leading zeros.
  if (s.size() < 2 || s[0] != '0' || s[1] != 'x') return fail("hex string without 0x prefix");
  auto digits = s.substr(2);
  if (digits.empty()) return fail("hex string \"0x\"");
  // Zero is written "0x0"; "0x00" is refused here and a bare "0x" just above.
  if (digits.size() > 1 && digits[0] == '0') return fail("hex number with leading zero digits");
  // 64 digits of 4 bits fill the 256 bits exactly, so longer text is refused before the
  // conversion.
  if (digits.size() > 64) return fail("hex number > 256 bits");
  auto v = uint256::fromHex(digits);
  if (!v) return fail("invalid hex string");
  return *v;
}

Result<Quantity> Param<Quantity>::decode(std::string_view raw) {
  auto s = str(raw, "quantity");
  if (!s) return std::unexpected(s.error());
  auto v = parseQuantity(*s);
  if (!v) return std::unexpected(v.error());
  return Quantity{*v};
}

Result<Quantity64> Param<Quantity64>::decode(std::string_view raw) {
  auto s = str(raw, "quantity");
  if (!s) return std::unexpected(s.error());
  auto v = parseQuantity(*s);
  if (!v) return std::unexpected(v.error());
  // Checked before narrowing, as only one word is kept: "0x10000000000000000" needs 65 bits and
  // would otherwise lose its top bit.
  if (v->bitLength() > 64) return fail("hex number > 64 bits");
  return Quantity64{v->w[0]};
}

Result<RawJson> Param<RawJson>::decode(std::string_view raw) { return RawJson{std::string(trim(raw))}; }

Result<nlohmann::json> Param<nlohmann::json>::decode(std::string_view raw) {
  auto j = readJsonText<nlohmann::json>(raw);
  // Excessive nesting gets its own message; every other fault is reported as plain invalid JSON.
  if (!j && j.error() == JsonTextFault::tooDeep) return fail("invalid JSON: " + nestingError());
  if (!j) return fail("invalid JSON");
  return std::move(*j);
}

Result<std::vector<std::string>> Param<std::vector<std::string>>::decode(std::string_view raw) {
  auto items = splitArray(raw);
  if (!items) return fail("json: cannot unmarshal non-array into list of strings");
  std::vector<std::string> out;
  // The items are views into raw, but each is decoded into a string of its own, so the result does
  // not depend on raw staying alive. One element that is not a string fails the whole list.
  for (auto item : *items) {
    auto s = str(item, "string");
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::string toJson(const std::string& v) { return quote(v); }
// Without this overload a string literal would convert to bool rather than std::string and be
// written as true. v must not be null.
std::string toJson(const char* v) { return quote(v); }
std::string toJson(bool v) { return v ? "true" : "false"; }
std::string toJson(int32_t v) { return std::to_string(v); }
std::string toJson(int64_t v) { return std::to_string(v); }
std::string toJson(uint64_t v) { return std::to_string(v); }
std::string toJson(const Bytes& v) { return "\"0x" + toHex(v) + "\""; }
std::string toJson(const Address& v) { return "\"" + v.lowerHex() + "\""; }
std::string toJson(const Hash& v) { return "\"" + v.hex() + "\""; }
std::string toJson(const BigNumber& v) { return v.decimal; }
std::string quantityHex(const uint256& v) { return v.toHex0x(); }
std::string toJson(const Quantity& v) { return "\"" + quantityHex(v.value) + "\""; }
std::string toJson(const Quantity64& v) { return "\"" + quantityHex(uint256(v.value)) + "\""; }
// Inserted as it stands, without quoting or checking: the text must already be one valid JSON
// value.
std::string toJson(const RawJson& v) { return v.text; }
std::string toJson(const nlohmann::json& v) {
  // No indentation, and non-ASCII text is left unescaped. With the replace handler, invalid UTF-8
  // becomes U+FFFD; the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
namespace {

// Appends to a string and stops the writer once the room is used up.
struct OutOfRoom {};
class RoomedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  RoomedOutput(std::string& out, size_t room) : out_(out), room_(room) {}
  void write_character(char c) override {
    if (out_.size() >= room_) throw OutOfRoom{};
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t n) override {
    // Subtracting avoids overflow in size plus n, and cannot wrap because neither writer lets out_
    // grow past room_. With room 10 and 8 characters held, 2 more fit and 3 throw.
    if (n > room_ - out_.size()) throw OutOfRoom{};
    out_.append(s, n);
  }

 private:
  std::string& out_;
  size_t room_;
};

}  // namespace

std::optional<std::string> toJsonWithin(const nlohmann::json& v, size_t room) {
  std::string out;
  try {
    // Drives the library's internal serializer directly, because the throwing output ends the work
    // midway instead of building the full text and measuring it afterwards.
    nlohmann::detail::serializer<nlohmann::json> w(std::make_shared<RoomedOutput>(out, room), ' ',
                                                  nlohmann::json::error_handler_t::replace);
    // Not pretty, not ASCII-only, no indent: the same settings as toJson, so a value that fits
    // gives the same text.
    w.dump(v, false, false, 0);
  } catch (const OutOfRoom&) {
    // The partial text is dropped; exceptions of other types pass through to the caller.
    return std::nullopt;
  }
  return out;
}

std::string toJson(const std::vector<std::string>& v) {
  std::string out = "[";
  // The comma goes before each element but the first, so an empty list gives "[]".
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + quote(v[i]);
  return out + "]";
}
std::string toJson(const std::vector<Address>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + toJson(v[i]);
  return out + "]";
}

}  // namespace eth::rpc
