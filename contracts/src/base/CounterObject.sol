// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./AdminCheck.sol";

/// Counters and flags kept under 32-byte identifiers.
///
/// All that one identifier holds (its word group) lives under a generation of that identifier:
/// `deleteGroup` moves the identifier to a fresh generation, so the whole group reads as never written.
/// Word 0 of a group holds the 256 bits; word 1 + slot / 8 holds eight 32-bit counters.
contract CounterObject is AdminCheck {
    mapping(bytes32 => uint256) internal groupGeneration;
    mapping(bytes32 => uint256) internal words;

    event CounterIncremented(bytes32 ident, uint8 slot, uint32 val);
    event BitSetAndGet(bytes32 ident, uint8 ord, bool prev);
    event WordGroupDeleted(bytes32 ident);

    modifier onlyCounterWriter() {
        require(msg.sender == owner || isAdmin(msg.sender), "sender may not change counters");
        _;
    }

    function _word(bytes32 ident, uint256 n) internal view returns (bytes32) {
        return keccak256(abi.encode(ident, groupGeneration[ident], n));
    }

    function getCounter(bytes32 _ident, uint8 _ord) public view returns (uint32) {
        uint256 w = words[_word(_ident, 1 + uint256(_ord) / 8)];
        return uint32(w >> (32 * (uint256(_ord) % 8)));
    }

    /// Adds one to a counter and logs the value it had before; a counter at its maximum is refused.
    function incrementCounter(bytes32 _ident, uint8 _ord) public onlyCounterWriter {
        bytes32 key = _word(_ident, 1 + uint256(_ord) / 8);
        uint256 shift = 32 * (uint256(_ord) % 8);
        uint32 val = uint32(words[key] >> shift);
        require(val < type(uint32).max, "counter overflow");
        words[key] += uint256(1) << shift;
        emit CounterIncremented(_ident, _ord, val);
    }

    function getBit(bytes32 _ident, uint8 _ord) public view returns (bool) {
        return (words[_word(_ident, 0)] >> _ord) & 1 == 1;
    }

    /// Sets a bit and reports, in the return value and the log, whether it was set before.
    function setAndGetBit(bytes32 _ident, uint8 _ord) public onlyCounterWriter returns (bool) {
        return _setAndGetBit(_ident, _ord);
    }

    function _setAndGetBit(bytes32 _ident, uint8 _ord) internal returns (bool prev) {
        bytes32 key = _word(_ident, 0);
        uint256 mask = uint256(1) << _ord;
        prev = words[key] & mask != 0;
        words[key] |= mask;
        emit BitSetAndGet(_ident, _ord, prev);
    }

    function deleteGroup(bytes32 _ident) public onlyCounterWriter {
        groupGeneration[_ident] += 1;
        emit WordGroupDeleted(_ident);
    }
}
