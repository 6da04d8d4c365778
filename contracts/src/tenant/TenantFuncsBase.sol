// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

import "./TenantBase.sol";

/// The tenant's grants to group contracts.
interface IGrantAccess {
    function grantAccess(address candidate) external;
}

/// Function module of a tenant, registered under the selectors of transferToken and applyGroups and run by
/// the tenant's callFuncUintAddr on the tenant's storage and balance.
///
/// Each function takes (token, number, address) and, after them in the call data, the token signature as
/// three words (v, r, s), which the tenant appends. Both check the token in one step: the signer must be a
/// tenant admin (owner, KMS account or admin group member; never the zero address) and the token's used
/// bit is set, refusing a token used before.
contract TenantFuncsBase is TenantBase {
    event TenantTransfer(address to, uint256 amount);
    event ApplyGroups(address to, uint256 numGroups);

    function _initialVersion() internal pure override returns (bytes32) {
        return "TenantFuncsBase20261214VH";
    }

    /// Pays _amount to _to, at most the token's "max".
    function transferToken(bytes calldata _encAuthToken, uint256 _amount, address _to) external {
        _consumeSignedToken(_encAuthToken);
        require(_amount <= _tokenUint("max", _encAuthToken), "amount exceeds the token's max");
        (bool ok, ) = payable(_to).call{value: _amount}("");
        require(ok, "transfer failed");
        emit TenantTransfer(_to, _amount);
    }

    /// Adds _to to every group that the token lists under "grp".
    function applyGroups(bytes calldata _encToken, uint256, address _to) external {
        _consumeSignedToken(_encToken);
        uint256 n = _tokenUint("len(grp)", _encToken);
        for (uint256 i = 0; i < n; i++) {
            (bool ok, bytes32 w) = _tokenWord(kGetAddress, _arrayAttr("grp:", i), _encToken);
            require(ok, "token group unreadable");
            IGrantAccess(address(uint160(uint256(w)))).grantAccess(_to);
        }
        emit ApplyGroups(_to, n);
    }

    function _consumeSignedToken(bytes calldata token) private {
        require(msg.data.length >= 96, "token signature missing");
        (uint8 v, bytes32 r, bytes32 s) = abi.decode(msg.data[msg.data.length - 96:], (uint8, bytes32, bytes32));
        _consumeToken(token, v, r, s);
    }

    /// Attribute name "<prefix><i>" as a 32-byte field.
    function _arrayAttr(bytes memory prefix, uint256 i) private pure returns (bytes32) {
        bytes memory digits = new bytes(78);
        uint256 n = 0;
        do {
            digits[n++] = bytes1(uint8(48 + (i % 10)));
            i /= 10;
        } while (i != 0);
        bytes memory text = new bytes(prefix.length + n);
        for (uint256 k = 0; k < prefix.length; k++) text[k] = prefix[k];
        for (uint256 k = 0; k < n; k++) text[prefix.length + k] = digits[n - 1 - k];
        return bytes32(text);
    }
}
