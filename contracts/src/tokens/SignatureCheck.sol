// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Signer recovery for secp256k1 signatures given as (v, r, s).
library SignatureCheck {
    // Half the curve order: signatures with a larger s are the malleable twins of valid ones.
    uint256 private constant HALF_ORDER = 0x7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0;

    /// The account that signed digest, or the zero address for a malformed or unrecoverable signature.
    /// v may be given as 0/1 or 27/28.
    function recover(bytes32 digest, uint8 v, bytes32 r, bytes32 s) internal pure returns (address) {
        if (v < 27) v += 27;
        if ((v != 27 && v != 28) || uint256(s) > HALF_ORDER || r == 0 || s == 0) return address(0);
        return ecrecover(digest, v, r, s);
    }

    /// The digest that an EIP-191 personal signature ("\x19Ethereum Signed Message:\n32") covers.
    function personal(bytes32 digest) internal pure returns (bytes32) {
        return keccak256(abi.encodePacked("\x19Ethereum Signed Message:\n32", digest));
    }
}
