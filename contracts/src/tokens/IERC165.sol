// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Interface query of EIP-165.
interface IERC165 {
    function supportsInterface(bytes4 interfaceId) external view returns (bool);
}
