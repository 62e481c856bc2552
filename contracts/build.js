#!/usr/bin/env node
// Compiles the Banking contract and the test contracts (a token, a double depositor, a depositor
// whose payment depends on the block) with the pinned solc (0.8.12, solc-js) and writes the ABI
// and creation code the program and the tests embed:
//
//   node contracts/build.js [outDir]      (default: contracts/out)
//
// Offline: imports resolve only inside contracts/ and the pinned @openzeppelin/contracts.
// The output is deterministic (fixed source keys and settings), so a test can rebuild into a
// temporary directory and compare byte for byte with the committed files.
"use strict";

const fs = require("fs");
const path = require("path");

const contractsDir = __dirname;
const repoDir = path.resolve(contractsDir, "..");
const nodeModules = process.env.COFFER_NODE_MODULES || path.join(repoDir, "tools", "node_modules");
const solc = require(path.join(nodeModules, "solc"));

const SOLC_VERSION = "0.8.12+commit.f00d7308";
const outDir = path.resolve(process.argv[2] || path.join(contractsDir, "out"));

// Source keys are relative so the metadata hash (and thus the code) does not depend on where
// the repository is checked out.
const sources = {
  "contracts/Banking.sol": { content: fs.readFileSync(path.join(contractsDir, "Banking.sol"), "utf8") },
  "contracts/test/TestToken.sol": {
    content: fs.readFileSync(path.join(contractsDir, "test", "TestToken.sol"), "utf8"),
  },
  "contracts/test/DoubleDepositor.sol": {
    content: fs.readFileSync(path.join(contractsDir, "test", "DoubleDepositor.sol"), "utf8"),
  },
  "contracts/test/HeightDepositor.sol": {
    content: fs.readFileSync(path.join(contractsDir, "test", "HeightDepositor.sol"), "utf8"),
  },
};

const input = {
  language: "Solidity",
  sources,
  settings: {
    optimizer: { enabled: true, runs: 200 },
    evmVersion: "london",
    metadata: { bytecodeHash: "ipfs" },
    outputSelection: { "*": { "*": ["abi", "evm.bytecode.object", "evm.methodIdentifiers"] } },
  },
};

function findImports(importPath) {
  let file;
  if (importPath.startsWith("@openzeppelin/contracts/")) {
    file = path.join(nodeModules, importPath);
  } else if (importPath.startsWith("contracts/")) {
    file = path.join(repoDir, importPath);
  } else {
    return { error: "import outside the allowed roots: " + importPath };
  }
  try {
    return { contents: fs.readFileSync(file, "utf8") };
  } catch (e) {
    return { error: "cannot read " + importPath + ": " + e.message };
  }
}

function fail(message) {
  process.stderr.write("build.js: " + message + "\n");
  process.exit(1);
}

if (solc.version() !== SOLC_VERSION + ".Emscripten.clang") {
  fail("expected solc " + SOLC_VERSION + ", found " + solc.version());
}

const output = JSON.parse(solc.compile(JSON.stringify(input), { import: findImports }));
const errors = (output.errors || []).filter((e) => e.severity === "error");
for (const e of output.errors || []) process.stderr.write(e.formattedMessage + "\n");
if (errors.length > 0) fail("compilation failed");

function contract(file, name) {
  const c = output.contracts[file] && output.contracts[file][name];
  if (!c) fail("no output for " + file + ":" + name);
  return c;
}

