// The front and the pool against the shared brask_testsvc processes (fixture client_svcs) and
// in-process scripted peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/eventually.h"
#include "brask/client/client.h"
#include "brask/client/conn_pool.h"
#include "brask/client/errors.h"
#include "brask/client/test_peer.h"
#include "brask/utils/rpc.h"
#include "tests/client_probe/svc_fixture.h"
#include "tests/peers/brask_peer/brask_peer.h"
#include "test/support/case_temp_dir.h"
#include "test/support/tcp_relay.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A loopback port whose connects hang: it listens with a backlog of one that two plain connects
// fill, so that the kernel drops later connects' SYNs instead of answering them.
class HangingListener {
 public:
  HangingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int& f : fill_) {
      f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~HangingListener() {
    for (int f : fill_) close(f);
    close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int fill_[3] = {-1, -1, -1};
  int port_ = 0;
};

std::string TempConfig(const std::string& text) {
  const std::string path = test::CaseTempDir("pool_test") + "/cli.toml";
  std::ofstream(path) << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << path << ".log\"\n"
                      << "[trace]\nable = 0\n[cli]\nhost = \"127.0.0.1\"\n"
                      << text;
  return path;
}

std::shared_ptr<Client> Make(const std::string& text) {
  auto c = NewClient("cli", 0, {utils::WithCfgName(TempConfig(text))});
  EXPECT_TRUE(c.ok()) << c.status().text();
  return c.ok() ? *c : nullptr;
}

// One call of "/utils.BraskCall/call" on the connection.
grpc::Status Call(const SFConn& c, const std::string& op, utils::ResData* res) {
  auto stub = utils::NewBraskCallClient(c.Conn);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  utils::ReqData req;
  req.Op = op;
  return stub->Call(&ctx, req, res);
}

SFConn Get(Client& c, const std::string& svc) {
  LBParams p;
  p.WithSvc(svc).WithName(svc).WithNBest(1);
  auto r = c.GetConn(p);
  EXPECT_TRUE(r.ok()) << r.status().text();
  return r.ok() ? r->conn : SFConn{};
}

TEST(PoolTest, APoolOfThreeIsThreeConnectionsHandedOutInTurn) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_FALSE(svcs.empty());
  const std::string a = svcs[0];
  // Connections of the fixture's earlier users may still be closing; and a dial that times out
  // on a loaded machine leaves a connection behind for a while: the dials get time enough.
  const int before = test::ServerConnections(a);
  auto c = Make("conn-pool-size = 3\nconn-timeout = 10000\ntaddrs = \"poolsvc@" + a + "\"\n");
  ASSERT_TRUE(c);
  SFConn first = Get(*c, "poolsvc");
  ASSERT_TRUE(first.Conn);
  EXPECT_EQ(first.Addr, a);
  ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::Size(c->lb().TEST_Pool(), a) == 3; }, 10s));
  std::vector<grpc::Channel*> seen;
  for (int i = 0; i < 6; ++i) {
    SFConn s = Get(*c, "poolsvc");
    seen.push_back(s.Conn.get());
    utils::ResData res;
    ASSERT_TRUE(Call(s, "hello", &res).ok());
    EXPECT_EQ(res.S->Sess["PeerAddr"], a);
  }
  EXPECT_EQ(std::set<grpc::Channel*>(seen.begin(), seen.end()).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], seen[i + 3]);
  EXPECT_TRUE(base::Eventually([&] { return test::ServerConnections(a) - before == 3; }, 5s))
      << test::ServerConnections(a) << " " << before;
  first = SFConn{};
  DestroyClient(*c);  // the connections go with the client
  EXPECT_TRUE(base::Eventually([&] { return test::ServerConnections(a) <= before; }, 10s))
      << test::ServerConnections(a) << " " << before;
}

