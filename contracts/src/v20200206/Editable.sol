// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/EditableCore.sol";

/// The editable object of this version: its confirmation log names no parent.
contract Editable is EditableCore {
    event VersionConfirm(address spaceAddress, string objectHash);

    function _logConfirm() internal override {
        emit VersionConfirm(contentSpace, objectHash);
    }
}
