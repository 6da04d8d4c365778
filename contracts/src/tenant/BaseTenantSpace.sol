// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./TenantBase.sol";
import "../base/Editable.sol";

/// One tenant of a content space: named group lists (its admin group, consumer groups and NFT contracts),
/// named string lists, counters, bits and metadata, registered function modules that it runs for holders
/// of signed tokens, and a balance in the chain's currency.
///
/// TenantBase comes first among the bases so that modules share its storage layout.
contract BaseTenantSpace is TenantBase, Editable {
    uint256 public constant defTokenExpSecs = 12 hours;
    uint256 public constant defLeewaySecs = 5 minutes;

    address internal constant kMakeIdString = address(0xff);

    string public name;
    string public description;
    address public userManager;
    address public nodeManager;
    address public factoryManager;
    address public kmsManager;

    event CreateTenant(bytes32 version, address owner);
    event GetAccessWallet(address walletAddress);
    event FunctionsAdded(bytes4[] func4Bytes, address funcAddr);
    event AddTenantGroup(bytes32 groupId, address groupAddr);
    event RemoveTenantGroup(bytes32 groupId, address groupAddr);
    event SetUserManager(address newManager, address prevManager);
    event SetNodeManager(address newManager, address prevManager);
    event SetFactoryManager(address newManager, address prevManager);
    event SetKmsManager(address newManager, address prevManager);

    constructor(address _contentSpace, string memory _tenantName, address _kmsAddr) payable {
        contentSpace = payable(_contentSpace);
        name = _tenantName;
        kmsAddress = _kmsAddr;
        emit CreateTenant(version, owner);
    }

    function _initialVersion() internal pure override returns (bytes32) {
        return "BaseTenantSpace20261214VH";
    }

    modifier onlyAdmin() {
        require(isAdmin(msg.sender), "sender is not a tenant admin");
        _;
    }

    bytes32 public constant GROUP_ID_ADMIN = kGroupIdAdmin;

    // ---- group lists ----

    function groupIds(uint256 i) public view returns (bytes32) {
        return groupIdList[i];
    }

    function groupsMapping(bytes32 id, uint256 i) public view returns (address) {
        return groupLists[id][i];
    }

    function addGroup(bytes32 _id, address _groupAddr) public onlyAdmin {
        if (!groupIdKnown[_id]) {
            groupIdKnown[_id] = true;
            groupIdList.push(_id);
        }
        groupLists[_id].push(_groupAddr);
        emit AddTenantGroup(_id, _groupAddr);
    }

    /// Takes the first occurrence of the address out of the list, keeping the order of the others.
    function removeGroup(bytes32 _id, address _groupAddr) public onlyAdmin {
        address[] storage list = groupLists[_id];
        uint256 n = list.length;
        uint256 i = 0;
        while (i < n && list[i] != _groupAddr) i++;
        require(i < n, "group not in list");
        for (; i + 1 < n; i++) list[i] = list[i + 1];
        list.pop();
        emit RemoveTenantGroup(_id, _groupAddr);
    }

    // ---- string lists ----

    function listLength(bytes32 listKey) public view returns (uint256) {
        return stringLists[listKey].length;
    }

    function listsMapping(bytes32 listKey, uint256 i) public view returns (string memory) {
        return stringLists[listKey][i];
    }

    function addListItem(bytes32 listKey, string memory itemVal) public onlyAdmin {
        stringLists[listKey].push(itemVal);
    }

    /// Removes the item at an ordinal; the last item takes its place.
    function removeListOrd(bytes32 listKey, uint256 itemOrd) public onlyAdmin {
        string[] storage list = stringLists[listKey];
        require(itemOrd < list.length, "ordinal out of range");
        if (itemOrd != list.length - 1) list[itemOrd] = list[list.length - 1];
        list.pop();
    }

    // ---- function modules ----

    function funcMapping(bytes4 sel) public view returns (address) {
        return funcs[sel];
    }

    function addFuncs(bytes4[] memory _func4Bytes, address _funcAddr) public onlyOwner {
        for (uint256 i = 0; i < _func4Bytes.length; i++) funcs[_func4Bytes[i]] = _funcAddr;
        emit FunctionsAdded(_func4Bytes, _funcAddr);
    }

    /// Whether callFuncUintAddr with this selector and token would pass the token checks now.
    function checkCallFunc(bytes4 _func4Bytes, bytes memory _encAuthToken, uint8 _v, bytes32 _r, bytes32 _s)
        public
        view
        returns (bool)
    {
        return funcs[_func4Bytes] != address(0) && _tokenUsable(_encAuthToken, _v, _r, _s);
    }

    /// Runs the module registered under the selector on this tenant's storage and balance. The module gets
    /// (token, _p1, _p2) ABI-encoded, followed by the token signature (v, r, s) as three words that it
    /// verifies itself. Only tenant admins (among them the KMS account) may submit: the signature covers the
    /// token and not the other arguments.
    function callFuncUintAddr(
        bytes4 _func4Bytes,
        uint256 _p1,
        address _p2,
        bytes memory _encAuthToken,
        uint8 _v,
        bytes32 _r,
        bytes32 _s
    ) public onlyAdmin {
        address module = funcs[_func4Bytes];
        require(module != address(0), "function not registered");
        bytes memory data = abi.encodePacked(
            abi.encodeWithSelector(_func4Bytes, _encAuthToken, _p1, _p2), abi.encode(_v, _r, _s));
        (bool ok, bytes memory ret) = module.delegatecall(data);
        if (!ok) {
            assembly {
                revert(add(ret, 32), mload(ret))
            }
        }
    }

    // ---- identity, managers and funds ----

    function getTenantID() public view returns (string memory) {
        return _idString(13, address(this));
    }

    function getKMSID(address _kmsAddr) public view returns (string memory) {
        return _idString(11, _kmsAddr);
    }

    /// Identifier text of an address from the node's id maker; empty where the node offers none.
    function _idString(uint32 code, address addr) internal view returns (string memory) {
        (bool ok, bytes memory ret) = kMakeIdString.staticcall(
            abi.encodePacked(bytes4(0xc5faab7d), code, bytes12(0), addr));
        if (!ok || ret.length < 64) return "";
        uint256 n = uint8(ret[31]);
        bytes memory out = new bytes(n);
        for (uint256 i = 0; i < n; i++) out[i] = ret[32 + i];
        return string(out);
    }

    function addressKMS() public view returns (address) {
        return kmsAddress;
    }

    function setAddressKMS(address address_KMS) public onlyOwner {
        kmsAddress = address_KMS;
    }

    function setDescription(string memory _desc) public onlyOwner {
        description = _desc;
    }

    function setUserManager(address _userMan) public onlyOwner {
        emit SetUserManager(_userMan, userManager);
        userManager = _userMan;
    }

    function setNodeManager(address _nodeMan) public onlyOwner {
        emit SetNodeManager(_nodeMan, nodeManager);
        nodeManager = _nodeMan;
    }

    function setFactoryManager(address _factMan) public onlyOwner {
        emit SetFactoryManager(_factMan, factoryManager);
        factoryManager = _factMan;
    }

    function setKmsManager(address _kmsMan) public onlyOwner {
        emit SetKmsManager(_kmsMan, kmsManager);
        kmsManager = _kmsMan;
    }

    /// Pays out of the tenant's balance.
    function transfer(address _to, uint256 _amount) public onlyOwner {
        (bool ok, ) = payable(_to).call{value: _amount}("");
        require(ok, "transfer failed");
    }

    // ---- questions about the content space, answered by the space ----

    function _askSpace(bytes memory data) internal view returns (bytes memory) {
        (bool ok, bytes memory ret) = address(contentSpace).staticcall(data);
        require(ok && ret.length > 0, "content space did not answer");
        return ret;
    }

    function userWallets(address _userAddr) public view returns (address) {
        return abi.decode(_askSpace(abi.encodeWithSignature("userWallets(address)", _userAddr)), (address));
    }

    function canNodePublish(address _candidate) public view returns (bool) {
        return abi.decode(_askSpace(abi.encodeWithSignature("canNodePublish(address)", _candidate)), (bool));
    }

    function checkKMS(string memory _kmsIdStr) public view returns (uint256) {
        return abi.decode(_askSpace(abi.encodeWithSignature("checkKMS(string)", _kmsIdStr)), (uint256));
    }

    function checkKMSAddr(address _kmsAddr) public view returns (uint256) {
        return abi.decode(_askSpace(abi.encodeWithSignature("checkKMSAddr(address)", _kmsAddr)), (uint256));
    }

    function getKMSInfo(string memory _kmsID, bytes memory _prefix) public view returns (string memory, string memory) {
        return abi.decode(
            _askSpace(abi.encodeWithSignature("getKMSInfo(string,bytes)", _kmsID, _prefix)), (string, string));
    }

    // ---- factories: objects are created in the content space, not through a tenant ----

    function createLibrary(address) public returns (address) {
        revert("not offered by a tenant");
    }

    function createGroup() public returns (address) {
        revert("not offered by a tenant");
    }

    function createContentType() public returns (address) {
        revert("not offered by a tenant");
    }

    function createContent(address, address) public returns (address) {
        revert("not offered by a tenant");
    }

    function createUserWallet(address) public returns (address) {
        revert("not offered by a tenant");
    }
}
