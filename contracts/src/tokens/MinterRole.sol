// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Accounts allowed to mint. The deploying account is the first minter.
abstract contract MinterRole {
    mapping(address => bool) private _minters;

    event MinterAdded(address indexed account);
    event MinterRemoved(address indexed account);

    constructor() {
        _addMinter(msg.sender);
    }

    modifier onlyMinter() {
        require(_minters[msg.sender], "caller is not a minter");
        _;
    }

    function isMinter(address account) public view returns (bool) {
        return _minters[account];
    }

    function addMinter(address account) public {
        require(_mayAddMinter(msg.sender), "caller may not add minters");
        _addMinter(account);
    }

    function renounceMinter() public {
        require(_minters[msg.sender], "caller is not a minter");
        _minters[msg.sender] = false;
        emit MinterRemoved(msg.sender);
    }

    /// Who may appoint minters; by default the minters themselves.
    function _mayAddMinter(address account) internal view virtual returns (bool) {
        return _minters[account];
    }

    function _addMinter(address account) internal {
        require(account != address(0), "minter is the zero address");
        require(!_minters[account], "account is already a minter");
        _minters[account] = true;
        emit MinterAdded(account);
    }
}
