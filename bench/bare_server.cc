// bench_bare_server: the reference for the benchmark. A bare gRPC server over the same method
// ("/utils.BraskCall/call") and the same gRPC API as the framework server (the callback API),
// answering every call at once, on the task that received it, with an empty response that
// carries the request's handle. Nothing else runs in the process.
//
//   bench_bare_server <port-file> [hop|hop2]
//       listens on 127.0.0.1, any free port, writes the port into <port-file> and serves until
//       SIGTERM or SIGINT.
//       hop:  every call is answered by a task of a pool of 128 instead, the smallest form of the
//             framework's hand-over to a request task;
//       hop2: that task also hands the call to a second task (a pool of 64, as a session worker)
//             and waits for it before it answers.
//   The two modes show what the hand-overs alone cost, with nothing else in the call.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include "brask/utils/rpc.h"

namespace {

std::atomic<bool> g_stop{false};

// A fixed set of tasks taking jobs from one queue, as the framework's request pool does.
class Pool {
 public:
  explicit Pool(int tasks) {
    for (int i = 0; i < tasks; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ready_.wait(lk, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

enum class Mode { kInline, kHop, kHop2 };

class Bare final : public grpc::Service {
 public:
  explicit Bare(Mode mode) : mode_(mode) {
    if (mode_ != Mode::kInline) requests_ = std::make_unique<Pool>(128);
    if (mode_ == Mode::kHop2) workers_ = std::make_unique<Pool>(64);
    AddMethod(new grpc::internal::RpcServiceMethod(brask::utils::kBraskCallMethod,
                                                   grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodCallback(
        0, new grpc::internal::CallbackUnaryHandler<brask::utils::ReqData, brask::utils::ResData>(
               [this](grpc::CallbackServerContext* ctx, const brask::utils::ReqData* req,
                      brask::utils::ResData* res) {
                 grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
                 if (mode_ == Mode::kInline) {
                   Answer(req, res, r);
                 } else {
                   requests_->Submit([this, req, res, r] {
                     if (mode_ == Mode::kHop2) WaitForWorker();
                     Answer(req, res, r);
                   });
                 }
                 return r;
               }));
  }

 private:
  static void Answer(const brask::utils::ReqData* req, brask::utils::ResData* res,
                     grpc::ServerUnaryReactor* r) {
    res->S.emplace();
    if (req->S) res->S->H = req->S->H;
    r->Finish(grpc::Status::OK);
  }

  // The request task's wait for a job of the second pool, as for a session worker's result.
  void WaitForWorker() {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    workers_->Submit([&] {
      {
        std::lock_guard lk(mu);
        done = true;
      }
      cv.notify_one();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }

  const Mode mode_;
  std::unique_ptr<Pool> requests_;
  std::unique_ptr<Pool> workers_;
};

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::kInline;
  if (argc == 3 && std::strcmp(argv[2], "hop") == 0) mode = Mode::kHop;
  if (argc == 3 && std::strcmp(argv[2], "hop2") == 0) mode = Mode::kHop2;
  if (argc < 2 || argc > 3 || (argc == 3 && mode == Mode::kInline)) {
    std::fprintf(stderr, "usage: %s <port-file> [hop|hop2]\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGINT, [](int) { g_stop = true; });
  Bare impl(mode);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(4 << 20);
  builder.SetMaxSendMessageSize(4 << 20);
  brask::utils::RegisterBraskProto();
  builder.RegisterService(&impl);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::ofstream(argv[1]) << port << "\n";
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
