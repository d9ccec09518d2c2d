#include "brask/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/server_interceptor.h>

#include "base/format.h"
#include "base/repeat_limit.h"
#include "brask/server/admin.h"
#include "brask/server/callserver.h"
#include "brask/server/closer.h"
#include "brask/server/conn_guard.h"
#include "brask/server/lbreport/pendral_section.h"
#include "brask/server/process.h"
#include "brask/server/request_pool.h"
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
// After the calls left were cancelled, how long their handlers get to return.
constexpr auto kCancelGrace = std::chrono::milliseconds(500);
// Threads gRPC may start for its synchronous services (admin commands, reflection).
constexpr int kSyncServiceThreads = 8;
// The largest read gRPC makes from a connection, unless "conn-rbuf" asks for more.
constexpr int64_t kMaxReadChunk = 64 << 10;

namespace gx = grpc::experimental;

// Counts the calls of the other services (admin commands, reflection, health) in the guard's
// table from their first step until gRPC lets go of them; the engine calls count themselves.
class CallCounter final : public gx::Interceptor {
 public:
  CallCounter(ConnGuard& guard, gx::ServerRpcInfo* info) : guard_(guard), info_(info) {}
  ~CallCounter() override {
    if (begun_) guard_.End(peer_);
  }
  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (!begun_ && info_->server_context()) {
      peer_ = info_->server_context()->peer();
      begun_ = true;
      guard_.Begin(peer_);
    }
    methods->Proceed();
  }

 private:
  ConnGuard& guard_;
  gx::ServerRpcInfo* const info_;
  std::string peer_;
  bool begun_ = false;
};

class CallCounterFactory final : public gx::ServerInterceptorFactoryInterface {
 public:
  explicit CallCounterFactory(ConnGuard& guard) : guard_(guard) {}
  gx::Interceptor* CreateServerInterceptor(gx::ServerRpcInfo* info) override {
    if (std::strcmp(info->method(), utils::kBraskCallMethod) == 0) return nullptr;
    return new CallCounter(guard_, info);
  }

 private:
  ConnGuard& guard_;  // the server's Impl outlives its gRPC server
};

