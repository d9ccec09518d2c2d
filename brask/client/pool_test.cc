// The front and the pool against the shared brask_testsvc processes (fixture client_svcs) and
// in-process scripted peers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <grpcpp/grpcpp.h>

#include "base/eventually.h"
#include "brask/client/client.h"
#include "brask/client/errors.h"
#include "brask/utils/rpc.h"
#include "tests/client_probe/svc_fixture.h"
#include "tests/peers/brask_peer/brask_peer.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string TempConfig(const std::string& text) {
  static std::atomic<int> n{0};
  const std::string path = ::testing::TempDir() + "/pool_test_" + std::to_string(getpid()) + "_" +
                           std::to_string(n++) + ".toml";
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
  ASSERT_TRUE(base::Eventually([&] { return c->lb().conns().Size(a) == 3; }, 10s));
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
  EXPECT_EQ(none->lb().conns().Size(svcs[1]), 0);

  auto closed = Make("conn-timeout = 30\nconn-retry = 0\n");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->GetConnWithAddr("127.0.0.1:1", "L").status().text(),
            "context deadline exceeded");
  // Addresses that never connected are not kept, however many a peer names.
  for (int port = 2; port < 40; ++port)
    EXPECT_FALSE(closed->GetConnWithAddr("127.0.0.1:" + std::to_string(port), "L").ok());
  EXPECT_TRUE(base::Eventually([&] { return closed->lb().conns().Entries() == 0; }, 10s))
      << closed->lb().conns().Entries();
  // A call's deadline bounds the wait for a dial, however long the dial time-out.
  auto slow = Make("conn-timeout = 60000\nconn-retry = 0\n");
  ASSERT_TRUE(slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = slow->GetConnWithAddr("127.0.0.1:1", "L", start + 100ms);
  EXPECT_EQ(r.status().text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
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
