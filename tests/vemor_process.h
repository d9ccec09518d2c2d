#pragma once
// A vemor process for end-to-end tests: writes the configuration into a fresh directory, starts
// the built program there with standard output and error in files, waits for it to serve and
// speaks gRPC to it. The destructor kills a process still running.
//
// One object per test, used from the test's task. Waits poll the output files (bounded).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/eventually.h"
#include "brask/utils/rpc.h"
#include "test/support/child_process.h"
#include "test/support/status_file.h"
#include "test/support/temp_dir.h"

namespace vemor::e2e {

using namespace std::chrono_literals;

using test::ReadFile;

// The bundled configuration's shape, with a free port and the log in the run directory.
inline std::string TestConfig(int max = 2, const std::string& extra = "") {
  return "[log]\nlevel = \"info\"\nfile = \"vemor.log\"\nasync = 0\n"
         "[aiservice]\nhost = \"127.0.0.1\"\nport = 0\n"
         "[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = " +
         std::to_string(max) +
         "\nttl = 15000\n"
         "[trace]\nable = 0\n[mulvo]\nable = 0\n"
         "[vemor]\ncatchOn = false\nwrapperTrace = false\n"
         "[auth]\nsprellCtrl = false\nmeterCtrl = false\n"
         "[resource]\nable = false\n" +
         extra;
}

class VemorProcess {
 public:
  // args: the command line after the program name; "CFG" stands for the written configuration.
  // lib_dir: where libwrapper.so is found (LD_LIBRARY_PATH, followed by the codec plug-ins'
  // directory).
  // prepare: called with the run directory before the program starts there.
  VemorProcess(const std::string& config, std::vector<std::string> args,
               const std::string& lib_dir = VEMOR_WRAPPER_DIR, std::vector<std::string> env = {},
               const std::function<void(const std::string& dir)>& prepare = {})
      : dir_(MakeDir(tmp_.path(), prepare)),
        proc_(Spawn(dir_, config, std::move(args), lib_dir, std::move(env))) {}
  VemorProcess(const VemorProcess&) = delete;
  VemorProcess& operator=(const VemorProcess&) = delete;

  std::string out() const { return ReadFile(dir_ + "/out.txt"); }
  std::string err() const { return ReadFile(dir_ + "/err.txt"); }
  std::string log() const { return ReadFile(dir_ + "/vemor.log"); }
  const std::string& dir() const { return dir_; }
  void Signal(int sig) const { proc_.Signal(sig); }

  // Exit status, or -1 on a time-out or a signal.
  int Wait(std::chrono::milliseconds limit = 30s) { return proc_.Wait(limit); }

  // Waits until standard error says the server serves, and takes the address from it.
  bool WaitServing(std::chrono::milliseconds limit = 30s) {
    const std::string ready = "blocking for grpcserver.Serve";
    base::Eventually([&] { return err().find(ready) != std::string::npos || proc_.Ended(); },
                     limit);
    std::string e = err();
    if (e.find(ready) == std::string::npos) return false;
    std::size_t at = e.find("host2ip->ip:");
    if (at == std::string::npos) return false;
    at += 12;
    std::size_t comma = e.find(",port:", at);
    std::size_t nl = e.find('\n', comma);
    if (comma == std::string::npos || nl == std::string::npos) return false;
    addr_ = e.substr(at, comma - at) + ":" + e.substr(comma + 6, nl - comma - 6);
    channel_ = grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
    stub_ = brask::utils::NewBraskCallClient(channel_);
    return true;
  }
  // Waits until standard output holds `what`.
  bool WaitOut(const std::string& what, std::chrono::milliseconds limit = 30s) {
    base::Eventually([&] { return out().find(what) != std::string::npos || proc_.Ended(); }, limit);
    return out().find(what) != std::string::npos;
  }

  const std::string& addr() const { return addr_; }

  grpc::Status Call(const brask::utils::ReqData& req, brask::utils::ResData* res,
                    std::chrono::milliseconds deadline = 20s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    res->Reset();
    return stub_->Call(&ctx, req, res);
  }

  // A new session's first request, repeated (for up to `limit`) while the service refuses it with
  // 10110 "service license not enough": an ended session's licence comes back on the service's
  // release task, which may run after that session's last answer left. Tests that start a session
  // after another one ended, at full capacity, start it with this.
  grpc::Status CallWhenFree(const brask::utils::ReqData& req, brask::utils::ResData* res,
                            std::chrono::milliseconds limit = 30s) {
    grpc::Status st;
    base::Eventually(
        [&] {
          st = Call(req, res);
          return !st.ok() || res->Code != kLicenceNotEnough;
        },
        limit);
    return st;
  }
  static constexpr int kLicenceNotEnough = 10110;

 private:
  static std::string MakeDir(const std::string& dir,
                             const std::function<void(const std::string&)>& prepare) {
    if (prepare) prepare(dir);
    return dir;
  }
  // The program runs in its own directory (logs, header-pass file).
  static test::ChildProcess::Options Spawn(const std::string& dir, const std::string& config,
                                           std::vector<std::string> args,
                                           const std::string& lib_dir,
                                           std::vector<std::string> env) {
    std::ofstream(dir + "/vemor.toml") << config;
    // Every run reads its own start phases (the tests that start vemor hold CTest's lock on it).
    test::ClearStatusFile();
    test::ChildProcess::Options o;
    o.argv = {VEMOR_BIN};
    for (auto& a : args) o.argv.push_back(a == "CFG" ? dir + "/vemor.toml" : a);
    // The dispatcher opens the codec plug-ins by name from the second directory, as in production.
    o.env = {"LD_LIBRARY_PATH=" + lib_dir + ":" VEMOR_CODEC_DIR};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.cwd = dir;
    o.stdout_path = dir + "/out.txt";
    o.stderr_path = dir + "/err.txt";
    return o;
  }

  const test::TempDir tmp_{"vemor_e2e"};  // goes after the process
  std::string dir_, addr_;
  test::ChildProcess proc_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<brask::utils::BraskCallClient> stub_;
};

// The usual command line of a native start.
inline std::vector<std::string> StartArgs() {
  return {"-m", "0",    "-c", "CFG",       "-p", "demo",
          "-g", "demo", "-s", "aiservice", "-u", "http://127.0.0.1:1"};
}

}  // namespace vemor::e2e
