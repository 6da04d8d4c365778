// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./MinterRole.sol";

/// Fungible token of EIP-20 with a cap on its supply, minting by minters, and pausing by pausers. While
/// paused, transfers and allowance changes are refused; minting goes on. The deploying account is the
/// first minter and the first pauser.
contract VynToken is MinterRole {
    string public name;
    string public symbol;
    uint8 public decimals;
    uint256 public cap;
    uint256 public totalSupply;
    bool public paused;

    mapping(address => uint256) private _balances;
    mapping(address => mapping(address => uint256)) private _allowances;
    mapping(address => bool) private _pausers;

    event Transfer(address indexed from, address indexed to, uint256 value);
    event Approval(address indexed owner, address indexed spender, uint256 value);
    event Paused(address account);
    event Unpaused(address account);
    event PauserAdded(address indexed account);
    event PauserRemoved(address indexed account);

    constructor(uint256 cap_, string memory name_, string memory symbol_, uint8 decimals_) {
        require(cap_ > 0, "cap is 0");
        cap = cap_;
        name = name_;
        symbol = symbol_;
        decimals = decimals_;
        _pausers[msg.sender] = true;
        emit PauserAdded(msg.sender);
    }

    modifier whenNotPaused() {
        require(!paused, "paused");
        _;
    }

    modifier onlyPauser() {
        require(_pausers[msg.sender], "caller is not a pauser");
        _;
    }

    // ---- balances and transfers ----

    function balanceOf(address owner) public view returns (uint256) {
        return _balances[owner];
    }

    function allowance(address owner, address spender) public view returns (uint256) {
        return _allowances[owner][spender];
    }

    function transfer(address to, uint256 value) public whenNotPaused returns (bool) {
        _transfer(msg.sender, to, value);
        return true;
    }

    function transferFrom(address from, address to, uint256 value) public whenNotPaused returns (bool) {
        uint256 allowed = _allowances[from][msg.sender];
        require(allowed >= value, "allowance exceeded");
        _approve(from, msg.sender, allowed - value);
        _transfer(from, to, value);
        return true;
    }

    function approve(address spender, uint256 value) public whenNotPaused returns (bool) {
        _approve(msg.sender, spender, value);
        return true;
    }

    function increaseAllowance(address spender, uint256 addedValue) public whenNotPaused returns (bool success) {
        _approve(msg.sender, spender, _allowances[msg.sender][spender] + addedValue);
        return true;
    }

    function decreaseAllowance(address spender, uint256 subtractedValue) public whenNotPaused returns (bool success) {
        uint256 current = _allowances[msg.sender][spender];
        require(current >= subtractedValue, "allowance below zero");
        _approve(msg.sender, spender, current - subtractedValue);
        return true;
    }

    /// Creates value new tokens for to, within the cap.
    function mint(address to, uint256 value) public onlyMinter returns (bool) {
        require(to != address(0), "mint to the zero address");
        require(totalSupply + value <= cap, "cap exceeded");
        totalSupply += value;
        _balances[to] += value;
        emit Transfer(address(0), to, value);
        return true;
    }

    function _transfer(address from, address to, uint256 value) private {
        require(to != address(0), "transfer to the zero address");
        uint256 bal = _balances[from];
        require(bal >= value, "balance exceeded");
        _balances[from] = bal - value;
        _balances[to] += value;
        emit Transfer(from, to, value);
    }

    function _approve(address owner, address spender, uint256 value) private {
        require(spender != address(0), "approve to the zero address");
        _allowances[owner][spender] = value;
        emit Approval(owner, spender, value);
    }

    // ---- pausing ----

    function isPauser(address account) public view returns (bool) {
        return _pausers[account];
    }

    function addPauser(address account) public onlyPauser {
        require(account != address(0) && !_pausers[account], "cannot add pauser");
        _pausers[account] = true;
        emit PauserAdded(account);
    }

    function renouncePauser() public onlyPauser {
        _pausers[msg.sender] = false;
        emit PauserRemoved(msg.sender);
    }

    function pause() public onlyPauser whenNotPaused {
        paused = true;
        emit Paused(msg.sender);
    }

    function unpause() public onlyPauser {
        require(paused, "not paused");
        paused = false;
        emit Unpaused(msg.sender);
    }
}
