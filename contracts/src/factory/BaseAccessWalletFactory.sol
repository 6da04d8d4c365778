// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./SpaceFactory.sol";
import "../access/BaseAccessWallet.sol";

/// The space's access-wallet factory.
contract BaseAccessWalletFactory is SpaceFactory {
    constructor(address _spaceAddr) {
        version = "BsAccWltFactory20200928120000PO";
        contentSpace = payable(_spaceAddr);
    }

    function createAccessWallet() public onlySpace returns (address) {
        return address(new BaseAccessWallet(contentSpace));
    }
}
