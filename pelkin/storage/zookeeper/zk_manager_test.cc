/*
 * Runs the ZooKeeper manager against a live test ensemble and checks what it stores, which errors
 * it returns, how watches reach callbacks and what survives an expired session. The fixture gives
 * each test a connected manager and its own root node, and removes that subtree afterwards through
 * a second manager. Watch results and log lines arrive on other threads, so Recorder and Callback
 * collect them as strings under a mutex, and tests poll these with base::Eventually. Where the
 * manager's interface does not reach, as for ACLs and node owners, a raw client handle asks the
 * server directly.
 */
#include "pelkin/storage/zookeeper/zk_manager.h"
#include "pelkin/storage/zookeeper/zk_manager_testing.h"

#include <gtest/gtest.h>

#include "test/support/zk_expire.h"
#include "test/support/zk_server.h"
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "base/eventually.h"
#include "pelkin/errors/errors.h"

namespace pelkin::storage::zookeeper {
namespace {

std::string Servers() { return test::ZkServers(); }

// The number of threads of this process, from /proc/self/status.
int Threads() {
  std::ifstream in("/proc/self/status");
  // "Threads:" is 8 characters long, so substr(8) leaves the white space and the number, and
  // std::stoi skips the white space.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Every line the manager logs, with the operation's name.
struct Recorder : log::Logger {
  void Write(log::Level level, const base::SourceLocation&, std::string_view format,
             const base::FmtArg* args, std::size_t n) override {
    // The numeric value of the level indexes this table, so its order has to follow the
    // enumerators of log::Level.
    static const char* names[] = {"debug", "error", "info", "print", "warn"};
    std::lock_guard lk(mu);
    lines.push_back(std::string(names[static_cast<int>(level)]) + " " +
                    base::SprintfArgs(format, args, n));
  }
  // Counts exact matches of a whole line, level prefix included. An expected text must therefore
  // repeat the manager's wording and spacing character for character.
  int Count(const std::string& line) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Returns a copy, so that a caller can walk the lines while the manager goes on logging.
  std::vector<std::string> Snapshot() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Turns each call into one string, its kind followed by path, node name and payload, so that a
// test can compare order and arguments at once. ChildDeleteCallBack leaves no trace.
struct Callback : common::ChangedCallback {
  void ChildDeleteCallBack(const std::string&) override {}
  void ChildrenChangedCallback(const std::string& path, const std::string& node,
                               const std::vector<std::string>& children) override {
    std::lock_guard lk(mu);
    std::string joined;
    // The comma goes only between names: {"a", "b"} becomes "a,b", and an empty list leaves an
    // empty string.
    for (const auto& c : children) joined += (joined.empty() ? "" : ",") + c;
    calls.push_back("children " + path + " " + node + " " + joined);
  }
  void DataChangedCallback(const std::string& path, const std::string& node,
                           const std::string& data) override {
    std::lock_guard lk(mu);
    calls.push_back("data " + path + " " + node + " " + data);
    // The call is recorded before the throw, so a throwing callback still counts as one call;
    // unwinding releases the lock.
    if (data == "throw") throw std::runtime_error("boom");
  }
  void Process(const std::string& path, const std::string& node) override {
    std::lock_guard lk(mu);
    calls.push_back("process " + path + " " + node);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::size_t Size() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Holds one connected manager for each test, with the log it writes to. All nodes of a test lie
// below root_, which P() puts in front of a relative path.
class ZkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name and the process id keep the subtrees of different tests, and of test
    // processes running at the same time on one machine, apart.
    root_ = "/pelkin_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid());
    m_ = NewZkManager({{"servers", Servers()}, {"session_timeout", "4000"}}, rec_);
    ASSERT_TRUE(m_->Init().ok());
    ASSERT_TRUE(m_->SetPath(root_).ok());
  }
  void TearDown() override {
    // A manager of its own does the cleanup, because a test may have destroyed or reset m_ by now.
    auto cleanup = NewZkManager({{"servers", Servers()}, {"session_timeout", "4000"}},
                                std::make_shared<Recorder>());
    if (cleanup->Init().ok()) (void)cleanup->RemoveInRecursive(root_);
  }
  std::string P(const std::string& rel) { return root_ + rel; }
  std::string Dump() {
    std::string out;
    for (const auto& l : rec_->Snapshot()) out += l + "\n";
    return out;
  }

  // Expires the manager's session: a second handle takes the session over and closes it at
  // once, before the manager's handle takes it back (a few tries), then waits for the manager's
  // new session.
  void Expire() {
    // Taken before the expiry: the id and password let the second handle join the session, and the
    // id is what the new one is compared with.
    auto cred = TEST_Peer::SessionCredentials(*m_);
    ASSERT_TRUE(cred.has_value());
    // Holds once the manager has a non-zero session id other than the old one and a request
    // succeeds on it. The id alone would not show that the new handle answers.
    auto expired = [&] {
      auto now = TEST_Peer::SessionCredentials(*m_);
      return now && now->first != cred->first && now->first != 0 && m_->CheckExists("/").ok();
    };
    ASSERT_TRUE(test::ExpireSession(Servers(), cred->first, cred->second, expired)) << Dump();
  }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<ZkManager> m_;
  std::string root_;
};

TEST(ZkManagerInitTest, ParametersAndUnreachableEnsemble) {
  // A row with a text is checked by that exact text, and its code is ignored; a row with a null
  // text is checked by its code.
  struct Case {
    std::map<std::string, std::string> params;
    errors::ReturnCode code;
    const char* text;
  };
  // A missing and an empty server list give the same error. In the last row the time-out is
  // present but not a number, which is reported as a parse error instead of a missing parameter.
  const Case cases[] = {
      {{{"session_timeout", "4000"}}, errors::ZkParamsMissServers, nullptr},
      {{{"servers", ""}, {"session_timeout", "4000"}}, errors::ZkParamsMissServers, nullptr},
      {{{"servers", Servers()}}, errors::ZkParamsMissSessionTimeout, nullptr},
      {{{"servers", Servers()}, {"session_timeout", "12a"}},
       0,
       "strconv.Atoi: parsing \"12a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto m = NewZkManager(c.params, std::make_shared<Recorder>());
    base::Status st = m->Init();
    if (c.text) {
      EXPECT_EQ(st.text(), c.text);
    } else {
      EXPECT_TRUE(errors::IsPelkinError(st, c.code)) << st.text();
    }
  }
  // Port 1 on loopback is closed: the first request fails and no connection is kept.
  auto rec = std::make_shared<Recorder>();
  auto down = NewZkManager({{"servers", "127.0.0.1:1"}, {"session_timeout", "1000"}}, rec);
  base::Status st = down->Init();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.text(), "zk: connection loss");
  // After the failed Init a read reports the connection loss as an error code.
  EXPECT_TRUE(errors::IsPelkinError(down->GetData("/").status(), errors::ZkConnectionLoss));
  // The client's own lines keep their level, so that a filter on errors finds the refusal.
  int client_errors = 0;
  for (const auto& l : rec->Snapshot()) {
    if (l.find("zookeeper client: ") == std::string::npos) continue;
    // rfind(text, 0) == 0 is a prefix test: it looks at position 0 only.
    const bool error = l.rfind("error zookeeper client: ZOO_ERROR@", 0) == 0;
    const bool warn = l.rfind("warn zookeeper client: ", 0) == 0;
    EXPECT_TRUE(error || warn) << l;
    client_errors += error ? 1 : 0;
  }
  EXPECT_GE(client_errors, 1);

  auto m = NewZkManager(
      {{"servers", Servers()}, {"session_timeout", "4000"}, {"zk_node_path", "/no/such/marker"}},
      std::make_shared<Recorder>());
  EXPECT_TRUE(m->Init().ok());
  // The configured path comes back as it was given, and Init succeeded with it.
  EXPECT_EQ(*m->GetZkNodePath(), "/no/such/marker");
  EXPECT_EQ(m->GetServerAddr(), Servers());
}

TEST_F(ZkManagerTest, WritesCreateAncestorsAndReportTheirErrors) {
  ASSERT_TRUE(m_->SetPath(P("/x")).ok());
  // The explicit length 3 keeps the zero byte; built from the literal alone the string would end
  // after "v".
  const std::string bytes("v\0w", 3);
  ASSERT_TRUE(m_->SetPathWithData(P("/x/y/z"), bytes).ok());
  // The missing parent y was created on the way, with empty data.
  EXPECT_EQ(*m_->GetData(P("/x/y")), "");
  EXPECT_EQ(*m_->GetData(P("/x/y/z")), bytes);
  ASSERT_TRUE(m_->SetPathWithData(P("/x/y/z"), "other").ok());  // exists: success, data kept
  EXPECT_EQ(*m_->GetData(P("/x/y/z")), bytes);
  EXPECT_EQ(*m_->GetChildren(P("/x")), std::vector<std::string>{"y"});

  // std::nullopt means no data at all and is refused by the three writers, unlike an empty string,
  // which is valid data.
  EXPECT_TRUE(
      errors::IsPelkinError(m_->SetPathWithData(P("/n"), std::nullopt), errors::ZkDataCanotNil));
  EXPECT_TRUE(errors::IsPelkinError(m_->SetData(P("/x"), std::nullopt), errors::ZkDataCanotNil));
  EXPECT_TRUE(errors::IsPelkinError(m_->SetTempPathWithData(P("/n"), std::nullopt),
                                    errors::ZkDataCanotNil));
  // "//bad" holds an empty node name between its slashes, and "/." a relative one; each has its
  // own error code.
  EXPECT_TRUE(
      errors::IsPelkinError(m_->SetPath(P("//bad")), errors::ZkPathEmptyNodeNameNotAllowed));
  EXPECT_TRUE(
      errors::IsPelkinError(m_->GetData(P("/.")).status(), errors::ZkPathRelativePathNotAllowed));

  EXPECT_EQ(m_->RemoveInRecursive(P("/missing")).text(), "zk: node does not exist");
  // Remove refuses a node that still has children; the same node goes with its subtree in
  // RemoveInRecursive below.
  EXPECT_EQ(m_->Remove(P("/x")).text(), "zk: node has children");
  EXPECT_EQ(m_->SetPath(P("/missing/../x")).code(), errors::ZkPathRelativePathNotAllowed);
  EXPECT_FALSE(*m_->CheckExists(P("/missing")));
  // 2 MiB is above ZooKeeper's default packet limit of about 1 MiB, so the write has to come back
  // as an error.
  EXPECT_FALSE(m_->SetData(P("/x"), std::string(2 * 1024 * 1024, 'b')).ok());  // over the limit
  ASSERT_TRUE(m_->RemoveInRecursive(P("/x")).ok());
  EXPECT_FALSE(*m_->CheckExists(P("/x/y")));

  // Every node is open to world/anyone with all five rights.
  ASSERT_TRUE(m_->SetPath(P("/acl")).ok());
  // zookeeper_init returns before the session is established, hence the wait for the connected
  // state before the first request.
  zhandle_t* zh = zookeeper_init(Servers().c_str(), nullptr, 4000, nullptr, nullptr, 0);
  ASSERT_TRUE(base::Eventually([&] { return zoo_state(zh) == ZOO_CONNECTED_STATE; }));
  struct ACL_vector acl;
  struct Stat stat;
  ASSERT_EQ(zoo_get_acl(zh, P("/acl").c_str(), &acl, &stat), ZOK);
  ASSERT_EQ(acl.count, 1);
  // 31 is 1 + 2 + 4 + 8 + 16: read, write, create, delete and admin.
  EXPECT_EQ(acl.data[0].perms, 31);
  EXPECT_STREQ(acl.data[0].id.scheme, "world");
  EXPECT_STREQ(acl.data[0].id.id, "anyone");
  // The client library allocated the entries of the vector, and the caller has to free them.
  deallocate_ACL_vector(&acl);
  zookeeper_close(zh);
}

TEST_F(ZkManagerTest, TempNodeReplacesASubtreeAndBelongsToTheSession) {
  // Starts from a persistent node with a child. ZooKeeper allows no children below an ephemeral
  // node, so the temporary node can only take this path once the subtree is gone.
  ASSERT_TRUE(m_->SetPathWithData(P("/t/c"), "child").ok());
  ASSERT_TRUE(m_->SetTempPathWithData(P("/t"), "mine").ok());
  EXPECT_TRUE(m_->GetChildren(P("/t"))->empty());
  EXPECT_EQ(*m_->GetData(P("/t")), "mine");
  ASSERT_TRUE(m_->SetTempPath(P("/deep/er/node")).ok());
  auto temps = m_->GetTempPaths();
  // The remembered paths map to their data: "mine" for the first, std::nullopt for the one set
  // without data. The ancestors /deep and /deep/er are not in the map.
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_EQ(temps[P("/t")], std::optional<std::string>("mine"));
  EXPECT_EQ(temps[P("/deep/er/node")], std::nullopt);

  // Removing forgets the node and everything remembered below it.
  ASSERT_TRUE(m_->RemoveInRecursive(P("/deep")).ok());
  EXPECT_EQ(m_->GetTempPaths().count(P("/deep/er/node")), 0u);
}

TEST_F(ZkManagerTest, DataWatchFollowsChangesUntilTheNodeGoes) {
  ASSERT_TRUE(m_->SetPathWithData(P("/d"), "0").ok());
  auto cb = std::make_shared<Callback>();
  EXPECT_EQ(*m_->GetDataWithWatch(P("/d"), cb), "0");
  // Each round waits for its own call before the next write. A ZooKeeper watch fires once and has
  // to be set again, so writes in quick succession could be seen as a single change and the count
  // would fall short of 3.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(m_->SetData(P("/d"), std::to_string(i)).ok());
    ASSERT_TRUE(base::Eventually([&] { return cb->Size() == static_cast<std::size_t>(i); }));
  }
  EXPECT_EQ(cb->Calls().back(), "data " + P("/d") + " d 3");
  ASSERT_TRUE(m_->Remove(P("/d")).ok());
  // The event that follows the removal must have been logged before the node is created again;
  // otherwise the check below could not tell an ended watch from one that has yet to look at the
  // node.
  ASSERT_TRUE(base::Eventually([&] {
    for (const auto& l : rec_->Snapshot())
      if (l.rfind("info recv event {2 3 ", 0) == 0) return true;
    return false;
  }));
  ASSERT_TRUE(m_->SetPathWithData(P("/d"), "again").ok());
  ASSERT_TRUE(m_->SetData(P("/d"), "4").ok());
  EXPECT_EQ(cb->Size(), 3u);  // the deleted node ended the watch without a call

  EXPECT_FALSE(m_->GetDataWithWatch(P("/none"), cb).ok());
  // The two spaces after "err" belong to the expected line, since Count compares whole lines.
  EXPECT_EQ(rec_->Count("info get data with watch err  zk: node does not exist"), 1);
}

TEST_F(ZkManagerTest, ChildrenWatchEndsAfterSixFailedListings) {
  ASSERT_TRUE(m_->SetPath(P("/c")).ok());
  auto cb = std::make_shared<Callback>();
  EXPECT_TRUE(m_->GetChildrenWithWatch(P("/c"), cb)->empty());
  ASSERT_TRUE(m_->SetPath(P("/c/a")).ok());
  ASSERT_TRUE(base::Eventually([&] { return cb->Size() == 1; }));
  EXPECT_EQ(cb->Calls()[0], "children " + P("/c") + " c a");
  // Children are deleted before their parent, so the watch may still list /c between the two
  // deletions and report it as empty. That is the second call allowed below.
  ASSERT_TRUE(m_->RemoveInRecursive(P("/c")).ok());
  const std::string retry =
      "debug [ GetChildrenWithWatch ] retry get children err: zk: node does not exist, path: " +
      P("/c");
  // Waits for the fifth retry line; the path in the text ties the count to this watch.
  ASSERT_TRUE(base::Eventually([&] { return rec_->Count(retry) == 5; }));
  EXPECT_TRUE(cb->Size() <= 2u);  // at most the listing after the child's removal
}

TEST_F(ZkManagerTest, OneShotWatchCallsProcessOnceAndThrowingCallbacksEndTheirTask) {
  ASSERT_TRUE(m_->SetPathWithData(P("/o"), "a").ok());
  auto once = std::make_shared<Callback>();
  // This variant returns the data now and later calls Process, which receives the path and the
  // node's name but no data.
  EXPECT_EQ(*m_->GetDataWithWatchV2(P("/o"), once), "a");
  ASSERT_TRUE(m_->SetData(P("/o"), "b").ok());
  ASSERT_TRUE(base::Eventually([&] { return once->Size() == 1; }));
  // A second change after the first call: the list of calls must still hold the one entry.
  ASSERT_TRUE(m_->SetData(P("/o"), "c").ok());
  EXPECT_EQ(once->Calls(), std::vector<std::string>{"process " + P("/o") + " o"});

  auto thrower = std::make_shared<Callback>();
  ASSERT_TRUE(m_->GetDataWithWatch(P("/o"), thrower).ok());
  ASSERT_TRUE(m_->SetData(P("/o"), "throw").ok());
  // The colon in this line is the full-width character; with an ASCII colon the count would stay 0
  // and the wait would fail.
  ASSERT_TRUE(base::Eventually([&] { return rec_->Count("debug recover ： boom") == 1; }));
  // Two more changes after the exception. The thrower recorded its one call before throwing, so a
  // size of 1 shows that it was not called again.
  ASSERT_TRUE(m_->SetData(P("/o"), "after").ok());
  ASSERT_TRUE(m_->SetData(P("/o"), "after2").ok());
  EXPECT_EQ(thrower->Size(), 1u);
}

TEST_F(ZkManagerTest, WatchesOfAFewHundredNodesShareOneTaskInDeliveryOrder) {
  constexpr int kNodes = 300;
  for (int i = 0; i < kNodes; ++i)
    ASSERT_TRUE(m_->SetPathWithData(P("/many/n" + std::to_string(i)), "0").ok());
  // Taken after SetUp, so the threads of the connected client are already included and the
  // difference shows only what the watches add.
  const int before = Threads();
  auto cb = std::make_shared<Callback>();
  ASSERT_EQ(m_->GetChildrenWithWatch(P("/many"), cb)->size(), static_cast<std::size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i)
    ASSERT_TRUE(m_->GetDataWithWatch(P("/many/n" + std::to_string(i)), cb).ok());
  // Adds one-shot watches on n0, n50, n100, n150, n200 and n250. With 300 data watches and one on
  // the children that makes 307 watches for at most one more thread.
  for (int i = 0; i < kNodes; i += 50)
    ASSERT_TRUE(m_->GetDataWithWatchV2(P("/many/n" + std::to_string(i)), cb).ok());
  EXPECT_LE(Threads() - before, 1) << "one dispatch task for every watch";

  // Changes made one after the other reach the callbacks in that order.
  for (int i : {7, 3, 251}) ASSERT_TRUE(m_->SetData(P("/many/n" + std::to_string(i)), "x").ok());
  ASSERT_TRUE(base::Eventually([&] { return cb->Size() == 3; })) << cb->Size();
  EXPECT_EQ(cb->Calls(), (std::vector<std::string>{"data " + P("/many/n7") + " n7 x",
                                                   "data " + P("/many/n3") + " n3 x",
                                                   "data " + P("/many/n251") + " n251 x"}));
  ASSERT_TRUE(m_->SetPath(P("/many/extra")).ok());
  ASSERT_TRUE(base::Eventually([&] { return cb->Size() == 4; }));
  // Only the start is compared, because the rest is the joined list of 301 child names.
  EXPECT_EQ(cb->Calls().back().rfind("children " + P("/many") + " many ", 0), 0u);
  EXPECT_LE(Threads() - before, 1);
}

TEST_F(ZkManagerTest, ExpiredSessionGetsANewHandleWatchesAndTempNodes) {
  // The value is 8 bytes long with a zero byte in the middle, so a copy that stopped at the zero
  // would show up after the session is replaced.
  ASSERT_TRUE(m_->SetTempPathWithData(P("/e"), std::string("eph\0data", 8)).ok());
  ASSERT_TRUE(m_->SetTempPath(P("/gone")).ok());
  ASSERT_TRUE(m_->Remove(P("/gone")).ok());  // forgotten: not brought back
  ASSERT_TRUE(m_->SetPathWithData(P("/w"), "0").ok());
  auto cb = std::make_shared<Callback>();
  ASSERT_TRUE(m_->GetDataWithWatch(P("/w"), cb).ok());
  auto children = std::make_shared<Callback>();
  ASSERT_TRUE(m_->GetChildrenWithWatch(root_, children).ok());
  const int64_t old_session = TEST_Peer::SessionCredentials(*m_)->first;

  Expire();
  // The new session may answer before the temporary node has been written again, so the read is
  // repeated until the full value is there.
  ASSERT_TRUE(base::Eventually([&] {
    auto d = m_->GetData(P("/e"));
    return d.ok() && *d == std::string("eph\0data", 8);
  }));
  zhandle_t* zh = zookeeper_init(Servers().c_str(), nullptr, 4000, nullptr, nullptr, 0);
  ASSERT_TRUE(base::Eventually([&] { return zoo_state(zh) == ZOO_CONNECTED_STATE; }));
  struct Stat stat;
  // ephemeralOwner is the id of the session that owns the node. Comparing it with the manager's
  // current id proves that the node was created anew and is no leftover of the old session.
  ASSERT_TRUE(base::Eventually([&] {
    return zoo_exists(zh, P("/e").c_str(), 0, &stat) == ZOK &&
           stat.ephemeralOwner == TEST_Peer::SessionCredentials(*m_)->first;
  }));
  EXPECT_NE(stat.ephemeralOwner, old_session);
  zookeeper_close(zh);
  EXPECT_FALSE(*m_->CheckExists(P("/gone")));

  // Setting the watches up again may itself have led to calls, so the test looks for growth beyond
  // this count, not for a fixed number.
  const std::size_t before = cb->Size();
  ASSERT_TRUE(m_->SetData(P("/w"), "1").ok());
  ASSERT_TRUE(base::Eventually([&] { return cb->Size() > before; }));
  EXPECT_EQ(cb->Calls().back(), "data " + P("/w") + " w 1");
  ASSERT_TRUE(m_->SetPath(P("/new_child")).ok());
  // Other changes below the root may have been reported earlier; what counts is that the latest
  // listing contains the new child.
  ASSERT_TRUE(base::Eventually([&] {
    auto calls = children->Calls();
    return !calls.empty() && calls.back().find("new_child") != std::string::npos;
  }));
}

TEST_F(ZkManagerTest, DestroyStopsEveryTaskAndTheConnection) {
  ASSERT_TRUE(m_->SetPathWithData(P("/s"), "x").ok());
  ASSERT_TRUE(m_->GetDataWithWatch(P("/s"), std::make_shared<Callback>()).ok());
  ASSERT_TRUE(m_->GetChildrenWithWatch(P("/s"), std::make_shared<Callback>()).ok());
  ASSERT_TRUE(m_->GetDataWithWatchV2(P("/s"), std::make_shared<Callback>()).ok());
  ASSERT_TRUE(m_->Destroy().ok());
  // Three watches were set above and three of these lines are expected, against a single line for
  // the sending side.
  ASSERT_TRUE(base::Eventually([&] { return rec_->Count("info received exit sigterm.") == 3; }));
  ASSERT_TRUE(base::Eventually([&] { return rec_->Count("debug send exit sigterm.") == 1; }));
  // Keeps only the three shutdown lines, in the order logged, so that other lines in between do
  // not disturb the comparison.
  std::vector<std::string> order;
  for (const auto& l : rec_->Snapshot()) {
    if (l == "debug exit send." || l == "debug close end." || l == "debug destroied")
      order.push_back(l);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"debug exit send.", "debug close end.", "debug destroied"}));
  EXPECT_EQ(m_->GetServerAddr(), "");
  EXPECT_TRUE(errors::IsPelkinError(m_->GetData(P("/s")).status(), errors::ZkConnectionLoss));
  m_.reset();  // joins every task
}

}  // namespace
}  // namespace pelkin::storage::zookeeper
