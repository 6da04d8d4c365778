// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../content/BaseLibrary.sol";

/// Library factory of this version: the calling content space becomes the library's space.
contract BaseLibraryFactory is OwnableCore {
    function _initialVersion() internal pure override returns (bytes32) {
        return "BaseLibFactory20200203120000ML";
    }

    function createLibrary(address address_KMS) public returns (address) {
        return address(new BaseLibrary(address_KMS, msg.sender));
    }
}