// "/utils.BraskCall/call" over gRPC's callback API: gRPC's own few tasks decode the call and
// hand it to a request task of the pool; a call that finds no task free and the queue full is
// refused at once. "ping" without a rate fallback never runs a handler and is answered where it
// arrives, and so is a call that the service says it answers at once (AnswersAtOnce). The
// messages pass as bytes so that a request that does not decode fails with the decoder's text,
// as it does for every other method.
class CallService final : public grpc::Service {
 public:
  CallService(callserver& cs, RequestPool& pool, bool ping_inline, std::atomic<int64_t>& live,
              ConnGuard& guard)
      : cs_(cs), pool_(pool), ping_inline_(ping_inline), live_(live), guard_(guard) {
    AddMethod(new grpc::internal::RpcServiceMethod(utils::kBraskCallMethod,
                                                   grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    using Handler = grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>;
    MarkMethodCallback(0, new Handler([this](grpc::CallbackServerContext* ctx,
                                             const grpc::ByteBuffer* req, grpc::ByteBuffer* res) {
                         // The request's bytes are ours to consume.
                         return Start(ctx, const_cast<grpc::ByteBuffer*>(req), res);
                       }));
  }

 private:
  // One call, from its decoding until gRPC is done with it (its last byte sent, or the call
  // cancelled): its messages and its place in the server's count of live calls.
  class Exchange final : public grpc::ServerUnaryReactor {
   public:
    Exchange(std::atomic<int64_t>& live, ConnGuard* guard, std::string peer)
        : live_(live), guard_(guard), peer_(std::move(peer)) {
      live_.fetch_add(1, std::memory_order_relaxed);
      if (guard_) guard_->Begin(peer_);
    }
    void OnDone() override {
      if (guard_) guard_->End(peer_);
      live_.fetch_sub(1, std::memory_order_relaxed);
      delete this;
    }
    void OnCancel() override {}  // the request task looks at the context itself
    // Both reactions are short and never block, so gRPC may run them where the call ends
    // instead of handing them to its executor (one more thread hop per call).
    bool InternalInlineable() override { return true; }

    utils::ReqData req;
    utils::ResData res;

   private:
    std::atomic<int64_t>& live_;
    ConnGuard* const guard_;  // null while the guard is off
    const std::string peer_;
  };

  grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* ctx, grpc::ByteBuffer* in,
                                  grpc::ByteBuffer* out) {
    // The reactor owns itself from here on: gRPC calls OnDone once the call is over, after its
    // Finish, wherever that came from.
    auto* x = guard_.on() ? new Exchange(live_, &guard_, ctx->peer())
                          : new Exchange(live_, nullptr, std::string());
    if (grpc::Status st = grpc::SerializationTraits<utils::ReqData>::Deserialize(in, &x->req);
        !st.ok()) {
      x->Finish(st);
      return x;
    }
    if (ping_inline_ && x->req.Op == "ping") {
      Answer(ctx, *x, out);
      return x;
    }
    // A call the service answers at once (a refusal) is answered here: a hand-over to a request
    // task would cost more than the answer.
    if (cs_.AnswersAtOnce(x->req)) {
      Answer(ctx, *x, out, true);
      return x;
    }
    std::function<void()> job = [this, ctx, x, out] {
      if (ctx->IsCancelled()) {
        x->Finish(grpc::Status::CANCELLED);
        return;
      }
      Answer(ctx, *x, out);
    };
    if (!pool_.TrySubmit(job)) {
      const base::Status st = cs_.Refuse(PeerFromGrpc(ctx->peer()), x->req);
      x->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, st.text()));
    }
    return x;
  }

  // Runs the pipeline and finishes the call with its answer.
  void Answer(grpc::CallbackServerContext* ctx, Exchange& x, grpc::ByteBuffer* out,
              bool at_once = false) {
    const base::Status st = cs_.Call(PeerFromGrpc(ctx->peer()), &x.req, &x.res, at_once);
    if (!st.ok()) {
      x.Finish(grpc::Status(grpc::StatusCode::UNKNOWN, st.text()));
      return;
    }
    bool own_buffer = false;
    x.Finish(grpc::SerializationTraits<utils::ResData>::Serialize(x.res, out, &own_buffer));
  }

  callserver& cs_;
  RequestPool& pool_;
  const bool ping_inline_;
  std::atomic<int64_t>& live_;  // the server's Impl outlives its gRPC server
  ConnGuard& guard_;            // likewise
};

// Applies the toolbox's gRPC settings to the builder.
void ApplyGrpcOpt(const GrpcOpt& g, grpc::ServerBuilder& builder) {
  if (g.connectionTimeout > 0)
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                               static_cast<int>(g.connectionTimeout * 1000));
  if (g.keepaliveTime.count() != 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS,
                               static_cast<int>(g.keepaliveTime.count()));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                               static_cast<int>(g.keepaliveTimeout.count()));
  }
  if (g.maxConcurrentStreams != 0)
    builder.AddChannelArgument(
        GRPC_ARG_MAX_CONCURRENT_STREAMS,
        static_cast<int>(std::min<uint32_t>(g.maxConcurrentStreams, INT32_MAX)));
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<int64_t>(g.maxReceiveMessageSize, INT32_MAX)));
  builder.SetMaxSendMessageSize(
      static_cast<int>(std::min<int64_t>(g.maxSendMessageSize, INT32_MAX)));
  if (g.initialWindowSize > 0)
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, g.initialWindowSize);
  if (g.writeBufferSize > 0)
    builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE,
                               static_cast<int>(std::min<int64_t>(g.writeBufferSize, INT32_MAX)));
  if (g.readBufferSize > 0)
    builder.AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE,
                               static_cast<int>(std::min<int64_t>(g.readBufferSize, INT32_MAX)));
  // gRPC parses a whole read before the calls in it reach ConnGuard: a smaller largest read
  // keeps what a flood makes it hold before the guard cuts the connection small.
  builder.AddChannelArgument(
      GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE,
      static_cast<int>(std::clamp<int64_t>(g.readBufferSize, kMaxReadChunk, INT32_MAX)));
}

