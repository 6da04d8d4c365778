// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./SpaceFactory.sol";
import "../access/BaseAccessControlGroup.sol";

/// The space's access-group factory.
contract BaseGroupFactory is SpaceFactory {
    constructor(address _spaceAddr) {
        version = "BaseGroupFactory20200928120000PO";
        contentSpace = payable(_spaceAddr);
    }

    function createGroup() public onlySpace returns (address) {
        return address(new BaseAccessControlGroup(contentSpace));
    }
}
