// Black-box tests: the echo test service runs as a real process, and the tests speak gRPC to it.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/client_callback.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/eventually.h"
#include "test/support/h2_raw.h"
#include "brask/utils/rpc.h"
#include "test/support/child_process.h"
#include "test/support/status_file.h"
#include "test/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using test::ReadFile;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The service configuration of the tests: everything of later work switched off.
std::string BaseConfig(const std::string& dir, const std::string& svc_extra = "",
                       const std::string& extra = "") {
  return "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" + dir + "/svc.log\"\n" +
         "[svc]\nhost = \"127.0.0.1\"\n" + svc_extra + "\n" +
         "[trace]\nable = 0\n[mulvo]\nable = 0\n" + extra;
}

class Svc {
 public:
  // Starts the echo service with `config` as svc.toml; args replace the usual flags when given.
  explicit Svc(const std::string& config, std::vector<std::string> args = {},
               std::vector<std::string> env = {})
      : dir_(tmp_.path()),
        cfg_(dir_ + "/svc.toml"),
        proc_(Spawn(config, std::move(args), std::move(env))) {}
  ~Svc() { proc_.Kill(); }

  const std::string& dir() const { return dir_; }
  std::string err() const { return ReadFile(dir_ + "/err.txt"); }
  std::string out() const { return ReadFile(dir_ + "/out.txt"); }
  std::string log() const { return ReadFile(dir_ + "/svc.log"); }
  void Signal(int sig) const { proc_.Signal(sig); }

  // Waits until standard error holds `what` `times` times.
  bool WaitErr(const std::string& what, std::chrono::milliseconds limit = 20s,
               std::size_t times = 1) {
    base::Eventually([&] { return Count(err(), what) >= times || proc_.Ended(); }, limit);
    return Count(err(), what) >= times;
  }
  // Waits for the process to end; its exit status, or -1 on a time-out or a signal.
  int Wait(std::chrono::milliseconds limit = 20s) { return proc_.Wait(limit); }
  bool running() { return !proc_.Ended(); }
  pid_t pid() const { return proc_.pid(); }

  // Starts and waits for serving; the port comes from the start-up lines.
  bool WaitServing() {
    if (!WaitErr("blocking for grpcserver.Serve")) return false;
    std::string e = err();
    std::size_t at = e.find("host2ip->ip:");
    if (at == std::string::npos) return false;
    at += 12;
    std::size_t comma = e.find(",port:", at);
    std::size_t end = e.find('\n', comma);
    if (comma == std::string::npos || end == std::string::npos) return false;
    addr_ = e.substr(at, comma - at) + ":" + e.substr(comma + 6, end - comma - 6);
    return true;
  }
  const std::string& addr() const { return addr_; }

  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
  }

 private:
  test::ChildProcess::Options Spawn(const std::string& config, std::vector<std::string> args,
                                    std::vector<std::string> env) const {
    std::ofstream(cfg_) << Replace(config);
    if (args.empty())
      args = {"-m", "0", "-c", cfg_, "-p", "p", "-g", "g", "-s", "svc", "-u", "http://x"};
    test::ChildProcess::Options o;
    o.argv = {BRASK_TESTSVC_PATH};
    for (auto& a : args) o.argv.push_back(a == "CFG" ? cfg_ : a);
    o.env = std::move(env);
    o.stdout_path = dir_ + "/out.txt";
    o.stderr_path = dir_ + "/err.txt";
    test::ClearStatusFile();  // the phases read after the start are this process's own
    return o;
  }
  std::string Replace(std::string s) const {
    for (std::size_t p; (p = s.find("DIR")) != std::string::npos;) s.replace(p, 3, dir_);
    return s;
  }

  ::test::TempDir tmp_{"brask_svc"};
  std::string dir_, cfg_, addr_;
  test::ChildProcess proc_;
};

grpc::Status Call(grpc::Channel* ch, const brask::utils::ReqData& req, brask::utils::ResData* res) {
  auto stub =
      brask::utils::NewBraskCallClient(std::shared_ptr<grpc::Channel>(ch, [](grpc::Channel*) {}));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  res->Reset();  // decoding merges into what is there
  return stub->Call(&ctx, req, res);
}

grpc::Status Admin(grpc::Channel* ch, const std::string& query, const std::string& headers,
                   std::string* body) {
  auto stub =
      brask::utils::NewToolBoxClient(std::shared_ptr<grpc::Channel>(ch, [](grpc::Channel*) {}));
  brask::utils::Request req;
  req.Query = query;
  req.Headers = headers;
  brask::utils::Response res;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Status st = stub->Cmdserver(&ctx, req, &res);
  *body = res.Body;
  return st;
}