TEST(PoolTest, PoolSizeBelowOneAndUnreachableAddressesFail) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_FALSE(svcs.empty());
  auto none = Make("conn-pool-size = 0\ntaddrs = \"zerosvc@" + svcs[1] + "\"\n");
  ASSERT_TRUE(none);
  LBParams p;
  p.WithSvc("zerosvc").WithNBest(1);
  EXPECT_EQ(none->GetConn(p).status(), NOUSECONN());
  EXPECT_EQ(TEST_Peer::Size(none->lb().TEST_Pool(), svcs[1]), 0);

  // A closed port refuses: the dial ends at once, long before its time-out of a minute.
  auto closed = Make("conn-timeout = 60000\nconn-retry = 0\n");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->GetConnWithAddr("127.0.0.1:1", "L").status().text(),
            "connection error: the address refused the connection or has no route");
  // Addresses that never connected are not kept, however many a peer names.
  for (int port = 2; port < 40; ++port)
    EXPECT_FALSE(closed->GetConnWithAddr("127.0.0.1:" + std::to_string(port), "L").ok());
  EXPECT_TRUE(
      base::Eventually([&] { return TEST_Peer::Entries(closed->lb().TEST_Pool()) == 0; }, 10s))
      << TEST_Peer::Entries(closed->lb().TEST_Pool());
  // A connect that hangs keeps its time-out, and a call's deadline bounds the wait for it,
  // however long the dial time-out.
  HangingListener hang;
  auto slow = Make("conn-timeout = 60000\nconn-retry = 0\n");
  ASSERT_TRUE(slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = slow->GetConnWithAddr(hang.addr(), "L", start + 100ms);
  EXPECT_EQ(r.status().text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  auto quick = Make("conn-timeout = 100\nconn-retry = 0\n");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->GetConnWithAddr(hang.addr(), "L").status().text(), "context deadline exceeded");
}

// Descriptors the process holds.
std::size_t OpenFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The pool never holds more connections than its bound: addresses get full rings while there is
// room; then rings in use give up connections down to one, so that a rotation over as many
// addresses as the bound keeps one connection each and going round again dials nothing. Only an
// address past that pushes out another one; the descriptors follow.
TEST(PoolTest, ARotationWithinTheBoundKeepsItsConnectionsAndTheBoundHolds) {
  peers::BraskPeer peer("0.0.0.0");  // the same server under many loopback addresses
  ASSERT_TRUE(peer.ok());
  auto at = [&](int k) {
    return "127.0.0." + std::to_string(k) + ":" + std::to_string(peer.port());
  };
  connPool pool({WithConMax(3), WithConTimeOut(5000), WithConMaxAddrs(3)});
  ASSERT_EQ(TEST_Peer::Bound(pool), 9);  // connections: three full rings
  const std::size_t fds0 = OpenFds();
  for (int k = 1; k <= 9; ++k) {
    ASSERT_TRUE(pool.get(at(k)).ok()) << at(k);
    EXPECT_LE(TEST_Peer::Held(pool), 9) << at(k);
  }
  // The fills end with one connection per address.
  ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::Held(pool) == 9; }, 10s))
      << TEST_Peer::Held(pool);
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(TEST_Peer::Size(pool, at(k)), 1) << at(k);
  const int64_t dials = TEST_Peer::Dials(pool);
  for (int round = 0; round < 5; ++round)
    for (int k = 1; k <= 9; ++k) ASSERT_TRUE(pool.get(at(k)).ok()) << at(k);
  EXPECT_EQ(TEST_Peer::Dials(pool), dials);
  EXPECT_EQ(TEST_Peer::Entries(pool), 9u);
  EXPECT_EQ(TEST_Peer::Held(pool), 9);
  // Past the bound a new address pushes out one other address, and only one.
  for (int k = 10; k <= 11; ++k) {
    ASSERT_TRUE(pool.get(at(k)).ok()) << at(k);
    int gone = 0;
    for (int j = 1; j < k; ++j) gone += TEST_Peer::Size(pool, at(j)) == 0 ? 1 : 0;
    EXPECT_EQ(gone, k - 9) << at(k);
    EXPECT_EQ(TEST_Peer::Size(pool, at(k)), 1);
    EXPECT_EQ(TEST_Peer::Entries(pool), 9u);
    EXPECT_LE(TEST_Peer::Held(pool), 9);
  }
  // Connections of the addresses that went are closed: the descriptors come back (both ends of
  // each of the 9 are in this process).
  EXPECT_TRUE(base::Eventually([&] { return OpenFds() <= fds0 + 2 * 9 + 8; }, 10s))
      << OpenFds() << " open, " << fds0 << " before";
  pool.Stop();
}

