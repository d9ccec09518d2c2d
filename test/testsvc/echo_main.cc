// brask_testsvc: a small echo service on the framework server, started as a real process by
// the server's black-box tests.
//
// Operations: "fail" (error with parameter "text"), "null" (neither response nor error),
// "throw" (throws), "sleep" (waits parameter "ms" milliseconds, then echoes); any other
// operation echoes: the response carries the request's parameters and data items plus "op",
// "seenHandle" and "seenPeer" (the handle and "PeerAddr" the handler received).
// Standard error gets "echo Init status:<phase of the status file>", "echo sleeping" and, at
// shutdown, "echo Finit inflight:<calls running>".
// ECHO_INIT_FAIL=1 makes Init fail with "echo init failed"; ECHO_LINGER_MS keeps the process
// alive that long after Run returned.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "brask/server/flags.h"
#include "brask/server/records.h"
#include "brask/server/server.h"

namespace {

using brask::utils::Req;
using brask::utils::Res;

class EchoService final : public brask::server::UserInterface {
 public:
  base::Status Init(brask::server::ToolBox&) override {
    std::ifstream status("/brask_status/recording");
    std::string phase((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "echo Init status:%s\n", phase.c_str());
    const char* f = std::getenv("ECHO_INIT_FAIL");
    if (f && std::string(f) == "1") return base::Status("echo init failed");
    return base::Status();
  }

  base::Result<Res> Call(Req& req, brask::utils::Span*) override {
    struct InFlight {
      explicit InFlight(std::atomic<int>& n) : n_(n) { ++n_; }
      ~InFlight() { --n_; }
      std::atomic<int>& n_;
    } in_flight(inflight_);
    const std::string& op = req.Op();
    if (op == "fail") return base::Status(req.GetParam("text").first);
    if (op == "null") return Res();
    if (op == "throw") throw std::runtime_error("echo throws");
    if (op == "sleep") {
      std::fprintf(stderr, "echo sleeping\n");
      long ms = std::strtol(req.GetParam("ms").first.c_str(), nullptr, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    Res res = brask::server::NewRes();
    for (const auto& [k, v] : req.GetAllParam()) res.SetParam(k, v);
    res.SetParam("op", op);
    res.SetParam("seenHandle", req.Handle());
    res.SetParam("seenPeer", req.GetPeerIp().first);
    for (const auto& d : req.Data()) res.AppendData(d);
    return res;
  }

  base::Status Finit() override {
    std::fprintf(stderr, "echo Finit inflight:%d\n", inflight_.load());
    return base::Status();
  }

 private:
  std::atomic<int> inflight_{0};
};

}  // namespace

int main(int argc, char** argv) {
  brask::server::ParseCommandLine(argc, argv);
  EchoService svc;
  brask::server::BraskServer server;
  base::Status st = server.Run({}, svc);
  if (!st.ok()) {
    std::printf("%s\n", st.text().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::fprintf(stderr, "echo exit\n");
  if (const char* linger = std::getenv("ECHO_LINGER_MS")) {
    // Keeps the process alive after Run returned, so that tests can send more signals.
    std::fprintf(stderr, "echo lingering\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(linger, nullptr, 10)));
  }
  return 0;
}