// The admin commands, counted among the live calls while their handler runs (a synchronous
// handler's answer is sent as it returns).
class AdminService final : public utils::ToolBoxServer {
 public:
  explicit AdminService(std::atomic<int64_t>& live) : live_(live) {}
  grpc::Status Cmdserver(grpc::ServerContext*, utils::Request* req, utils::Response* res) override {
    live_.fetch_add(1, std::memory_order_relaxed);
    struct Done {
      std::atomic<int64_t>& live;
      ~Done() { live.fetch_sub(1, std::memory_order_relaxed); }
    } done{live_};
    auto body = server::Cmdserver(*req);
    if (!body.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, body.status().text());
    res->Body = std::move(*body);
    return grpc::Status::OK;
  }

 private:
  std::atomic<int64_t>& live_;  // the server's Impl outlives its gRPC server
};

}  // namespace

struct BraskServer::Impl : std::enable_shared_from_this<BraskServer::Impl> {
  std::shared_ptr<ToolBox> tb;  // from the start of Run; its closers are attached to the signals
  std::unique_ptr<callserver> cs;
  std::unique_ptr<RequestPool> pool;  // built before and destroyed after the gRPC server
  std::unique_ptr<ConnGuard> guard;   // built before and destroyed after the gRPC server
  std::unique_ptr<CallService> call_svc;
  // Calls the gRPC server holds for the call service (until done) and the admin commands (while
  // their handler runs): the drain waits for these, then closes the idle connections left.
  std::atomic<int64_t> live_calls{0};
  AdminService admin_impl{live_calls};
  std::unique_ptr<grpc::Service> admin_svc;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::unique_ptr<grpc::Server> grpc;
  std::thread serving;

  std::mutex mu;
  std::condition_variable cv;
  bool accept_ended = false;  // guarded by mu
  bool stopping = false;      // guarded by mu: Shutdown started or done
  bool released = false;      // guarded by mu
  bool drained = false;       // guarded by mu: Drain is complete (or gave up on handlers)
  base::Status serve_err;     // written by the serving task before it ends

  // Stops taking connections and calls, waits for the calls in flight (at most kDrainLimit, or
  // until a further stop signal), cancels the calls left and ends serving. Handlers that still
  // do not return are abandoned: this state then stays alive for them to the process end.
  // Idempotent; any task.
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
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto limit = now() + kDrainLimit;
    auto done = std::make_shared<std::atomic<bool>>(false);
    grpc::Server* server = grpc.get();
    std::thread stopper([server, done] {
      server->Shutdown(std::chrono::system_clock::now() + kDrainLimit);
      done->store(true);
    });
    while (!done->load() && live_calls.load() > 0 && now() < limit && !StopSignalDuringSequence())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done->load()) grpc_server_cancel_all_calls(server->c_server());
    const auto grace = now() + kCancelGrace;
    while (!done->load() && now() < grace)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done->load()) {
      stopper.join();
    } else {
      // The stop waits for handlers that never return: leave it to them.
      stopper.detach();
      StdLine(Sprintf("abandoned %v calls whose handlers did not return after the drain\n",
                      live_calls.load()));
      // Process-wide: the abandoned handlers may outlive every server object, so it keeps them.
      static auto* kept = new std::vector<std::shared_ptr<Impl>>;  // lives to process end
      kept->push_back(shared_from_this());
    }
    {
      std::lock_guard lk(mu);
      drained = true;
    }
    cv.notify_all();
  }

  // The steps of Run, in order.
  void AttachClosers();
  base::Status BuildGrpcServer(BraskServer& self);
  void StartServing();
  void SelfHealthCheck();
  void RunDeferredTasks(BraskServer& self);
  base::Status ServeUntilReleased();
};

// The toolbox's closers answer the process's signals from here on; the registration adapter's
// closer removes the noted addresses.
void BraskServer::Impl::AttachClosers() {
  tb->closers->Add(kKillerFirst, "pelkin", [a = tb->pelkinadapter] { a->Closeout(); });
  AttachShutdown(tb->closers);
}

