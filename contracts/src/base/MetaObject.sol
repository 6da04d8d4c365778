// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./AdminCheck.sol";

/// Key/value store of byte strings. An unset key reads empty; writing an empty value clears the key.
/// Every write is logged with `ObjectMetaChanged`. Writers are the owner and the admins.
contract MetaObject is AdminCheck {
    mapping(bytes32 => bytes) internal mapSet;

    event ObjectMetaChanged(bytes key);

    function _canWriteMeta(address candidate) internal view virtual returns (bool) {
        return candidate == owner || isAdmin(candidate);
    }

    function putMeta(bytes memory key, bytes memory value) public virtual {
        require(_canWriteMeta(msg.sender), "sender may not write metadata");
        bytes32 k = keccak256(key);
        if (value.length == 0) {
            delete mapSet[k];
        } else {
            mapSet[k] = value;
        }
        emit ObjectMetaChanged(key);
    }

    function getMeta(bytes memory key) public view returns (bytes memory) {
        return mapSet[keccak256(key)];
    }
}
