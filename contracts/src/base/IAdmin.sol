// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Whether an account administers a contract.
interface IAdmin {
    function isAdmin(address _adminAddr) external view returns (bool);
}
