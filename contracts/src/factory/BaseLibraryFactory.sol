// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./SpaceFactory.sol";
import "../content/BaseLibrary.sol";

/// The space's library factory.
contract BaseLibraryFactory is SpaceFactory {
    constructor(address _spaceAddr) {
        version = "BaseLibFactory20200928120000PO";
        contentSpace = payable(_spaceAddr);
    }

    function createLibrary(address address_KMS) public onlySpace returns (address) {
        return address(new BaseLibrary(address_KMS, contentSpace));
    }
}
