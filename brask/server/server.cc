#include "brask/server/server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include "base/format.h"
#include "brask/server/admin.h"
#include "brask/server/callserver.h"
#include "brask/server/closer.h"
#include "brask/server/process.h"
#include "brask/server/std_lines.h"
#include "brask/server/toolbox.h"
#include "brask/server/vcpu/vcpu.h"
#include "brask/utils/host.h"
#include "brask/utils/logger.h"
#include "brask/utils/rpc.h"

namespace brask::server {
namespace {

using base::Sprintf;
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kSelfCheckLimit = std::chrono::seconds(3);

class CallService final : public utils::BraskCallServer {
 public:
  explicit CallService(callserver& cs) : cs_(cs) {}
  grpc::Status Call(grpc::ServerContext* ctx, utils::ReqData* req, utils::ResData* res) override {
    base::Status st = cs_.Call(PeerFromGrpc(ctx->peer()), req, res);
    if (!st.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, st.text());
    return grpc::Status::OK;
  }

 private:
  callserver& cs_;
};

// Counts the calls that the gRPC server holds, from the start of a call until its last byte is
// sent, so that the drain knows when only idle connections are left.
std::atomic<int64_t> g_live_calls{0};

class CallCounter final : public grpc::experimental::Interceptor {
 public:
  CallCounter() { g_live_calls.fetch_add(1); }
  ~CallCounter() override { g_live_calls.fetch_sub(1); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

class CallCounterFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new CallCounter();
  }
};

class AdminService final : public utils::ToolBoxServer {
 public:
  grpc::Status Cmdserver(grpc::ServerContext*, utils::Request* req, utils::Response* res) override {
    auto body = server::Cmdserver(*req);
    if (!body.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, body.status().text());
    res->Body = std::move(*body);
    return grpc::Status::OK;
  }
};

}  // namespace

struct BraskServer::Impl {
  std::unique_ptr<callserver> cs;
  std::unique_ptr<CallService> call_impl;
  AdminService admin_impl;
  std::unique_ptr<grpc::Service> call_svc, admin_svc;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::unique_ptr<grpc::Server> grpc;
  std::thread serving;

  std::mutex mu;
  std::condition_variable cv;
  bool accept_ended = false;  // guarded by mu
  bool stopping = false;      // guarded by mu: Shutdown started or done
  bool released = false;      // guarded by mu
  base::Status serve_err;     // written by the serving task before it ends

  // Stops taking connections and calls, waits for the calls in flight (at most kDrainLimit;
  // later ones are cancelled) and ends serving. Idempotent; any task.
  void Drain(Listener* lis) {
    {
      std::unique_lock lk(mu);
      if (stopping || !grpc) return;
      stopping = true;
    }
    if (lis) lis->Stop();
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return accept_ended; });
    }
    // Graceful stop: no new calls; the calls in flight may finish within kDrainLimit. Once they
    // have, the connections left are idle: close them rather than wait for each client to go.
    auto limit = std::chrono::steady_clock::now() + kDrainLimit;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      grpc->Shutdown(std::chrono::system_clock::now() + kDrainLimit);
      done.store(true);
    });
    while (!done.load() && g_live_calls.load() > 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done.load()) grpc_server_cancel_all_calls(grpc->c_server());
    stopper.join();
  }
};

BraskServer::BraskServer() : impl_(std::make_unique<Impl>()) {}
BraskServer::~BraskServer() {
  if (impl_ && impl_->serving.joinable()) impl_->serving.join();
}

