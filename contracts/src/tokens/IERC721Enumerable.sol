// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./IERC721.sol";

/// Enumeration extension of EIP-721.
interface IERC721Enumerable is IERC721 {
    function totalSupply() external view returns (uint256);
    function tokenOfOwnerByIndex(address owner, uint256 index) external view returns (uint256 tokenId);
    function tokenByIndex(uint256 index) external view returns (uint256);
}
