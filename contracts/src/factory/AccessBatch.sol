// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../base/ILinks.sol";
import "../lib/Probe.sol";

/// Settlement of batches of access requests and completions that a content node recorded off the chain.
/// A batch is sent by the factory's owner, or by the owner or a KMS account of the content space of the
/// entry's content object. Each entry is settled on its own: one that fails is skipped.
abstract contract AccessBatch is OwnableCore {
    uint32 public constant OP_ACCESS_REQUEST = 1;
    uint32 public constant OP_ACCESS_COMPLETE = 2;

    /// Whether the sender may settle entries for content of `space`.
    function _maySettle(address space) internal view returns (bool) {
        if (msg.sender == owner) return true;
        (bool ok, address spaceOwner) = Probe.addr(space, abi.encodeWithSignature("owner()"));
        if (ok && spaceOwner == msg.sender) return true;
        (bool known, uint256 n) = Probe.word(space, abi.encodeWithSignature("checkKMSAddr(address)", msg.sender));
        return known && n > 0;
    }

    function _spaceOf(address content) internal view returns (address space) {
        (, space) = Probe.addr(content, abi.encodeWithSignature("contentSpace()"));
    }

    function _libraryOf(address content) internal view returns (address lib) {
        (, lib) = Probe.addr(content, abi.encodeWithSignature("libraryAddress()"));
    }

    /// The sender's permission for one space, asked once per batch for consecutive entries of that space.
    struct Permission {
        address space;
        bool granted;
        bool known;
    }

    function _permitted(Permission memory p, address space) internal view returns (bool) {
        if (!p.known || p.space != space) {
            p.space = space;
            p.granted = _maySettle(space);
            p.known = true;
        }
        return p.granted;
    }

    /// Settles one entry on its content object, which logs it; answers whether it did.
    function _settle(
        Permission memory p,
        uint32 opCode,
        address content,
        address user,
        uint256 nonce,
        bytes32 ctx,
        uint256 ts
    ) internal returns (bool) {
        if (!_permitted(p, _spaceOf(content))) return false;
        if (opCode == OP_ACCESS_REQUEST) {
            try IContentLinks(content).accessRequestContext(nonce, ctx, user, ts) returns (uint256) {
                return true;
            } catch {
                return false;
            }
        }
        if (opCode == OP_ACCESS_COMPLETE) {
            try IContentLinks(content).accessCompleteContext(nonce, ctx, user, ts) returns (bool) {
                return true;
            } catch {
                return false;
            }
        }
        return false;
    }
}
