// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Legacy.sol";
import "./BaseContent.sol";
import "../base/ICheckAccess.sol";

interface INodePublish {
    function canNodePublish(address candidate) external view returns (bool);
}

/// Library of version 20190331: content creation, contributor, reviewer and accessor groups, content types
/// and a review queue. The owner manages it.
contract BaseLibrary is Versioned, Requestable, OwnableCore {
    using AddressList for address[];

    address public addressKMS;
    address[] public contributorGroups;
    address[] public reviewerGroups;
    address[] public accessorGroups;
    address[] public contentTypes;
    address[] public approvalRequests;
    mapping(address => address) public contentTypeContracts;

    event ContentObjectCreated(address contentAddress, address content_type);
    event ContributorGroupAdded(address group);
    event ContributorGroupRemoved(address group);
    event ReviewerGroupAdded(address group);
    event ReviewerGroupRemoved(address group);
    event AccessorGroupAdded(address group);
    event AccessorGroupRemoved(address group);
    event ContentTypeAdded(address contentType, address contentContract);
    event ContentTypeRemoved(address contentType);
    event UnauthorizedOperation(uint256 operationCode, address candidate);
    event ApproveContentRequest(address contentAddress, address submitter);
    event ApproveContent(address contentAddress, bool approved, string note);

    constructor(address address_KMS, address content_space) payable {
        version = "BaseLibrary20190318101300ML";
        addressKMS = address_KMS;
        contentSpace = payable(content_space);
    }

    function _inGroups(address[] storage groups, address candidate) internal view returns (bool) {
        for (uint256 i = 0; i < groups.length; i++) {
            if (groups[i].code.length == 0) continue;
            try ICheckAccess(groups[i]).hasAccess(candidate) returns (bool ok) {
                if (ok) return true;
            } catch {}
        }
        return false;
    }

    function canContribute(address candidate) public view returns (bool) {
        return candidate == owner || _inGroups(contributorGroups, candidate);
    }

    function canReview(address candidate) public view returns (bool) {
        return candidate == owner || _inGroups(reviewerGroups, candidate);
    }

    function hasAccess(address candidate) public view returns (bool) {
        return candidate == owner || _inGroups(accessorGroups, candidate);
    }

    function canNodePublish(address candidate) public view returns (bool) {
        if (contentSpace.code.length == 0) return false;
        try INodePublish(contentSpace).canNodePublish(candidate) returns (bool ok) {
            return ok;
        } catch {
            return false;
        }
    }

    function validType(address content_type) public view returns (bool) {
        if (contentTypes.length == 0) return true;
        for (uint256 i = 0; i < contentTypes.length; i++) {
            if (contentTypes[i] == content_type) return true;
        }
        return false;
    }

    function createContent(address content_type) public returns (address) {
        require(canContribute(msg.sender), "sender may not contribute");
        require(validType(content_type), "content type not allowed");
        address content = address(new BaseContent(content_type));
        emit ContentObjectCreated(content, content_type);
        return content;
    }

    // ---- groups and types, the owner's

    function addContributorGroup(address group) public onlyOwner {
        contributorGroups.push(group);
        emit ContributorGroupAdded(group);
    }

    function removeContributorGroup(address group) public onlyOwner returns (bool) {
        bool removed = contributorGroups.remove(group);
        if (removed) emit ContributorGroupRemoved(group);
        return removed;
    }

    function addReviewerGroup(address group) public onlyOwner {
        reviewerGroups.push(group);
        emit ReviewerGroupAdded(group);
    }

    function removeReviewerGroup(address group) public onlyOwner returns (bool) {
        bool removed = reviewerGroups.remove(group);
        if (removed) emit ReviewerGroupRemoved(group);
        return removed;
    }

    function addAccessorGroup(address group) public onlyOwner {
        accessorGroups.push(group);
        emit AccessorGroupAdded(group);
    }

    function removeAccessorGroup(address group) public onlyOwner returns (bool) {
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

    function contentTypesLength() public view returns (uint256) {
        return contentTypes.length;
    }

    function addContentType(address content_type, address content_contract) public onlyOwner {
        if (contentTypeContracts[content_type] == address(0) && !_listed(content_type)) contentTypes.push(content_type);
        contentTypeContracts[content_type] = content_contract;
        emit ContentTypeAdded(content_type, content_contract);
    }

    function _listed(address content_type) internal view returns (bool) {
        for (uint256 i = 0; i < contentTypes.length; i++) {
            if (contentTypes[i] == content_type) return true;
        }
        return false;
    }

    function removeContentType(address content_type) public onlyOwner returns (bool) {
        bool removed = contentTypes.remove(content_type);
        delete contentTypeContracts[content_type];
        if (removed) emit ContentTypeRemoved(content_type);
        return removed;
    }

    function setAddressKMS(address address_KMS) public onlyOwner {
        addressKMS = address_KMS;
    }

    // ---- review queue

    function approvalRequestsLength() public view returns (uint256) {
        return approvalRequests.length;
    }

    function getPendingApprovalRequest(uint256 index) public view returns (address) {
        return approvalRequests[index];
    }

    /// Asked by a content object of this library.
    function submitApprovalRequest() public returns (bool) {
        require(msg.sender.code.length > 0, "sender is not a content object");
        require(BaseContent(payable(msg.sender)).libraryAddress() == address(this), "not content of this library");
        approvalRequests.push(msg.sender);
        emit ApproveContentRequest(msg.sender, tx.origin);
        return true;
    }

    function approveContent(address content_contract, bool approved, string memory note) public returns (bool) {
        require(canReview(msg.sender), "sender may not review");
        require(approvalRequests.remove(content_contract), "no such request");
        emit ApproveContent(content_contract, approved, note);
        return true;
    }
}
