// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Read-only calls to contracts that may not have the member asked for. A contract whose fallback accepts
/// any call answers with empty data, which a typed call cannot decode (and `try` does not catch); these
/// calls answer "no value" instead of failing.
library Probe {
    /// One word answered by `target` for `data`; ok is false when there is no code, the call fails, or the
    /// answer is shorter than a word.
    function word(address target, bytes memory data) internal view returns (bool ok, uint256 value) {
        if (target.code.length == 0) return (false, 0);
        (bool success, bytes memory ret) = target.staticcall(data);
        if (!success || ret.length < 32) return (false, 0);
        return (true, abi.decode(ret, (uint256)));
    }

    function addr(address target, bytes memory data) internal view returns (bool ok, address value) {
        uint256 w;
        (ok, w) = word(target, data);
        if (!ok || w > type(uint160).max) return (false, address(0));
        return (true, address(uint160(w)));
    }

    /// True only for a well-formed true answer.
    function truth(address target, bytes memory data) internal view returns (bool) {
        (bool ok, uint256 w) = word(target, data);
        return ok && w == 1;
    }
}