brask::utils::ReqData Op(const std::string& op) {
  brask::utils::ReqData r;
  r.Op = op;
  return r;
}

TEST(ServerBlackBoxTest, StartsServesAndShutsDownInOrder) {
  Svc svc(BaseConfig("DIR"), {}, {"ECHO_LINGER_MS=20000"});
  ASSERT_TRUE(svc.WaitServing()) << svc.err() << svc.out();
  // The last phase is written just after the serving line.
  base::Eventually([] { return ReadFile("/brask_status/recording") == "brask_done"; }, 5s);
  EXPECT_EQ(ReadFile("/brask_status/recording"), "brask_done");
  std::string err = svc.err();
  EXPECT_NE(err.find("echo Init status:user_initializing"), std::string::npos);
  EXPECT_NE(err.find("grpc server(" + svc.addr() + ") started successfully"), std::string::npos);
  auto ch = svc.Channel();

  // A call without session: a new 26-character handle; "PeerAddr" is the server's own address;
  // the handler saw the transport's address of the caller.
  brask::utils::ResData res;
  ASSERT_TRUE(Call(ch.get(), Op("hello"), &res).ok());
  EXPECT_EQ(res.Code, 0);
  ASSERT_TRUE(res.S.has_value());
  EXPECT_EQ(res.S->H.size(), 26u);
  EXPECT_EQ(res.S->Sess.at("PeerAddr"), svc.addr());
  EXPECT_EQ(res.Param.at("seenPeer").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(res.Param.at("seenHandle"), res.S->H);

  // Its own handle is kept; its own "PeerAddr" is replaced by the transport's.
  brask::utils::ReqData own = Op("hello");
  own.S.emplace().H = "my-handle";
  own.S->Sess["PeerAddr"] = "6.6.6.6:6";
  own.Param["k"] = "v";
  ASSERT_TRUE(Call(ch.get(), own, &res).ok());
  EXPECT_EQ(res.S->H, "my-handle");
  EXPECT_NE(res.Param.at("seenPeer"), "6.6.6.6:6");
  EXPECT_EQ(res.Param.at("k"), "v");

  // "ping" is answered without the handler.
  ASSERT_TRUE(Call(ch.get(), Op("ping"), &res).ok());
  EXPECT_EQ(res.Param.count("op"), 0u);
  EXPECT_EQ(res.S->Sess.at("PeerAddr"), svc.addr());

  // Handler failures, including broken contracts, fail the call and nothing else.
  struct Failing {
    const char* op;
    const char* text;
  } failing[] = {{"fail", ""},
                 {"null", "internal error: the handler returned no response"},
                 {"throw", "internal error: the handler failed"}};
  for (const auto& f : failing) {
    brask::utils::ReqData r = Op(f.op);
    if (std::string(f.op) == "fail") r.Param["text"] = "it failed";
    grpc::Status st = Call(ch.get(), r, &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << f.op;
    EXPECT_EQ(st.error_message(), *f.text ? f.text : "it failed");
  }

  // Admin commands.
  std::string body;
  const std::string get = R"({"method":"GET"})";
  ASSERT_TRUE(Admin(ch.get(), R"({"cmd":"health"})", get, &body).ok());
  EXPECT_EQ(body, "health staus:");
  grpc::Status st = Admin(ch.get(), R"({"cmd":"health"})", R"({"method":"PUT"})", &body);
  EXPECT_EQ(st.error_message(), "don't support the method");
  ASSERT_TRUE(Admin(ch.get(), R"({"cmd":"nope"})", get, &body).ok());
  EXPECT_EQ(body, "don't support the cmd");
  ASSERT_TRUE(Admin(ch.get(), R"({"cmd":"query"})", get, &body).ok());
  EXPECT_EQ(body, "query method not defined");
  ASSERT_TRUE(Admin(ch.get(), R"({"cmd":"status"})", get, &body).ok());
  EXPECT_EQ(Count(body, "\n"), 4u);
  EXPECT_EQ(body.rfind("pid:\t\t", 0), 0u);

  // An undecodable request never reaches the pipeline: no "record call perf" entry.
  std::size_t before = Count(svc.log(), "record call perf");
  {
    grpc::Slice slice(std::string("\x00", 1));
    grpc::ByteBuffer req(&slice, 1), resp;
    grpc::ClientContext ctx;
    grpc::internal::RpcMethod method("/utils.BraskCall/call",
                                     grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::Status bad = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        ch.get(), method, &ctx, req, &resp);
    EXPECT_FALSE(bad.ok());
  }
  ASSERT_TRUE(Call(ch.get(), Op("ping"), &res).ok());
  EXPECT_EQ(Count(svc.log(), "record call perf"), before + 1);

  // SIGPIPE is ignored.
  svc.Signal(SIGPIPE);
  ASSERT_TRUE(Call(ch.get(), Op("ping"), &res).ok());

  // SIGTERM: the closers by priority, Finit once, Run returns.
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitErr("echo lingering")) << svc.err();
  err = svc.err();
  const char* order[] = {"receive syscall.SIGTERM",  "deal with killerFirstPriority",
                         "about to UnRegisterSrv",   "deal with killerHighPriority",
                         "echo Finit inflight:0",    "deal with killerNormalPriority",
                         "about to stop grpcserver", "deal with killerLowPriority",
                         "about to close logroll.",  "deal with killerLastPriority",
                         "all mission complete.",    "echo exit"};
  std::size_t pos = 0;
  for (const char* line : order) {
    std::size_t at = err.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << err;
    pos = at;
  }
  EXPECT_NE(err.find("success stop grpc graceful."), std::string::npos);

  // A second SIGTERM runs only priorities 2 and 4.
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitErr("deal with killerLastPriority", 20s, 2)) << svc.err();
  err = svc.err();
  EXPECT_EQ(Count(err, "deal with killerNormalPriority"), 2u);
  EXPECT_EQ(Count(err, "deal with killerFirstPriority"), 1u);
  EXPECT_EQ(Count(err, "deal with killerLowPriority"), 1u);
  EXPECT_EQ(Count(err, "echo Finit"), 1u);
}