// The interface the system relies on. A change to the contract that alters it must be a
// deliberate change here as well.
const bankingEvents = {
  RoleAdminChanged: "RoleAdminChanged(bytes32,bytes32,bytes32)",
  RoleGranted: "RoleGranted(bytes32,address,address)",
  RoleRevoked: "RoleRevoked(bytes32,address,address)",
  deposited: "deposited(uint256,address,uint256,string,address)",
};
const bankingFunctions = {
  "DEFAULT_ADMIN_ROLE()": "a217fddf",
  "WITHDRAWER_ROLE()": "85f438c1",
  "balanceAtERC20_Contract(string)": "5e046e12",
  "balanceAtGasToken()": "74de954d",
  "depositIdCounter()": "533573fe",
  "depositRecord(uint256)": "cf5658d4",
  "depositWithERC20(string,string,uint256)": "8c7ebad4",
  "depositWithGasToken(string)": "135a82c6",
  "getERC20_Contract(string)": "8594c505",
  "getRoleAdmin(bytes32)": "248a9ca3",
  "grantRole(bytes32,address)": "2f2ff15d",
  "hasRole(bytes32,address)": "91d14854",
  "renounceRole(bytes32,address)": "36568abe",
  "revokeRole(bytes32,address)": "d547741f",
  "setERC20_Contract(string,address)": "5398d702",
  "supportsInterface(bytes4)": "01ffc9a7",
  "withdrawWithERC20(string,address,uint256)": "8df6502b",
  "withdrawWithGasToken(address,uint256)": "33bc4f70",
};

function signature(entry) {
  return entry.name + "(" + entry.inputs.map((i) => i.type).join(",") + ")";
}

// Constructor first, then events, then functions, each group in code-point order of names.
function ordered(abi) {
  const rank = { constructor: 0, event: 1, function: 2 };
  for (const e of abi) {
    if (!(e.type in rank)) fail("unexpected ABI entry type " + e.type);
  }
  const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  return abi.slice().sort((a, b) => rank[a.type] - rank[b.type] || byName(a, b));
}

const banking = contract("contracts/Banking.sol", "Banking");
const bankingAbi = ordered(banking.abi);
{
  const ctors = bankingAbi.filter((e) => e.type === "constructor");
  if (ctors.length !== 1 || ctors[0].inputs.length !== 0 || ctors[0].stateMutability !== "nonpayable") {
    fail("Banking must have one constructor without inputs that accepts no value");
  }
  const events = bankingAbi.filter((e) => e.type === "event").map((e) => [e.name, signature(e), e.anonymous]);
  const wantEvents = Object.entries(bankingEvents);
  if (JSON.stringify(events) !== JSON.stringify(wantEvents.map(([n, s]) => [n, s, false]))) {
    fail("Banking events differ from the expected set: " + JSON.stringify(events));
  }
  const ids = banking.evm.methodIdentifiers;
  if (JSON.stringify(ids) !== JSON.stringify(bankingFunctions)) {
    fail("Banking functions differ from the expected set: " + JSON.stringify(ids));
  }
  if (bankingAbi.length !== 1 + wantEvents.length + Object.keys(bankingFunctions).length) {
    fail("Banking ABI has unexpected entries");
  }
}

const token = contract("contracts/test/TestToken.sol", "TestToken");
const doubleDepositor = contract("contracts/test/DoubleDepositor.sol", "DoubleDepositor");
const heightDepositor = contract("contracts/test/HeightDepositor.sol", "HeightDepositor");
const erc20 = contract("@openzeppelin/contracts/token/ERC20/ERC20.sol", "ERC20");

function hex(object) {
  if (!/^[0-9a-f]+$/.test(object)) fail("creation code is not plain hex (unlinked library?)");
  return "0x" + object;
}

fs.mkdirSync(outDir, { recursive: true });
const files = {
  "Banking.abi.json": JSON.stringify(bankingAbi),
  "Banking.bin": hex(banking.evm.bytecode.object),
  "ERC20.abi.json": JSON.stringify(ordered(erc20.abi)),
  "TestToken.abi.json": JSON.stringify(ordered(token.abi)),
  "TestToken.bin": hex(token.evm.bytecode.object),
  "DoubleDepositor.abi.json": JSON.stringify(ordered(doubleDepositor.abi)),
  "DoubleDepositor.bin": hex(doubleDepositor.evm.bytecode.object),
  "HeightDepositor.abi.json": JSON.stringify(ordered(heightDepositor.abi)),
  "HeightDepositor.bin": hex(heightDepositor.evm.bytecode.object),
};
for (const [name, text] of Object.entries(files)) {
  fs.writeFileSync(path.join(outDir, name), text + "\n");
}
