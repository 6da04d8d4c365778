// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Legacy.sol";

/// Content type of version 20190331.
contract BaseContentType is Versioned, Requestable, OwnableCore {
    constructor(address content_space) payable {
        version = "BaseContentType20190222ML";
        contentSpace = payable(content_space);
    }
}
