// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Owner, creator and version text of a contract (the members every contract version has).
///
/// The first owner and creator is the account that started the creating transaction, so an object that a
/// factory creates on a user's behalf belongs to that user and not to the factory. The origin is used only
/// to pick that first owner, never to authorise a call.
contract Owned {
    bytes32 public version = _initialVersion();

    address payable public creator;
    address payable public owner;

    /// The version text a contract starts with; contracts without a constructor of their own set theirs
    /// by overriding this.
    function _initialVersion() internal pure virtual returns (bytes32) {
        return "Ownable20190221100000ML";
    }

    constructor() payable {
        creator = payable(tx.origin);
        owner = payable(tx.origin);
    }

    modifier onlyOwner() {
        require(msg.sender == owner, "sender is not the owner");
        _;
    }

    modifier onlyCreator() {
        require(msg.sender == creator, "sender is not the creator");
        _;
    }

    /// Accepts unknown selectors and plain transfers with empty return data.
    fallback() external payable {}

    function transferCreatorship(address payable newCreator) public virtual onlyCreator {
        require(newCreator != address(0), "zero address");
        creator = newCreator;
    }

    function transferOwnership(address payable newOwner) public virtual onlyOwner {
        require(newOwner != address(0), "zero address");
        owner = newOwner;
    }

    function kill() public virtual onlyOwner {
        selfdestruct(owner);
    }
}

/// The owned members and the content space the contract belongs to.
contract OwnableCore is Owned {
    address payable public contentSpace;
}

/// The ownable members of the current contracts: the core ones and the interface version `versionAPI`.
contract Ownable is OwnableCore {
    bytes32 public versionAPI = "3.0";

    constructor() payable {}
}
