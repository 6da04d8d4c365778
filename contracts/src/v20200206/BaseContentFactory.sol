// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../content/BaseContent.sol";

/// Content factory of this version: creates content objects for a library of the calling space.
contract BaseContentFactory is OwnableCore {
    function _initialVersion() internal pure override returns (bytes32) {
        return "BaseCtFactory20200203120000ML";
    }

    /// A content object of `lib`, asked by the library itself or by the library's space.
    function createContent(address lib, address content_type) public returns (address) {
        address payable space = OwnableCore(payable(lib)).contentSpace();
        require(msg.sender == lib || msg.sender == space, "sender is neither the library nor its space");
        return address(new BaseContent(space, lib, content_type));
    }
}