TEST(ServerBlackBoxTest, CallsInFlightEndBeforeFinit) {
  Svc svc(BaseConfig("DIR"));
  ASSERT_TRUE(svc.WaitServing()) << svc.err();
  auto ch = svc.Channel();
  grpc::Status st;
  brask::utils::ResData res;
  std::atomic<bool> call_done{false};
  std::thread call([&] {
    brask::utils::ReqData r = Op("sleep");
    r.Param["ms"] = "3000";
    st = Call(ch.get(), r, &res);
    call_done.store(true);
  });
  ASSERT_TRUE(svc.WaitErr("echo sleeping"));
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitErr("about to stop taking calls")) << svc.err();
  // A call that arrives once the drain began is not served, on a new connection or the old one.
  // (The line comes just before the listener stops: a call may still get in right after it.)
  brask::utils::ResData late;
  EXPECT_TRUE(
      base::Eventually([&] { return !Call(svc.Channel().get(), Op("ping"), &late).ok(); }, 2s));
  EXPECT_FALSE(Call(ch.get(), Op("ping"), &late).ok());
  EXPECT_FALSE(call_done.load()) << "the late calls were sent after the drain";
  call.join();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(res.Param.at("op"), "sleep");
  EXPECT_EQ(svc.Wait(), 0);
  std::string err = svc.err();
  EXPECT_NE(err.find("echo Finit inflight:0"), std::string::npos) << err;
}

// A further signal during the drain wait ends it: the call left is cancelled, its handler
// (which would sleep for ten minutes) is abandoned, Finit runs and the process ends.
TEST(ServerBlackBoxTest, SecondSignalEndsTheDrainAndAbandonsHandlers) {
  for (int second : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(second);
    Svc svc(BaseConfig("DIR"));
    ASSERT_TRUE(svc.WaitServing()) << svc.err();
    auto ch = svc.Channel();
    grpc::Status st;
    std::thread call([&] {
      brask::utils::ReqData r = Op("sleep");
      r.Param["ms"] = "600000";
      brask::utils::ResData res;
      st = Call(ch.get(), r, &res);
    });
    ASSERT_TRUE(svc.WaitErr("echo sleeping"));
    svc.Signal(SIGTERM);
    ASSERT_TRUE(svc.WaitErr("about to stop taking calls")) << svc.err();
    svc.Signal(second);
    EXPECT_EQ(svc.Wait(), 0) << svc.err();
    call.join();
    EXPECT_FALSE(st.ok());
    const std::string err = svc.err();
    EXPECT_EQ(Count(err, "abandoned 1 calls whose handlers did not return after the drain"), 1u)
        << err;
    EXPECT_EQ(Count(err, "echo Finit inflight:1"), 1u) << err;
    EXPECT_LT(err.find("abandoned 1 calls"), err.find("echo Finit")) << err;
    EXPECT_NE(err.find("all mission complete."), std::string::npos) << err;
  }
}

