#pragma once
// A three-node MariaDB Galera cluster on loopback (tests/db/galera_cluster.sh), started once for
// a test binary as a gtest environment: a missing galera-4 leaves it down (tests skip), and it is
// stopped at the end. Nodes are numbered 0..2.
#include "support/anvil.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

class GaleraCluster : public ::testing::Environment {
 public:
  GaleraCluster(std::string script, std::string password)
      : script_(std::move(script)), password_(std::move(password)) {}

  void SetUp() override {
    if (!std::filesystem::exists("/usr/lib/galera/libgalera_smm.so")) return;
    char tmpl[] = "/tmp/coffer-galera.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string ports;
    for (int i = 0; i < 12; ++i) ports += " " + std::to_string(FreeListenPort());
    if (!Run("start " + dir_ + " " + password_ + ports)) return;
    std::ifstream in(dir_ + "/addresses");
    std::string list;
    std::getline(in, list);
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      nodes_.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  void TearDown() override {
    if (dir_.empty()) return;
    Run("stop " + dir_);
    std::filesystem::remove_all(dir_);
  }

  bool Up() const { return nodes_.size() == 3; }
  // host:port of node i.
  const std::string& Node(size_t i) const { return nodes_.at(i); }
  int Port(size_t i) const { return std::stoi(Node(i).substr(Node(i).rfind(':') + 1)); }
  // SIGKILL, as a crash would.
  bool Kill(int node) { return Run("kill " + dir_ + " " + std::to_string(node + 1)); }
  // Starts a killed node again and waits until it has rejoined and synced.
  bool Restart(int node) { return Run("restart " + dir_ + " " + std::to_string(node + 1)); }

 private:
  bool Run(const std::string& args) const {
    return std::system((script_ + " " + args).c_str()) == 0;
  }
  std::string script_;
  std::string password_;
  std::string dir_;
  std::vector<std::string> nodes_;
};

}  // namespace testsupport
