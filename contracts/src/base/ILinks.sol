// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// What the content contracts ask of their content space.
interface ISpaceLinks {
    function owner() external view returns (address payable);
    function contentFactory() external view returns (address);
    function checkKMSAddr(address kmsAddr) external view returns (uint256);
    function getKMSID(address kmsAddr) external view returns (string memory);
    function getKMSInfo(string memory kmsID, bytes memory prefix) external view returns (string memory, string memory);
}

/// What a content object asks of its library.
interface ILibraryLinks {
    function addressKMS() external view returns (address);
    function contentTypeContracts(address contentType) external view returns (address);
    function canContribute(address candidate) external view returns (bool);
    function canReview(address candidate) external view returns (bool);
    function requiresReview() external view returns (bool);
    function hasAccess(address candidate) external view returns (bool);
    function submitApprovalRequest() external returns (bool);
}

/// What a library and the content factory ask of a content object.
interface IContentLinks {
    function libraryAddress() external view returns (address);
    function contentSpace() external view returns (address payable);
    function updateStatus(int256 statusCode) external returns (int256);
    function kill() external;
    function accessRequestContext(uint256 requestNonce, bytes32 contextHash, address accessor, uint256 request_timestamp)
        external
        payable
        returns (uint256);
    function accessCompleteContext(uint256 _requestNonce, bytes32 _contextHash, address _accessor, uint256 _request_timestamp)
        external
        payable
        returns (bool);
}

/// The creation functions of a space's factories.
interface ILibraryFactory {
    function createLibrary(address address_KMS) external returns (address);
}

interface IGroupFactory {
    function createGroup() external returns (address);
}

interface ITypeFactory {
    function createContentType() external returns (address);
}

interface IWalletFactory {
    function createAccessWallet() external returns (address);
}

interface IContentFactory {
    function createContent(address lib, address content_type) external returns (address);
}

interface IContentCode {
    function getContentObjectBin() external pure returns (bytes memory);
}
