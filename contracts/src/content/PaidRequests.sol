// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "../base/Ownable.sol";

/// Paid access requests of a content object: the charge, the requests with what each paid, and the
/// owner's payments out of them.
abstract contract PaidRequests is Owned {
    struct RequestData {
        address payable originator;
        uint256 amountPaid;
        int8 status;
        uint256 settled;
    }

    int8 internal constant kRequestOpen = 0;

    uint256 public accessCharge;
    uint256 public requestID;
    mapping(uint256 => RequestData) public requestMap;

    event LogPayment(uint256 requestNonce, string label, address payee, uint256 amount);
    event SetAccessCharge(uint256 accessCharge);
    event InsufficientFunds(uint256 accessCharge, uint256 amountProvided);

    function _setAccessCharge(uint256 charge) internal returns (uint256) {
        accessCharge = charge;
        emit SetAccessCharge(charge);
        return charge;
    }

    /// Whether the value sent covers the charge; logs the shortfall when it does not.
    function _paid() internal returns (bool) {
        if (msg.value >= accessCharge) return true;
        emit InsufficientFunds(accessCharge, msg.value);
        return false;
    }

    /// Records a request of the sender with the value it sent; answers its id.
    function _openRequest() internal returns (uint256) {
        requestID += 1;
        requestMap[requestID] = RequestData(payable(msg.sender), msg.value, kRequestOpen, 0);
        return requestID;
    }

    /// Pays out of what a request paid to a stakeholder; only the owner settles, up to the amount paid.
    function processRequestPayment(uint256 requestNonce, address payee, string memory label, uint256 amount)
        public
        onlyOwner
        returns (bool)
    {
        RequestData storage r = requestMap[requestNonce];
        require(r.settled + amount <= r.amountPaid, "more than the request paid");
        r.settled += amount;
        (bool sent, ) = payable(payee).call{value: amount}("");
        require(sent, "payment failed");
        emit LogPayment(requestNonce, label, payee, amount);
        return true;
    }
}
