// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./SpaceFactory.sol";
import "../content/BaseContentType.sol";
import "../space/Node.sol";

/// The space's factory of content types and node contracts.
contract BaseTypeFactory is SpaceFactory {
    constructor(address _spaceAddr) {
        version = "BaseTypeFactory20200928120000PO";
        contentSpace = payable(_spaceAddr);
    }

    function createContentType() public onlySpace returns (address) {
        return address(new BaseContentType(contentSpace));
    }

    /// A node contract; it belongs to the account that sent the transaction.
    function createNode(address _owner) public returns (address) {
        _owner;
        return address(new Node());
    }
}
