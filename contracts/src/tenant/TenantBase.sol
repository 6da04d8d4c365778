// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/CounterObject.sol";
import "../base/MetaObject.sol";
import "../base/ICheckAccess.sol";
import "../tokens/SignatureCheck.sol";

/// State and rules that a tenant shares with the function modules it runs.
///
/// A module runs by delegate call on the tenant's own storage, so the tenant and every module inherit this
/// contract first: its storage (and that of its bases) takes the same slots in both. Only state declared
/// here may be touched by module code.
///
/// Tenant admins are the owner, the tenant's KMS account and the members of the groups listed under
/// "tenant_admin". They write the counters, bits, metadata, group lists and string lists.
///
/// A signed token is the Base64 text of a JSON claim set, signed over the Keccak-256 hash of that text. The
/// node's token reader, a precompiled contract, answers the claims. A token authorises one call: its
/// signer must be a tenant admin, and the used bit of its (definition, ordinal) pair is set on use.
contract TenantBase is CounterObject, MetaObject {
    bytes32 internal constant kGroupIdAdmin = "tenant_admin";

    // Token reader of the node: selector, 32-byte attribute name, token text in, one or three words out.
    address internal constant kEncodedToken = address(0xfe);
    bytes4 internal constant kGetString = 0x09e72e41; // getString(string,bytes)
    bytes4 internal constant kGetUint = 0x2a1ba691; // getUint(string,bytes)
    bytes4 internal constant kGetAddress = 0xa3bb7d17; // getAddress(string,bytes)

    address internal kmsAddress;
    bytes32[] internal groupIdList;
    mapping(bytes32 => address[]) internal groupLists;
    mapping(bytes32 => bool) internal groupIdKnown;
    mapping(bytes32 => string[]) internal stringLists;
    mapping(bytes4 => address) internal funcs;

    /// Owner, KMS account or member of an admin group.
    function isAdmin(address _candidate) public view virtual override returns (bool) {
        if (_candidate == address(0)) return false;
        if (_candidate == owner || _candidate == kmsAddress) return true;
        address[] storage admins = groupLists[kGroupIdAdmin];
        for (uint256 i = 0; i < admins.length; i++) {
            address g = admins[i];
            if (g.code.length == 0) continue;
            try ICheckAccess(g).hasAccess(_candidate) returns (bool ok) {
                if (ok) return true;
            } catch {}
        }
        return false;
    }

    /// Whether the signature over the token is a tenant admin's.
    function _tokenSignedByAdmin(bytes memory token, uint8 v, bytes32 r, bytes32 s) internal view returns (bool) {
        address signer = SignatureCheck.recover(keccak256(token), v, r, s);
        return signer != address(0) && isAdmin(signer);
    }

    /// One word of the token reader's answer for an attribute.
    function _tokenWord(bytes4 sel, bytes32 attr, bytes memory token) internal view returns (bool, bytes32) {
        (bool ok, bytes memory ret) = kEncodedToken.staticcall(abi.encodePacked(sel, attr, token));
        if (!ok || ret.length < 32) return (false, 0);
        return (true, bytes32(ret));
    }

    function _tokenUint(bytes32 attr, bytes memory token) internal view returns (uint256) {
        (bool ok, bytes32 w) = _tokenWord(kGetUint, attr, token);
        require(ok, "token attribute unreadable");
        return uint256(w);
    }

    /// Identifier and bit of the token's used flag: word "<id>:<ord / 256>", bit ord % 256.
    function _usedBitOf(bytes memory token) internal view returns (bool, bytes32, uint8) {
        (bool ok1, bytes32 ident) = _tokenWord(kGetString, "segident(id,ord)", token);
        (bool ok2, bytes32 ord) = _tokenWord(kGetUint, "ord", token);
        return (ok1 && ok2, ident, uint8(uint256(ord) % 256));
    }

    /// Whether the token would be accepted now: signed by an admin, readable, and not yet used.
    function _tokenUsable(bytes memory token, uint8 v, bytes32 r, bytes32 s) internal view returns (bool) {
        if (!_tokenSignedByAdmin(token, v, r, s)) return false;
        (bool ok, bytes32 ident, uint8 bit) = _usedBitOf(token);
        return ok && !getBit(ident, bit);
    }

    /// Checks the token and marks it used, in one step; refuses a token used before.
    function _consumeToken(bytes memory token, uint8 v, bytes32 r, bytes32 s) internal {
        require(_tokenSignedByAdmin(token, v, r, s), "token signer is not a tenant admin");
        (bool ok, bytes32 ident, uint8 bit) = _usedBitOf(token);
        require(ok, "token attribute unreadable");
        require(!_setAndGetBit(ident, bit), "token already used");
    }
}