// Addresses a remote balancer named get one connection each, and the pool holds at most its
// share of them (half the bound here), the least recently used going first: a balancer naming a
// new address per call costs bounded descriptors, a rotation within the share keeps its
// connections, and the addresses of local balancers keep theirs.
TEST(PoolTest, RemoteNamedAddressesAreHeldWithinTheirShare) {
  peers::BraskPeer peer("0.0.0.0");
  ASSERT_TRUE(peer.ok());
  auto at = [&](int k) {
    return "127.0.0." + std::to_string(k) + ":" + std::to_string(peer.port());
  };
  connPool pool({WithConMax(2), WithConTimeOut(5000), WithConMaxAddrs(8)});
  ASSERT_EQ(TEST_Peer::Bound(pool), 16);  // and 8 remote-named addresses
  ASSERT_TRUE(pool.get(at(1)).ok());
  ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::Size(pool, at(1)) == 2; }, 10s));
  for (int round = 0; round < 3; ++round)
    for (int k = 2; k <= 9; ++k) ASSERT_TRUE(pool.get(at(k), "", std::nullopt, true).ok()) << k;
  EXPECT_EQ(TEST_Peer::Dials(pool), 2 + 8);
  EXPECT_EQ(TEST_Peer::Entries(pool), 9u);
  // Twenty new ones, one per call: the eight used last stay.
  for (int k = 10; k <= 29; ++k) {
    ASSERT_TRUE(pool.get(at(k), "", std::nullopt, true).ok()) << k;
    EXPECT_LE(TEST_Peer::Entries(pool), 9u) << k;
    EXPECT_LE(TEST_Peer::Held(pool), 2 + 8) << k;
  }
  EXPECT_EQ(TEST_Peer::Size(pool, at(1)), 2);
  for (int k = 2; k <= 21; ++k) EXPECT_EQ(TEST_Peer::Size(pool, at(k)), 0) << k;
  for (int k = 22; k <= 29; ++k) EXPECT_EQ(TEST_Peer::Size(pool, at(k)), 1) << k;
  pool.Stop();
}

// A fill's dial keeps the dial time-out, not the deadline of the caller that started it: while
// the handshake hangs, each waiter ends at its own deadline, and one with time enough gets the
// connection of that same dial. A dial that runs out of its own time-out ends every waiter with
// its error, long before their deadlines.
TEST(PoolTest, AFillDialsForItsOwnTimeOutAndEachWaiterHasItsOwnDeadline) {
  peers::BraskPeer peer;
  ASSERT_TRUE(peer.ok());
  test::TcpRelay relay(peer.port());
  relay.Freeze();  // connects are taken, the handshake waits
  const std::string addr = "127.0.0.1:" + std::to_string(relay.port());
  connPool pool({WithConMax(1), WithConTimeOut(10000)});
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    Clock::time_point deadline;
    base::Result<std::shared_ptr<grpc::Channel>> got = NOUSECONN();
    Clock::time_point ended;
    std::thread task;
    ~Waiter() {
      if (task.joinable()) task.join();
    }
  };
  auto wait = [&](Waiter& w, std::chrono::milliseconds in) {
    w.deadline = Clock::now() + in;
    w.task = std::thread([&pool, &addr, &w] {
      w.got = pool.get(addr, "", w.deadline);
      w.ended = Clock::now();
    });
  };
  Waiter first, shorter, longer;
  wait(first, 500ms);
  ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::Dials(pool) == 1; }, 10s));
  wait(longer, 20s);
  wait(shorter, 200ms);
  first.task.join();
  shorter.task.join();
  for (Waiter* w : {&first, &shorter}) {
    EXPECT_EQ(w->got.status().text(), "context deadline exceeded");
    EXPECT_GE(w->ended, w->deadline);
  }
  relay.Up();  // the handshake goes on
  longer.task.join();
  EXPECT_TRUE(longer.got.ok()) << longer.got.status().text();
  EXPECT_EQ(TEST_Peer::Dials(pool), 1);
  EXPECT_EQ(TEST_Peer::Size(pool, addr), 1);
  pool.Stop();

  test::TcpRelay frozen(peer.port());
  frozen.Freeze();
  const std::string hung = "127.0.0.1:" + std::to_string(frozen.port());
  connPool quick({WithConMax(1), WithConTimeOut(300)});
  Waiter a, b;
  for (Waiter* w : {&a, &b}) {
    w->deadline = Clock::now() + 20s;
    w->task = std::thread([&quick, &hung, w] {
      w->got = quick.get(hung, "", w->deadline);
      w->ended = Clock::now();
    });
  }
  for (Waiter* w : {&a, &b}) {
    w->task.join();
    EXPECT_EQ(w->got.status().text(), "context deadline exceeded");
    EXPECT_LT(w->ended, w->deadline);
  }
  EXPECT_LE(TEST_Peer::Dials(quick), 2);
  quick.Stop();
}

