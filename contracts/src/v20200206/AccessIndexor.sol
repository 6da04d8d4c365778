// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import {AccessIndexCore} from "../access/AccessIndexor.sol";

/// The rights index as wallets of this version carry it: rights are set per category only.
contract AccessIndexor is AccessIndexCore {
    event dbgAddress(string label, uint256 index, address a);

    constructor() payable {
        version = "AccessIndexor20200204144400ML";
    }
}
