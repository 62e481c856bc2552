// SPDX-License-Identifier: MIT
pragma solidity 0.8.12;

interface INativeDepositByHeight {
    function depositWithGasToken(string memory uid) external payable;
}

// For tests only: a depositing contract whose payment depends on the block it runs in, as one
// that deposits what it holds does. The same transaction mined again in another block pays
// otherwise: the whole value in a block of even height, 1 wei in one of odd height (the rest
// stays here).
contract HeightDepositor {
    function depositByHeight(address bank, string calldata uid) external payable {
        uint256 amount = block.number % 2 == 0 ? msg.value : 1;
        INativeDepositByHeight(bank).depositWithGasToken{value: amount}(uid);
    }
}
