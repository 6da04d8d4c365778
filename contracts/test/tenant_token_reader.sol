// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Stand-in for the node's token reader in tests: installed at its address, it answers the attributes that
/// a test stored for a token (selector, 32-byte attribute name and token text in; the stored bytes out) and
/// fails for any other question, as the reader fails for an unknown attribute.
contract TenantTokenReader {
    mapping(bytes32 => bytes) private answers;

    function setAnswer(bytes32 attr, bytes calldata token, bytes calldata answer) external {
        answers[keccak256(abi.encodePacked(attr, keccak256(token)))] = answer;
    }

    fallback(bytes calldata input) external returns (bytes memory) {
        require(input.length >= 36, "bad input length");
        bytes memory a = answers[keccak256(abi.encodePacked(bytes32(input[4:36]), keccak256(input[36:])))];
        require(a.length > 0, "unknown value");
        return a;
    }
}
