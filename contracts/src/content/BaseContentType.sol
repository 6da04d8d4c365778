// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Editable.sol";

/// A content type of a content space: an editable object whose versions describe the type.
contract BaseContentType is Editable {
    constructor(address content_space) payable {
        version = "BaseContentType20191203120000PO";
        contentSpace = payable(content_space);
        indexCategory = kCategoryContentType;
    }
}
