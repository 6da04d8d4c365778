// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./VynTradable.sol";

/// NFT collection whose tokens can be held: a held token cannot be transferred until its hold ends.
/// A token minted without an explicit hold gets the default hold of the collection.
contract VynTradableLocal is VynTradable {
    /// Default hold of a newly minted token, in seconds; 0 means none.
    uint256 public defHoldSecs;
    /// Per token, the time (Unix seconds) until which it is held; 0 means not held.
    mapping(uint256 => uint256) public _allTokensHolds;

    constructor(
        string memory _name,
        string memory _symbol,
        string memory _contractURI,
        address _proxyRegistryAddress,
        uint256 _baseTransferFee,
        uint256 _cap,
        uint256 _defHoldSecs
    ) VynTradable(_name, _symbol, _contractURI, _proxyRegistryAddress, _baseTransferFee, _cap) {
        defHoldSecs = _defHoldSecs;
    }

    /// Mints with a hold of holdSecs seconds from now (0: no hold) in place of the default.
    function mintHoldWithTokenURI(address to, uint256 tokenId, string memory tokenURI_, uint256 holdSecs)
        public
        onlyMinter
        returns (bool)
    {
        _mintWithURI(to, tokenId, tokenURI_);
        _allTokensHolds[tokenId] = holdSecs == 0 ? 0 : block.timestamp + holdSecs;
        return true;
    }

    function _afterMint(uint256 tokenId) internal override {
        if (defHoldSecs != 0) _allTokensHolds[tokenId] = block.timestamp + defHoldSecs;
    }

    function _afterBurn(uint256 tokenId) internal override {
        delete _allTokensHolds[tokenId];
    }

    function _beforeTransfer(uint256 tokenId) internal view override {
        require(block.timestamp >= _allTokensHolds[tokenId], "token is on hold");
    }
}
