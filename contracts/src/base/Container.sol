// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./Editable.sol";

interface IObjectHash {
    function objectHash() external view returns (string memory);
}

/// An editable object that holds content: its list of content types (each with an optional custom content
/// contract), its KMS and its publishing rules.
contract Container is Editable {
    address[] internal typeList;
    mapping(address => address) public contentTypeContracts;
    mapping(address => uint256) internal typePosition; // list position + 1, 0 when absent
    address public addressKMS;
    bool public requiresReview = false;

    event ContentTypeAdded(address contentType, address contentContract);
    event ContentTypeRemoved(address contentType);

    function contentTypes(uint256 i) public view returns (address) {
        return typeList[i];
    }

    function contentTypesLength() public view returns (uint256) {
        return typeList.length;
    }

    function whitelistedType(address content_type) public view returns (bool) {
        return typePosition[content_type] != 0;
    }

    /// A container without a type list takes content of any type.
    function validType(address content_type) public view returns (bool) {
        return typeList.length == 0 || whitelistedType(content_type);
    }

    /// The listed type whose current version hash has the given Keccak-256 hash, or the zero address.
    function findTypeByHash(bytes32 typeHash) public view returns (address) {
        for (uint256 i = 0; i < typeList.length; i++) {
            address t = typeList[i];
            if (t.code.length == 0) continue;
            try IObjectHash(t).objectHash() returns (string memory h) {
                if (keccak256(bytes(h)) == typeHash) return t;
            } catch {}
        }
        return address(0);
    }

    function _canChangeContainer(address candidate) internal view virtual returns (bool) {
        return hasEditorRight(candidate);
    }

    function addContentType(address content_type, address content_contract) public virtual {
        require(_canChangeContainer(msg.sender), "sender may not change the content types");
        if (typePosition[content_type] == 0) {
            typeList.push(content_type);
            typePosition[content_type] = typeList.length;
        }
        contentTypeContracts[content_type] = content_contract;
        emit ContentTypeAdded(content_type, content_contract);
    }

    function removeContentType(address content_type) public virtual returns (bool) {
        require(_canChangeContainer(msg.sender), "sender may not change the content types");
        uint256 pos = typePosition[content_type];
        if (pos == 0) return false;
        uint256 last = typeList.length;
        if (pos != last) {
            address moved = typeList[last - 1];
            typeList[pos - 1] = moved;
            typePosition[moved] = pos;
        }
        typeList.pop();
        delete typePosition[content_type];
        delete contentTypeContracts[content_type];
        emit ContentTypeRemoved(content_type);
        return true;
    }

    function setAddressKMS(address address_KMS) public virtual {
        require(_canChangeContainer(msg.sender), "sender may not set the KMS");
        addressKMS = address_KMS;
    }

    function canContribute(address _candidate) public view virtual returns (bool) {
        return hasEditorRight(_candidate);
    }

    function canPublish(address _candidate) public view virtual returns (bool) {
        return hasEditorRight(_candidate);
    }

    function canReview(address _candidate) public view virtual returns (bool) {
        return _candidate == owner;
    }

    /// Publishing of a content object into this container: asked by the object itself or a publisher.
    function publish(address contentObj) public virtual returns (bool) {
        return msg.sender == contentObj || canPublish(msg.sender);
    }
}
