// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";

/// A content node's own contract: ownable, with a log of labelled values written by its owner.
contract Node is Ownable {
    event Log(string label);
    event LogBool(string label, bool b);
    event LogAddress(string label, address a);
    event LogUint256(string label, uint256 u);
    event LogInt256(string label, int256 u);
    event LogBytes32(string label, bytes32 b);

    function _initialVersion() internal pure override returns (bytes32) {
        return "Node20190528114100ML";
    }

    function log(string memory label) public onlyOwner {
        emit Log(label);
    }
}
