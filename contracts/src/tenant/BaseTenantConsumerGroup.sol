// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/CounterObject.sol";
import "../base/MetaObject.sol";
import "../base/Editable.sol";
import "../base/IAdmin.sol";

/// The tenant as a consumer group asks it.
interface ITenantOfGroup {
    function contentSpace() external view returns (address);
}

/// A set of member accounts that belongs to one tenant: the tenant's consumers.
///
/// Members are granted and revoked by the group's owner, by the tenant's admins, and by the tenant itself
/// (the tenant's group codes add members through it).
contract BaseTenantConsumerGroup is CounterObject, MetaObject, Editable {
    address public tenant;
    mapping(address => bool) public membersMap;
    uint256 public membersNum;

    event MemberAdded(address candidate);
    event MemberRevoked(address candidate);

    constructor(address _tenantSpace) {
        tenant = _tenantSpace;
        if (_tenantSpace.code.length > 0) {
            try ITenantOfGroup(_tenantSpace).contentSpace() returns (address space) {
                contentSpace = payable(space);
            } catch {}
        }
    }

    bool public constant isConsumerGroup = true;

    function _initialVersion() internal pure override returns (bytes32) {
        return "BaseTenantConsumerGroup20261214";
    }

    /// Owner, or an admin of the tenant.
    function isAdmin(address _candidate) public view override returns (bool) {
        if (_candidate == address(0)) return false;
        if (_candidate == owner) return true;
        if (tenant.code.length == 0) return false;
        try IAdmin(tenant).isAdmin(_candidate) returns (bool ok) {
            return ok;
        } catch {
            return false;
        }
    }

    function _mayManageMembers(address candidate) internal view returns (bool) {
        return candidate == tenant || isAdmin(candidate);
    }

    /// Members have access.
    function hasAccess(address candidate) public view override returns (bool) {
        return membersMap[candidate];
    }

    function grantAccess(address candidate) public {
        require(_mayManageMembers(msg.sender), "sender may not manage members");
        _grant(candidate);
    }

    function grantAccessMany(address[] memory candidates) public {
        require(_mayManageMembers(msg.sender), "sender may not manage members");
        for (uint256 i = 0; i < candidates.length; i++) _grant(candidates[i]);
    }

    function revokeAccess(address candidate) public {
        require(_mayManageMembers(msg.sender), "sender may not manage members");
        if (!membersMap[candidate]) return;
        membersMap[candidate] = false;
        membersNum -= 1;
        emit MemberRevoked(candidate);
    }

    function _grant(address candidate) private {
        require(candidate != address(0), "zero address");
        if (membersMap[candidate]) return;
        membersMap[candidate] = true;
        membersNum += 1;
        emit MemberAdded(candidate);
    }
}
