// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Identifier texts of accounts: a four-character prefix of the identifier's kind followed by the Base58
/// text of the 20-byte address.
///
/// The node offers the conversion as a precompiled contract at 0x...ff (input: selector of
/// "makeIDString(int,address)", the code as a 32-bit big-endian number, 12 ignored bytes, the address;
/// output: the length in byte 31 of the first word, the text in the second). Where the chain has no such
/// contract (an empty answer), the text is built here the same way.
library IdString {
    address internal constant kMakeIdString = address(0xff);
    bytes4 internal constant kMakeIdSelector = 0xc5faab7d;
    uint8 internal constant kCodeKms = 11;
    bytes internal constant kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

    function kmsId(address addr) internal view returns (string memory) {
        bytes memory input = abi.encodePacked(kMakeIdSelector, uint32(kCodeKms), bytes12(0), addr);
        (bool ok, bytes memory out) = kMakeIdString.staticcall(input);
        if (ok && out.length == 64) {
            uint256 n = uint8(out[31]);
            if (n <= 32) {
                bytes memory text = new bytes(n);
                for (uint256 i = 0; i < n; i++) text[i] = out[32 + i];
                return string(text);
            }
        }
        return string(abi.encodePacked("ikms", base58(abi.encodePacked(addr))));
    }

    /// Base58 (Bitcoin alphabet) of a byte string; each leading zero byte gives a leading '1'.
    function base58(bytes memory data) internal pure returns (bytes memory) {
        uint256 zeros = 0;
        while (zeros < data.length && data[zeros] == 0) zeros++;
        // Big-endian base-256 to base-58 conversion, digits kept least significant first.
        bytes memory digits = new bytes(data.length * 138 / 100 + 1);
        uint256 len = 0;
        for (uint256 i = zeros; i < data.length; i++) {
            uint256 carry = uint8(data[i]);
            for (uint256 j = 0; j < len; j++) {
                carry += uint256(uint8(digits[j])) * 256;
                digits[j] = bytes1(uint8(carry % 58));
                carry /= 58;
            }
            while (carry > 0) {
                digits[len++] = bytes1(uint8(carry % 58));
                carry /= 58;
            }
        }
        bytes memory out = new bytes(zeros + len);
        for (uint256 i = 0; i < zeros; i++) out[i] = "1";
        for (uint256 i = 0; i < len; i++) out[zeros + i] = kAlphabet[uint8(digits[len - 1 - i])];
        return out;
    }
}
