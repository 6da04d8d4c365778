// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";
import "../lib/Probe.sol";

/// Rights ledger of an access wallet or access group (the members every contract version has).
///
/// Per category of entity (content objects, groups, libraries, content types, contracts, others) the index
/// lists the entities it holds rights on and keeps one aggregate per entity: a decimal digit per access type
/// (see 1, access 10, edit 100), each digit ACCESS_NONE, ACCESS_TENTATIVE or ACCESS_CONFIRMED. A right
/// counts when its digit, or the digit of a higher access type, is confirmed.
///
/// Rights on an entity are granted by the entity itself, its owner or its editors. The index's owner may
/// confirm a tentative right or lower a right, but never grant one.
abstract contract AccessIndexCore is OwnableCore {
    uint8 public constant CATEGORY_CONTENT_OBJECT = 1;
    uint8 public constant CATEGORY_GROUP = 2;
    uint8 public constant CATEGORY_LIBRARY = 3;
    uint8 public constant CATEGORY_CONTENT_TYPE = 4;
    uint8 public constant CATEGORY_CONTRACT = 5;
    uint8 internal constant kCategoryOther = 0;

    uint8 public constant TYPE_SEE = 0;
    uint8 public constant TYPE_ACCESS = 1;
    uint8 public constant TYPE_EDIT = 2;

    uint8 public constant ACCESS_NONE = 0;
    uint8 public constant ACCESS_TENTATIVE = 1;
    uint8 public constant ACCESS_CONFIRMED = 2;

    struct Index {
        address[] list;
        mapping(address => uint8) rights;
        mapping(address => uint256) position; // list position + 1
    }

    mapping(uint8 => Index) internal indexes;

    event RightsChanged(address principal, address entity, uint8 aggregate);

    function setContentSpace(address content_space) public virtual onlyOwner {
        contentSpace = payable(content_space);
    }

    function hasManagerAccess(address candidate) public view virtual returns (bool) {
        return candidate == owner;
    }

    // ---- category views

    function _view(uint8 category) internal view returns (uint8, uint256) {
        return (category, indexes[category].list.length);
    }

    function contentObjects() public view returns (uint8 category, uint256 length) {
        return _view(CATEGORY_CONTENT_OBJECT);
    }

    function accessGroups() public view returns (uint8 category, uint256 length) {
        return _view(CATEGORY_GROUP);
    }

    function libraries() public view returns (uint8 category, uint256 length) {
        return _view(CATEGORY_LIBRARY);
    }

    function contentTypes() public view returns (uint8 category, uint256 length) {
        return _view(CATEGORY_CONTENT_TYPE);
    }

    function contracts() public view returns (uint8 category, uint256 length) {
        return _view(CATEGORY_CONTRACT);
    }

    // ---- lengths and elements (an element past the end reverts)

    function getContentObjectsLength() public view returns (uint256) {
        return indexes[CATEGORY_CONTENT_OBJECT].list.length;
    }

    function getAccessGroupsLength() public view returns (uint256) {
        return indexes[CATEGORY_GROUP].list.length;
    }

    function getLibrariesLength() public view returns (uint256) {
        return indexes[CATEGORY_LIBRARY].list.length;
    }

    function getContentTypesLength() public view returns (uint256) {
        return indexes[CATEGORY_CONTENT_TYPE].list.length;
    }

    function getContractsLength() public view returns (uint256) {
        return indexes[CATEGORY_CONTRACT].list.length;
    }

    function getContentObject(uint256 position) public view returns (address) {
        return indexes[CATEGORY_CONTENT_OBJECT].list[position];
    }

    function getAccessGroup(uint256 position) public view returns (address) {
        return indexes[CATEGORY_GROUP].list[position];
    }

    function getLibrary(uint256 position) public view returns (address) {
        return indexes[CATEGORY_LIBRARY].list[position];
    }

    function getContentType(uint256 position) public view returns (address) {
        return indexes[CATEGORY_CONTENT_TYPE].list[position];
    }

    function getContract(uint256 position) public view returns (address) {
        return indexes[CATEGORY_CONTRACT].list[position];
    }

    // ---- aggregates

    function getContentObjectRights(address obj) public view returns (uint8) {
        return indexes[CATEGORY_CONTENT_OBJECT].rights[obj];
    }

    function getAccessGroupRights(address group) public view returns (uint8) {
        return indexes[CATEGORY_GROUP].rights[group];
    }

    function getLibraryRights(address lib) public view returns (uint8) {
        return indexes[CATEGORY_LIBRARY].rights[lib];
    }

    function getContentTypeRights(address obj) public view returns (uint8) {
        return indexes[CATEGORY_CONTENT_TYPE].rights[obj];
    }

    function getContractRights(address obj) public view returns (uint8) {
        return indexes[CATEGORY_CONTRACT].rights[obj];
    }

    // ---- checks

    function _digit(uint8 aggregate, uint8 accessType) internal pure returns (uint8) {
        return uint8((uint256(aggregate) / (10 ** uint256(accessType))) % 10);
    }

    function checkDirectRights(uint8 index_type, address obj, uint8 access_type) public view returns (bool) {
        uint8 aggregate = indexes[index_type].rights[obj];
        for (uint8 t = access_type; t <= TYPE_EDIT; t++) {
            if (_digit(aggregate, t) == ACCESS_CONFIRMED) return true;
        }
        return false;
    }

    function checkRights(uint8 index_type, address obj, uint8 access_type) public view virtual returns (bool) {
        return checkDirectRights(index_type, obj, access_type);
    }

    function checkContentObjectRights(address obj, uint8 access_type) public view returns (bool) {
        return checkRights(CATEGORY_CONTENT_OBJECT, obj, access_type);
    }

    function checkAccessGroupRights(address group, uint8 access_type) public view returns (bool) {
        return checkRights(CATEGORY_GROUP, group, access_type);
    }

    function checkLibraryRights(address lib, uint8 access_type) public view returns (bool) {
        return checkRights(CATEGORY_LIBRARY, lib, access_type);
    }

    function checkContentTypeRights(address obj, uint8 access_type) public view returns (bool) {
        return checkRights(CATEGORY_CONTENT_TYPE, obj, access_type);
    }

    function checkContractRights(address obj, uint8 access_type) public view returns (bool) {
        return checkRights(CATEGORY_CONTRACT, obj, access_type);
    }

    function contractExists(address addr) public view returns (bool) {
        return addr.code.length > 0;
    }

    // ---- setters

    /// Whether `sender` may grant rights on `obj`: the entity itself, its owner or one of its editors.
    function _grantsFor(address sender, address obj) internal view returns (bool) {
        if (sender == obj) return true;
        (bool ok, address objOwner) = Probe.addr(obj, abi.encodeWithSignature("owner()"));
        if (ok && objOwner == sender) return true;
        return Probe.truth(obj, abi.encodeWithSignature("hasEditorRight(address)", sender));
    }

    function _setEntityRights(uint8 indexType, address obj, uint8 access_type, uint8 access) internal {
        require(indexType <= CATEGORY_CONTRACT, "bad index type");
        require(access_type <= TYPE_EDIT && access <= ACCESS_CONFIRMED, "bad access");
        Index storage idx = indexes[indexType];
        uint8 old = idx.rights[obj];
        uint8 oldDigit = _digit(old, access_type);
        if (!_grantsFor(msg.sender, obj)) {
            // The holder may confirm what was offered, or give a right up.
            bool holder = msg.sender == owner;
            require(holder && (access <= oldDigit || (oldDigit == ACCESS_TENTATIVE && access == ACCESS_CONFIRMED)),
                "sender may not set rights on this entity");
        }
        uint256 unit = 10 ** uint256(access_type);
        uint8 aggregate = uint8(uint256(old) - uint256(oldDigit) * unit + uint256(access) * unit);
        idx.rights[obj] = aggregate;
        if (aggregate == 0) {
            _remove(idx, obj);
        } else if (idx.position[obj] == 0) {
            idx.list.push(obj);
            idx.position[obj] = idx.list.length;
        }
        emit RightsChanged(address(this), obj, aggregate);
    }

    function setContentObjectRights(address obj, uint8 access_type, uint8 access) public {
        _setEntityRights(CATEGORY_CONTENT_OBJECT, obj, access_type, access);
    }

    function setAccessGroupRights(address group, uint8 access_type, uint8 access) public {
        _setEntityRights(CATEGORY_GROUP, group, access_type, access);
    }

    function setLibraryRights(address lib, uint8 access_type, uint8 access) public {
        _setEntityRights(CATEGORY_LIBRARY, lib, access_type, access);
    }

    function setContentTypeRights(address obj, uint8 access_type, uint8 access) public {
        _setEntityRights(CATEGORY_CONTENT_TYPE, obj, access_type, access);
    }

    function setContractRights(address obj, uint8 access_type, uint8 access) public {
        _setEntityRights(CATEGORY_CONTRACT, obj, access_type, access);
    }

    /// Kept for callers of the earlier interface; rights are set per entity. Only the owner may call it.
    function setAccessRights() public onlyOwner {}

    function _remove(Index storage idx, address obj) internal {
        uint256 pos = idx.position[obj];
        if (pos == 0) return;
        uint256 last = idx.list.length;
        if (pos != last) {
            address moved = idx.list[last - 1];
            idx.list[pos - 1] = moved;
            idx.position[moved] = pos;
        }
        idx.list.pop();
        delete idx.position[obj];
        delete idx.rights[obj];
    }

    // ---- clean-up: anyone may drop entries whose contract no longer exists

    function _cleanUp(uint8 category) internal returns (uint256 removed) {
        Index storage idx = indexes[category];
        uint256 i = 0;
        while (i < idx.list.length) {
            address obj = idx.list[i];
            if (obj.code.length == 0) {
                _remove(idx, obj);
                emit RightsChanged(address(this), obj, 0);
                removed++;
            } else {
                i++;
            }
        }
    }

    function cleanUpContentObjects() public returns (uint256) {
        return _cleanUp(CATEGORY_CONTENT_OBJECT);
    }

    function cleanUpAccessGroups() public returns (uint256) {
        return _cleanUp(CATEGORY_GROUP);
    }

    function cleanUpLibraries() public returns (uint256) {
        return _cleanUp(CATEGORY_LIBRARY);
    }

    function cleanUpContentTypes() public returns (uint256) {
        return _cleanUp(CATEGORY_CONTENT_TYPE);
    }

    function cleanUpAll() public returns (uint256, uint256, uint256, uint256, uint256) {
        return (
            _cleanUp(CATEGORY_CONTENT_OBJECT),
            _cleanUp(CATEGORY_GROUP),
            _cleanUp(CATEGORY_LIBRARY),
            _cleanUp(CATEGORY_CONTENT_TYPE),
            _cleanUp(CATEGORY_CONTRACT)
        );
    }
}

/// The current rights index: the core members, `versionAPI`, `others` and `setEntityRights`.
contract AccessIndexor is AccessIndexCore, Ownable {
    constructor() payable {}

    function others() public view returns (uint8 category, uint256 length) {
        return _view(kCategoryOther);
    }

    function setEntityRights(uint8 indexType, address obj, uint8 access_type, uint8 access) public {
        _setEntityRights(indexType, obj, access_type, access);
    }
}
