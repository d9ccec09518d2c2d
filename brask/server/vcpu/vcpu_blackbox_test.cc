// The echo test service with the virtual-CPU estimate switched on, as a real process: its
// companion file is read from the working directory, top runs from a process that runs gRPC
// threads, and every response carries "vcpu".
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/eventually.h"
#include "brask/server/vcpu/hardware.h"
#include "brask/utils/rpc.h"
#include "test/support/child_process.h"
#include "test/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using test::ReadFile;

// The echo service started in its own scratch directory, which is also its working directory.
class Svc {
 public:
  Svc(const std::string& svc_section, const std::string& companion)
      : dir_(tmp_.path()), proc_(Spawn(dir_, svc_section, companion)) {}
  ~Svc() { proc_.Kill(); }
  std::string err() const { return ReadFile(dir_ + "/err.txt"); }
  std::string out() const { return ReadFile(dir_ + "/out.txt"); }

  // Waits for serving; the address comes from the start-up lines. False when the process ended.
  bool WaitServing() {
    auto ready = [&] {
      const std::string e = err();
      return e.find("blocking for grpcserver.Serve") != std::string::npos &&
             e.find("host2ip->ip:") != std::string::npos;
    };
    base::Eventually([&] { return ready() || proc_.Ended(); }, 30s);
    if (!ready()) return false;
    const std::string e = err();
    std::size_t at = e.find("host2ip->ip:") + 12;
    std::size_t comma = e.find(",port:", at);
    std::size_t nl = e.find('\n', comma);
    addr_ = e.substr(at, comma - at) + ":" + e.substr(comma + 6, nl - comma - 6);
    return true;
  }
  int Wait() { return proc_.Wait(30s); }
  brask::utils::ResData Call(const std::string& op) {
    if (!ch_) ch_ = grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
    auto stub = brask::utils::NewBraskCallClient(ch_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    brask::utils::ReqData req;
    req.Op = op;
    brask::utils::ResData res;
    grpc::Status st = stub->Call(&ctx, req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

 private:
  // The echo service started in its own scratch directory, which is also its working directory.
  static test::ChildProcess::Options Spawn(const std::string& dir, const std::string& svc_section,
                                           const std::string& companion) {
    std::ofstream(dir + "/svc.toml")
        << "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" << dir << "/svc.log\"\n"
        << "[svc]\nhost = \"127.0.0.1\"\n"
        << svc_section << "\n[trace]\nable = 0\n[mulvo]\nable = 0\n";
    if (!companion.empty()) std::ofstream(dir + "/brask.toml") << companion;
    test::ChildProcess::Options o;
    o.argv = {BRASK_TESTSVC_PATH,
              "-m",
              "0",
              "-c",
              dir + "/svc.toml",
              "-p",
              "p",
              "-g",
              "g",
              "-s",
              "svc",
              "-u",
              "http://x"};
    o.cwd = dir;
    o.stdout_path = dir + "/out.txt";
    o.stderr_path = dir + "/err.txt";
    return o;
  }

  ::test::TempDir tmp_{"brask_vcpu"};
  std::string dir_, addr_;
  test::ChildProcess proc_;
  std::shared_ptr<grpc::Channel> ch_;
};

bool TopInstalled() { return access("/usr/bin/top", X_OK) == 0 || access("/bin/top", X_OK) == 0; }

TEST(VCpuBlackBoxTest, ResponsesCarryTheEstimate) {
  if (!TopInstalled()) GTEST_SKIP() << "top is not installed";
  // Score this host's own processor model, so that the line "cpuScore:" shows the table was used.
  brask::server::HardWareCollector hw;
  ASSERT_TRUE(hw.Init().ok());
  auto models = hw.GetModel();
  ASSERT_TRUE(models.ok());
  const std::string companion =
      "[cpu]\n\"" + models->front() + "\" = 1000\n\"another model\" = 3\n";
  Svc svc("vcpu = 1\nvcpu-i = 20\n", companion);
  ASSERT_TRUE(svc.WaitServing()) << svc.err() << svc.out();
  std::string err = svc.err();
  EXPECT_NE(err.find("cpuScore:1000\n"), std::string::npos) << err;
  EXPECT_NE(err.find("vCpuManager:map["), std::string::npos) << err;

  // Once the warm-up is over (10 samples) the estimate is positive: process 1 does not use
  // all of this host's processors.
  int64_t vcpu = 0;
  base::Eventually(
      [&] {
        for (const char* op : {"hello", "ping"}) {
          brask::utils::ResData res = svc.Call(op);
          EXPECT_EQ(res.Param.count("vcpu"), 1u) << op;
          if (res.Param.count("vcpu") == 0) return true;  // reported above; stop asking
          const std::string& text = res.Param.at("vcpu");
          std::size_t used = 0;
          vcpu = std::stoll(text, &used);
          EXPECT_EQ(used, text.size()) << text;
        }
        return vcpu > 0;
      },
      30s);
  EXPECT_GT(vcpu, 0);
}

TEST(VCpuBlackBoxTest, OffLeavesResponsesAloneAndABadIntervalStopsTheStart) {
  {
    Svc svc("vcpu = 0\n", "");
    ASSERT_TRUE(svc.WaitServing()) << svc.err() << svc.out();
    EXPECT_EQ(svc.Call("hello").Param.count("vcpu"), 0u);
    EXPECT_NE(svc.err().find("vCpuManager is disable"), std::string::npos);
  }
  {
    Svc svc("vcpu = 1\nvcpu-i = 0\n", "");
    svc.Wait();
    EXPECT_NE(svc.out().find("svc.vcpu-i is 0"), std::string::npos) << svc.out() << svc.err();
  }
}

}  // namespace
