// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./SpaceFactory.sol";
import "./AccessBatch.sol";

/// The space's content factory: creates content objects for the space's libraries, with the creation code
/// that its helper holds, and settles batches of access requests and completions.
contract BaseContentFactory is SpaceFactory, AccessBatch {
    address internal immutable helper;

    constructor(address _spaceAddr, address _helperAddr) {
        version = "BaseCtFactory20200928120000PO";
        contentSpace = payable(_spaceAddr);
        helper = _helperAddr;
    }

    function isContract(address addr) public view returns (bool) {
        return addr.code.length > 0;
    }

    /// A content object of `lib`, asked by the library itself or by the space.
    function createContent(address lib, address content_type) public returns (address made) {
        require(msg.sender == lib || msg.sender == contentSpace, "sender is neither the library nor the space");
        bytes memory init = abi.encodePacked(IContentCode(helper).getContentObjectBin(),
            abi.encode(contentSpace, lib, content_type));
        assembly {
            made := create(0, add(init, 32), mload(init))
        }
        require(made != address(0), "content creation failed");
    }

    /// Settles entry i of every list; the lists must be of one length. Each settled entry leaves one log
    /// of its content object.
    function executeAccessBatch(
        uint32[] memory _opCodes,
        address[] memory _contentAddrs,
        address[] memory _userAddrs,
        uint256[] memory _requestNonces,
        bytes32[] memory _ctxHashes,
        uint256[] memory _ts,
        uint256[] memory
    ) public {
        uint256 n = _opCodes.length;
        require(_contentAddrs.length == n && _userAddrs.length == n && _requestNonces.length == n &&
            _ctxHashes.length == n && _ts.length == n, "lists of different lengths");
        Permission memory p;
        for (uint256 i = 0; i < n; i++) {
            _settle(p, _opCodes[i], _contentAddrs[i], _userAddrs[i], _requestNonces[i], _ctxHashes[i], _ts[i]);
        }
    }
}