// Stop signals every 2 ms from serving to the process end: every sequence finds live state.
TEST(ServerBlackBoxTest, SignalStormDuringTheExit) {
  Svc svc(BaseConfig("DIR"));
  ASSERT_TRUE(svc.WaitServing()) << svc.err();
  base::Eventually(
      [&] {
        if (!svc.running()) return true;
        svc.Signal(SIGTERM);
        std::this_thread::sleep_for(2ms);
        return false;
      },
      20s);
  EXPECT_EQ(svc.Wait(), 0) << svc.err();
  const std::string err = svc.err();
  for (const char* bad : {"Sanitizer", "runtime error"})
    EXPECT_EQ(err.find(bad), std::string::npos) << err;
  EXPECT_EQ(Count(err, "echo Finit"), 1u) << err;
  EXPECT_NE(err.find("echo exit"), std::string::npos) << err;
}

TEST(ServerBlackBoxTest, ProxySettingsDoNotStopTheStart) {
  Svc svc(BaseConfig("DIR"), {},
          {"http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
           "grpc_proxy=http://127.0.0.1:9"});
  ASSERT_TRUE(svc.WaitServing()) << svc.err();
  EXPECT_NE(svc.err().find("grpc server(" + svc.addr() + ") started successfully"),
            std::string::npos)
      << svc.err();
  auto ch = svc.Channel();
  brask::utils::ResData res;
  EXPECT_TRUE(Call(ch.get(), Op("ping"), &res).ok());
}

TEST(ServerBlackBoxTest, SigtermDuringTheStartRunsTheShutdownOnceServing) {
  Svc svc(BaseConfig("DIR"));
  ASSERT_TRUE(svc.WaitErr("about to deal with pendral.")) << svc.err();  // inside the 1 s wait
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.err();
  std::string err = svc.err();
  EXPECT_NE(err.find("shutdown deferred"), std::string::npos) << err;
  EXPECT_LT(err.find("blocking for grpcserver.Serve"), err.find("deal with killerFirstPriority"))
      << err;
  EXPECT_EQ(Count(err, "echo Finit inflight:0"), 1u);
  EXPECT_NE(err.find("all mission complete."), std::string::npos);
}

TEST(ServerBlackBoxTest, TraceTextOfAnswers) {
  std::string traced = BaseConfig("DIR");
  traced.replace(traced.find("[trace]\nable = 0"), 16,
                 "[trace]\nable = 1\ndeliver = 0\nspill = \"DIR/spill\"");
  Svc on(traced);
  ASSERT_TRUE(on.WaitServing()) << on.err() << on.out();
  EXPECT_NE(on.err().find("fn:AbleTrace,able:true"), std::string::npos) << on.err();
  auto ch = on.Channel();
  const std::string port = on.addr().substr(on.addr().rfind(':') + 1);

  // A valid caller text (32 + 1 + 7 + 1 bytes) comes back byte for byte.
  std::string caller = "003s00dz17000000001230042n005090" + std::string(1, '\x07') + "abcdefg0";
  brask::utils::ReqData req = Op("echo");
  req.S.emplace().T = caller;
  brask::utils::ResData res;
  ASSERT_TRUE(Call(ch.get(), req, &res).ok());
  EXPECT_EQ(res.S->T, caller);

  // An unusable one (33 bytes) gives a fresh root of the server.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  req.S->T = caller.substr(0, 33);
  ASSERT_TRUE(Call(ch.get(), req, &res).ok());
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const std::string& t = res.S->T;
  ASSERT_GT(t.size(), 34u) << t;
  EXPECT_EQ(t.substr(0, 8), "003s00dz");
  const int64_t ms = std::stoll(t.substr(8, 13));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(t.find_first_not_of("0123456789", 21), 25u);
  EXPECT_EQ(t[25], 'n');
  EXPECT_EQ(t.substr(26, 6), std::string(6 - port.size(), '0') + port);
  EXPECT_EQ(t.size(), 33u + static_cast<unsigned char>(t[32]) + 1);
  EXPECT_EQ(t.back(), '0');
  on.Signal(SIGTERM);
  EXPECT_EQ(on.Wait(), 0);

  // Tracing off: no trace text.
  Svc off(BaseConfig("DIR"));
  ASSERT_TRUE(off.WaitServing()) << off.err() << off.out();
  auto ch_off = off.Channel();
  req.S->T = caller;
  ASSERT_TRUE(Call(ch_off.get(), req, &res).ok());
  EXPECT_EQ(res.S->T, "");
  off.Signal(SIGTERM);
  EXPECT_EQ(off.Wait(), 0);
}

