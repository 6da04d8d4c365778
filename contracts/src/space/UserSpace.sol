// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// The map from user accounts to their access wallets.
interface UserSpace {
    function version() external view returns (bytes32);
    function userWallets(address) external view returns (address);
    function createUserWallet(address) external returns (address);
}
