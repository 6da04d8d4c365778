// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";

/// Members that the objects of this version share: a 32-byte object hash set by the owner, and requests
/// for an update.
abstract contract Versioned is Owned {
    bytes32 public objectHash;

    event Commit(bytes32 objectHash);
    event UpdateRequest(bytes32 objectHash);

    function commit(bytes32 object_hash) public virtual onlyOwner {
        objectHash = object_hash;
        emit Commit(object_hash);
    }

    function updateRequest() public onlyOwner {
        emit UpdateRequest(objectHash);
    }

    function canPublish() public view returns (bool) {
        return msg.sender == owner;
    }
}

/// The plain access request of this version: logged only.
abstract contract Requestable {
    event AccessRequest();

    function accessRequest() public returns (bool) {
        emit AccessRequest();
        return true;
    }
}
