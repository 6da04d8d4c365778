// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./TradableOwnable.sol";

/// What the registry calls on an NFT contract.
interface IProxyTarget {
    function setTokenURI(uint256 tokenId, string calldata uri) external;
    function transferFrom(address from, address to, uint256 tokenId) external payable;
}

/// Proxy registry of NFT contracts: its owner changes token URIs (on contracts that name this registry as
/// theirs) and transfers tokens (where the holder approved this registry) through it. `finalize` ends
/// these powers for good. The registry keeps no delegates of its own: `proxies` answers the zero address
/// and `countDelegates` 0, so it approves no operator on a holder's behalf.
contract TransferProxyRegistry is TradableOwnable {
    mapping(address => address) public proxies;
    int256 public countDelegates;
    bool private _finalized;

    modifier live() {
        require(!_finalized, "registry is finalized");
        _;
    }

    function finalize() public onlyOwner {
        _finalized = true;
    }

    function proxySetTokenURI(address target, uint256 tokenId, string calldata uri) public payable onlyOwner live {
        IProxyTarget(target).setTokenURI(tokenId, uri);
    }

    function proxySetTokenURIMany(address target, uint256[] calldata tokenIds, string[] calldata uris)
        public
        payable
        onlyOwner
        live
    {
        require(tokenIds.length == uris.length, "list lengths differ");
        for (uint256 i = 0; i < tokenIds.length; i++) IProxyTarget(target).setTokenURI(tokenIds[i], uris[i]);
    }

    function proxyTransferFrom(address target, address from, address to, uint256 tokenId)
        public
        payable
        onlyOwner
        live
    {
        IProxyTarget(target).transferFrom{value: msg.value}(from, to, tokenId);
    }
}
