// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Whether an account has access through a contract (an access group).
interface ICheckAccess {
    function hasAccess(address candidate) external view returns (bool);
}