// The bound keeps to the descriptor limit: three eighths of it for pooled connections.
TEST(PoolTest, TheBoundFollowsTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct Case {
    rlim_t limit;
    int64_t want;
  };
  for (const Case& c : {Case{1024, 384}, Case{256, 96}, Case{4, 1}}) {
    SCOPED_TRACE(c.limit);
    rlimit rl = old;
    rl.rlim_cur = std::min<rlim_t>(c.limit, old.rlim_max);
    if (rl.rlim_cur != c.limit) continue;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    connPool pool({WithConMax(3)});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(TEST_Peer::Bound(pool), c.want);
  }
  // Full rings asked for, within the limit.
  EXPECT_EQ(TEST_Peer::Bound(connPool({WithConMax(3), WithConMaxAddrs(3)})), 9);
}

TEST(PoolTest, ARestartedServerIsDialledAgain) {
  auto peer = std::make_unique<peers::BraskPeer>();
  ASSERT_TRUE(peer->ok());
  const int port = peer->port();
  const std::string addr = peer->addr();
  auto c = Make("conn-pool-size = 1\nconn-timeout = 2000\ntaddrs = \"restartsvc@" + addr + "\"\n");
  ASSERT_TRUE(c);
  utils::ResData res;
  ASSERT_TRUE(Call(Get(*c, "restartsvc"), "a", &res).ok());
  peer.reset();  // the server goes away
  EXPECT_FALSE(Call(Get(*c, "restartsvc"), "b", &res).ok());
  peer = std::make_unique<peers::BraskPeer>("127.0.0.1", port);
  ASSERT_TRUE(peer->ok());
  EXPECT_TRUE(base::Eventually(
      [&] {
        auto r = c->GetConn(LBParams().WithSvc("restartsvc").WithNBest(1));
        return r.ok() && Call(r->conn, "c", &res).ok();
      },
      10s));
  EXPECT_GE(peer->CallCount(), 1u);
}

TEST(PoolTest, MaxReceiveInMiBTakesLargerAnswers) {
  peers::BraskPeer peer;
  ASSERT_TRUE(peer.ok());
  peers::Answer big;
  big.data = {std::string(6 << 20, 'x')};
  peer.Script("big", big);
  auto small = Make("taddrs = \"bigsvc@" + peer.addr() + "\"\n");
  auto large = Make("maxreceive = 8\n");
  ASSERT_TRUE(small && large);
  utils::ResData res;
  grpc::Status st = Call(Get(*small, "bigsvc"), "big", &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  auto conn = large->GetConnWithAddr(peer.addr(), "L");
  ASSERT_TRUE(conn.ok());
  res = utils::ResData();
  ASSERT_TRUE(Call(*conn, "big", &res).ok());
  ASSERT_EQ(res.Data.size(), 1u);
  EXPECT_EQ(res.Data[0]->Data.size(), 6u << 20);
}

}  // namespace
}  // namespace brask::client
