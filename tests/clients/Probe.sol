// SPDX-License-Identifier: MIT
pragma solidity ^0.8.19;

// A small contract for client tests: storage, a view, an event and a revert with a reason.
contract Probe {
  uint256 public value;
  event Stored(address indexed who, uint256 value);

  function store(uint256 v) external {
    value = v;
    emit Stored(msg.sender, v);
  }

  function mustBePositive(uint256 v) external pure returns (uint256) {
    require(v > 0, "value must be positive");
    return v;
  }
}
