// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Legacy.sol";
import "../base/ILinks.sol";
import "../space/NodeSpace.sol";

/// Content space of version 20190331: one factory for its libraries, groups and content types, and the
/// node registry. Creation and configuration are the owner's.
contract BaseContentSpace is Versioned, Requestable, NodeRegistry {
    string public name;
    string public description;
    address public factory;

    event CreateContentType(address contentTypeAddress);
    event CreateLibrary(address libraryAddress);
    event CreateGroup(address groupAddress);
    event EngageAccountLibrary(address accountAddress);
    event SetFactory(address factory);

    constructor(string memory content_space_name) {
        version = "BaseContentSpace20190319114000ML";
        name = content_space_name;
    }

    function setFactory(address new_factory) public onlyOwner {
        factory = new_factory;
        emit SetFactory(new_factory);
    }

    function setDescription(string memory content_space_description) public onlyOwner {
        description = content_space_description;
    }

    function createLibrary(address address_KMS) public onlyOwner returns (address) {
        address lib = ILibraryFactory(factory).createLibrary(address_KMS);
        emit CreateLibrary(lib);
        return lib;
    }

    function createGroup() public onlyOwner returns (address) {
        address group = IGroupFactory(factory).createGroup();
        emit CreateGroup(group);
        return group;
    }

    function createContentType() public onlyOwner returns (address) {
        address t = ITypeFactory(factory).createContentType();
        emit CreateContentType(t);
        return t;
    }

    /// A library for the owner's account data, made by the factory without a KMS.
    function engageAccountLibrary() public onlyOwner returns (address) {
        address lib = ILibraryFactory(factory).createLibrary(address(0));
        emit EngageAccountLibrary(lib);
        return lib;
    }
}