// Steps 12-14: the gRPC server over the toolbox's settings, with the call and admin services;
// its graceful stop is a closer.
base::Status BraskServer::Impl::BuildGrpcServer(BraskServer& self) {
  const GrpcOpt& g = tb->grpcOpt;
  // The packaged abseil is built with its debug deadlock detection on: every lock of gRPC's
  // mutexes then updates a process-wide lock graph, a few per cent of the server's CPU.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  ApplyGrpcOpt(g, builder);
  // Calls run on the request tasks; the synchronous services get a few threads of their own.
  const std::size_t tasks =
      g.callTasks > 0 ? static_cast<std::size_t>(g.callTasks) : DefaultCallTasks(tb->capacity_max);
  pool = std::make_unique<RequestPool>(tasks, tasks);
  StdLine(Sprintf("request tasks:%v,queue:%v\n", tasks, tasks));
  builder.SetResourceQuota(grpc::ResourceQuota("brask").SetMaxThreads(kSyncServiceThreads));
  StdLine(Sprintf("about to call grpc.NewServer(opts...),maxRecv:%v,maxSend:%v\n",
                  g.maxReceiveMessageSize, g.maxSendMessageSize));
  acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      grpc::InsecureServerCredentials());
  tb->closers->Add(kKillerNormal, "grpcserver", [w = std::weak_ptr<Impl>(self.impl_), t = tb] {
    StdLine("about to stop grpcserver");
    if (auto x = w.lock()) x->Drain(t->lis.get());
  });
  StdLine("about to call utils.RegisterBraskCallServer(x.grpcserver, srv)\n");
  utils::RegisterBraskProto();
  // Twice the stream limit: a client that keeps to the limit never comes near it.
  guard = std::make_unique<ConnGuard>(2 * static_cast<int64_t>(g.maxConcurrentStreams),
                                      g.idleTimeout, tb->Log);
  if (guard->on()) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
    counters.push_back(std::make_unique<CallCounterFactory>(*guard));
    builder.experimental().SetInterceptorCreators(std::move(counters));
  }
  if (g.idleTimeout.count() > 0) {
    builder.AddChannelArgument(
        GRPC_ARG_MAX_CONNECTION_IDLE_MS,
        static_cast<int>(std::min<int64_t>(g.idleTimeout.count(), INT32_MAX)));
  }
  call_svc =
      std::make_unique<CallService>(*cs, *pool, !self.Opts->rateFallback, live_calls, *guard);
  builder.RegisterService(call_svc.get());
  admin_svc = utils::RegisterToolBoxServer(builder, &admin_impl);
  StdLine("about to call reflection.Register(x.grpcserver)\n");
  grpc = builder.BuildAndStart();
  if (!grpc) return base::Status("can't start the grpc server");
  return base::Status();
}

// Step 16: our accept loop hands each connection to gRPC, on the serving task.
void BraskServer::Impl::StartServing() {
  StdLine("about to call x.grpcserver.Serve");
  Listener* lis = tb->lis.get();
  serving = std::thread([this, lis] {
    base::Status st = lis->AcceptLoop([this, lis](int fd) {
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
      p.listener_fd = lis->fd();
      p.fd = fd;
      guard->Accepted(fd);
      acceptor->HandleNewConnection(&p);
    });
    bool stopped;
    {
      std::lock_guard lk(mu);
      accept_ended = true;
      stopped = stopping;
      serve_err = st;
    }
    cv.notify_all();
    if (stopped && st.ok()) {  // ends once the drain is complete
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return drained; });
    }
  });
}

// Step 17: the server asks itself for "health" until it answers, at most kSelfCheckLimit.
void BraskServer::Impl::SelfHealthCheck() {
  const std::string addr = tb->lis->addr();
  StdLine(Sprintf("about to check if the grpc service(%v) is started\n", addr));
  auto deadline = std::chrono::steady_clock::now() + kSelfCheckLimit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      FatalExit(Sprintf("deadlineExceed when check grpc server(%v)\n", addr));
    if (healthCheck(addr, deadline)) break;
    StdLine(Sprintf("about to reconfirm if the grpc service(%v) is started successfully\n", addr));
  }
  StdLine(Sprintf("grpc server(%v) started successfully\n", addr));
}

