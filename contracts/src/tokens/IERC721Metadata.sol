// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./IERC721.sol";

/// Metadata extension of EIP-721.
interface IERC721Metadata is IERC721 {
    function name() external view returns (string memory);
    function symbol() external view returns (string memory);
    function tokenURI(uint256 tokenId) external view returns (string memory);
}
