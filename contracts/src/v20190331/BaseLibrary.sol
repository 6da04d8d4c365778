// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Legacy.sol";
import "./BaseContent.sol";
import "../content/LibraryGroups.sol";

interface INodePublish {
    function canNodePublish(address candidate) external view returns (bool);
}

/// Library of version 20190331: content creation, contributor, reviewer and accessor groups, content types
/// and a review queue. The owner manages it.
contract BaseLibrary is Versioned, Requestable, OwnableCore, LibraryGroups {
    using AddressList for address[];

    address public addressKMS;
    address[] public contentTypes;
    address[] public approvalRequests;
    mapping(address => address) public contentTypeContracts;

    event ContentObjectCreated(address contentAddress, address content_type);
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
        return contentTypes.length == 0 || contentTypes.contains(content_type);
    }

    function createContent(address content_type) public returns (address) {
        require(canContribute(msg.sender), "sender may not contribute");
        require(validType(content_type), "content type not allowed");
        address content = address(new BaseContent(content_type));
        emit ContentObjectCreated(content, content_type);
        return content;
    }

    // ---- groups and types, the owner's

    function _mayManageGroups(address candidate) internal view override returns (bool) {
        return candidate == owner;
    }

    function contentTypesLength() public view returns (uint256) {
        return contentTypes.length;
    }

    function addContentType(address content_type, address content_contract) public onlyOwner {
        if (!contentTypes.contains(content_type)) contentTypes.push(content_type);
        contentTypeContracts[content_type] = content_contract;
        emit ContentTypeAdded(content_type, content_contract);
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
