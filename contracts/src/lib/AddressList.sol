// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Unordered lists of addresses: membership and removal (the last entry takes the removed one's place).
library AddressList {
    function contains(address[] storage list, address a) internal view returns (bool) {
        for (uint256 i = 0; i < list.length; i++) {
            if (list[i] == a) return true;
        }
        return false;
    }

    /// Removes the first occurrence of an address; answers whether there was one.
    function remove(address[] storage list, address a) internal returns (bool) {
        for (uint256 i = 0; i < list.length; i++) {
            if (list[i] == a) {
                list[i] = list[list.length - 1];
                list.pop();
                return true;
            }
        }
        return false;
    }
}
