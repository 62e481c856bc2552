// SPDX-License-Identifier: MIT
pragma solidity 0.8.12;

import "@openzeppelin/contracts/access/AccessControl.sol";
import "@openzeppelin/contracts/token/ERC20/IERC20.sol";
import "@openzeppelin/contracts/utils/Counters.sol";

// One Banking contract per served application. Users pay in the native token or in an ERC-20
// token registered under a short name; every payment carries the user's account string and is
// numbered from 0 upwards. Holders of WITHDRAWER_ROLE pay funds out of the contract.
contract Banking is AccessControl {
    using Counters for Counters.Counter;

    bytes32 public constant WITHDRAWER_ROLE = keccak256("WITHDRAWER_ROLE");

    struct Deposit {
        address from;
        string uid;
        address contractAddress; // token contract, or the zero address for the native token
        uint256 amount;
    }

    // Storage order matters to nobody outside, but is kept stable: roles (AccessControl),
    // token table, deposit counter, deposit records.
    mapping(string => address) private _erc20Contracts;
    Counters.Counter private _depositIds;
    mapping(uint256 => Deposit) private _deposits;

    event deposited(
        uint256 indexed depositId,
        address indexed from,
        uint256 indexed amount,
        string uid,
        address contractAddress
    );

    constructor() {
        _grantRole(DEFAULT_ADMIN_ROLE, msg.sender);
        _grantRole(WITHDRAWER_ROLE, msg.sender);
    }

    function depositWithGasToken(string memory uid) external payable {
        _record(uid, address(0), msg.value);
    }

    function depositWithERC20(string memory uid, string memory contractName, uint256 amount) external {
        IERC20 token = IERC20(_tokenOf(contractName));
        // The high-level call bubbles the token's own refusal and requires a 32-byte answer;
        // the boolean itself is deliberately not examined.
        token.transferFrom(msg.sender, address(this), amount);
        _record(uid, address(token), amount);
    }

    function withdrawWithGasToken(address payable to, uint256 amount) external onlyRole(WITHDRAWER_ROLE) {
        to.transfer(amount);
    }

    function withdrawWithERC20(string memory contractName, address to, uint256 amount)
        external
        onlyRole(WITHDRAWER_ROLE)
    {
        IERC20(_tokenOf(contractName)).transfer(to, amount);
    }

    // The zero address is accepted and removes the name.
    function setERC20_Contract(string memory contractName, address contractAddress)
        external
        onlyRole(DEFAULT_ADMIN_ROLE)
    {
        _erc20Contracts[contractName] = contractAddress;
    }

    function getERC20_Contract(string memory contractName) external view returns (address) {
        return _erc20Contracts[contractName];
    }

    function balanceAtERC20_Contract(string memory contractName) external view returns (uint256) {
        return IERC20(_tokenOf(contractName)).balanceOf(address(this));
    }

    function balanceAtGasToken() external view returns (uint256) {
        return address(this).balance;
    }

    function depositIdCounter() external view returns (uint256) {
        return _depositIds.current();
    }

    function depositRecord(uint256 depositId)
        external
        view
        returns (address from, string memory uid, address contractAddress, uint256 amount)
    {
        require(depositId < _depositIds.current(), "invalid depositId");
        Deposit storage d = _deposits[depositId];
        return (d.from, d.uid, d.contractAddress, d.amount);
    }

    function _tokenOf(string memory contractName) private view returns (address token) {
        token = _erc20Contracts[contractName];
        require(token != address(0), "invalid contract name");
    }

    function _record(string memory uid, address contractAddress, uint256 amount) private {
        uint256 depositId = _depositIds.current();
        _depositIds.increment();
        _deposits[depositId] = Deposit(msg.sender, uid, contractAddress, amount);
        emit deposited(depositId, msg.sender, amount, uid, contractAddress);
    }
}
