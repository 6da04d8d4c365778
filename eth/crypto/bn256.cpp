#include "eth/crypto/bn256.hpp"

namespace eth {

Result<Bytes> bn256Add(BytesView) { return fail("bn256: not implemented"); }
Result<Bytes> bn256ScalarMul(BytesView) { return fail("bn256: not implemented"); }
Result<Bytes> bn256Pairing(BytesView) { return fail("bn256: not implemented"); }

}  // namespace eth
