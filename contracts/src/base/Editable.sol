// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Accessible.sol";
import "./EditableCore.sol";

/// An editable object of a content space: versions, visibility, access checks and the granting of rights.
/// Editors are the owner, accounts whose wallet grants the edit right, and anyone when the object is
/// visible at the edit level.
contract Editable is Accessible, EditableCore {
    event VersionConfirm(address spaceAddress, address parentAddress, string objectHash);

    function objectTimestamp() public view returns (uint256) {
        return objectTime;
    }

    function _parent() internal view virtual override returns (address) {
        return parentAddress();
    }

    function _logConfirm() internal virtual override {
        emit VersionConfirm(contentSpace, parentAddress(), objectHash);
    }

    function hasEditorRight(address candidate) public view virtual returns (bool) {
        return candidate == owner || _walletGrants(candidate, kTypeEdit) ||
            (visibility >= CAN_EDIT && candidate != address(0));
    }

    function _isEditor(address candidate) internal view virtual override returns (bool) {
        return hasEditorRight(candidate);
    }

    function _canManage(address candidate) internal view virtual override returns (bool) {
        return hasEditorRight(candidate);
    }

    /// Grants a user rights on this object through the user's access wallet.
    function setRights(address stakeholder, uint8 access_type, uint8 access) public virtual {
        require(hasEditorRight(msg.sender), "sender may not grant rights");
        address w = _walletOf(stakeholder);
        require(w != address(0), "stakeholder has no wallet");
        IRightsIndex(w).setEntityRights(indexCategory, address(this), access_type, access);
    }

    /// Grants an access group rights on this object.
    function setGroupRights(address group, uint8 access_type, uint8 access) public virtual {
        require(hasEditorRight(msg.sender), "sender may not grant rights");
        IRightsIndex(group).setEntityRights(indexCategory, address(this), access_type, access);
    }
}
