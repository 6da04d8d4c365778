#include "src/util/encoding/encoding.hpp"

#include <array>

#include <gmp.h>

namespace vyn::util::encoding {

namespace {

constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> b58Index() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(kB58[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB58Index = b58Index();

}  // namespace

// The number is held in 32-bit limbs (least significant first) and converted five Base58 digits at a time
// (58^5 < 2^32): a fifth of the passes of digit-at-a-time conversion, each over a quarter of the words, so a
// 200-byte key converts in a few microseconds instead of a hundred.
constexpr std::uint32_t kB58Pow5 = 58u * 58u * 58u * 58u * 58u;

std::string Base58Encode(BytesView b) {
  std::size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) ++zeros;
  std::vector<std::uint32_t> limbs((b.size() - zeros + 3) / 4);
  for (std::size_t i = zeros, pos = b.size() - zeros; i < b.size(); ++i) {
    --pos;  // byte position from the least significant end
    limbs[pos / 4] |= static_cast<std::uint32_t>(b[i]) << (8 * (pos % 4));
  }
  // base-58 digits, least significant first; log(256)/log(58) < 1.37
  std::vector<std::uint8_t> digits;
  digits.reserve((b.size() - zeros) * 138 / 100 + 5);
  std::size_t used = limbs.size();
  while (used > 0) {
    std::uint64_t rem = 0;
    for (std::size_t k = used; k-- > 0;) {
      const std::uint64_t cur = (rem << 32) | limbs[k];
      limbs[k] = static_cast<std::uint32_t>(cur / kB58Pow5);
      rem = cur % kB58Pow5;
    }
    while (used > 0 && limbs[used - 1] == 0) --used;
    for (int d = 0; d < 5; ++d) {
      digits.push_back(static_cast<std::uint8_t>(rem % 58));
      rem /= 58;
    }
  }
  while (!digits.empty() && digits.back() == 0) digits.pop_back();  // the last group's leading zeros
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kB58[*it]);
  return out;
}

namespace {

std::string badChar(std::string_view s, std::size_t i) {
  std::string msg = "invalid base58 character '";
  msg.push_back(s[i]);
  msg += "' at " + std::to_string(i);
  return msg;
}

// Above this many digits the conversion is GMP's, whose divide-and-conquer stays well below the quadratic
// cost of the limb loop; below it the loop is the faster one.
constexpr std::size_t kB58GmpDigits = 400;

// digits: the values (0..57) of a number's Base58 digits, most significant first, the first one not zero
// (the text's leading '1's are counted in `ones`).
Bytes base58DigitsToBytes(const std::vector<unsigned char>& digits, std::size_t ones) {
  // log(58)/log(2^64) < 0.0916: a limb per ten digits and one more covers the value, plus GMP's extra limb
  std::vector<mp_limb_t> limbs(digits.size() / 10 + 2);
  const mp_size_t n = mpn_set_str(limbs.data(), digits.data(), digits.size(), 58);
  Bytes out(ones, 0);
  out.reserve(ones + static_cast<std::size_t>(n) * sizeof(mp_limb_t));
  bool leading = true;
  for (mp_size_t k = n; k-- > 0;) {
    for (int sh = 8 * static_cast<int>(sizeof(mp_limb_t)) - 8; sh >= 0; sh -= 8) {
      const auto byte = static_cast<std::uint8_t>(limbs[static_cast<std::size_t>(k)] >> sh);
      if (leading && byte == 0) continue;
      leading = false;
      out.push_back(byte);
    }
  }
  return out;
}

}  // namespace

std::expected<Bytes, std::string> Base58Decode(std::string_view s, std::size_t maxLen) {
  if (s.size() > maxLen)
    return std::unexpected("base58 text of " + std::to_string(s.size()) + " characters is longer than " +
                           std::to_string(maxLen));
  return Base58Decode(s);
}

std::expected<Bytes, std::string> Base58Decode(std::string_view s) {
  std::size_t ones = 0;
  while (ones < s.size() && s[ones] == '1') ++ones;
  if (s.size() - ones > kB58GmpDigits) {
    std::vector<unsigned char> digits;
    digits.reserve(s.size() - ones);
    for (std::size_t i = ones; i < s.size(); ++i) {
      const int v = kB58Index[static_cast<unsigned char>(s[i])];
      if (v < 0) return std::unexpected(badChar(s, i));
      digits.push_back(static_cast<unsigned char>(v));
    }
    if (!digits.empty()) return base58DigitsToBytes(digits, ones);
    return Bytes(ones, 0);
  }
  std::vector<std::uint32_t> limbs;  // least significant first
  limbs.reserve((s.size() - ones) * 733 / 4000 + 2);
  for (std::size_t i = ones; i < s.size();) {
    std::uint32_t mul = 1, add = 0;
    for (int d = 0; d < 5 && i < s.size(); ++d, ++i) {
      const int v = kB58Index[static_cast<unsigned char>(s[i])];
      if (v < 0) return std::unexpected(badChar(s, i));
      mul *= 58;
      add = add * 58 + static_cast<std::uint32_t>(v);
    }
    std::uint64_t carry = add;
    for (auto& x : limbs) {
      const std::uint64_t t = static_cast<std::uint64_t>(x) * mul + carry;
      x = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry > 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  Bytes out(ones, 0);
  out.reserve(ones + limbs.size() * 4);
  bool leading = true;  // the number's own leading zero bytes are not written
  for (std::size_t k = limbs.size(); k-- > 0;) {
    for (int sh = 24; sh >= 0; sh -= 8) {
      const auto byte = static_cast<std::uint8_t>(limbs[k] >> sh);
      if (leading && byte == 0) continue;
      leading = false;
      out.push_back(byte);
    }
  }
  return out;
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> b64Index(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdIndex = b64Index(kStd);
constexpr auto kURLIndex = b64Index(kURL);

// For groups of four characters: each character's six bits already in place for its position in the group's
// 24 bits, and a bit above them for a character outside the alphabet, so a group is four loads and an OR.
constexpr std::uint32_t kB64Bad = 1u << 24;
struct B64Quad {
  std::array<std::array<std::uint32_t, 256>, 4> at{};
};
constexpr B64Quad b64Quad(const char* alphabet) {
  B64Quad q;
  const auto idx = b64Index(alphabet);
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c)
      q.at[pos][c] = idx[c] < 0 ? kB64Bad : std::uint32_t(idx[c]) << (6 * (3 - pos));
  return q;
}
constexpr B64Quad kStdQuad = b64Quad(kStd);
constexpr B64Quad kURLQuad = b64Quad(kURL);

}  // namespace

std::string Base64Encode(BytesView b, Base64Format f) {
  const char* a = f.alphabet == Base64Alphabet::URL ? kURL : kStd;
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  std::size_t rest = b.size() - i;
  if (rest > 0) {
    std::uint32_t v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (f.padding) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::expected<Bytes, std::string> Base64Decode(std::string_view s, Base64Format f) {
  const auto& idx = f.alphabet == Base64Alphabet::URL ? kURLIndex : kStdIndex;
  auto fail = [](std::size_t at) {
    return std::unexpected("illegal base64 data at input byte " + std::to_string(at));
  };
  const auto& quad = f.alphabet == Base64Alphabet::URL ? kURLQuad : kStdQuad;
  Bytes out(s.size() / 4 * 3 + 3);
  // Whole groups of four alphabet characters, up to a line break, padding or anything else (and short of the
  // last group): what is left goes through the character-by-character reading below, which has the rules.
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  std::uint8_t* o = out.data();
  std::size_t pos = 0;  // position of the current character
  while (pos + 4 < s.size()) {
    const std::uint32_t v = quad.at[0][in[pos]] | quad.at[1][in[pos + 1]] | quad.at[2][in[pos + 2]] | quad.at[3][in[pos + 3]];
    if (v & kB64Bad) break;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
    pos += 4;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  std::uint32_t acc = 0;
  int n = 0;             // sextets in acc
  std::size_t last = 0;  // position of the last data character
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '\n' || c == '\r') continue;
    if (c == '=') break;
    int v = idx[static_cast<unsigned char>(c)];
    if (v < 0) return fail(pos);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    last = pos;
    if (++n == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (n == 1) return fail(last);
  // padding: exactly the needed '=' characters (line breaks may sit between them), then nothing else
  std::size_t pads = 0;
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '\n' || c == '\r') continue;
    if (c != '=' || !f.padding || n == 0 || pads == static_cast<std::size_t>(4 - n)) return fail(pos);
    ++pads;
  }
  if (f.padding && n != 0 && pads != static_cast<std::size_t>(4 - n)) return fail(s.size());
  if (n == 2) {
    if (acc & 0xF) return fail(last);
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (n == 3) {
    if (acc & 0x3) return fail(last);
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

std::string_view VarintErrorText(VarintError e) {
  return e == VarintError::Incomplete ? "varint incomplete" : "varint overflows a 64-bit integer";
}

std::expected<Uvarint, VarintError> ReadUvarint(BytesView b) {
  std::uint64_t x = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::uint8_t c = b[i];
    if (i == kMaxVarintLen64 - 1 && c > 1) return std::unexpected(VarintError::Overflow);
    if (i >= kMaxVarintLen64) return std::unexpected(VarintError::Overflow);
    if (c < 0x80) return Uvarint{x | static_cast<std::uint64_t>(c) << shift, i + 1};
    x |= static_cast<std::uint64_t>(c & 0x7F) << shift;
    shift += 7;
  }
  return std::unexpected(VarintError::Incomplete);
}

void AppendUvarint(Bytes& out, std::uint64_t x) {
  while (x >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(x) | 0x80);
    x >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(x));
}

Bytes EncodeUvarint(std::uint64_t x) {
  Bytes b;
  AppendUvarint(b, x);
  return b;
}

std::size_t LenUvarint(std::uint64_t x) {
  std::size_t n = 1;
  while (x >= 0x80) {
    x >>= 7;
    ++n;
  }
  return n;
}

}  // namespace vyn::util::encoding
