#pragma once
// alt_bn128 (the 254-bit Barreto-Naehrig curve y^2 = x^3 + 3 over Fp and its sextic twist over Fp2): the three
// operations the EVM exposes at addresses 6, 7 and 8. Inputs are big-endian 32-byte words; an input shorter
// than the operation reads is padded on the right with zero bytes, longer input is ignored (add, mul). Any
// invalid input (a coordinate not below p, a point off its curve, a G2 point outside the order-n subgroup,
// a pairing input whose length is not a multiple of 192) is an error: the call fails.
#include <atomic>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"

namespace eth {

// x1 y1 x2 y2 (128 bytes read) -> the sum x y (64 bytes). (0, 0) stands for the point at infinity.
Result<Bytes> bn256Add(BytesView input);

// x y s (96 bytes read) -> s * (x, y) (64 bytes). The scalar is any 256-bit number.
Result<Bytes> bn256ScalarMul(BytesView input);

// k pairs of (G1 point: x y; G2 point: x.imag x.real y.imag y.real), 192 bytes each -> a 32-byte word, 1 when
// the product of the pairings e(P_i, Q_i) is the identity of GT (also for empty input), else 0.
Result<Bytes> bn256Pairing(BytesView input);
// The same, looking at abort (when given) between the steps of each pair (a few microseconds apart): once it
// is raised, ErrorKind::Stopped.
Result<Bytes> bn256Pairing(BytesView input, const std::atomic<bool>* abort);

}  // namespace eth
