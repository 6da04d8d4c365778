// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Editable.sol";
import "../base/MetaObject.sol";
import "../base/CounterObject.sol";
import "./AccessIndexor.sol";

/// An access-control group: members and managers, the group's own rights index, versions, metadata,
/// counters, its tenant, and whether it accepts ID tokens of outside OpenID providers (OAuth).
///
/// The owner appoints managers; managers admit and revoke members and switch the group's flags. A member
/// or manager may leave on its own. Joining or leaving is recorded in the account's access wallet when it
/// has one.
contract BaseAccessControlGroup is Editable, MetaObject, CounterObject, AccessIndexor {
    mapping(address => bool) public membersMap;
    uint256 public membersNum;
    mapping(address => bool) public managersMap;
    uint256 public managersNum;

    address public tenant;
    bool public oauthEnabled;
    bool public isConsumerGroup;

    event MemberAdded(address candidate);
    event ManagerAccessGranted(address candidate);
    event MemberRevoked(address candidate);
    event ManagerAccessRevoked(address candidate);
    event UnauthorizedOperation(uint256 operationCode, address candidate);
    event OAuthStatusChanged(bool enabled);

    constructor(address _contentSpace) {
        version = "AccessControlGroup20200928PO";
        contentSpace = payable(_contentSpace);
        indexCategory = kCategoryGroup;
    }

    modifier onlyManager() {
        require(hasManagerAccess(msg.sender), "sender is not a manager");
        _;
    }

    function hasManagerAccess(address _candidate) public view override returns (bool) {
        return _candidate == owner || managersMap[_candidate];
    }

    function hasAccessRight(address candidate, bool mgr) public view returns (bool) {
        return hasManagerAccess(candidate) || (!mgr && membersMap[candidate]);
    }

    function hasAccess(address candidate) public view override returns (bool) {
        return hasAccessRight(candidate, false);
    }

    function isAdmin(address _candidate) public view override returns (bool) {
        return hasManagerAccess(_candidate);
    }

    function hasEditorRight(address _candidate) public view override returns (bool) {
        return hasManagerAccess(_candidate);
    }

    /// Records the group in the account's wallet (or removes it), when the account has one.
    function _noteInWallet(address account, uint8 accessType, uint8 access) internal {
        address w = _walletOf(account);
        if (w == address(0) || w.code.length == 0) return;
        uint256 before = gasleft();
        try IRightsIndex(w).setEntityRights(CATEGORY_GROUP, address(this), accessType, access) {} catch {
            // A wallet that refuses is skipped, but running out of gas must fail the whole transaction:
            // otherwise a gas estimate settles where the wallet entry is silently lost.
            require(gasleft() > before / 63, "out of gas recording the wallet entry");
        }
    }

    function _grant(address candidate) internal {
        if (membersMap[candidate]) return;
        membersMap[candidate] = true;
        membersNum += 1;
        _noteInWallet(candidate, TYPE_ACCESS, ACCESS_CONFIRMED);
        emit MemberAdded(candidate);
    }

    function grantAccess(address candidate) public onlyManager {
        _grant(candidate);
    }

    function grantAccessMany(address[] memory candidates) public onlyManager {
        for (uint256 i = 0; i < candidates.length; i++) _grant(candidates[i]);
    }

    function revokeAccess(address candidate) public {
        require(msg.sender == candidate || hasManagerAccess(msg.sender), "sender may not revoke");
        require(membersMap[candidate], "not a member");
        membersMap[candidate] = false;
        membersNum -= 1;
        _noteInWallet(candidate, TYPE_ACCESS, ACCESS_NONE);
        emit MemberRevoked(candidate);
    }

    function grantManagerAccess(address manager) public onlyOwner {
        require(!managersMap[manager], "already a manager");
        managersMap[manager] = true;
        managersNum += 1;
        _noteInWallet(manager, TYPE_EDIT, ACCESS_CONFIRMED);
        emit ManagerAccessGranted(manager);
    }

    function revokeManagerAccess(address manager) public {
        require(msg.sender == manager || msg.sender == owner, "sender may not revoke");
        require(managersMap[manager], "not a manager");
        managersMap[manager] = false;
        managersNum -= 1;
        _noteInWallet(manager, TYPE_EDIT, ACCESS_NONE);
        emit ManagerAccessRevoked(manager);
    }

    function setTenant(address _tenantAddr) public onlyOwner {
        tenant = _tenantAddr;
    }

    function setOAuthEnabled(bool _enabled) public onlyManager {
        oauthEnabled = _enabled;
        emit OAuthStatusChanged(_enabled);
    }

    function setIsConsumerGroup(bool _enabled) public onlyManager {
        isConsumerGroup = _enabled;
    }
}
