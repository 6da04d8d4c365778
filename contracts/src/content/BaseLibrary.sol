// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Container.sol";
import "../base/MetaObject.sol";
import "../base/ILinks.sol";
import "./LibraryGroups.sol";
import "../lib/Probe.sol";

/// A library of a content space: creates and deletes its content objects, keeps its contributor, reviewer
/// and accessor groups, its content types, a queue of content waiting for review, its KMS and metadata.
///
/// The owner and the library's editors manage groups; members of a contributor group may create content,
/// members of a reviewer group may approve it, members of an accessor group have access.
contract BaseLibrary is Container, MetaObject, LibraryGroups {
    using AddressList for address[];

    address[] public approvalRequests;

    event ContentObjectCreated(address contentAddress, address content_type, address spaceAddress);
    event ContentObjectDeleted(address contentAddress, address spaceAddress);
    event UnauthorizedOperation(uint256 operationCode, address candidate);
    event ApproveContentRequest(address contentAddress, address submitter);
    event ApproveContent(address contentAddress, bool approved, string note);
    event UpdateKmsAddress(address addressKms);

    constructor(address address_KMS, address _content_space) payable {
        version = "BaseLibrary20200928120000PO";
        contentSpace = payable(_content_space);
        addressKMS = address_KMS;
        indexCategory = kCategoryLibrary;
    }

    // Content types, the KMS and metadata are the owner's to change.
    function _canChangeContainer(address candidate) internal view override returns (bool) {
        return candidate == owner;
    }

    function canContribute(address _candidate) public view override returns (bool) {
        return hasEditorRight(_candidate) || _inGroups(contributorGroups, _candidate);
    }

    function canReview(address _candidate) public view override returns (bool) {
        return _candidate == owner || _inGroups(reviewerGroups, _candidate);
    }

    function canPublish(address _candidate) public view override returns (bool) {
        return hasEditorRight(_candidate) || canReview(_candidate);
    }

    function canPublish() public view returns (bool) {
        return canPublish(msg.sender);
    }

    function hasAccess(address candidate) public view override returns (bool) {
        return super.hasAccess(candidate) || _inGroups(accessorGroups, candidate);
    }

    function _mayManageGroups(address candidate) internal view override returns (bool) {
        return hasEditorRight(candidate);
    }

    function updateAddressKMS(address address_KMS) public {
        require(hasEditorRight(msg.sender), "sender may not edit");
        addressKMS = address_KMS;
        emit UpdateKmsAddress(address_KMS);
    }

    // ---- content

    /// Creates a content object of the given type (the zero address for none) through the space's content
    /// factory; the new object belongs to the account that sent the transaction.
    function createContent(address content_type) public returns (address) {
        require(canContribute(msg.sender), "sender may not contribute");
        require(content_type == address(0) || validType(content_type), "content type not allowed");
        address factory = ISpaceLinks(contentSpace).contentFactory();
        require(factory != address(0), "space has no content factory");
        address content = IContentFactory(factory).createContent(address(this), content_type);
        emit ContentObjectCreated(content, content_type, contentSpace);
        return content;
    }

    function _isOwnContent(address content) internal view returns (bool) {
        (bool ok, address lib) = Probe.addr(content, abi.encodeWithSignature("libraryAddress()"));
        return ok && lib == address(this);
    }

    /// Removes a content object of this library (its owner's or an editor's request) and destroys it.
    function deleteContent(address _contentAddr) public {
        require(_isOwnContent(_contentAddr), "not content of this library");
        require(hasEditorRight(msg.sender) || Ownable(payable(_contentAddr)).owner() == msg.sender,
            "sender may not delete the content");
        approvalRequests.remove(_contentAddr);
        IContentLinks(_contentAddr).kill();
        emit ContentObjectDeleted(_contentAddr, contentSpace);
    }

    // ---- review

    function approvalRequestsLength() public view returns (uint256) {
        return approvalRequests.length;
    }

    function getPendingApprovalRequest(uint256 index) public view returns (address) {
        return approvalRequests[index];
    }

    /// A content object asks to be published: queued for review when the library requires it, approved
    /// at once otherwise.
    function _requestApproval(address content, address submitter) internal returns (bool) {
        emit ApproveContentRequest(content, submitter);
        if (requiresReview) {
            if (!approvalRequests.contains(content)) approvalRequests.push(content);
            return true;
        }
        emit ApproveContent(content, true, "");
        return true;
    }

    function submitApprovalRequest() public returns (bool) {
        require(_isOwnContent(msg.sender), "not content of this library");
        return _requestApproval(msg.sender, tx.origin);
    }

    function publish(address contentObj) public override returns (bool) {
        require(_isOwnContent(contentObj), "not content of this library");
        require(canPublish(msg.sender) || Ownable(payable(contentObj)).owner() == msg.sender,
            "sender may not publish");
        return _requestApproval(contentObj, msg.sender);
    }

    function approveContent(address content_contract, bool approved, string memory note) public returns (bool) {
        require(canReview(msg.sender), "sender may not review");
        approvalRequests.remove(content_contract);
        if (_isOwnContent(content_contract)) {
            try IContentLinks(content_contract).updateStatus(approved ? int256(2) : int256(-1)) {} catch {}
        }
        emit ApproveContent(content_contract, approved, note);
        return true;
    }
}
