// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../access/BaseAccessControlGroup.sol";

/// Group factory of this version: the calling content space becomes the group's space.
contract BaseGroupFactory is OwnableCore {
    function _initialVersion() internal pure override returns (bytes32) {
        return "BaseGroupFactory20200203120000ML";
    }

    function createGroup() public returns (address) {
        return address(new BaseAccessControlGroup(msg.sender));
    }
}
