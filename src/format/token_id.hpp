#pragma once
// NFT token ids typed on the command line. An id is an unsigned 256-bit number; short names are stored as
// their bytes left-aligned in the 32-byte word (as the token-id printer shows them).
#include <string_view>

#include "eth/common/bigint.hpp"
#include "src/errors/errors.hpp"

namespace vyn::format {

// The token id of the text:
//   - digits of the base only (leading zeros allowed: "0042" is 42): that number, below 2^256;
//   - otherwise a name of 1 to 32 bytes: its bytes left-aligned in a 32-byte word, zero-filled, read as a
//     big-endian number ("abc" is 0x616263 followed by 29 zero bytes).
// Texts that a person may mean as a number of another form are refused rather than read as names, since the
// name's id is a different token: a text beginning with a digit, a sign or a point that is not all digits
// ("1e3", "0x10", "-1", "1.5"), and a text with blanks at either end. A name longer than 32 bytes, the empty
// text and a number of 2^256 or more are refused too. Errors are of kind invalid, with the text under
// "token_id"; the number of any token can always be given in decimal.
errors::Result<eth::BigInt> ProcessTokenIdStringWithBase(std::string_view text, int base);

}  // namespace vyn::format
