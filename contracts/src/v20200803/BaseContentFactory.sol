// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../content/BaseContent.sol";
import "../factory/AccessBatch.sol";

/// Content factory of version 20200803: creates content objects and records batches of access requests
/// and completions in its own logs, one log per recorded entry.
contract BaseContentFactory is AccessBatch {
    event AccessRequest(
        uint256 timestamp,
        address libraryAddress,
        address contentAddress,
        address userAddress,
        bytes32 contextHash,
        uint64 request_timestamp
    );
    event AccessComplete(
        uint256 timestamp,
        address libraryAddress,
        address contentAddress,
        address userAddress,
        bytes32 contextHash,
        uint64 request_timestamp
    );

    function _initialVersion() internal pure virtual override returns (bytes32) {
        return "BaseCtFactory20200803130000PO";
    }

    function isContract(address addr) public returns (bool) {
        return addr.code.length > 0;
    }

    /// A content object of `lib`, asked by the library itself or by the library's space.
    function createContent(address lib, address content_type) public returns (address) {
        address payable space = OwnableCore(payable(lib)).contentSpace();
        require(msg.sender == lib || msg.sender == space, "sender is neither the library nor its space");
        return address(new BaseContent(space, lib, content_type));
    }

    /// Records entry i of every list; the lists must be of one length. Entries of content whose space
    /// does not let the sender settle, and unknown op codes, are skipped.
    function executeAccessBatch(
        uint32[] memory _opCodes,
        address[] memory _contentAddrs,
        address[] memory _userAddrs,
        bytes32[] memory _ctxHashes,
        uint256[] memory _ts,
        uint256[] memory _amt
    ) public {
        uint256 n = _opCodes.length;
        require(_contentAddrs.length == n && _userAddrs.length == n && _ctxHashes.length == n && _ts.length == n &&
            _amt.length == n, "lists of different lengths");
        Permission memory p;
        for (uint256 i = 0; i < n; i++) {
            address content = _contentAddrs[i];
            if (!_permitted(p, _spaceOf(content))) continue;
            if (_opCodes[i] == OP_ACCESS_REQUEST) {
                emit AccessRequest(block.timestamp, _libraryOf(content), content, _userAddrs[i], _ctxHashes[i], uint64(_ts[i]));
            } else if (_opCodes[i] == OP_ACCESS_COMPLETE) {
                emit AccessComplete(block.timestamp, _libraryOf(content), content, _userAddrs[i], _ctxHashes[i], uint64(_ts[i]));
            }
        }
    }
}
