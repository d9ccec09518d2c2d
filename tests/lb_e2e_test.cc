// End to end: vemor with section lb on publishes its alive nodes in a real ZooKeeper (the
// pelkin_zk fixture) and keeps their counts up to date; no Redis server is needed.
#include <zookeeper/zookeeper.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/eventually.h"
#include "lb_client.pb.h"
#include "tests/e2e_messages.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v2.h"

namespace vemor::e2e {
namespace {

std::string Servers() {
  const char* dir = getenv("PELKIN_ZK_DIR");
  int port = 0;
  if (dir) std::ifstream(std::string(dir) + "/port") >> port;
  return "127.0.0.1:" + std::to_string(port);
}

// A reading session of the test.
class Reader {
 public:
  Reader() {
    zh_ = zookeeper_init(Servers().c_str(), &Reader::Watcher, 10000, nullptr, this, 0);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return up_; });
  }
  ~Reader() { zookeeper_close(zh_); }
  // The alive node's report; false while it is missing.
  bool Report(const std::string& path, lbClientPb::lbReport* r) {
    std::string buf(1 << 16, '\0');
    int len = static_cast<int>(buf.size());
    if (zoo_get(zh_, path.c_str(), 0, buf.data(), &len, nullptr) != ZOK) return false;
    buf.resize(len < 0 ? 0 : len);
    return r->ParseFromString(buf);
  }

 private:
  static void Watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* self = static_cast<Reader*>(ctx);
    if (type != ZOO_SESSION_EVENT) return;
    std::lock_guard lk(self->mu_);
    self->up_ = state == ZOO_CONNECTED_STATE;
    self->cv_.notify_all();
  }
  zhandle_t* zh_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

std::string LbSection(const std::string& root) {
  return "[lb]\nable = 1\nlbStrategy = 0\nzkList = [\"" + Servers() + "\"]\nroot = \"" + root +
         "\"\nrouterType = \"vemor\"\nsubRouterTypes = [\"s1\", \"s2\"]\n"
         "redisHost = \"127.0.0.1:1\"\nredisPasswd = \"do-not-show\"\n";
}

protocol::LoaderInput Stream(const std::string& status) {
  protocol::LoaderInput in;
  in.serviceId = "s1";
  in.state = protocol::LoaderInput::STREAM;
  in.pl.push_back(TextItem("text", "frame", status));
  in.expect.push_back(TextResult());
  return in;
}

TEST(VemorLbE2E, AliveNodesCarryTheCapacityAndFollowSessions) {
  VemorProcess p(TestConfig(2, LbSection("lbe2e")), StartArgs());
  ASSERT_TRUE(p.WaitServing()) << p.err() << p.out();
  std::string phase;
  ASSERT_TRUE(base::Eventually([&] {
    return ReadFile("/brask_status/recording") == "brask_done";
  }));
  const std::string err = p.err();
  EXPECT_NE(err.find("lbClient.Init success. -> lbClient:{svc:" + p.addr()), std::string::npos)
      << err;
  EXPECT_EQ(err.find("do-not-show"), std::string::npos);

  Reader zk;
  for (const char* sub : {"s1", "s2"}) {
    SCOPED_TRACE(sub);
    lbClientPb::lbReport r;
    ASSERT_TRUE(base::Eventually(
        [&] { return zk.Report("/lbe2e/vemor/" + std::string(sub) + "/" + p.addr(), &r); }));
    EXPECT_EQ(r.addr(), p.addr());
    EXPECT_EQ(r.totalinst(), 2);
    EXPECT_EQ(r.idleinst(), 2);
    EXPECT_EQ(r.bestinst(), 2);
    ASSERT_TRUE(r.param().contains("bc"));
    EXPECT_NE(r.param().at("bc").find("\"Service\":\"aiservice\""), std::string::npos);
  }

  brask::utils::ResData res;
  ASSERT_TRUE(p.Call(Request("AIIn", "lb-h1", "1", Stream("0").Encode()), &res).ok());
  EXPECT_TRUE(base::Eventually([&] {
    lbClientPb::lbReport r;
    return zk.Report("/lbe2e/vemor/s1/" + p.addr(), &r) && r.idleinst() == 1;
  }));
}

}  // namespace
}  // namespace vemor::e2e
