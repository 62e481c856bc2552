#pragma once
// Test fixture: a private anvil node on a free loopback port, and the cast command-line client
// as an independent oracle. Both run as child processes started with argument vectors (no
// shell), so no test input is ever parsed as a command.
#include "support/ports.hpp"
#include "util/error.hpp"

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The first accounts of anvil's well-known test mnemonic (test keys only, funded by anvil).
inline constexpr std::array<std::string_view, 3> kDevKeys = {
    "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80",
    "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d",
    "0x5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a",
};
inline constexpr std::array<std::string_view, 3> kDevAddresses = {
    "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
    "0x70997970C51812dc3A010C7d01b50e0d17dc79C8",
    "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC",
};
inline constexpr uint64_t kAnvilChainID = 31337;

// COFFER_ANVIL / COFFER_CAST, else the pinned tools of the source tree.
std::string AnvilPath();
std::string CastPath();

// The node is killed when the thread that started it ends (and with the test process), so a
// crashed test leaves no node behind: start it from the thread that owns the fixture.
class Anvil {
 public:
  // Starts `anvil --port <free port> --silent <extraArgs...>` and waits until it answers
  // JSON-RPC; throws std::runtime_error when it does not come up.
  explicit Anvil(std::vector<std::string> extraArgs = {});
  ~Anvil();  // kills the node
  Anvil(const Anvil&) = delete;
  Anvil& operator=(const Anvil&) = delete;

  int Port() const { return port_; }
  std::string WsUrl() const;    // ws://127.0.0.1:<port>
  std::string HttpUrl() const;  // http://127.0.0.1:<port>
  bool Running() const { return pid_ > 0; }

  // Kills the node by its process id and waits for it (a node outage), and removes the states
  // it kept on disk.
  void Stop();
  // Starts it again on the same port (fresh chain state) and waits until it answers.
  util::Error Start();

 private:
  util::Error Spawn();
  std::vector<std::string> extraArgs_;
  // Where the node keeps the states it moves out of memory (--cache-path). Its own folder: a
  // long chain writes gigabytes there, and a node killed by signal never removes them itself.
  std::string cacheDir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs cast with args; its standard output with trailing white space removed, or an error
// with its exit status and standard error.
util::Result<std::string> Cast(const std::vector<std::string>& args);
// As Cast, but throws std::runtime_error on failure (for test bodies).
std::string RunCast(const std::vector<std::string>& args);

}  // namespace testsupport