// Steps 20-22: the deferred capacity tasks, then the closer that releases Run.
void BraskServer::Impl::RunDeferredTasks(BraskServer& self) {
  StdLine("about to exec fcDelayInst");
  tb->fcDelay.exec();
  globalStart().Set(base::Clock::Real().Now());  // the virtual-CPU start-up rate counts from here
  tb->closers->Add(kKillerLast, "WaitForExit", [w = std::weak_ptr<Impl>(self.impl_)] {
    auto x = w.lock();
    if (!x) return;
    {
      std::lock_guard lk(x->mu);
      x->released = true;
    }
    x->cv.notify_all();
  });
}

// Steps 23-27: serve until the shutdown sequence ends serving and releases Run.
base::Status BraskServer::Impl::ServeUntilReleased() {
  StdLine("blocking for grpcserver.Serve");
  utils::flushStatus("brask_done");
  StartCompleted();
  serving.join();
  StdLine("success stop grpc graceful.");
  StdLine("Waiting for exit.");
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
  }
  StdLine("all mission complete.");
  return serve_err;
}

BraskServer::BraskServer() : impl_(std::make_shared<Impl>()) {}
BraskServer::~BraskServer() {
  if (impl_ && impl_->serving.joinable()) impl_->serving.join();
  if (impl_ && impl_->tb) DetachShutdown(impl_->tb->closers.get());
}

base::Status BraskServer::Run(BootConfig bc, UserInterface& handler,
                              std::vector<ServerOption> opts) {
  EnsureProcessStarted();
  Impl& x = *impl_;
  x.tb = std::make_shared<ToolBox>();
  x.AttachClosers();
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
  std::shared_ptr<ToolBox> tb = x.tb;
  ToolBoxOptions tb_options;
  tb_options.lbv2 = BuildPendralReporter;
  if (base::Status st = tb->Init(bc, tb_options); !st.ok()) return fail(st);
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
  tb->closers->Add(kKillerHigh, "srv.Finit", [w = std::weak_ptr<Impl>(impl_), &handler, tb] {
    auto x = w.lock();
    if (!x) return;
    // Calls still running must not reach a finalised service.
    StdLine("about to stop taking calls and drain the calls in flight");
    x->Drain(tb->lis.get());
    if (base::Status st = handler.Finit(); !st.ok()) tb->Log->Errorw("srv.Finit failed", "err", st);
  });

  // 9-11. The pipeline.
  StdLine("about to x.run");
  log.Infof("about to x.run\n");
  x.cs = std::make_unique<callserver>(
      *tb, handler, TraceMeta{tb->NetManager.GetIp(), tb->NetManager.GetPort(), bc.CfgData.Service},
      o);
  StdLine("about init interceptor\n");
  StdLine("success init interceptor\n");

  // 12-14. The gRPC server.
  if (base::Status st = x.BuildGrpcServer(*this); !st.ok()) return fail(st);

  // 15. User callbacks (none are registered in this build).
  StdLine("about to exec userCallback");
  StdLine("deal with UserHighPriority\n");
  StdLine("deal with UserNormalPriority\n");
  StdLine("deal with UserLowPriority\n");

  // 16-17. Serving and the self health check.
  x.StartServing();
  x.SelfHealthCheck();

  // 18. Deployment verification: a failed synchronous verdict ends the process with 104, before
  // registration.
  utils::flushStatus("bvt_checking");
  if (base::Status st = bvt::Check(tb->bvtVerifier.get()); !st.ok()) {
    StdLine(Sprintf("bvtCheck: %v", st));
    std::fflush(nullptr);
    _exit(104);
  }

  // 19. Registration of the noted address, now that the server answers.
  {
    const std::string addr = tb->lis->addr();
    StdLine(Sprintf("about to call pelkinadapter.Register(%v)\n", addr));
    auto [registered, err] = tb->pelkinadapter->Register(addr, Bc.CfgData.ApiVersion);
    if (!err.ok())
      FatalExit(Sprintf("pelkinadapter.Register fail -> addr:%v,bc:%v,pelkinRegistErr:%v\n", addr,
                        MaskedBootConfig(Bc), err));
    if (registered) StdLine(Sprintf("pelkinadapter.Register success. -> addr:%v\n", addr));
  }

  // 20-27.
  x.RunDeferredTasks(*this);
  return x.ServeUntilReleased();
}

}  // namespace brask::server
