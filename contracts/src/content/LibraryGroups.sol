// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../base/ICheckAccess.sol";
import "../lib/AddressList.sol";
import "../lib/Probe.sol";

/// The contributor, reviewer and accessor groups of a library. Who may change the lists is the library's
/// rule; an account belongs to a list when one of its groups grants it access.
abstract contract LibraryGroups is Owned {
    using AddressList for address[];

    address[] public contributorGroups;
    address[] public reviewerGroups;
    address[] public accessorGroups;

    event ContributorGroupAdded(address group);
    event ContributorGroupRemoved(address group);
    event ReviewerGroupAdded(address group);
    event ReviewerGroupRemoved(address group);
    event AccessorGroupAdded(address group);
    event AccessorGroupRemoved(address group);

    function _mayManageGroups(address candidate) internal view virtual returns (bool);

    modifier onlyGroupManager() {
        require(_mayManageGroups(msg.sender), "sender may not change the groups");
        _;
    }

    function _inGroups(address[] storage groups, address candidate) internal view returns (bool) {
        for (uint256 i = 0; i < groups.length; i++) {
            if (Probe.truth(groups[i], abi.encodeWithSelector(ICheckAccess.hasAccess.selector, candidate))) return true;
        }
        return false;
    }

    function addContributorGroup(address group) public onlyGroupManager {
        if (!contributorGroups.contains(group)) contributorGroups.push(group);
        emit ContributorGroupAdded(group);
    }

    function removeContributorGroup(address group) public onlyGroupManager returns (bool) {
        bool removed = contributorGroups.remove(group);
        if (removed) emit ContributorGroupRemoved(group);
        return removed;
    }

    function addReviewerGroup(address group) public onlyGroupManager {
        if (!reviewerGroups.contains(group)) reviewerGroups.push(group);
        emit ReviewerGroupAdded(group);
    }

    function removeReviewerGroup(address group) public onlyGroupManager returns (bool) {
        bool removed = reviewerGroups.remove(group);
        if (removed) emit ReviewerGroupRemoved(group);
        return removed;
    }

    function addAccessorGroup(address group) public onlyGroupManager {
        if (!accessorGroups.contains(group)) accessorGroups.push(group);
        emit AccessorGroupAdded(group);
    }

    function removeAccessorGroup(address group) public onlyGroupManager returns (bool) {
        bool removed = accessorGroups.remove(group);
        if (removed) emit AccessorGroupRemoved(group);
        return removed;
    }

    function contributorGroupsLength() public view returns (uint256) {
        return contributorGroups.length;
    }

    function reviewerGroupsLength() public view returns (uint256) {
        return reviewerGroups.length;
    }

    function accessorGroupsLength() public view returns (uint256) {
        return accessorGroups.length;
    }
}
