// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Ownable.sol";

/// Version life cycle of an editable object, shared by every contract version.
///
/// `commit` proposes a version hash. When the committer may also confirm it (and the object needs no
/// review), the hash is confirmed in the same transaction; otherwise it waits as the pending hash until
/// `confirmCommit`; a later commit replaces a hash still pending. A confirmed hash becomes the object's hash and
/// the hash it replaces joins the list of further versions. Versions are deleted by hash:
/// deleting the current hash promotes the newest further version.
abstract contract EditableCore is OwnableCore {
    string public objectHash;
    uint256 internal objectTime;
    string public pendingHash;
    bool public commitPending;

    string[] internal versionList;
    uint256[] internal versionTimes;

    event CommitPending(address spaceAddress, address parentAddress, string objectHash);
    event UpdateRequest(string objectHash);
    event VersionDelete(address spaceAddress, string versionHash, int256 index);

    function parentAddress() public view virtual returns (address) {
        return address(this);
    }

    /// May the account edit this object and its versions.
    function _isEditor(address candidate) internal view virtual returns (bool) {
        return candidate == owner;
    }

    /// Logs the confirmation of the object's new hash.
    function _logConfirm() internal virtual;

    function canEdit() public view virtual returns (bool) {
        return _isEditor(msg.sender);
    }

    function canCommit() public view virtual returns (bool) {
        return _isEditor(msg.sender);
    }

    function canConfirm() public view virtual returns (bool) {
        return _isEditor(msg.sender);
    }

    function countVersionHashes() public view returns (uint256) {
        return versionList.length;
    }

    function versionHashes(uint256 i) public view returns (string memory) {
        return versionList[i];
    }

    function versionTimestamp(uint256 i) public view returns (uint256) {
        return versionTimes[i];
    }

    function updateRequest() public virtual {
        require(canEdit(), "sender may not edit");
        emit UpdateRequest(objectHash);
    }

    /// Whether a commit of the sender is confirmed at once.
    function _confirmsAtCommit() internal view virtual returns (bool) {
        return canConfirm();
    }

    function commit(string memory _objectHash) public virtual {
        require(canCommit(), "sender may not commit");
        require(bytes(_objectHash).length > 0, "empty hash");
        pendingHash = _objectHash;
        commitPending = true;
        emit CommitPending(contentSpace, parentAddress(), _objectHash);
        if (_confirmsAtCommit()) _confirm();
    }

    function confirmCommit() public payable virtual returns (bool) {
        require(canConfirm(), "sender may not confirm");
        require(commitPending, "nothing pending");
        _confirm();
        return true;
    }

    function _confirm() internal {
        if (bytes(objectHash).length > 0) {
            versionList.push(objectHash);
            versionTimes.push(objectTime);
        }
        objectHash = pendingHash;
        objectTime = block.timestamp;
        pendingHash = "";
        commitPending = false;
        _logConfirm();
    }

    function clearPending() public virtual {
        require(canCommit(), "sender may not commit");
        pendingHash = "";
        commitPending = false;
    }

    /// Deletes a version by hash. The index logged and returned is 0 for the current hash and the list
    /// position plus one for a further version; an unknown hash reverts.
    function deleteVersion(string memory _versionHash) public virtual returns (int256) {
        require(canCommit(), "sender may not commit");
        bytes32 wanted = keccak256(bytes(_versionHash));
        uint256 n = versionList.length;
        if (bytes(objectHash).length > 0 && keccak256(bytes(objectHash)) == wanted) {
            if (n == 0) {
                objectHash = "";
                objectTime = 0;
            } else {
                uint256 newest = 0;
                for (uint256 i = 1; i < n; i++) {
                    if (versionTimes[i] >= versionTimes[newest]) newest = i;
                }
                objectHash = versionList[newest];
                objectTime = versionTimes[newest];
                _removeVersion(newest);
            }
            emit VersionDelete(contentSpace, _versionHash, 0);
            return 0;
        }
        for (uint256 i = 0; i < n; i++) {
            if (keccak256(bytes(versionList[i])) == wanted) {
                _removeVersion(i);
                emit VersionDelete(contentSpace, _versionHash, int256(i + 1));
                return int256(i + 1);
            }
        }
        revert("unknown version");
    }

    function _removeVersion(uint256 i) private {
        uint256 last = versionList.length - 1;
        if (i != last) {
            versionList[i] = versionList[last];
            versionTimes[i] = versionTimes[last];
        }
        versionList.pop();
        versionTimes.pop();
    }
}
