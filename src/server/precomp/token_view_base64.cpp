// The token's Base64 text decoded for the reader: sixteen characters at a time, the rest as the general
// decoder reads it.
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "src/server/precomp/token_view.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::server::precomp {

std::expected<std::string_view, std::string> decodeTokenText(std::string_view text, std::vector<uint8_t>& out) {
  namespace enc = util::encoding;
  // Room for every byte, and for the sixteen-character step's stores, which reach two bytes past its twelve.
  const size_t room = text.size() / 4 * 3 + 16 + kTokenPadding;
  if (out.size() < room) out.resize(room);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t* o = out.data();
  size_t pos = 0;
#ifdef __SSE2__
  // Groups of sixteen characters of the alphabet, while one character at least is left after them for the
  // character-by-character rules (padding, the unused bits of the last character).
  while (text.size() - pos > 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos));
    // A letter of either case, a digit, '+' or '/'; the signed comparisons put bytes from 0x80 on below all.
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i plus = _mm_cmpeq_epi8(x, _mm_set1_epi8('+'));
    const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('/'));
    const __m128i valid = _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(plus, slash));
    if (_mm_movemask_epi8(valid) != 0xFFFF) break;
    // Each character's six bits: digits are 52 on from '0' (+4), capitals 0 on from 'A' (-65), small letters 26
    // on from 'a' (-71), '+' 62 (+19), '/' 63 (+16).
    __m128i offset = _mm_add_epi8(_mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('@')), _mm_set1_epi8(-69)),
                                  _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('`')), _mm_set1_epi8(-6)));
    offset = _mm_add_epi8(offset, _mm_add_epi8(_mm_and_si128(plus, _mm_set1_epi8(15)), _mm_and_si128(slash, _mm_set1_epi8(12))));
    const __m128i six = _mm_add_epi8(x, _mm_add_epi8(offset, _mm_set1_epi8(4)));
    // Two characters into twelve bits per 16-bit lane, two of those into 24 bits per 32-bit lane (the first
    // character highest).
    const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(six, _mm_set1_epi16(0x00FF)), 6), _mm_srli_epi16(six, 8));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    // Each group's three bytes, highest first, in its lane's low three bytes (the lane byte-swapped, shifted).
    __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(groups, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    swapped = _mm_srli_epi32(_mm_or_si128(_mm_slli_epi16(swapped, 8), _mm_srli_epi16(swapped, 8)), 8);
    // Six bytes per 64-bit half, then both halves stored next to each other.
    const __m128i packed = _mm_or_si128(_mm_and_si128(swapped, _mm_set1_epi64x(0xFFFFFF)),
                                        _mm_and_si128(_mm_srli_epi64(swapped, 8), _mm_set1_epi64x(0xFFFFFF000000)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), _mm_unpackhi_epi64(packed, packed));
    o += 12;
    pos += 16;
  }
#endif
  // The rest as the decoder reads it, starting at a group's start; should it fail, the whole text is read again
  // so that the error names its place in the whole text.
  auto rest = enc::Base64Decode(text.substr(pos));
  if (!rest) {
    auto whole = enc::Base64Decode(text);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::unexpected(std::move(rest.error()));  // not reached: a prefix of whole groups decodes alike
  }
  std::memcpy(o, rest->data(), rest->size());
  o += rest->size();
  std::memset(o, 0, kTokenPadding);
  return std::string_view(reinterpret_cast<const char*>(out.data()), size_t(o - out.data()));
}

}  // namespace vyn::server::precomp
