// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Container.sol";
import "../base/MetaObject.sol";
import "../base/ILinks.sol";
import "../kms/KmsManager.sol";
import "../lib/IdString.sol";
import "./NodeSpace.sol";

/// The root contract of a deployment: its factories, KMS manager and default KMS, the registry of its
/// content nodes, the map from users to their access wallets, and, like its other objects, versions,
/// visibility and metadata.
///
/// Configuration is the owner's. Libraries, groups and content types may be created by the owner, the
/// space's KMS accounts and accounts whose wallet grants them the edit right on the space; any account may
/// create its own access wallet.
contract BaseContentSpace is Container, MetaObject, NodeSpace {
    string public name;
    string public description;
    address public factory;
    address public libraryFactory;
    address public contentFactory;
    address public walletFactory;
    address public groupFactory;
    address public kmsManAddr;
    mapping(address => address) public userWallets;
    mapping(address => address) public nodeMapping;

    event CreateContentType(address contentTypeAddress);
    event CreateLibrary(address libraryAddress);
    event CreateGroup(address groupAddress);
    event CreateContent(address contentAddress);
    event CreateAccessWallet(address wallet);
    event BindUserWallet(address wallet, address userAddr);
    event EngageAccountLibrary(address accountAddress);
    event SetFactory(address factory);
    event CreateSpace(bytes32 version, address owner);
    event GetAccessWallet(address walletAddress);

    constructor(string memory content_space_name) {
        version = "BaseContentSpace20200928120000PO";
        name = content_space_name;
        contentSpace = payable(address(this));
        emit CreateSpace(version, owner);
    }

    // Everything about the space itself is the owner's.
    function hasEditorRight(address candidate) public view override returns (bool) {
        return candidate == owner;
    }

    function _canChangeContainer(address candidate) internal view override returns (bool) {
        return candidate == owner;
    }

    function canContribute(address _candidate) public view override returns (bool) {
        return _candidate == owner || checkKMSAddr(_candidate) > 0 || _walletGrants(_candidate, kTypeEdit);
    }

    function setDescription(string memory content_space_description) public onlyOwner {
        description = content_space_description;
    }

    // ---- factories and KMS manager

    function setFactory(address new_factory) public onlyOwner {
        factory = new_factory;
        emit SetFactory(new_factory);
    }

    function setLibraryFactory(address new_factory) public onlyOwner {
        libraryFactory = new_factory;
    }

    function setContentFactory(address new_factory) public onlyOwner {
        contentFactory = new_factory;
    }

    function setWalletFactory(address new_factory) public onlyOwner {
        walletFactory = new_factory;
    }

    function setGroupFactory(address new_factory) public onlyOwner {
        groupFactory = new_factory;
    }

    function setKmsManager(address _kmsManAddr) public onlyOwner {
        kmsManAddr = _kmsManAddr;
    }

    // ---- KMS

    function getKMSID(address _kmsAddr) public view returns (string memory) {
        return IdString.kmsId(_kmsAddr);
    }

    /// Non-zero when the KMS is registered with the space's KMS manager or is the space's default KMS.
    function checkKMS(string memory _kmsIdStr) public view returns (uint256) {
        uint256 n = 0;
        if (addressKMS != address(0) && keccak256(bytes(getKMSID(addressKMS))) == keccak256(bytes(_kmsIdStr))) n = 1;
        if (kmsManAddr.code.length > 0) {
            try KmsManager(payable(kmsManAddr)).checkKMS(_kmsIdStr) returns (uint256 m) {
                n += m;
            } catch {}
        }
        return n;
    }

    function checkKMSAddr(address _kmsAddr) public view returns (uint256) {
        return checkKMS(getKMSID(_kmsAddr));
    }

    /// The KMS's locators (those beginning with `prefix`) and public key, from the KMS manager.
    function getKMSInfo(string memory _kmsID, bytes memory prefix) public view returns (string memory, string memory) {
        if (kmsManAddr.code.length == 0) return ("", "");
        return KmsManager(payable(kmsManAddr)).getKMSInfo(_kmsID, prefix);
    }

    // ---- nodes: the account that registered an active node

    function _nodeActivated(address node, address by) internal override {
        nodeMapping[node] = by;
    }

    function _nodeRemoved(address node) internal override {
        super._nodeRemoved(node);
        delete nodeMapping[node];
    }

    // ---- creation through the factories

    modifier onlyContributor() {
        require(canContribute(msg.sender), "sender may not create in this space");
        _;
    }

    function createLibrary(address address_KMS) public onlyContributor returns (address) {
        address lib = ILibraryFactory(libraryFactory).createLibrary(address_KMS);
        emit CreateLibrary(lib);
        return lib;
    }

    function createGroup() public onlyContributor returns (address) {
        address group = IGroupFactory(groupFactory).createGroup();
        emit CreateGroup(group);
        return group;
    }

    function createContentType() public onlyContributor returns (address) {
        address t = ITypeFactory(factory).createContentType();
        emit CreateContentType(t);
        return t;
    }

    /// Creates a content object in a library, for an account that may contribute to that library.
    function createContent(address lib, address content_type) public returns (address) {
        require(ILibraryLinks(lib).canContribute(msg.sender), "sender may not contribute to the library");
        address content = IContentFactory(contentFactory).createContent(lib, content_type);
        emit CreateContent(content);
        return content;
    }

    // ---- access wallets

    function _newWallet(address user) internal returns (address wallet) {
        require(userWallets[user] == address(0), "user has a wallet");
        wallet = IWalletFactory(walletFactory).createAccessWallet();
        userWallets[user] = wallet;
        emit CreateAccessWallet(wallet);
        emit BindUserWallet(wallet, user);
    }

    function createAccessWallet() public returns (address) {
        return _newWallet(msg.sender);
    }

    /// The sender's wallet, created when it has none; logged in either case.
    function getAccessWallet() public returns (address) {
        address wallet = userWallets[msg.sender];
        if (wallet == address(0)) wallet = _newWallet(msg.sender);
        emit GetAccessWallet(wallet);
        return wallet;
    }

    /// A wallet for another account, made by the owner or a KMS of the space.
    function createUserWallet(address _user) public returns (address) {
        require(msg.sender == owner || checkKMSAddr(msg.sender) > 0, "sender may not create wallets for others");
        return _newWallet(_user);
    }
}
