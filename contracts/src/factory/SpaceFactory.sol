// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";

/// A factory made for one content space; only that space may have it create objects.
abstract contract SpaceFactory is Ownable {
    modifier onlySpace() {
        require(msg.sender == contentSpace, "sender is not the factory's content space");
        _;
    }
}
