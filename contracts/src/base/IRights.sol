// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Rights ledger of an access wallet or group, as the other contracts consult and update it.
interface IRightsIndex {
    function checkRights(uint8 index_type, address obj, uint8 access_type) external view returns (bool);
    function checkDirectRights(uint8 index_type, address obj, uint8 access_type) external view returns (bool);
    function setEntityRights(uint8 indexType, address obj, uint8 access_type, uint8 access) external;
}

/// The content space's map from a user to the user's access wallet.
interface IUserWallets {
    function userWallets(address user) external view returns (address);
}

/// Editors of an object, asked by a rights index before it accepts a change of rights on the object.
interface IEditorCheck {
    function hasEditorRight(address candidate) external view returns (bool);
}
