// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../base/ILinks.sol";

/// Settlement of batches of access requests and completions that a content node recorded off the chain.
/// A batch is sent by the factory's owner, or by the owner or a KMS account of the content space of the
/// entry's content object. Each entry is settled on its own: one that fails is skipped.
abstract contract AccessBatch is OwnableCore {
    uint32 public constant OP_ACCESS_REQUEST = 1;
    uint32 public constant OP_ACCESS_COMPLETE = 2;

    /// Whether the sender may settle entries for content of `space`.
    function _maySettle(address space) internal view returns (bool) {
        if (msg.sender == owner) return true;
        if (space == address(0) || space.code.length == 0) return false;
        try ISpaceLinks(space).owner() returns (address payable o) {
            if (o == msg.sender) return true;
        } catch {}
        try ISpaceLinks(space).checkKMSAddr(msg.sender) returns (uint256 n) {
            return n > 0;
        } catch {
            return false;
        }
    }

    function _spaceOf(address content) internal view returns (address) {
        if (content.code.length == 0) return address(0);
        try IContentLinks(content).contentSpace() returns (address payable s) {
            return s;
        } catch {
            return address(0);
        }
    }

    function _libraryOf(address content) internal view returns (address) {
        if (content.code.length == 0) return address(0);
        try IContentLinks(content).libraryAddress() returns (address l) {
            return l;
        } catch {
            return address(0);
        }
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
