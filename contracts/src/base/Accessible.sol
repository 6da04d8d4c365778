// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Ownable.sol";
import "./IRights.sol";

/// Visibility levels and access checks of an object of a content space.
///
/// An account has access when the object is visible at the access level, when it owns the object, or when
/// its access wallet (found through the content space) grants it the right, directly or through a group.
contract Accessible is Ownable {
    uint8 public constant CAN_SEE = 1;
    uint8 public constant CAN_ACCESS = 10;
    uint8 public constant CAN_EDIT = 100;

    // Categories of the rights index; an object's indexCategory is one of them.
    uint8 internal constant kCategoryContentObject = 1;
    uint8 internal constant kCategoryGroup = 2;
    uint8 internal constant kCategoryLibrary = 3;
    uint8 internal constant kCategoryContentType = 4;
    uint8 internal constant kCategoryContract = 5;

    // Access types of the rights index.
    uint8 internal constant kTypeSee = 0;
    uint8 internal constant kTypeAccess = 1;
    uint8 internal constant kTypeEdit = 2;

    uint8 public visibility = 0;
    uint8 public indexCategory = kCategoryContract;

    uint256 internal requestNonce;

    event AccessRequestV3(
        uint256 requestNonce,
        address parentAddress,
        bytes32 contextHash,
        address accessor,
        uint256 requestTimestamp
    );
    event VisibilityChanged(address contentSpace, address parentAddress, uint8 visibility);

    /// The container of this object, named in its events.
    function _parent() internal view virtual returns (address) {
        return address(this);
    }

    /// The access wallet of a user, or the zero address.
    function _walletOf(address user) internal view returns (address w) {
        address space = contentSpace;
        if (space == address(0) || space.code.length == 0) return address(0);
        try IUserWallets(space).userWallets(user) returns (address found) {
            w = found;
        } catch {}
    }

    /// Whether the user's wallet grants the right of the given access type on this object.
    function _walletGrants(address user, uint8 accessType) internal view returns (bool) {
        address w = _walletOf(user);
        if (w == address(0) || w.code.length == 0) return false;
        try IRightsIndex(w).checkRights(indexCategory, address(this), accessType) returns (bool ok) {
            return ok;
        } catch {
            return false;
        }
    }

    function hasAccess(address candidate) public view virtual returns (bool) {
        // A wallet's access right also counts when it comes with the edit right.
        return visibility >= CAN_ACCESS || candidate == owner || _walletGrants(candidate, kTypeAccess);
    }

    /// May the sender change what others see of this object.
    function _canManage(address candidate) internal view virtual returns (bool) {
        return candidate == owner;
    }

    function setVisibility(uint8 _visibility_code) public virtual {
        require(_canManage(msg.sender), "sender may not change the visibility");
        visibility = _visibility_code;
        emit VisibilityChanged(contentSpace, _parent(), _visibility_code);
    }

    /// Logs an access request of the sender; the first custom value is the request's context hash.
    function accessRequestV3(bytes32[] memory customValues, address[] memory stakeholders)
        public
        payable
        virtual
        returns (bool)
    {
        require(hasAccess(msg.sender), "no access");
        stakeholders;
        bytes32 contextHash = customValues.length > 0 ? customValues[0] : bytes32(0);
        requestNonce += 1;
        emit AccessRequestV3(requestNonce, _parent(), contextHash, msg.sender, block.timestamp);
        return true;
    }
}