// Threads of a process, from /proc/<pid>/status.
int Threads(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A TCP connection to "ip:port" that sends nothing; -1 when it cannot be made.
int Connect(const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const std::size_t colon = addr.rfind(':');
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Calls that wait in their handlers take at most the request tasks and their queue; the rest
// are refused at once with the fixed text, and the process starts no thread for any of them.
// Idle connections cost no thread either, and the admin service keeps answering.
TEST(ServerBlackBoxTest, FloodsOfCallsAndConnectionsKeepTheThreadBound) {
  constexpr int kTasks = 8, kCalls = 1000, kConnections = 3000;
  // gRPC's own tasks may grow by a few under load (its executor), never with the calls.
  constexpr int kGrpcSlack = 6;
  // Room for the idle connections on both sides (the service inherits the limit).
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur =
      std::max<rlim_t>(fds.rlim_cur, std::min<rlim_t>(fds.rlim_max, 2 * kConnections + 512));
  setrlimit(RLIMIT_NOFILE, &fds);
  Svc svc(BaseConfig("DIR", "calltasks = " + std::to_string(kTasks) + "\n"));
  ASSERT_TRUE(svc.WaitServing()) << svc.err();
  ASSERT_NE(svc.err().find("request tasks:8,queue:8"), std::string::npos) << svc.err();
  auto ch = svc.Channel();
  brask::utils::ResData warm;
  ASSERT_TRUE(Call(ch.get(), Op("ping"), &warm).ok());
  const int idle = Threads(svc.pid());
  ASSERT_GT(idle, kTasks);

  const grpc::internal::RpcMethod method(brask::utils::kBraskCallMethod,
                                         grpc::internal::RpcMethod::NORMAL_RPC);
  struct Pending {
    grpc::ClientContext ctx;
    brask::utils::ReqData req;
    brask::utils::ResData res;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  std::mutex mu;
  std::vector<grpc::Status> done;  // guarded by mu
  for (int i = 0; i < kCalls; ++i) {
    auto p = std::make_unique<Pending>();
    p->req = Op("sleep");
    // Long enough that no served call ends while the flood is still being sent.
    p->req.Param["ms"] = "6000";
    p->ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    grpc::internal::CallbackUnaryCall(ch.get(), method, &p->ctx, &p->req, &p->res,
                                      [&](grpc::Status st) {
                                        std::lock_guard lk(mu);
                                        done.push_back(std::move(st));
                                      });
    calls.push_back(std::move(p));
  }
  // The admin service answers while every request task waits.
  std::string health;
  ASSERT_TRUE(base::Eventually(
      [&] {
        std::lock_guard lk(mu);
        return !done.empty();  // the first refusals are back: the pool is full
      },
      20s));
  grpc::Status admin = Admin(ch.get(), R"({"cmd":"health"})", R"({"method":"GET"})", &health);
  EXPECT_TRUE(admin.ok()) << admin.error_message();
  // So does "ping", whatever its parameters (an older client's "probeOp" among them): it is
  // answered where it arrives and takes no request task.
  for (const char* param : {"", "probeOp"}) {
    brask::utils::ReqData ping = Op("ping");
    if (*param) ping.Param[param] = "sleep";
    brask::utils::ResData pong;
    grpc::Status st = Call(ch.get(), ping, &pong);
    EXPECT_TRUE(st.ok()) << param << ": " << st.error_message();
  }
  int peak = 0;
  auto all_done = [&] {
    peak = std::max(peak, Threads(svc.pid()));
    std::lock_guard lk(mu);
    return done.size() == calls.size();
  };
  ASSERT_TRUE(base::Eventually(all_done, 30s));
  EXPECT_LE(peak, idle + kGrpcSlack);
  int served = 0;
  for (const grpc::Status& st : done) {
    if (st.ok()) {
      ++served;
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "server busy: every request task is in use, try again later");
  }
  EXPECT_GE(served, 1);
  EXPECT_LE(served, 2 * kTasks) << "only the tasks and their queue take calls";
  // A refused call is logged like any failed call.
  EXPECT_GE(Count(svc.log(), "record call perf"), static_cast<std::size_t>(kCalls));

  if (fds.rlim_cur < static_cast<rlim_t>(kConnections + 200))
    GTEST_SKIP() << "too few file descriptors for the idle connections";
  std::vector<int> conns;
  for (int i = 0; i < kConnections; ++i) {
    int fd = Connect(svc.addr());
    ASSERT_GE(fd, 0) << i;
    conns.push_back(fd);
  }
  peak = 0;
  std::string body;
  grpc::Status st;
  base::Eventually(
      [&] {
        peak = std::max(peak, Threads(svc.pid()));
        st = Admin(ch.get(), R"({"cmd":"health"})", R"({"method":"GET"})", &body);
        return false;
      },
      1s);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_LE(peak, idle + kGrpcSlack);
  EXPECT_TRUE(Call(svc.Channel().get(), Op("ping"), &warm).ok());
  for (int fd : conns) close(fd);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.err();
}

// Bytes that are no request fail the call with the decoder's text; the server goes on serving.
TEST(ServerBlackBoxTest, ARequestThatDoesNotDecodeFailsWithTheDecodersText) {
  Svc svc(BaseConfig("DIR"));
  ASSERT_TRUE(svc.WaitServing()) << svc.err();
  auto ch = svc.Channel();
  const grpc::internal::RpcMethod method(brask::utils::kBraskCallMethod,
                                         grpc::internal::RpcMethod::NORMAL_RPC);
  for (std::string bytes : {std::string("\x0a\xff"), std::string("\x0a\x05"
                                                                 "ab")}) {
    SCOPED_TRACE(bytes.size());
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        ch.get(), method, &ctx, in, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_FALSE(st.error_message().empty());
  }
  brask::utils::ResData res;
  EXPECT_TRUE(Call(ch.get(), Op("ping"), &res).ok());
}

TEST(ServerBlackBoxTest, RateLimiterRefusesWithTheFixedText) {
  Svc svc(BaseConfig("DIR", "rate = 1000000\nburst = 1\n"));
  ASSERT_TRUE(svc.WaitServing()) << svc.err();
  auto ch = svc.Channel();
  brask::utils::ResData res;
  grpc::Status first = Call(ch.get(), Op("ping"), &res);  // takes the one token
  ASSERT_TRUE(first.ok()) << first.error_code() << " " << first.error_message() << "\n"
                          << svc.err();
  grpc::Status st = Call(ch.get(), Op("hello"), &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "request traffic exceeds limit,and rateFallback not defined");
}

TEST(ServerBlackBoxTest, MissingFlagsStopTheStart) {
  struct Case {
    const char* drop;
    const char* text;
  } cases[] = {{"-m", "can't find cfgmode in preset and command params"},
               {"-c", "can't find cfgname in preset and command params"},
               {"-s", "can't find service in preset and command params"},
               {"-p", "can't find project in preset and command params"},
               {"-g", "can't find group in preset and command params"},
               {"-u", "can't find companionurl in preset and command params"}};
  const std::vector<std::string> all = {"-m", "0", "-c", "CFG", "-p", "p",
                                        "-g", "g", "-s", "svc", "-u", "http://x"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop);
    std::vector<std::string> args;
    for (std::size_t i = 0; i < all.size(); i += 2)
      if (all[i] != c.drop) args.insert(args.end(), {all[i], all[i + 1]});
    Svc svc(BaseConfig("DIR"), args);
    EXPECT_EQ(svc.Wait(), 1);
    EXPECT_EQ(svc.out(), std::string(c.text) + "\n");
    EXPECT_EQ(ReadFile("/brask_status/recording"), "brask_initializing");
  }
}

TEST(ServerBlackBoxTest, BadStarts) {
  // A busy port.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  {
    Svc svc(BaseConfig("DIR", "port = " + port + "\n"));
    EXPECT_EQ(svc.Wait(), 1);
    EXPECT_EQ(svc.out(), "can't listen 127.0.0.1:" + port + "\n");
  }
  close(s);
  // An unknown flag: the usage, exit status 2.
  {
    Svc svc(BaseConfig("DIR"), {"-zz", "1"});
    EXPECT_EQ(svc.Wait(), 2);
    EXPECT_NE(svc.err().find("flag provided but not defined: -zz"), std::string::npos);
    EXPECT_NE(svc.err().find("Usage of"), std::string::npos);
  }
  // A configuration that cannot be built: the defaults text (it may hold secrets) is masked.
  {
    Svc svc(BaseConfig("DIR"),
            {"-m", "2", "-c", "/nonexistent/svc.toml", "-dc", "password = \"s3cret\"", "-p", "p",
             "-g", "g", "-s", "svc", "-u", "http://x"});
    EXPECT_EQ(svc.Wait(), 1);
    EXPECT_EQ(svc.out().rfind("CreateConfiguratorErr:", 0), 0u) << svc.out();
    EXPECT_EQ(svc.out().find("s3cret"), std::string::npos) << svc.out();
  }
  // The service's Init fails.
  {
    Svc svc(BaseConfig("DIR"), {}, {"ECHO_INIT_FAIL=1"});
    EXPECT_EQ(svc.Wait(), 1);
    EXPECT_EQ(svc.out(), "echo init failed\n");
    EXPECT_EQ(ReadFile("/brask_status/recording"), "user_initializing");
  }
}

TEST(ServerBlackBoxTest, SwitchesOfMissingComponentsNameThemselves) {
  struct Case {
    std::string config;
    std::string names;
    std::size_t lines;  // the lbv2 failure text ends in a line feed of its own
  } cases[] = {
      // Load reporting v1 and v2 are built: their missing required keys stop the start.
      {BaseConfig("DIR", "", "[lb]\nrouterType = \"x\"\n"), "lbLbStrategyErr:", 1},
      {BaseConfig("DIR", "", "[lbv2]\nable = 1\n"),
       "lbv2Client init fail. err:can't take sub from lbv2,err:", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    Svc svc(c.config);
    EXPECT_EQ(svc.Wait(), 1) << svc.err();
    std::string out = svc.out();
    EXPECT_EQ(Count(out, "\n"), c.lines) << out;
    EXPECT_NE(out.find(c.names), std::string::npos) << out;
  }
}

TEST(ServerBlackBoxTest, NonIpv4OwnAddressIsRefused) {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool v6 = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) close(s);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  std::string cfg = BaseConfig("DIR");
  cfg.replace(cfg.find("host = \"127.0.0.1\""), 18, "host = \"::1\"");
  Svc svc(cfg);
  EXPECT_EQ(svc.Wait(), 1);
  EXPECT_EQ(svc.out(), "ip:::1 is not a legal ipv4 addr\n");
}

// A connection used only for admin commands counts as busy: with conn-idle 1 s, back-to-back
// health commands on one channel for 3 s all succeed and the channel stays connected, while
// channels left idle beside it are closed (by a GOAWAY, which the client library answers by
// closing). The idle-close lines count no more closes than there were idle connections (the
// server's own start-up health check may be one).
TEST(ServerBlackBoxTest, AdminCommandsKeepTheirConnectionAndIdleOnesAreClosed) {
  Svc svc(BaseConfig("DIR", "conn-idle = 1\n"));
  ASSERT_TRUE(svc.WaitServing()) << svc.err();
  constexpr int kIdle = 4;
  std::vector<std::shared_ptr<grpc::Channel>> idle;
  for (int i = 0; i < kIdle; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("brask.test.channel", i);  // a connection of its own
    idle.push_back(grpc::CreateCustomChannel(svc.addr(), grpc::InsecureChannelCredentials(), args));
    brask::utils::ResData res;
    ASSERT_TRUE(Call(idle.back().get(), Op("ping"), &res).ok());
  }
  auto admin = svc.Channel();
  std::string body;
  ASSERT_TRUE(Admin(admin.get(), R"({"cmd":"health"})", R"({"method":"GET"})", &body).ok());
  ASSERT_EQ(admin->GetState(false), GRPC_CHANNEL_READY);
  const auto start = std::chrono::system_clock::now();
  // Whether the admin channel leaves READY (its connection closed) while the commands run.
  std::thread watch_thread;
  std::atomic<bool> left_ready{false};
  watch_thread =
      std::thread([&] { left_ready = admin->WaitForStateChange(GRPC_CHANNEL_READY, start + 3s); });
  const auto all_idle_closed = [&] {
    for (auto& ch : idle)
      if (ch->GetState(false) == GRPC_CHANNEL_READY) return false;
    return true;
  };
  int failed = 0, commands = 0;
  while (std::chrono::system_clock::now() < start + 3s ||
         (!all_idle_closed() && std::chrono::system_clock::now() < start + 15s)) {
    grpc::Status st = Admin(admin.get(), R"({"cmd":"health"})", R"({"method":"GET"})", &body);
    ++commands;
    if (!st.ok()) {
      ++failed;
      ADD_FAILURE() << st.error_code() << " " << st.error_message();
    }
  }
  watch_thread.join();
  EXPECT_EQ(failed, 0) << "of " << commands;
  EXPECT_FALSE(left_ready) << "the admin connection was closed";
  EXPECT_TRUE(all_idle_closed());
  const auto closed = [&] {
    int64_t n = 0;
    std::istringstream in(svc.log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("idle connections closed") == std::string::npos) continue;
      const std::size_t at = line.find("\"count\":");
      if (at != std::string::npos) n += std::stoll(line.substr(at + 8));
    }
    return n;
  };
  EXPECT_TRUE(base::Eventually([&] { return closed() >= 1; })) << svc.log();
  EXPECT_LE(closed(), kIdle + 1) << svc.log();
}

