// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";

/// Access group of version 20190331: members and managers only.
contract BaseAccessControlGroup is OwnableCore {
    mapping(address => bool) public members;
    mapping(address => bool) public managers;

    event MemberAdded(address candidate);
    event ManagerAccessGranted(address candidate);
    event MemberRevoked(address candidate);
    event ManagerAccessRevoked(address candidate);
    event UnauthorizedOperation(uint256 operationCode, address candidate);

    constructor(address content_space) {
        version = "BaseAccessGroup20190222ML";
        contentSpace = payable(content_space);
    }

    function hasManagerAccess(address candidate) public view returns (bool) {
        return candidate == owner || managers[candidate];
    }

    function hasAccess(address candidate) public view returns (bool) {
        return members[candidate] || hasManagerAccess(candidate);
    }

    function grantAccess(address candidate) public {
        require(hasManagerAccess(msg.sender), "sender is not a manager");
        members[candidate] = true;
        emit MemberAdded(candidate);
    }

    function revokeAccess(address candidate) public {
        require(msg.sender == candidate || hasManagerAccess(msg.sender), "sender may not revoke");
        members[candidate] = false;
        emit MemberRevoked(candidate);
    }

    function grantManagerAccess(address manager) public onlyOwner {
        managers[manager] = true;
        emit ManagerAccessGranted(manager);
    }

    function revokeManagerAccess(address manager) public {
        require(msg.sender == manager || msg.sender == owner, "sender may not revoke");
        managers[manager] = false;
        emit ManagerAccessRevoked(manager);
    }
}
