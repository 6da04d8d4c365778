// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Legacy.sol";
import "../content/PaidRequests.sol";

/// Content object of version 20190331: status, charge and the request, grant and completion of access,
/// with the library that created it as its library.
contract BaseContent is Versioned, PaidRequests {
    bytes32 public constant STATUS_DRAFT = "Draft";
    bytes32 public constant STATUS_REVIEW = "Draft in review";
    bytes32 public constant STATUS_PUBLISHED = "Published";

    address payable public libraryAddress;
    address public contentType;
    address public contentContractAddress;
    address public addressKMS;
    int256 public statusCode;
    bytes32[] internal versions;

    int8 internal constant kRequestGranted = 1;
    int8 internal constant kRequestRefused = -1;
    int8 internal constant kRequestComplete = 2;

    event ContentObjectCreate(address containingLibrary);
    event SetContentType(address contentType, address contentContractAddress);
    event AccessRequest(uint256 requestID, uint8 level, bytes32 contentHash, string pkeRequestor, string pkeAFGH);
    event AccessGrant(uint256 requestID, bool access_granted, string reKey, string encryptedAESKey);
    event AccessRequestValue(bytes32 customValue);
    event AccessRequestStakeholder(address stakeholder);
    event AccessComplete(uint256 requestID, uint256 scorePct, bytes32 mlOutHash, bool customContractResult);
    event SetContentContract(address contentContractAddress);
    event GetAccessCharge(uint8 level, uint256 accessCharge);
    event SetStatusCode(int256 statusCode);
    event Publish(bool requestStatus, int256 statusCode, bytes32 objectHash);
    event InvokeCustomPreHook(address custom_contract);
    event ReturnCustomHook(address custom_contract, uint256 result);
    event InvokeCustomPostHook(address custom_contract);
    event CommitPending(bytes32 objectHash);

    constructor(address content_type) payable {
        version = "BaseContent20190318102800ML";
        libraryAddress = payable(msg.sender);
        contentType = content_type;
        emit ContentObjectCreate(msg.sender);
        emit SetContentType(content_type, address(0));
    }

    /// A new hash; the one it replaces is kept as an earlier version.
    function commit(bytes32 _objectHash) public override onlyOwner {
        if (objectHash != bytes32(0)) versions.push(objectHash);
        emit CommitPending(_objectHash);
        super.commit(_objectHash);
    }

    function versionHashes(uint256 i) public view returns (bytes32) {
        return versions[i];
    }

    function statusCodeDescription(int256 status_code) public view returns (bytes32) {
        if (status_code == 0) return STATUS_DRAFT;
        if (status_code > 0) return STATUS_PUBLISHED;
        return STATUS_REVIEW;
    }

    function statusDescription() public view returns (bytes32) {
        return statusCodeDescription(statusCode);
    }

    function setStatusCode(int256 status_code) public onlyOwner returns (int256) {
        statusCode = status_code;
        emit SetStatusCode(status_code);
        return status_code;
    }

    function updateStatus(int256 status_code) public returns (int256) {
        require(msg.sender == owner || msg.sender == libraryAddress, "sender may not set the status");
        statusCode = status_code;
        emit SetStatusCode(status_code);
        return status_code;
    }

    function publish() public payable returns (bool) {
        require(msg.sender == owner, "sender is not the owner");
        emit Publish(true, statusCode, objectHash);
        return true;
    }

    function setAddressKMS(address address_KMS) public onlyOwner {
        addressKMS = address_KMS;
    }

    function setContentContractAddress(address addr) public onlyOwner {
        contentContractAddress = addr;
        emit SetContentContract(addr);
    }

    function setAccessCharge(uint256 charge) public onlyOwner returns (uint256) {
        return _setAccessCharge(charge);
    }

    function getAccessCharge(uint8 level, bytes32[] memory, address[] memory) public returns (uint256) {
        emit GetAccessCharge(level, accessCharge);
        return accessCharge;
    }

    /// Access code 0 (allowed) and the charge.
    function getAccessInfo(uint8, bytes32[] memory, address[] memory) public view returns (int8, uint256) {
        return (0, accessCharge);
    }

    function accessRequest(
        uint8 level,
        string memory pke_requestor,
        string memory pke_AFGH,
        bytes32[] memory custom_values,
        address[] memory stakeholders
    ) public payable returns (bool) {
        if (!_paid()) return false;
        _openRequest();
        for (uint256 i = 0; i < custom_values.length; i++) emit AccessRequestValue(custom_values[i]);
        for (uint256 i = 0; i < stakeholders.length; i++) emit AccessRequestStakeholder(stakeholders[i]);
        emit AccessRequest(requestID, level, objectHash, pke_requestor, pke_AFGH);
        return true;
    }

    /// The owner's answer to a request; a refused request gets its payment back.
    function accessGrant(uint256 request_ID, bool access_granted, string memory re_key, string memory encrypted_AES_key)
        public
        onlyOwner
        returns (bool)
    {
        RequestData storage r = requestMap[request_ID];
        require(r.originator != address(0) && r.status == kRequestOpen, "no open request");
        r.status = access_granted ? kRequestGranted : kRequestRefused;
        emit AccessGrant(request_ID, access_granted, re_key, encrypted_AES_key);
        if (!access_granted && r.amountPaid > r.settled) {
            uint256 refund = r.amountPaid - r.settled;
            r.settled = r.amountPaid;
            (bool sent, ) = r.originator.call{value: refund}("");
            require(sent, "refund failed");
        }
        return true;
    }

    function accessComplete(uint256 request_ID, uint256 score_pct, bytes32 ml_out_hash) public payable returns (bool) {
        RequestData storage r = requestMap[request_ID];
        require(r.originator == msg.sender && r.status == kRequestGranted, "no granted request of the sender");
        r.status = kRequestComplete;
        emit AccessComplete(request_ID, score_pct, ml_out_hash, true);
        return true;
    }
}
