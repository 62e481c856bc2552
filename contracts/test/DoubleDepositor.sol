// SPDX-License-Identifier: MIT
pragma solidity 0.8.12;

interface INativeDeposit {
    function depositWithGasToken(string memory uid) external payable;
}

// For tests only: pays two native deposits in one transaction, as a contract wallet or a
// batching contract does, into one Banking contract or two.
contract DoubleDepositor {
    // `firstAmount` of the value goes to `first` for `firstUid`, the rest to `second`.
    function depositTwice(
        address first,
        string calldata firstUid,
        uint256 firstAmount,
        address second,
        string calldata secondUid
    ) external payable {
        require(firstAmount <= msg.value, "first amount exceeds the value");
        INativeDeposit(first).depositWithGasToken{value: firstAmount}(firstUid);
        INativeDeposit(second).depositWithGasToken{value: msg.value - firstAmount}(secondUid);
    }
}
