// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import {BaseContentFactory as ContentFactory20200803} from "../v20200803/BaseContentFactory.sol";

/// The content factory with the six-list access batch, as content spaces of this version name it.
contract BaseContentFactoryExt is ContentFactory20200803 {
    function _initialVersion() internal pure override returns (bytes32) {
        return "BaseCtFactoryExt20200206PO";
    }
}
