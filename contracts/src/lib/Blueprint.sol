// SPDX-License-Identifier: MIT
pragma solidity 0.8.19;

/// Creation code kept as the code of a data contract, so that a factory's own code stays small: the
/// factory stores the creation code of what it makes once, in its constructor, and copies it from there
/// for each creation.
library Blueprint {
    /// Deploys a data contract whose code is a STOP byte followed by `code` (so calling it does nothing)
    /// and returns its address.
    function store(bytes memory code) internal returns (address bp) {
        // Init code: copy the data that follows this 11-byte prefix into memory and return it.
        bytes memory init = abi.encodePacked(
            hex"61", uint16(code.length + 1), // PUSH2 len
            hex"80600b6000396000f3", // DUP1 PUSH1 11 PUSH1 0 CODECOPY PUSH1 0 RETURN
            hex"00",
            code
        );
        assembly {
            bp := create(0, add(init, 32), mload(init))
        }
        require(bp != address(0), "blueprint not stored");
    }

    /// Creates a contract from the stored creation code followed by the encoded constructor inputs.
    function create(address bp, bytes memory args) internal returns (address made) {
        uint256 n = bp.code.length - 1;
        bytes memory init = new bytes(n + args.length);
        assembly {
            extcodecopy(bp, add(init, 32), 1, n)
        }
        for (uint256 i = 0; i < args.length; i++) init[n + i] = args[i];
        assembly {
            made := create(0, add(init, 32), mload(init))
        }
        require(made != address(0), "creation failed");
    }
}