// What one connection may make the server hold. Its SETTINGS carry the stream limit; a client
// that sends far more calls than that and never reads (nor acknowledges the limit) has its
// connection closed, and other clients are served meanwhile; a connection without a call is
// closed after the idle time.
TEST(ServerBlackBoxTest, ConnectionsThatNeverReadOrStayIdleAreClosed) {
  namespace h2 = brask::server::h2raw;
  Svc svc(BaseConfig("DIR", "maxstreams = 5\nconn-idle = 1\n"));
  ASSERT_TRUE(svc.WaitServing()) << svc.err();
  // Reads what the server sends until it closes the connection (or 20 s pass). A polite client
  // (got given) acknowledges the server's SETTINGS and answers its PINGs, as any idle client
  // library does, so that the server's graceful close completes.
  const auto read_until_closed = [](int fd, std::string* got) {
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    std::size_t parsed = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return true;
      if (n <= 0 || !got) continue;
      got->append(buf, static_cast<std::size_t>(n));
      while (got->size() >= parsed + 9) {
        const std::size_t len = (static_cast<uint8_t>((*got)[parsed]) << 16) |
                                (static_cast<uint8_t>((*got)[parsed + 1]) << 8) |
                                static_cast<uint8_t>((*got)[parsed + 2]);
        if (got->size() < parsed + 9 + len) break;
        const char type = (*got)[parsed + 3], flags = (*got)[parsed + 4];
        std::string reply;
        if (type == '\x04' && (flags & 1) == 0) h2::Frame(reply, 0x4, 0x1, 0, "");
        if (type == '\x06' && (flags & 1) == 0)
          h2::Frame(reply, 0x6, 0x1, 0, got->substr(parsed + 9, len));
        if (!reply.empty()) (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        parsed += 9 + len;
      }
    }
    return false;
  };

  const int idle = Connect(svc.addr());
  ASSERT_GE(idle, 0);
  ASSERT_EQ(send(idle, h2::Preface().data(), h2::Preface().size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(h2::Preface().size()));
  const int flood = Connect(svc.addr());
  ASSERT_GE(flood, 0);
  std::string calls = h2::Preface();
  for (uint32_t i = 0; i < 200; ++i) calls += h2::Call(2 * i + 1, svc.addr());
  ASSERT_EQ(send(flood, calls.data(), calls.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(calls.size()));
  // The flood is closed for its calls in progress, long before any idle time could end it.
  ASSERT_TRUE(base::Eventually(
      [&] { return svc.log().find("too many calls in progress") != std::string::npos; }));
  EXPECT_NE(svc.log().find("\"peer\":\"ipv4:127.0.0.1:"), std::string::npos) << svc.log();
  EXPECT_TRUE(read_until_closed(flood, nullptr));
  close(flood);
  auto ch = svc.Channel();
  brask::utils::ResData res;
  EXPECT_TRUE(Call(ch.get(), Op("ping"), &res).ok());

  std::string got;
  EXPECT_TRUE(read_until_closed(idle, &got));  // after the idle second
  close(idle);
  // The first frame is the server's SETTINGS: MAX_CONCURRENT_STREAMS (3) is 5.
  ASSERT_GE(got.size(), 9u);
  ASSERT_EQ(got[3], '\x04');
  const std::size_t len = (static_cast<uint8_t>(got[0]) << 16) |
                          (static_cast<uint8_t>(got[1]) << 8) | static_cast<uint8_t>(got[2]);
  ASSERT_GE(got.size(), 9 + len);
  bool limit = false;
  for (std::size_t p = 9; p + 6 <= 9 + len; p += 6) {
    const int id = (static_cast<uint8_t>(got[p]) << 8) | static_cast<uint8_t>(got[p + 1]);
    const uint32_t v = (static_cast<uint32_t>(static_cast<uint8_t>(got[p + 2])) << 24) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(got[p + 3])) << 16) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(got[p + 4])) << 8) |
                       static_cast<uint8_t>(got[p + 5]);
    if (id == 3) limit = v == 5;
  }
  EXPECT_TRUE(limit);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0);
}

}  // namespace
