// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Ownable.sol";

/// `isAdmin` shared by every contract that offers it: the owner is an admin; contracts with admin groups
/// widen the rule.
contract AdminCheck is Ownable {
    function isAdmin(address _candidate) public view virtual returns (bool) {
        return _candidate == owner;
    }
}
