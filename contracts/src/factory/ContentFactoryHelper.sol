// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../content/BaseContent.sol";

/// Holds the creation code of content objects for a content factory, which stays small without it.
contract ContentFactoryHelper {
    function getContentObjectBin() public pure returns (bytes memory) {
        return type(BaseContent).creationCode;
    }
}
