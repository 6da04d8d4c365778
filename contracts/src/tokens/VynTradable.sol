// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./IERC721Enumerable.sol";
import "./IERC721Metadata.sol";
import "./MinterRole.sol";
import "./SignatureCheck.sol";
import "./TradableOwnable.sol";

/// The proxy registry as the NFT contract consults it.
interface IProxyRegistry {
    function proxies(address holder) external view returns (address);
}

/// A contract that computes the transfer fee of a token in place of the base fee.
interface ITransferFeeProxy {
    function getTransferFee(uint256 tokenId) external view returns (uint256);
}

/// Non-fungible token collection: EIP-721 with enumeration and metadata, minters, minting under a minter's
/// signature, burning under the holder's signature, a per-token transfer fee, a proxy registry, a
/// contract-level URI, a cap on the number of mints and the ordinal of every token in mint order.
///
/// Signed messages (each signature is over the 32-byte digest itself unless EIP-191 is named):
///   mint:  keccak256(abi.encodePacked(contract, to, tokenId, tokenURI)), signed by a minter
///   burn:  keccak256(abi.encodePacked(contract, from, tokenId)), signed by the holder `from`
///          (plain, or as an EIP-191 personal message for the EIP191 forms)
contract VynTradable is TradableOwnable, MinterRole, IERC721Enumerable, IERC721Metadata {
    int256 public constant PROXY_TYPE_REGISTRY = 1;
    int256 public constant PROXY_TYPE_TRANSFER_FEE = 2;

    string private _name;
    string private _symbol;
    string public contractURI;
    address public proxyRegistryAddress;
    address public transferFeeProxyAddress;
    uint256 public baseTransferFee;
    /// Most tokens that may ever be minted; 0 means no cap.
    uint256 public cap;
    /// Tokens minted so far; burning does not lower it.
    uint256 public minted;

    mapping(uint256 => address) private _owners;
    mapping(address => uint256) private _balances;
    mapping(uint256 => address) private _tokenApprovals;
    mapping(address => mapping(address => bool)) private _operatorApprovals;
    mapping(address => mapping(uint256 => uint256)) private _ownedTokens;
    mapping(uint256 => uint256) private _ownedTokensIndex;
    uint256[] private _allTokens;
    mapping(uint256 => uint256) private _allTokensIndex;
    mapping(uint256 => string) private _tokenURIs;
    mapping(uint256 => uint256) private _ordinals;
    // Digests of mint signatures already used, so a signature mints once even after its token is burnt.
    mapping(bytes32 => bool) private _usedMintSigs;

    event SetTokenURI(uint256 indexed tokenId, string prevURI, string newURI);
    event SetProxyAddress(int256 proxyType, address indexed prevAddr, address indexed newAddr);
    event BaseTransferFeeSet(uint256 prevFee, uint256 newFee);

    constructor(
        string memory _name_,
        string memory _symbol_,
        string memory _contractURI,
        address _proxyRegistryAddress,
        uint256 _baseTransferFee,
        uint256 _cap
    ) {
        _name = _name_;
        _symbol = _symbol_;
        contractURI = _contractURI;
        proxyRegistryAddress = _proxyRegistryAddress;
        baseTransferFee = _baseTransferFee;
        cap = _cap;
    }

    // ---- EIP-165 ----

    function supportsInterface(bytes4 interfaceId) public view returns (bool) {
        return interfaceId == 0x01ffc9a7 // EIP-165
            || interfaceId == 0x80ac58cd // EIP-721
            || interfaceId == 0x5b5e139f // metadata
            || interfaceId == 0x780e9d63; // enumeration
    }

    // ---- metadata ----

    function name() public view returns (string memory) {
        return _name;
    }

    function symbol() public view returns (string memory) {
        return _symbol;
    }

    function tokenURI(uint256 tokenId) public view returns (string memory) {
        _requireExists(tokenId);
        return _tokenURIs[tokenId];
    }

    /// Replaces a token's URI; the contract owner or the installed proxy registry may do so.
    function setTokenURI(uint256 tokenId, string memory uri) public {
        require(msg.sender == owner() || (msg.sender == proxyRegistryAddress && msg.sender != address(0)),
            "caller may not set token URIs");
        _requireExists(tokenId);
        emit SetTokenURI(tokenId, _tokenURIs[tokenId], uri);
        _tokenURIs[tokenId] = uri;
    }

    function setContractURI(string memory _newContractURI) public onlyOwner {
        contractURI = _newContractURI;
    }

    // ---- ownership of tokens ----

    function balanceOf(address owner_) public view returns (uint256) {
        require(owner_ != address(0), "zero address has no balance");
        return _balances[owner_];
    }

    function ownerOf(uint256 tokenId) public view returns (address) {
        address o = _owners[tokenId];
        require(o != address(0), "token does not exist");
        return o;
    }

    function exists(uint256 tokenId) public view returns (bool) {
        return _owners[tokenId] != address(0);
    }

    /// Position of the token in mint order, counted from 1.
    function ordinalOfToken(uint256 tokenId) public view returns (uint256) {
        _requireExists(tokenId);
        return _ordinals[tokenId];
    }

    // ---- enumeration ----

    function totalSupply() public view returns (uint256) {
        return _allTokens.length;
    }

    function tokenByIndex(uint256 index) public view returns (uint256) {
        require(index < _allTokens.length, "index out of bounds");
        return _allTokens[index];
    }

    function tokenOfOwnerByIndex(address owner_, uint256 index) public view returns (uint256) {
        require(index < balanceOf(owner_), "index out of bounds");
        return _ownedTokens[owner_][index];
    }

    // ---- approvals ----

    function approve(address to, uint256 tokenId) public {
        address holder = ownerOf(tokenId);
        require(to != holder, "approval to current owner");
        require(msg.sender == holder || isApprovedForAll(holder, msg.sender), "caller may not approve");
        _tokenApprovals[tokenId] = to;
        emit Approval(holder, to, tokenId);
    }

    function getApproved(uint256 tokenId) public view returns (address) {
        _requireExists(tokenId);
        return _tokenApprovals[tokenId];
    }

    function setApprovalForAll(address to, bool approved) public {
        require(to != msg.sender, "approve to caller");
        _operatorApprovals[msg.sender][to] = approved;
        emit ApprovalForAll(msg.sender, to, approved);
    }

    function isApprovedForAll(address owner_, address operator) public view returns (bool) {
        return _operatorApprovals[owner_][operator] || isProxyApprovedForAll(owner_, operator);
    }

    /// Whether the installed proxy registry names operator as the proxy of owner_.
    function isProxyApprovedForAll(address owner_, address operator) public view returns (bool) {
        if (operator == address(0) || proxyRegistryAddress.code.length == 0) return false;
        try IProxyRegistry(proxyRegistryAddress).proxies(owner_) returns (address proxy) {
            return proxy == operator;
        } catch {
            return false;
        }
    }

    // ---- transfers ----

    function transferFrom(address from, address to, uint256 tokenId) public payable {
        _transfer(from, to, tokenId);
    }

    function safeTransferFrom(address from, address to, uint256 tokenId) public payable {
        safeTransferFrom(from, to, tokenId, "");
    }

    function safeTransferFrom(address from, address to, uint256 tokenId, bytes memory _data) public payable {
        _transfer(from, to, tokenId);
        if (to.code.length > 0) {
            try IERC721Receiver(to).onERC721Received(msg.sender, from, tokenId, _data) returns (bytes4 ret) {
                require(ret == IERC721Receiver.onERC721Received.selector, "receiver refused the token");
            } catch {
                revert("receiver refused the token");
            }
        }
    }

    /// Fee that a transfer of the token must carry: the fee proxy's answer when one is installed,
    /// else the base fee.
    function getTransferFee(uint256 _tokenId) public view returns (uint256) {
        if (transferFeeProxyAddress != address(0)) {
            return ITransferFeeProxy(transferFeeProxyAddress).getTransferFee(_tokenId);
        }
        return baseTransferFee;
    }

    function setBaseTransferFee(uint256 _newBaseFee) public onlyOwner {
        emit BaseTransferFeeSet(baseTransferFee, _newBaseFee);
        baseTransferFee = _newBaseFee;
    }

    function setTransferFeeProxyAddress(address _newProxy) public onlyOwner {
        emit SetProxyAddress(PROXY_TYPE_TRANSFER_FEE, transferFeeProxyAddress, _newProxy);
        transferFeeProxyAddress = _newProxy;
    }

    function setProxyRegistryAddress(address _newProxy) public onlyOwner {
        emit SetProxyAddress(PROXY_TYPE_REGISTRY, proxyRegistryAddress, _newProxy);
        proxyRegistryAddress = _newProxy;
    }

    /// Sends collected transfer fees to the owner.
    function withdraw(uint256 _amount) public onlyOwner {
        require(_amount <= address(this).balance, "amount exceeds balance");
        (bool ok, ) = payable(msg.sender).call{value: _amount}("");
        require(ok, "withdrawal failed");
    }

    // ---- minting ----

    function mintWithTokenURI(address to, uint256 tokenId, string memory tokenURI_) public onlyMinter returns (bool) {
        _mintWithURI(to, tokenId, tokenURI_);
        return true;
    }

    /// Whether mintSignedWithTokenURI with these arguments would mint: a minter signed them, the signature
    /// is unused, the token is new, the receiver is not the zero address and the cap leaves room.
    function isMinterSigned(address to, uint256 tokenId, string memory tokenURI_, uint8 v, bytes32 r, bytes32 s)
        public
        view
        returns (bool)
    {
        if (to == address(0) || exists(tokenId) || (cap != 0 && minted >= cap)) return false;
        bytes32 digest = _mintDigest(to, tokenId, tokenURI_);
        if (_usedMintSigs[digest]) return false;
        address signer = SignatureCheck.recover(digest, v, r, s);
        return signer != address(0) && isMinter(signer);
    }

    /// Mints under a minter's signature; anyone may submit it.
    function mintSignedWithTokenURI(address to, uint256 tokenId, string memory tokenURI_, uint8 v, bytes32 r, bytes32 s)
        public
        returns (bool)
    {
        require(isMinterSigned(to, tokenId, tokenURI_, v, r, s), "invalid mint signature");
        _usedMintSigs[_mintDigest(to, tokenId, tokenURI_)] = true;
        _mintWithURI(to, tokenId, tokenURI_);
        return true;
    }

    function _mintDigest(address to, uint256 tokenId, string memory tokenURI_) internal view returns (bytes32) {
        return keccak256(abi.encodePacked(address(this), to, tokenId, tokenURI_));
    }

    function _mintWithURI(address to, uint256 tokenId, string memory tokenURI_) internal {
        require(to != address(0), "mint to the zero address");
        require(!exists(tokenId), "token already minted");
        require(cap == 0 || minted < cap, "cap reached");
        minted += 1;
        _ordinals[tokenId] = minted;
        _tokenURIs[tokenId] = tokenURI_;
        _allTokensIndex[tokenId] = _allTokens.length;
        _allTokens.push(tokenId);
        _addToOwner(to, tokenId);
        emit Transfer(address(0), to, tokenId);
        _afterMint(tokenId);
    }

    // ---- burning ----

    /// Burns a token; its holder or an account approved for it may.
    function burn(uint256 tokenId) public {
        require(_isApprovedOrOwner(msg.sender, tokenId), "caller may not burn");
        _burn(tokenId);
    }

    function isOwnerSigned(address from, uint256 tokenId, uint8 v, bytes32 r, bytes32 s) public view returns (bool) {
        return _holderSigned(from, tokenId, _burnDigest(from, tokenId), v, r, s);
    }

    function isOwnerSignedEIP191(address from, uint256 tokenId, uint8 v, bytes32 r, bytes32 s)
        public
        view
        returns (bool)
    {
        return _holderSigned(from, tokenId, SignatureCheck.personal(_burnDigest(from, tokenId)), v, r, s);
    }

    /// Burns a token of from under from's signature; a minter submits it.
    function burnSigned(address from, uint256 tokenId, uint8 v, bytes32 r, bytes32 s) public onlyMinter returns (bool) {
        require(isOwnerSigned(from, tokenId, v, r, s), "invalid burn signature");
        _burn(tokenId);
        return true;
    }

    function burnSignedEIP191(address from, uint256 tokenId, uint8 v, bytes32 r, bytes32 s)
        public
        onlyMinter
        returns (bool)
    {
        require(isOwnerSignedEIP191(from, tokenId, v, r, s), "invalid burn signature");
        _burn(tokenId);
        return true;
    }

    function _burnDigest(address from, uint256 tokenId) internal view returns (bytes32) {
        return keccak256(abi.encodePacked(address(this), from, tokenId));
    }

    function _holderSigned(address from, uint256 tokenId, bytes32 digest, uint8 v, bytes32 r, bytes32 s)
        internal
        view
        returns (bool)
    {
        if (from == address(0) || _owners[tokenId] != from) return false;
        return SignatureCheck.recover(digest, v, r, s) == from;
    }

    function _burn(uint256 tokenId) internal {
        address holder = ownerOf(tokenId);
        _removeFromOwner(holder, tokenId);
        uint256 last = _allTokens[_allTokens.length - 1];
        uint256 idx = _allTokensIndex[tokenId];
        _allTokens[idx] = last;
        _allTokensIndex[last] = idx;
        _allTokens.pop();
        delete _allTokensIndex[tokenId];
        delete _tokenURIs[tokenId];
        delete _ordinals[tokenId];
        emit Transfer(holder, address(0), tokenId);
        _afterBurn(tokenId);
    }

    // ---- internals ----

    function _mayAddMinter(address account) internal view override returns (bool) {
        return account == owner() || isMinter(account);
    }

    function _requireExists(uint256 tokenId) internal view {
        require(_owners[tokenId] != address(0), "token does not exist");
    }

    function _isApprovedOrOwner(address spender, uint256 tokenId) internal view returns (bool) {
        address holder = ownerOf(tokenId);
        return spender == holder || _tokenApprovals[tokenId] == spender || isApprovedForAll(holder, spender);
    }

    function _transfer(address from, address to, uint256 tokenId) internal {
        require(_isApprovedOrOwner(msg.sender, tokenId), "caller may not transfer");
        require(ownerOf(tokenId) == from, "from is not the holder");
        require(to != address(0), "transfer to the zero address");
        require(msg.value >= getTransferFee(tokenId), "transfer fee not paid");
        _beforeTransfer(tokenId);
        _removeFromOwner(from, tokenId);
        _addToOwner(to, tokenId);
        emit Transfer(from, to, tokenId);
    }

    function _addToOwner(address to, uint256 tokenId) private {
        uint256 n = _balances[to];
        _ownedTokens[to][n] = tokenId;
        _ownedTokensIndex[tokenId] = n;
        _balances[to] = n + 1;
        _owners[tokenId] = to;
    }

    function _removeFromOwner(address from, uint256 tokenId) private {
        uint256 lastIdx = _balances[from] - 1;
        uint256 idx = _ownedTokensIndex[tokenId];
        if (idx != lastIdx) {
            uint256 lastToken = _ownedTokens[from][lastIdx];
            _ownedTokens[from][idx] = lastToken;
            _ownedTokensIndex[lastToken] = idx;
        }
        delete _ownedTokens[from][lastIdx];
        delete _ownedTokensIndex[tokenId];
        delete _tokenApprovals[tokenId];
        _balances[from] = lastIdx;
        delete _owners[tokenId];
    }

    /// Hooks for collections that keep more per token.
    function _afterMint(uint256 tokenId) internal virtual {}

    function _afterBurn(uint256 tokenId) internal virtual {}

    function _beforeTransfer(uint256 tokenId) internal view virtual {}
}
