// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../access/BaseAccessWallet.sol";

/// Access-wallet factory of this version: the calling content space becomes the wallet's space.
contract BaseAccessWalletFactory is OwnableCore {
    function _initialVersion() internal pure override returns (bytes32) {
        return "BsAccWltFactory20200203120000ML";
    }

    function createAccessWallet() public returns (address) {
        return address(new BaseAccessWallet(msg.sender));
    }
}