base::Status BraskServer::Run(BootConfig bc, UserInterface& handler, std::vector<ServerOption> opts) {
  EnsureProcessStarted();
  Impl& x = *impl_;
  auto fail = [](base::Status st) {
    StartFailed();
    return st;
  };
  // 1-3. Boot configuration.
  utils::flushStatus("brask_initializing");
  BcCheckResult checked = bcCheck(bc, BootFlags::FromCommandLine());
  if (!checked.err.ok()) return fail(checked.err);
  bc = checked.bc;
  if (bc.CfgMode == 0 && !bc.CfgData.CfgName.empty())
    bc.CfgData.CfgName = utils::fileNamePreProcessing(bc.CfgData.CfgName);

  // 4-6. ToolBox.
  UserImpl = &handler;
  Bc = bc;
  auto tb = std::make_shared<ToolBox>();
  if (base::Status st = tb->Init(bc); !st.ok()) return fail(st);
  auto o = std::make_shared<options>();
  for (auto& opt : opts)
    if (opt) opt(*o);
  Opts = o;
  Toolbox = tb;
  utils::Logger& log = *tb->Log;
  log.Infof("toolbox init complete.");
  log.Warnf("bcCheck:%v\n", checked.warning.empty() ? std::string("<nil>") : checked.warning);

  // 7-8. The service's Init, and its Finit as a closer.
  utils::flushStatus("user_initializing");
  if (base::Status st = handler.Init(*tb); !st.ok()) return fail(st);
  addKillerCheck(kKillerHigh, "srv.Finit", [this, &handler, tb] {
    // Calls still running must not reach a finalised service.
    StdLine("about to stop taking calls and drain the calls in flight");
    impl_->Drain(tb->lis.get());
    if (base::Status st = handler.Finit(); !st.ok()) tb->Log->Errorw("srv.Finit failed", "err", st);
  });

  // 9-11. The pipeline.
  StdLine("about to x.run");
  log.Infof("about to x.run\n");
  x.cs = std::make_unique<callserver>(
      *tb, handler, TraceMeta{tb->NetManager.GetIp(), tb->NetManager.GetPort(), bc.CfgData.Service}, o);
  StdLine("about init interceptor\n");
  StdLine("success init interceptor\n");

  // 12-14. The gRPC server.
  const GrpcOpt& g = grpcOptInst();
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  if (int64_t t = GRPCTIMEOUT().load(); t > 0)
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, static_cast<int>(t * 1000));
  if (g.keepaliveTime.count() != 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(g.keepaliveTime.count()));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                               static_cast<int>(g.keepaliveTimeout.count()));
  }
  if (g.maxConcurrentStreams != 0)
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(g.maxConcurrentStreams));
  builder.SetMaxReceiveMessageSize(static_cast<int>(std::min<int64_t>(g.maxReceiveMessageSize, INT32_MAX)));
  builder.SetMaxSendMessageSize(static_cast<int>(std::min<int64_t>(g.maxSendMessageSize, INT32_MAX)));
  if (g.initialWindowSize > 0)
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, g.initialWindowSize);
  if (g.writeBufferSize > 0)
    builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE,
                               static_cast<int>(std::min<int64_t>(g.writeBufferSize, INT32_MAX)));
  if (g.readBufferSize > 0)
    builder.AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE,
                               static_cast<int>(std::min<int64_t>(g.readBufferSize, INT32_MAX)));
  StdLine(Sprintf("about to call grpc.NewServer(opts...),maxRecv:%v,maxSend:%v\n",
                  g.maxReceiveMessageSize, g.maxSendMessageSize));
  {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
    counters.push_back(std::make_unique<CallCounterFactory>());
    builder.experimental().SetInterceptorCreators(std::move(counters));
  }
  x.acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      grpc::InsecureServerCredentials());
  addKillerCheck(kKillerNormal, "grpcserver", [this, tb] {
    StdLine("about to stop grpcserver");
    impl_->Drain(tb->lis.get());
  });
  StdLine("about to call utils.RegisterBraskCallServer(x.grpcserver, srv)\n");
  x.call_impl = std::make_unique<CallService>(*x.cs);
  x.call_svc = utils::RegisterBraskCallServer(builder, x.call_impl.get());
  x.admin_svc = utils::RegisterToolBoxServer(builder, &x.admin_impl);
  StdLine("about to call reflection.Register(x.grpcserver)\n");
  x.grpc = builder.BuildAndStart();
  if (!x.grpc) return fail(base::Status("can't start the grpc server"));

  // 15. User callbacks (none are registered in this build).
  StdLine("about to exec userCallback");
  StdLine("deal with UserHighPriority\n");
  StdLine("deal with UserNormalPriority\n");
  StdLine("deal with UserLowPriority\n");

  // 16. Serving: our accept loop hands each connection to gRPC.
  StdLine("about to call x.grpcserver.Serve");
  Listener* lis = tb->lis.get();
  x.serving = std::thread([&x, lis] {
    base::Status st = lis->AcceptLoop([&x, lis](int fd) {
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
      p.listener_fd = lis->fd();
      p.fd = fd;
      x.acceptor->HandleNewConnection(&p);
    });
    bool stopped;
    {
      std::lock_guard lk(x.mu);
      x.accept_ended = true;
      stopped = x.stopping;
      x.serve_err = st;
    }
    x.cv.notify_all();
    if (stopped && st.ok()) x.grpc->Wait();  // ends once the drain is complete
  });

  // 17. Self health check.
  const std::string addr = lis->addr();
  StdLine(Sprintf("about to check if the grpc service(%v) is started\n", addr));
  auto deadline = std::chrono::steady_clock::now() + kSelfCheckLimit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      FatalExit(Sprintf("deadlineExceed when check grpc server(%v)\n", addr));
    if (healthCheck(addr, deadline)) break;
    StdLine(Sprintf("about to reconfirm if the grpc service(%v) is started successfully\n", addr));
  }
  StdLine(Sprintf("grpc server(%v) started successfully\n", addr));

  // 18. Deployment verification (off in this build: the toolbox refuses it when switched on).
  utils::flushStatus("bvt_checking");

  // 19. Registration (no entry is ever noted in this build: only the first line).
  StdLine(Sprintf("about to call pelkinadapter.Register(%v)\n", addr));

  // 20-22. Deferred capacity tasks, then the release closer.
  StdLine("about to exec fcDelayInst");
  fcDelay().exec();
  globalStart().Set(base::Clock::Real().Now());  // the virtual-CPU start-up rate counts from here
  addKillerCheck(kKillerLast, "WaitForExit", [this] {
    {
      std::lock_guard lk(impl_->mu);
      impl_->released = true;
    }
    impl_->cv.notify_all();
  });

  // 23-27. Serve until the shutdown sequence ends serving and releases Run.
  StdLine("blocking for grpcserver.Serve");
  utils::flushStatus("brask_done");
  StartCompleted();
  x.serving.join();
  StdLine("success stop grpc graceful.");
  StdLine("Waiting for exit.");
  {
    std::unique_lock lk(x.mu);
    x.cv.wait(lk, [&] { return x.released; });
  }
  StdLine("all mission complete.");
  return x.serve_err;
}

}  // namespace brask::server
