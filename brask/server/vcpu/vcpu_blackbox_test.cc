// The echo test service with the virtual-CPU estimate switched on, as a real process: its
// companion file is read from the working directory, top runs from a process that runs gRPC
// threads, and every response carries "vcpu".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "brask/server/vcpu/hardware.h"
#include "brask/utils/rpc.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The echo service started in its own scratch directory, which is also its working directory.
class Svc {
 public:
  Svc(const std::string& svc_section, const std::string& companion) {
    char tmpl[] = "/tmp/brask_vcpu_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/svc.toml")
        << "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" << dir_ << "/svc.log\"\n"
        << "[svc]\nhost = \"127.0.0.1\"\n" << svc_section << "\n[trace]\nable = 0\n[mulvo]\nable = 0\n";
    if (!companion.empty()) std::ofstream(dir_ + "/brask.toml") << companion;
    std::vector<std::string> argv_s = {BRASK_TESTSVC_PATH, "-m", "0", "-c", dir_ + "/svc.toml",
                                       "-p", "p", "-g", "g", "-s", "svc", "-u", "http://x"};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Svc() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string err() const { return ReadFile(dir_ + "/err.txt"); }
  std::string out() const { return ReadFile(dir_ + "/out.txt"); }

  // Waits for serving; the address comes from the start-up lines. False when the process ended.
  bool WaitServing() {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      std::string e = err();
      std::size_t at = e.find("host2ip->ip:");
      if (e.find("blocking for grpcserver.Serve") != std::string::npos && at != std::string::npos) {
        at += 12;
        std::size_t comma = e.find(",port:", at);
        std::size_t nl = e.find('\n', comma);
        addr_ = e.substr(at, comma - at) + ":" + e.substr(comma + 6, nl - comma - 6);
        return true;
      }
      if (Ended()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool Ended() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  int Wait() {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (Ended()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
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
  std::string dir_, addr_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::shared_ptr<grpc::Channel> ch_;
};

bool TopInstalled() {
  return access("/usr/bin/top", X_OK) == 0 || access("/bin/top", X_OK) == 0;
}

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
  for (auto end = std::chrono::steady_clock::now() + 30s;
       vcpu <= 0 && std::chrono::steady_clock::now() < end;) {
    for (const char* op : {"hello", "ping"}) {
      brask::utils::ResData res = svc.Call(op);
      ASSERT_EQ(res.Param.count("vcpu"), 1u) << op;
      const std::string& text = res.Param.at("vcpu");
      std::size_t used = 0;
      vcpu = std::stoll(text, &used);
      EXPECT_EQ(used, text.size()) << text;
    }
    std::this_thread::sleep_for(20ms);
  }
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
