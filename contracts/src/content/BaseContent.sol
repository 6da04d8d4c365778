// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Editable.sol";
import "../base/MetaObject.sol";
import "../base/ILinks.sol";
import "./PaidRequests.sol";

/// A content object of a library: versions, visibility, access requests and completions with their
/// charges, publication through the library, its KMS and metadata.
contract BaseContent is Editable, MetaObject, PaidRequests {
    address payable public libraryAddress;
    address public contentType;
    address public contentContractAddress;
    address public addressKMS;
    int256 public statusCode;

    // Access codes of getAccessInfo: 0 allows access.
    uint8 internal constant kAccessAllowed = 0;
    uint8 internal constant kAccessDenied = 100;
    int8 internal constant kRequestComplete = 1;

    event ContentObjectCreate(address containingLibrary);
    event SetContentType(address contentType, address contentContractAddress);
    event AccessRequestValue(bytes32 customValue);
    event AccessRequestStakeholder(address stakeholder);
    event AccessRequest(uint256 requestID, uint8 level, string contentHash, string pkeRequestor, string pkeAFGH);
    event AccessComplete(uint256 requestID, uint256 scorePct, bool customContractResult);
    event AccessCompleteV3(
        uint256 requestNonce,
        bool customContractResult,
        address parentAddress,
        bytes32 contextHash,
        address accessor,
        uint256 request_timestamp
    );
    event SetContentContract(address contentContractAddress);
    event SetStatusCode(int256 statusCode);
    event Publish(bool requestStatus, int256 statusCode, string objectHash);

    constructor(address content_space, address lib, address content_type) payable {
        version = "BaseContent20200928120000PO";
        contentSpace = payable(content_space);
        libraryAddress = payable(lib);
        contentType = content_type;
        indexCategory = kCategoryContentObject;
        if (lib.code.length > 0) {
            try ILibraryLinks(lib).addressKMS() returns (address kms) {
                addressKMS = kms;
            } catch {}
            if (content_type != address(0)) {
                try ILibraryLinks(lib).contentTypeContracts(content_type) returns (address c) {
                    contentContractAddress = c;
                } catch {}
            }
        }
        emit ContentObjectCreate(lib);
        emit SetContentType(content_type, contentContractAddress);
    }

    function parentAddress() public view override returns (address) {
        return libraryAddress;
    }

    /// Access through the object itself, or through its library (its visibility and accessor groups).
    function hasAccess(address candidate) public view override returns (bool) {
        if (super.hasAccess(candidate) || hasEditorRight(candidate)) return true;
        if (libraryAddress.code.length == 0) return false;
        try ILibraryLinks(libraryAddress).hasAccess(candidate) returns (bool ok) {
            return ok;
        } catch {
            return false;
        }
    }

    /// Whether the library reviews its content before a version counts; an unreadable library does.
    function _reviewed() internal view returns (bool) {
        if (libraryAddress.code.length == 0) return false;
        try ILibraryLinks(libraryAddress).requiresReview() returns (bool r) {
            return r;
        } catch {
            return true;
        }
    }

    /// Versions are confirmed by the library's reviewers when it reviews, else by the object's editors.
    function canConfirm() public view override returns (bool) {
        if (!_reviewed()) return hasEditorRight(msg.sender);
        try ILibraryLinks(libraryAddress).canReview(msg.sender) returns (bool ok) {
            return ok;
        } catch {
            return false;
        }
    }

    function _confirmsAtCommit() internal view override returns (bool) {
        return !_reviewed() && hasEditorRight(msg.sender);
    }

    modifier onlyEditor() {
        require(hasEditorRight(msg.sender), "sender may not edit");
        _;
    }

    // The library may remove the object (deleteContent).
    function kill() public override {
        require(msg.sender == owner || msg.sender == libraryAddress, "sender may not kill");
        selfdestruct(owner);
    }

    // ---- settings

    function setAccessCharge(uint256 charge) public onlyEditor returns (uint256) {
        return _setAccessCharge(charge);
    }

    function setStatusCode(int256 status_code) public onlyEditor returns (int256) {
        statusCode = status_code;
        emit SetStatusCode(status_code);
        return status_code;
    }

    /// Status set by the library's review, or by an editor.
    function updateStatus(int256 status_code) public returns (int256) {
        require(msg.sender == libraryAddress || hasEditorRight(msg.sender), "sender may not set the status");
        statusCode = status_code;
        emit SetStatusCode(status_code);
        return status_code;
    }

    function setContentContractAddress(address addr) public onlyEditor {
        contentContractAddress = addr;
        emit SetContentContract(addr);
    }

    function setAddressKMS(address address_KMS) public onlyEditor {
        addressKMS = address_KMS;
    }

    function getKMSInfo(bytes memory prefix) public view returns (string memory, string memory) {
        if (contentSpace.code.length == 0 || addressKMS == address(0)) return ("", "");
        ISpaceLinks space = ISpaceLinks(contentSpace);
        return space.getKMSInfo(space.getKMSID(addressKMS), prefix);
    }

    // ---- publication

    function canPublish() public view returns (bool) {
        return hasEditorRight(msg.sender);
    }

    function publish() public payable returns (bool) {
        require(canPublish(), "sender may not publish");
        bool submitted = ILibraryLinks(libraryAddress).submitApprovalRequest();
        if (submitted && statusCode == 0) statusCode = 1;
        emit Publish(submitted, statusCode, objectHash);
        return submitted;
    }

    // ---- access

    function _accessCode(address accessor) internal view returns (uint8) {
        return hasAccess(accessor) ? kAccessAllowed : kAccessDenied;
    }

    /// Visibility, access code (0: allowed) and charge for the caller.
    function getAccessInfo(uint8, bytes32[] memory, address[] memory) public view returns (uint8, uint8, uint256) {
        return (visibility, _accessCode(msg.sender), accessCharge);
    }

    function getAccessInfoV3(address accessor, bytes32[] memory, address[] memory)
        public
        view
        returns (uint8, uint8, uint256)
    {
        return (visibility, _accessCode(accessor), accessCharge);
    }

    function getCustomInfo(address accessor, bytes32[] memory, address[] memory)
        public
        view
        returns (uint8, uint8, uint256)
    {
        return (visibility, _accessCode(accessor), accessCharge);
    }

    function accessRequest(
        uint8 level,
        string memory pkeRequestor,
        string memory pkeAFGH,
        bytes32[] memory customValues,
        address[] memory stakeholders
    ) public payable returns (uint256) {
        require(hasAccess(msg.sender), "no access");
        if (!_paid()) return 0;
        _openRequest();
        for (uint256 i = 0; i < customValues.length; i++) emit AccessRequestValue(customValues[i]);
        for (uint256 i = 0; i < stakeholders.length; i++) emit AccessRequestStakeholder(stakeholders[i]);
        emit AccessRequest(requestID, level, objectHash, pkeRequestor, pkeAFGH);
        return requestID;
    }

    function accessRequestV3(bytes32[] memory customValues, address[] memory stakeholders)
        public
        payable
        override
        returns (bool)
    {
        require(hasAccess(msg.sender), "no access");
        if (!_paid()) return false;
        return super.accessRequestV3(customValues, stakeholders);
    }

    function accessComplete(uint256 request_ID, uint256 score_pct, uint256) public payable returns (bool) {
        RequestData storage r = requestMap[request_ID];
        require(r.originator == msg.sender && r.status == kRequestOpen, "no open request of the sender");
        r.status = kRequestComplete;
        emit AccessComplete(request_ID, score_pct, true);
        return true;
    }

    function _firstValue(bytes32[] memory values) internal pure returns (bytes32) {
        return values.length > 0 ? values[0] : bytes32(0);
    }

    function accessCompleteV3(uint256 requestNonce, bytes32[] memory customValues, address[] memory)
        public
        payable
        returns (bool)
    {
        require(hasAccess(msg.sender), "no access");
        emit AccessCompleteV3(requestNonce, true, libraryAddress, _firstValue(customValues), msg.sender, block.timestamp);
        return true;
    }

    function accessCompleteInternal(uint256 requestNonce, bytes32[] memory customValues, address[] memory stakeholders)
        public
        payable
        returns (bool)
    {
        return accessCompleteV3(requestNonce, customValues, stakeholders);
    }

    /// Requests and completions settled on a user's behalf come from the space's content factory; a user
    /// may also record its own.
    function _maySettleFor(address accessor) internal view returns (bool) {
        if (msg.sender == accessor) return hasAccess(accessor);
        if (contentSpace.code.length == 0) return false;
        try ISpaceLinks(contentSpace).contentFactory() returns (address factory) {
            return factory != address(0) && msg.sender == factory;
        } catch {
            return false;
        }
    }

    function accessRequestContext(uint256 requestNonce, bytes32 contextHash, address accessor, uint256 request_timestamp)
        public
        payable
        returns (uint256)
    {
        require(_maySettleFor(accessor), "sender may not record requests for the accessor");
        emit AccessRequestV3(requestNonce, libraryAddress, contextHash, accessor, request_timestamp);
        return requestNonce;
    }

    function accessCompleteContext(
        uint256 _requestNonce,
        bytes32 _contextHash,
        address _accessor,
        uint256 _request_timestamp
    ) public payable returns (bool) {
        require(_maySettleFor(_accessor), "sender may not record completions for the accessor");
        emit AccessCompleteV3(_requestNonce, true, libraryAddress, _contextHash, _accessor, _request_timestamp);
        return true;
    }
}
