// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./TradableOwnable.sol";

/// What the helper calls on NFT contracts; mintHoldWithTokenURI exists on collections with holds only.
interface IHelperTarget {
    function ownerOf(uint256 tokenId) external view returns (address);
    function mintWithTokenURI(address to, uint256 tokenId, string calldata tokenURI) external returns (bool);
    function mintHoldWithTokenURI(address to, uint256 tokenId, string calldata tokenURI, uint256 holdSecs)
        external
        returns (bool);
    function burnSigned(address from, uint256 tokenId, uint8 v, bytes32 r, bytes32 s) external returns (bool);
    function burnSignedEIP191(address from, uint256 tokenId, uint8 v, bytes32 r, bytes32 s)
        external
        returns (bool);
}

/// Mints and burns on NFT contracts in batches; it must be a minter of each contract it acts on. Only its
/// owner uses it. A burn carries the holder's signature, which the NFT contract checks. When
/// overrideHoldSecs is set, mints on collections with holds use it as the hold time.
contract VynTokenHelper is TradableOwnable {
    uint256 public overrideHoldSecs;

    function setOverrideHoldSecs(uint256 _overrideHoldSecs) public onlyOwner {
        overrideHoldSecs = _overrideHoldSecs;
    }

    function mintWithTokenURIMany(
        address[] memory tokAddrs,
        address[] memory to,
        uint256[] memory tokenIds,
        string[] memory tokenURIs
    ) public onlyOwner returns (bool) {
        _mintMany(tokAddrs, to, tokenIds, tokenURIs);
        return true;
    }

    function burnSigned(address token, uint256 tokenId, uint8 v, bytes32 r, bytes32 s)
        public
        onlyOwner
        returns (bool)
    {
        _burn(token, tokenId, v, r, s, false);
        return true;
    }

    function burnSignedEIP191(address token, uint256 tokenId, uint8 v, bytes32 r, bytes32 s)
        public
        onlyOwner
        returns (bool)
    {
        _burn(token, tokenId, v, r, s, true);
        return true;
    }

    function burnSignedAndMint(
        address[] memory burnTokens,
        uint256[] memory burnTokenIds,
        uint8[] memory v,
        bytes32[] memory r,
        bytes32[] memory s,
        address[] memory to,
        address[] memory mintTokens,
        uint256[] memory mintTokenIds,
        string[] memory mintTokenURIs
    ) public onlyOwner returns (bool) {
        _burnMany(burnTokens, burnTokenIds, v, r, s, false);
        _mintMany(mintTokens, to, mintTokenIds, mintTokenURIs);
        return true;
    }

    function burnSignedEIP191AndMint(
        address[] memory burnTokens,
        uint256[] memory burnTokenIds,
        uint8[] memory v,
        bytes32[] memory r,
        bytes32[] memory s,
        address[] memory to,
        address[] memory mintTokens,
        uint256[] memory mintTokenIds,
        string[] memory mintTokenURIs
    ) public onlyOwner returns (bool) {
        _burnMany(burnTokens, burnTokenIds, v, r, s, true);
        _mintMany(mintTokens, to, mintTokenIds, mintTokenURIs);
        return true;
    }

    /// One burn of from's token under from's signature, then the mints.
    function burnSignedAndMintMany(
        address burnAddr,
        address from,
        uint256 burnTokenId,
        uint8 v,
        bytes32 r,
        bytes32 s,
        address[] memory tokAddrs,
        address[] memory to,
        uint256[] memory tokenIds,
        string[] memory tokenURIs
    ) public onlyOwner returns (bool) {
        require(IHelperTarget(burnAddr).burnSigned(from, burnTokenId, v, r, s), "burn refused");
        _mintMany(tokAddrs, to, tokenIds, tokenURIs);
        return true;
    }

    function _burn(address token, uint256 tokenId, uint8 v, bytes32 r, bytes32 s, bool personal) private {
        address from = IHelperTarget(token).ownerOf(tokenId);
        bool ok = personal
            ? IHelperTarget(token).burnSignedEIP191(from, tokenId, v, r, s)
            : IHelperTarget(token).burnSigned(from, tokenId, v, r, s);
        require(ok, "burn refused");
    }

    function _burnMany(
        address[] memory tokens,
        uint256[] memory ids,
        uint8[] memory v,
        bytes32[] memory r,
        bytes32[] memory s,
        bool personal
    ) private {
        uint256 n = tokens.length;
        require(ids.length == n && v.length == n && r.length == n && s.length == n, "list lengths differ");
        for (uint256 i = 0; i < n; i++) _burn(tokens[i], ids[i], v[i], r[i], s[i], personal);
    }

    function _mintMany(
        address[] memory tokAddrs,
        address[] memory to,
        uint256[] memory tokenIds,
        string[] memory tokenURIs
    ) private {
        uint256 n = tokAddrs.length;
        require(to.length == n && tokenIds.length == n && tokenURIs.length == n, "list lengths differ");
        for (uint256 i = 0; i < n; i++) _mint(tokAddrs[i], to[i], tokenIds[i], tokenURIs[i]);
    }

    /// Mints with the override hold where one is set and the collection has holds, else plainly.
    function _mint(address token, address to, uint256 tokenId, string memory uri) private {
        IHelperTarget t = IHelperTarget(token);
        if (overrideHoldSecs != 0) {
            try t.mintHoldWithTokenURI(to, tokenId, uri, overrideHoldSecs) returns (bool ok) {
                require(ok, "mint refused");
                return;
            } catch {}
        }
        require(t.mintWithTokenURI(to, tokenId, uri), "mint refused");
    }
}
