// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Container.sol";
import "../base/MetaObject.sol";
import "./AccessIndexor.sol";

/// A user's access wallet: the user's rights index, a container with metadata, and a wallet that pays out
/// on the owner's signed order, submitted by anyone (a guarantor).
contract BaseAccessWallet is Container, MetaObject, AccessIndexor {
    int256 public constant execStatusOk = 0;
    int256 public constant execStatusNonceFail = 1;
    int256 public constant execStatusBalanceFail = 2;
    int256 public constant execStatusSigFail = 3;
    int256 public constant execStatusSendFail = 4;

    // Signed orders are accepted up to this long after their time, and not before it.
    uint256 internal constant kOrderWindow = 3600;
    uint256 internal constant kClockSkew = 60;
    // Time of the last executed order: each order must be newer, so none runs twice.
    uint256 internal lastOrderTimestamp;

    event ExecStatus(address guarantor, int256 code);

    constructor(address content_space) payable {
        version = "BsAccessWallet20200928110000PO";
        contentSpace = payable(content_space);
        indexCategory = kCategoryContract;
    }

    function hasEditorRight(address candidate) public view override returns (bool) {
        return candidate == owner;
    }

    function hasAccess(address candidate) public view override returns (bool) {
        return candidate == owner;
    }

    function setContentSpace(address content_space) public override onlyOwner {
        contentSpace = payable(content_space);
    }

    function currentTimestamp() public view returns (uint256) {
        return block.timestamp;
    }

    function validateTimestamp(uint256 _ts) public view returns (bool) {
        return _ts > lastOrderTimestamp && _ts <= block.timestamp + kClockSkew && _ts + kOrderWindow >= block.timestamp;
    }

    /// The hash the owner signs for an order: wallet, destination, value and time, as a signed message.
    function _orderHash(address _dest, uint256 _value, uint256 _ts) internal view returns (bytes32) {
        bytes32 h = keccak256(abi.encodePacked(address(this), _dest, _value, _ts));
        return keccak256(abi.encodePacked("\x19Ethereum Signed Message:\n32", h));
    }

    function _signedByOwner(uint8 _v, bytes32 _r, bytes32 _s, address _dest, uint256 _value, uint256 _ts)
        internal
        view
        returns (bool)
    {
        address signer = ecrecover(_orderHash(_dest, _value, _ts), _v, _r, _s);
        return signer != address(0) && signer == owner;
    }

    function validateTransaction(uint8 _v, bytes32 _r, bytes32 _s, address _dest, uint256 _value, uint256 _ts)
        public
        view
        returns (bool)
    {
        return _signedByOwner(_v, _r, _s, _dest, _value, _ts) && validateTimestamp(_ts);
    }

    /// Pays `_value` wei to `_dest` on the owner's signed order. The outcome is logged with `ExecStatus`.
    function execute(
        address _guarantor,
        uint8 _v,
        bytes32 _r,
        bytes32 _s,
        address _dest,
        uint256 _value,
        uint256 _ts
    ) public returns (bool) {
        if (!_signedByOwner(_v, _r, _s, _dest, _value, _ts)) {
            emit ExecStatus(_guarantor, execStatusSigFail);
            return false;
        }
        if (!validateTimestamp(_ts)) {
            emit ExecStatus(_guarantor, execStatusNonceFail);
            return false;
        }
        if (address(this).balance < _value) {
            emit ExecStatus(_guarantor, execStatusBalanceFail);
            return false;
        }
        // Marked used before the transfer, so a re-entered call finds the order spent.
        uint256 previous = lastOrderTimestamp;
        lastOrderTimestamp = _ts;
        (bool sent, ) = payable(_dest).call{value: _value}("");
        if (!sent) {
            lastOrderTimestamp = previous;
            emit ExecStatus(_guarantor, execStatusSendFail);
            return false;
        }
        emit ExecStatus(_guarantor, execStatusOk);
        return true;
    }
}
