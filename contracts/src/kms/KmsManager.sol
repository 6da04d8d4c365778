// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../lib/IdString.sol";

/// Locators and public keys of the key-management services of a content space, per KMS id text.
contract KmsManager is Ownable {
    struct Kms {
        bytes[] locators;
        string publicKey;
    }

    mapping(bytes32 => Kms) internal kmsById;

    event AddKMSLocator(address sender, uint256 status);
    event RemoveKMSLocator(address sender, uint256 status);

    function _initialVersion() internal pure override returns (bytes32) {
        return "KmsManager20200110";
    }

    function _key(string memory kmsId) internal pure returns (bytes32) {
        return keccak256(bytes(kmsId));
    }

    /// Adds a locator (once); the logged status is the number of the KMS's locators afterwards.
    function addKMSLocator(string memory _kmsID, bytes memory _locator) public onlyOwner returns (bool) {
        Kms storage k = kmsById[_key(_kmsID)];
        bool added = _find(k.locators, _locator) == type(uint256).max;
        if (added) k.locators.push(_locator);
        emit AddKMSLocator(msg.sender, k.locators.length);
        return added;
    }

    /// Removes a locator; the logged status is the number of the KMS's locators afterwards.
    function removeKMSLocator(string memory _kmsID, bytes memory _locator) public onlyOwner returns (bool) {
        Kms storage k = kmsById[_key(_kmsID)];
        uint256 i = _find(k.locators, _locator);
        bool removed = i != type(uint256).max;
        if (removed) {
            k.locators[i] = k.locators[k.locators.length - 1];
            k.locators.pop();
        }
        emit RemoveKMSLocator(msg.sender, k.locators.length);
        return removed;
    }

    function setKMSPublicKey(string memory _kmsID, string memory _pubKey) public onlyOwner {
        kmsById[_key(_kmsID)].publicKey = _pubKey;
    }

    /// The KMS's locators that begin with `prefix`, joined by commas, and its public key.
    function getKMSInfo(string memory _kmsID, bytes memory prefix) public view returns (string memory, string memory) {
        Kms storage k = kmsById[_key(_kmsID)];
        bytes memory joined;
        for (uint256 i = 0; i < k.locators.length; i++) {
            bytes memory loc = k.locators[i];
            if (!_hasPrefix(loc, prefix)) continue;
            joined = joined.length == 0 ? loc : abi.encodePacked(joined, ",", loc);
        }
        return (string(joined), k.publicKey);
    }

    /// Non-zero when the KMS is known: its number of locators, plus one when it has a public key.
    function checkKMS(string memory _kmsIdStr) public view returns (uint256) {
        Kms storage k = kmsById[_key(_kmsIdStr)];
        return k.locators.length + (bytes(k.publicKey).length > 0 ? 1 : 0);
    }

    function checkKMSAddr(address _kmsAddr) public view returns (uint256) {
        return checkKMS(getKMSID(_kmsAddr));
    }

    function getKMSID(address _kmsAddr) public view returns (string memory) {
        return IdString.kmsId(_kmsAddr);
    }

    function _find(bytes[] storage list, bytes memory item) internal view returns (uint256) {
        bytes32 h = keccak256(item);
        for (uint256 i = 0; i < list.length; i++) {
            if (keccak256(list[i]) == h) return i;
        }
        return type(uint256).max;
    }

    function _hasPrefix(bytes memory data, bytes memory prefix) internal pure returns (bool) {
        if (prefix.length > data.length) return false;
        for (uint256 i = 0; i < prefix.length; i++) {
            if (data[i] != prefix[i]) return false;
        }
        return true;
    }
}
