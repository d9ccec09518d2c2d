#pragma once
// The configuration centre of end-to-end tests: a root node of the test's own in the test run's
// ZooKeeper (its address from test::ZkServers), removed with all below it after the test, and
// the companion stand-in program answering with that ensemble and those roots.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pelkin/storage/zookeeper/zk_manager.h"
#include "test/support/child_process.h"
#include "test/support/temp_dir.h"

namespace test {

// The companion stand-in program, in a directory of its own; its request records are lines on
// its standard output. The destructor stops it.
class Companion {
 public:
  Companion(const std::string& zk, const std::string& config_root, const std::string& service_root);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Waits for the port file; the base URL.
  std::string Url();
  std::string Records() const;

 private:
  const TempDir tmp_{"companion"};
  std::string dir_;
  ChildProcess proc_;
};

// A test with the root node "/<prefix>_<test name>_<pid>" in the test ZooKeeper.
class CentreTest : public ::testing::Test {
 protected:
  explicit CentreTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;

  // Creates the node with its parents, or replaces its value: the push id and the text.
  void Put(const std::string& path, const std::string& push_id, const std::string& text);
  bool Exists(const std::string& path);

  std::string root_;
  std::shared_ptr<pelkin::storage::zookeeper::ZkManager> zk_;

 private:
  std::string prefix_;
};

}  // namespace test
