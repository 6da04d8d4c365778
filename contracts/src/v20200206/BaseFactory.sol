// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../content/BaseContentType.sol";
import "../space/Node.sol";

/// Content-type and node factory of this version. It is bound to no space: the content space that calls
/// it becomes the space of what it creates.
contract BaseFactory is OwnableCore {
    function _initialVersion() internal pure override returns (bytes32) {
        return "BaseFactory20200203120000ML";
    }

    function createContentType() public returns (address) {
        return address(new BaseContentType(msg.sender));
    }

    /// A node contract; it belongs to the account that sent the transaction.
    function createNode(address _owner) public returns (address) {
        _owner;
        return address(new Node());
    }
}
