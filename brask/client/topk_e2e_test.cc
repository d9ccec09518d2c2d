// The top-K balancer against two real brask_testsvc processes (fixture client_vcpu_svcs) that
// report their spare virtual CPU, this host's processor scored 1000 and 10: once probes have
// brought both estimates, one-shot calls go to the larger one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/eventually.h"
#include "brask/client/caller.h"
#include "brask/client/topk_lb.h"
#include "test/support/case_temp_dir.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> VcpuSvcAddrs() {
  std::vector<std::string> out;
  const char* dir = std::getenv("CLIENT_VCPU_SVC_DIR");
  if (!dir) return out;
  std::ifstream in(std::string(dir) + "/addrs");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(TopKEndToEndTest, MostCallsGoToTheLargerSpareVirtualCpu) {
  if (access("/usr/bin/top", X_OK) != 0 && access("/bin/top", X_OK) != 0)
    GTEST_SKIP() << "top is not installed: the services report no estimate";
  const auto svcs = VcpuSvcAddrs();
  ASSERT_EQ(svcs.size(), 2u) << "fixture client_vcpu_svcs did not run";
  const std::string& big = svcs[0];
  const std::string& small = svcs[1];
  const std::string path = test::CaseTempDir("topk_e2e_test") + "/cli.toml";
  std::ofstream(path) << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << path
                      << ".log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\nlb-mode = 4\n"
                      << "ping = 50\nconn-timeout = 5000\ntaddrs = \"vcpusvc@" << small << ";"
                      << big << "\"\n";
  auto c = NewClient("cli", 0, {utils::WithCfgName(path)});
  ASSERT_TRUE(c.ok()) << c.status().text();
  auto caller = NewCaller(*c);
  auto req = NewReq();
  ASSERT_TRUE(caller->Call("vcpusvc", "hello", req, 5s).err.ok());  // looked up: probes start
  auto* lb = dynamic_cast<topKLB*>(&(*c)->lb().lbi());
  ASSERT_NE(lb, nullptr);
  auto score = [&](const std::string& a) { return lb->getData("vcpusvc", a).first; };
  // The services publish 0 while their estimate warms up (ten samples of top).
  ASSERT_TRUE(base::Eventually([&] { return score(small) > 0 && score(big) > score(small); }, 60s))
      << score(big) << " " << score(small);

  int to_big = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = NewReq();
    CallResult res = caller->Call("vcpusvc", "hello", r, 5s);
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    to_big += res.res.GetPeerIp().first == big;
  }
  EXPECT_GE(to_big, 16) << score(big) << " " << score(small);
  DestroyClient(**c);
}

}  // namespace
}  // namespace brask::client
