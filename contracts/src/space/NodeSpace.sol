// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";

/// Registry of the content nodes of a space: nodes submit themselves as pending and the owner approves
/// them, or the owner adds and removes active nodes directly.
abstract contract NodeRegistry is Owned {
    address[] public activeNodeAddresses;
    bytes[] public activeNodeLocators;
    address[] public pendingNodeAddresses;
    bytes[] public pendingNodeLocators;

    event NodeSubmitted(address addr, bytes locator);
    event NodeApproved(address addr, bytes locator);

    function numActiveNodes() public view returns (uint256) {
        return activeNodeAddresses.length;
    }

    function numPendingNodes() public view returns (uint256) {
        return pendingNodeAddresses.length;
    }

    function _indexOf(address[] storage list, address a) internal view returns (uint256) {
        for (uint256 i = 0; i < list.length; i++) {
            if (list[i] == a) return i;
        }
        return type(uint256).max;
    }

    function canNodePublish(address candidate) public view returns (bool) {
        return _indexOf(activeNodeAddresses, candidate) != type(uint256).max;
    }

    function submitNode(bytes memory _locator) public {
        require(!canNodePublish(msg.sender), "node is active");
        require(_indexOf(pendingNodeAddresses, msg.sender) == type(uint256).max, "node is pending");
        pendingNodeAddresses.push(msg.sender);
        pendingNodeLocators.push(_locator);
        emit NodeSubmitted(msg.sender, _locator);
    }

    function approveNode(address _nodeAddr) public onlyOwner {
        uint256 i = _indexOf(pendingNodeAddresses, _nodeAddr);
        require(i != type(uint256).max, "node is not pending");
        bytes memory locator = pendingNodeLocators[i];
        _removePending(i);
        activeNodeAddresses.push(_nodeAddr);
        activeNodeLocators.push(locator);
        _nodeActivated(_nodeAddr, _nodeAddr);
        emit NodeApproved(_nodeAddr, locator);
    }

    function addNode(address _nodeAddr, bytes memory _locator) public onlyOwner {
        require(!canNodePublish(_nodeAddr), "node is active");
        uint256 i = _indexOf(pendingNodeAddresses, _nodeAddr);
        if (i != type(uint256).max) _removePending(i);
        activeNodeAddresses.push(_nodeAddr);
        activeNodeLocators.push(_locator);
        _nodeActivated(_nodeAddr, msg.sender);
        _nodeAdded(_nodeAddr);
    }

    /// Removes an active or pending node; an unknown node is refused.
    function removeNode(address _nodeAddr) public onlyOwner {
        uint256 i = _indexOf(activeNodeAddresses, _nodeAddr);
        if (i != type(uint256).max) {
            uint256 last = activeNodeAddresses.length - 1;
            activeNodeAddresses[i] = activeNodeAddresses[last];
            activeNodeLocators[i] = activeNodeLocators[last];
            activeNodeAddresses.pop();
            activeNodeLocators.pop();
        } else {
            i = _indexOf(pendingNodeAddresses, _nodeAddr);
            require(i != type(uint256).max, "unknown node");
            _removePending(i);
        }
        _nodeRemoved(_nodeAddr);
    }

    /// Hooks for registries that keep or log more per node: a node became active, registered by `by`; the
    /// owner added a node; a node left.
    function _nodeActivated(address node, address by) internal virtual {}

    function _nodeAdded(address node) internal virtual {}

    function _nodeRemoved(address node) internal virtual {}

    function _removePending(uint256 i) internal {
        uint256 last = pendingNodeAddresses.length - 1;
        pendingNodeAddresses[i] = pendingNodeAddresses[last];
        pendingNodeLocators[i] = pendingNodeLocators[last];
        pendingNodeAddresses.pop();
        pendingNodeLocators.pop();
    }
}

/// The node registry of the current contracts, which logs the owner's additions and removals.
contract NodeSpace is NodeRegistry, Ownable {
    event AddNode(address ownerAddr, address nodeAddr);
    event RemoveNode(address ownerAddr, address nodeAddr);

    function _nodeAdded(address node) internal virtual override {
        emit AddNode(msg.sender, node);
    }

    function _nodeRemoved(address node) internal virtual override {
        emit RemoveNode(msg.sender, node);
    }
}
