/*
 * Runs the companion program as a child process and gives a test its own ZooKeeper subtree. The
 * child's port file and captured output, both in a temporary folder, carry its address and records
 * back to the test. SetUp must have connected before Put or Exists is used.
 */
#include "test/support/centre.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "test/support/node_value.h"
#include "test/support/zk_server.h"

namespace test {
namespace {

using namespace std::chrono_literals;

struct Quiet : pelkin::log::Logger {
  void Write(pelkin::log::Level, const base::SourceLocation&, std::string_view, const base::FmtArg*,
             std::size_t) override {}
};

}  // namespace

// Members are built in declaration order: the folder, its path, then the process whose arguments
// use that path.
Companion::Companion(const std::string& zk, const std::string& config_root,
                     const std::string& service_root)
    : dir_(tmp_.path()),
      proc_({{COMPANION_BIN, dir_ + "/port", zk, config_root, service_root, "/"},
             {},
             "",
             dir_ + "/out.txt",
             dir_ + "/err.txt"}) {}

Companion::~Companion() { proc_.Stop(5s); }

std::string Companion::Url() {
  int port = 0;
  // Also stops waiting when the child has ended; with no file to read, port stays 0 and the URL
  // ends in ":0".
  base::Eventually([&] { return std::filesystem::exists(dir_ + "/port") || proc_.Ended(); });
  std::ifstream(dir_ + "/port") >> port;
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string Companion::Records() const { return ReadFile(dir_ + "/out.txt"); }

void CentreTest::SetUp() {
  // The pid keeps simultaneous runs apart: prefix "conf", test "Reads", pid 812 give
  // "/conf_Reads_812".
  root_ = "/" + prefix_ + "_" +
          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
          std::to_string(getpid());
  zk_ = pelkin::storage::zookeeper::NewZkManager(
      {{"servers", ZkServers()}, {"session_timeout", "4000"}}, std::make_shared<Quiet>());
  ASSERT_TRUE(zk_->Init().ok());
}

void CentreTest::TearDown() {
  // GoogleTest calls TearDown even after a fatal failure in SetUp.
  if (zk_) (void)zk_->RemoveInRecursive(root_);
}

void CentreTest::Put(const std::string& path, const std::string& push_id, const std::string& text) {
  const std::string value = pelkin::testing::NodeValue(push_id, text);
  ASSERT_TRUE(zk_->SetPathWithData(path, value).ok());
  ASSERT_TRUE(zk_->SetData(path, value).ok());
}

bool CentreTest::Exists(const std::string& path) {
  auto r = zk_->CheckExists(path);
  // A failed check counts as absent.
  return r.ok() && *r;
}

}  // namespace test
