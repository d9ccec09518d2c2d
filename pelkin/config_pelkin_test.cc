// Configuration files through a discovery manager, against the companion stand-in and the test
// run's real ZooKeeper: reads, subscriptions, pushes with feedback, gray groups, the directory
// watch, unsubscribing and the storage swap.
#include "pelkin/config_pelkin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/eventually.h"
#include "pelkin/errors/errors.h"
#include "pelkin/pelkin.h"
#include "pelkin/storage/zookeeper/zk_manager.h"
#include "test/support/node_value.h"
#include "test/support/temp_dir.h"
#include "test/support/like.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"

namespace pelkin {
namespace {

using namespace std::chrono_literals;
using peers::companion::CompanionServer;
using peers::companion::kConfigFeedbackPath;

// Used as the process's own address: it names the consumer nodes, must be listed in the gray data
// for the process to join a group, and shows up percent-encoded in the feedback body.
constexpr char kAddr[] = "10.1.1.1:80";

std::string Value(const std::string& push_id, const std::string& payload) {
  return pelkin::testing::NodeValue(push_id, payload);
}

// Records every handler call in order; the answer to a file is switchable.
struct Handler : common::ConfigChangedHandler {
  // The event is recorded before the answer is decided, so a refused or throwing call still shows
  // up in events. On a throw, unwinding releases the lock.
  bool OnConfigFileChanged(const common::Config& c) override {
    std::lock_guard lk(mu);
    events.push_back("changed " + c.Name + "=" + c.File);
    if (throws) throw std::runtime_error("handler broke");
    return accept;
  }
  // A batch is split into one event per file, in name order because the argument is a sorted map.
  bool OnConfigFilesAdded(const std::map<std::string, common::Config>& cs) override {
    std::lock_guard lk(mu);
    for (const auto& [n, c] : cs) events.push_back("added " + n + "=" + c.File);
    return true;
  }
  bool OnConfigFilesRemoved(const std::vector<std::string>& names) override {
    std::lock_guard lk(mu);
    for (const auto& n : names) events.push_back("removed " + n);
    return true;
  }
  // The text is "error", file name, code and message joined by spaces; the gray group test matches
  // the whole string.
  void OnError(const common::ConfigErrInfo& e) override {
    std::lock_guard lk(mu);
    events.push_back("error " + e.FileName + " " + std::to_string(e.ErrCode) + " " + e.ErrMsg);
  }
  // Returns a copy made under the lock, so a test can iterate it while watch tasks append. Has
  // goes through here and must not take mu itself, since the mutex is not recursive.
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  bool Has(const std::string& e) {
    auto ev = Events();
    return std::find(ev.begin(), ev.end(), e) != ev.end();
  }
  // Events are never erased, so an event recorded before this call also satisfies the wait. Tests
  // therefore give each push its own text.
  bool WaitFor(const std::string& e) {
    return base::Eventually([&] { return Has(e); });
  }
  std::mutex mu;
  std::vector<std::string> events;
  // Atomic because the test thread switches these while handlers run on the manager's threads.
  std::atomic<bool> accept{true};
  std::atomic<bool> throws{false};
};

// Keeps every log line, formatted.
struct Recorder : log::Logger {
  // Formats at once and keeps the finished string, as the arguments belong to the caller. Has then
  // compares whole lines, not parts.
  void Write(log::Level, const base::SourceLocation&, std::string_view format,
             const base::FmtArg* args, std::size_t n) override {
    std::lock_guard lk(mu);
    lines.push_back(base::SprintfArgs(format, args, n));
  }
  bool Has(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ConfigPelkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = "/pelkin_cfg_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid());
    ASSERT_TRUE(companion_.Start());
    GoodAnswer();
    zk_ = storage::zookeeper::NewZkManager(
        {{"servers", test::ZkServers()}, {"session_timeout", "4000"}}, nullptr);
    ASSERT_TRUE(zk_->Init().ok());
  }
  void TearDown() override { (void)zk_->RemoveInRecursive(root_); }

  // Announces root_/conf as the configuration root. Calling it later in a test is what lets a
  // manager that started without storage obtain it.
  void GoodAnswer() {
    companion_.SetAnswer(peers::companion::kStorageInfoPath,
                         {200,
                          peers::companion::StorageInfoBody({test::ZkServers()}, root_ + "/conf",
                                                            root_ + "/svc", "/"),
                          {}});
  }
  // Managers made in one test share the cache directory and the log, so a later one sees the files
  // an earlier one cached.
  std::shared_ptr<PelkinManager> New(bool cache_config = false) {
    common::BootConfig bc;
    bc.CompanionUrl = companion_.url();
    bc.CachePath = dir_.path() + "/cache";
    bc.CacheConfig = cache_config;
    bc.ExpireTimeout = 4s;
    // These values come back as project, group, service, version and addr in the feedback bodies
    // that the push test compares.
    bc.MeteData = std::make_shared<common::ServiceMeteData>(
        common::ServiceMeteData{"p", "g", "svc", "1.0", kAddr});
    ManagerOptions o;
    // Short, so that a manager waiting for storage picks up a changed companion answer soon.
    o.retry_period = 20ms;
    auto m = NewPelkinWithLogger(bc, log_, o);
    EXPECT_TRUE(m.ok()) << m.status().text();
    return m.ok() ? *m : nullptr;
  }
  // Sets C + rel to a value (making it when missing).
  void Put(const std::string& rel, const std::string& value) {
    // Two writes cover both cases: the first makes a missing node, the second sets the value of
    // one that already exists. A watch may therefore fire more than once for a new node.
    const std::string path = root_ + "/conf" + rel;
    ASSERT_TRUE(zk_->SetPathWithData(path, value).ok());
    ASSERT_TRUE(zk_->SetData(path, value).ok());
  }
  void PutFile(const std::string& rel, const std::string& text, const std::string& id = "p1") {
    Put(rel, Value(id, text));
  }
  void Gray(const std::string& json) { Put("/gray", Value("g", json)); }
  // A check that fails reads as absent, the same as a missing node.
  bool Exists(const std::string& rel) {
    auto r = zk_->CheckExists(root_ + "/conf" + rel);
    return r.ok() && *r;
  }
  // Has to match the file name the cache code uses, since tests both plant files here and read
  // back what the manager wrote.
  std::string CachePath(const std::string& name) {
    return dir_.path() + "/cache/config_" + name + ".pelkincache";
  }
  std::string Cached(const std::string& name) {
    std::ifstream in(CachePath(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return in ? ss.str() : "<none>";
  }
  // The directory is made first because a test may plant a file before any manager has written
  // one. The temporary stream closes at the end of its statement, so the text is on disk on
  // return.
  void WriteCache(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_.path() + "/cache");
    std::ofstream(CachePath(name)) << text;
  }
  // The body of the n-th configuration feedback (waits for it).
  std::string Feedback(std::size_t n) {
    // n counts from zero, so Feedback(0) waits until one post has arrived and Feedback(2) until
    // three have.
    if (!companion_.WaitFor(kConfigFeedbackPath, n + 1)) return "<none>";
    return companion_.RecordsOf(kConfigFeedbackPath)[n].body;
  }

  std::string root_;
  ::test::TempDir dir_;
  std::shared_ptr<Recorder> log_ = std::make_shared<Recorder>();
  CompanionServer companion_;
  std::shared_ptr<storage::zookeeper::ZkManager> zk_;
};

// Keeps three outcomes apart: a name not in the map, a name whose file could not be obtained, and
// the file's text.
std::string Text(const ConfigMap& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return "<absent>";
  return it->second ? it->second->File : "<no file>";
}

TEST_F(ConfigPelkinTest, UseConfigReadsCachesAndFallsBack) {
  auto m = New();
  ConfigPelkin& c = m->configPelkin();
  EXPECT_TRUE(errors::IsPelkinError(c.UseConfig({}).status(), errors::ConfigMissName));

  PutFile("/a.toml", "x = 1\n");
  Put("/short.toml", "ab");  // too short to decode: the cache answers
  WriteCache("short.toml", "cached = 2\n");
  // One call mixes a readable, an undecodable and a missing file. The call as a whole succeeds;
  // each name's outcome is in its own map entry.
  auto r = c.UseConfig({"a.toml", "short.toml", "missing.toml"});
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(Text(*r, "a.toml"), "x = 1\n");
  EXPECT_EQ(Text(*r, "short.toml"), "cached = 2\n");
  EXPECT_EQ(Text(*r, "missing.toml"), "<no file>");
  // Checked without waiting, because UseConfig writes the cache before it returns. Cache writes of
  // pushes are queued and have to be polled for.
  EXPECT_EQ(Cached("a.toml"), "x = 1\n");
  EXPECT_TRUE(Exists("/gray"));  // made empty when missing

  // A subscribed name is answered from its cache file, not from ZooKeeper.
  auto h = std::make_shared<Handler>();
  ASSERT_TRUE(c.UseAndSubscribeConfig({"a.toml"}, h).ok());
  // Puts text in the cache that ZooKeeper does not hold, so the next answer reveals which of the
  // two it came from.
  WriteCache("a.toml", "from = \"cache\"\n");
  r = c.UseConfig({"a.toml"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Text(*r, "a.toml"), "from = \"cache\"\n");
}

TEST_F(ConfigPelkinTest, SubscribeChecksNamesFirst) {
  PutFile("/a.toml", "x = 1\n");
  auto m = New();
  ConfigPelkin& c = m->configPelkin();
  auto h = std::make_shared<Handler>();
  // The first list names a missing file, the second repeats a name within one call; both get the
  // same error. The list staying empty shows that the valid a.toml was not remembered either.
  // Repeats across separate calls are allowed.
  const std::vector<std::string> refused[] = {{"a.toml", "b.toml"}, {"a.toml", "a.toml"}};
  for (const auto& names : refused) {
    SCOPED_TRACE(names.back());
    EXPECT_TRUE(errors::IsPelkinError(c.UseAndSubscribeConfig(names, h).status(),
                                      errors::ConfigFileNotExist));
    EXPECT_TRUE(c.FileSubscribe().empty());
  }
  EXPECT_TRUE(
      errors::IsPelkinError(c.UseAndSubscribeConfig({}, h).status(), errors::ConfigMissName));

  // The node exists, so the name check passes, but its value cannot be decoded and the planted
  // cache file answers instead.
  Put("/short.toml", "abcd");
  WriteCache("short.toml", "cached = 3\n");
  auto r = c.UseAndSubscribeConfig({"a.toml", "short.toml"}, h);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(Text(*r, "a.toml"), "x = 1\n");
  EXPECT_EQ(Text(*r, "short.toml"), "cached = 3\n");
  EXPECT_TRUE(Exists(std::string("/consumer/normal/") + kAddr));
  EXPECT_EQ(c.FileSubscribe(), (std::vector<std::string>{"a.toml", "short.toml"}));

  // A deleted file ends its chain: made again, it is no longer followed.
  ASSERT_TRUE(zk_->Remove(root_ + "/conf/a.toml").ok());
  // Waits until the manager has noticed the deletion. Creating the node again earlier could let
  // the pending read find it, and the chain would go on.
  ASSERT_TRUE(base::Eventually(
      [&] { return log_->Has(" [ Process] 从 " + root_ + "/conf/a.toml, 获取数据失败"); }));
  PutFile("/a.toml", "x = 2\n");
  PutFile("/short.toml", "y = 1\n");
  // Also shows that a file first served from the cache is still watched. Its event is the point
  // after which a.toml is checked for silence.
  ASSERT_TRUE(h->WaitFor("changed short.toml=y = 1\n"));
  EXPECT_FALSE(h->Has("changed a.toml=x = 2\n"));
}

TEST_F(ConfigPelkinTest, PushCallsHandlerPostsFeedbackAndRewritesCache) {
  PutFile("/a.toml", "v = 0\n");
  auto m = New();
  auto h = std::make_shared<Handler>();
  ASSERT_TRUE(m->configPelkin().UseAndSubscribeConfig({"a.toml"}, h).ok());

  enum Mode { kAccept, kRefuse, kThrow };
  struct Case {
    const char* name;
    std::string value;
    Mode mode;
    const char* push_id;
    int load_status;
    bool handled;  // the handler sees it and the cache takes it
  };
  // Only an accepted file reports load_status 1. Refusing and throwing both report -1, yet the
  // cache still takes the file. An undecodable value has no push id to report and reaches neither
  // the handler nor the cache.
  const Case cases[] = {
      {"accepted", Value("p7", "v = 1\n"), kAccept, "p7", 1, true},
      {"refused", Value("p8", "v = 2\n"), kRefuse, "p8", -1, true},
      {"handler throws", Value("p9", "v = 3\n"), kThrow, "p9", -1, true},
      {"undecodable", "xyz", kAccept, "", -1, false},
  };
  // n is the index of the next feedback post, as each case produces one. cached follows what the
  // cache file should hold, starting with the text read by the subscription.
  std::size_t n = 0;
  std::string cached = "v = 0\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags must be set before Put, since the handler may run on another thread as soon as the
    // value is written.
    h->accept = c.mode != kRefuse;
    h->throws = c.mode == kThrow;
    const auto before = h->Events().size();
    Put("/a.toml", c.value);
    // The post carries the handler's result, so once it has arrived the handler call is over and
    // the events can be counted without polling.
    const std::string body = Feedback(n++);
    // The comparison covers field order and percent-encoding (":" becomes "%3A"). The runs of #
    // stand where the two times vary.
    const std::string want = std::string("push_id=") + c.push_id +
                             "&project=p&group=g&service=svc&version=1.0&addr=10.1.1.1%3A80"
                             "&config=a.toml&update_time=##########&update_status=1"
                             "&load_time=##########&load_status=" +
                             std::to_string(c.load_status) + "&gray_group_id=0";
    EXPECT_TRUE(test::Like(body, want)) << body;
    if (c.handled) {
      const std::string text = common::DecodeValue(c.value)->payload;
      EXPECT_EQ(h->Events().size(), before + 1);
      EXPECT_TRUE(h->Has("changed a.toml=" + text));
      cached = text;
      // Polled because cache writes run on a different worker from feedback, so the post's arrival
      // says nothing about the file.
      EXPECT_TRUE(base::Eventually([&] { return Cached("a.toml") == cached; }));
    } else {
      // In the last case nothing is added to the events and the cache still holds "v = 3\n" from
      // the case before.
      EXPECT_EQ(h->Events().size(), before);
      EXPECT_EQ(Cached("a.toml"), cached);
    }
  }
  // A throwing handler left no lock held: the operations still answer.
  EXPECT_TRUE(m->configPelkin().UseConfig({"a.toml"}).ok());
}

TEST_F(ConfigPelkinTest, GrayGroupsPlaceFilesAndConsumer) {
  const std::string own = kAddr;
  auto group = [&](const std::string& g, const std::string& servers) {
    return R"({"group_id":")" + g + R"(","server_list":[")" + servers + R"("]})";
  };
  Gray("[" + group("g10", own + ",10.0.0.2") + "]");
  // The same names exist in both groups and in C with different text, so the text delivered tells
  // which directory was read.
  for (const char* g : {"g10", "g1"}) {
    PutFile(std::string("/gray/") + g + "/a.toml", std::string("in = \"") + g + "\"\n");
    PutFile(std::string("/gray/") + g + "/b.toml", std::string("b = \"") + g + "\"\n");
  }
  PutFile("/a.toml", "in = \"C\"\n");
  PutFile("/b.toml", "b = \"C\"\n");
  PutFile("/gray/g3/b.toml", "b = \"g3\"\n");  // g3 lacks a.toml

  auto m = New();
  ConfigPelkin& c = m->configPelkin();
  auto h = std::make_shared<Handler>();
  auto r = c.UseAndSubscribeConfig({"a.toml", "b.toml"}, h);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(Text(*r, "a.toml"), "in = \"g10\"\n");
  // The consumer node sits under the group, and the normal one must not exist beside it.
  EXPECT_TRUE(Exists("/consumer/gray/g10/" + own));
  EXPECT_FALSE(Exists("/consumer/normal/" + own));

  // A move to g1 swaps the consumer node and delivers every file from g1, with feedback.
  Gray("[" + group("g10", "10.0.0.2") + "," + group("g1", own) + "]");
  // Files are delivered in subscription order, so when the event for b.toml is in, a.toml has been
  // delivered and the consumer node moved. The checks below rely on that and do not wait.
  ASSERT_TRUE(h->WaitFor("changed b.toml=b = \"g1\"\n"));
  EXPECT_TRUE(h->Has("changed a.toml=in = \"g1\"\n"));
  EXPECT_TRUE(Exists("/consumer/gray/g1/" + own));
  EXPECT_FALSE(Exists("/consumer/gray/g10/" + own));
  EXPECT_EQ(c.OwnGrayGroup(), "g1");
  // One post per delivered file. The loop looks at every post so far, so it would also catch one
  // sent for the first read under g10.
  ASSERT_TRUE(companion_.WaitFor(kConfigFeedbackPath, 2));
  for (const auto& rec : companion_.RecordsOf(kConfigFeedbackPath))
    EXPECT_NE(rec.body.find("&gray_group_id=g1"), std::string::npos) << rec.body;

  // g10's files are no longer this process's: their old chains deliver nothing, g1's do.
  PutFile("/gray/g10/a.toml", "in = \"g10 later\"\n");
  // Written after the g10 file, so its event gives the test a point at which to check that the g10
  // change was not delivered.
  PutFile("/gray/g1/a.toml", "in = \"g1 later\"\n");
  ASSERT_TRUE(h->WaitFor("changed a.toml=in = \"g1 later\"\n"));
  EXPECT_FALSE(h->Has("changed a.toml=in = \"g10 later\"\n"));

  // Keeping the group delivers nothing.
  const auto before = h->Events().size();
  // Only another server joins g1; the own group stays the same, so no file is delivered again. The
  // one extra event counted below is the b.toml push.
  Gray("[" + group("g1", own + ",10.0.0.9") + "]");
  PutFile("/gray/g1/b.toml", "b = \"g1 again\"\n");
  ASSERT_TRUE(h->WaitFor("changed b.toml=b = \"g1 again\"\n"));
  EXPECT_EQ(h->Events().size(), before + 1);

  // A file missing in the new group: OnError, and the files after it are not read.
  Gray("[" + group("g3", own) + "]");
  // The message is the text for ConfigFileNotExist, but the code passed to the handler is 0.
  ASSERT_TRUE(h->WaitFor("error a.toml 0 配置文件不存在"));
  // g3 does have b.toml, but a.toml comes first in the list and its absence ends the delivery.
  EXPECT_FALSE(h->Has("changed b.toml=b = \"g3\"\n"));

  // Leaving every group goes back to C.
  Gray("[]");
  // Both names arrive from C, so the failed move to g3 did not unsubscribe a.toml.
  ASSERT_TRUE(h->WaitFor("changed b.toml=b = \"C\"\n"));
  EXPECT_TRUE(h->Has("changed a.toml=in = \"C\"\n"));
  EXPECT_TRUE(Exists("/consumer/normal/" + own));
  EXPECT_FALSE(Exists("/consumer/gray/g3/" + own));
  EXPECT_EQ(c.OwnGrayGroup(), std::nullopt);
  r = c.UseConfig({"b.toml"});  // answered from the cache, which the delivery rewrote
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(base::Eventually([&] { return Cached("b.toml") == "b = \"C\"\n"; }));
}

TEST(GrayDataTest, ParsesEntriesAndSkipsMalformedOnes) {
  struct Case {
    const char* name;
    std::string payload;
    // nullopt means the data could not be decoded, which differs from an empty map: valid data
    // that lists no servers.
    std::optional<GrayMap> want;
  };
  // Addresses are split at commas without trimming, so "a:1, b:2" yields the key " b:2". A
  // repeated address takes the later group: a:1 goes from g1 to g2. A malformed entry costs only
  // itself, and of server_list just the first element counts, so ["c:3",4] still gives c:3. A
  // value that is no JSON array fails as a whole.
  const Case cases[] = {
      {"two servers", R"([{"group_id":"g1","server_list":["a:1,b:2"]}])",
       GrayMap{{"a:1", "g1"}, {"b:2", "g1"}}},
      {"later entry wins, space kept",
       R"([{"group_id":"g1","server_list":["a:1, b:2"]},{"group_id":"g2","server_list":["a:1"]}])",
       GrayMap{{"a:1", "g2"}, {" b:2", "g1"}}},
      {"empty array", "[]", GrayMap{}},
      {"malformed entries skipped",
       R"([1,"x",{"group_id":5,"server_list":["a:1"]},{"group_id":"g9"},)"
       R"({"group_id":"g9","server_list":[]},{"group_id":"g9","server_list":[7]},)"
       R"({"group_id":"g9","server_list":"a:1"},{"group_id":"ok","server_list":["c:3",4]}])",
       GrayMap{{"c:3", "ok"}}},
      {"not an array", R"({"group_id":"g1"})", std::nullopt},
      {"not JSON", "[{", std::nullopt},
  };
  auto logger = log::NewDefaultLogger();
  log::Logger& log = *logger;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseGrayConfigData(Value("id", c.payload), log), c.want);
  }
  EXPECT_EQ(ParseGrayConfigData("abc", log), std::nullopt);  // no node value
}

TEST_F(ConfigPelkinTest, PrefixSubscriptionFollowsTheDirectory) {
  PutFile("/p_a", "a\n");
  PutFile("/q", "q\n");
  auto m = New();
  auto h = std::make_shared<Handler>();
  auto r = m->configPelkin().UseAndSubscribeWithPrefix("p_", h);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(Text(*r, "p_a"), "a\n");
  // A file outside the prefix has no entry at all, rather than an entry without a file.
  EXPECT_EQ(Text(*r, "q"), "<absent>");

  PutFile("/q2", "q2\n");  // not matching: nothing
  PutFile("/p_c", "c\n");
  // Waiting here keeps the addition and the removal below apart, as two separate changes of the
  // directory.
  ASSERT_TRUE(h->WaitFor("added p_c=c\n"));
  ASSERT_TRUE(zk_->Remove(root_ + "/conf/p_a").ok());
  ASSERT_TRUE(h->WaitFor("removed p_a"));
  // Put writes the new node twice (create, then set): when the watch on p_c is armed between
  // the two, the second write is a change to the same text.
  std::vector<std::string> events = h->Events();
  // Drops that optional event so the exact comparison holds whichever way the timing went.
  std::erase(events, "changed p_c=c\n");
  EXPECT_EQ(events, (std::vector<std::string>{"added p_c=c\n", "removed p_a"}));
  // The directory watch also maintains the subscription list: the new file is added and the
  // removed one taken out.
  EXPECT_EQ(m->configPelkin().FileSubscribe(), (std::vector<std::string>{"p_c"}));
}

TEST_F(ConfigPelkinTest, UnsubscribingRemovesEveryOccurrenceAndTheConsumerForGood) {
  PutFile("/a.toml", "a = 1\n");
  PutFile("/b.toml", "b = 1\n");
  auto m = New();
  ConfigPelkin& c = m->configPelkin();
  auto h = std::make_shared<Handler>();
  ASSERT_TRUE(c.UseAndSubscribeConfig({"a.toml"}, h).ok());
  ASSERT_TRUE(c.UseAndSubscribeConfig({"b.toml"}, h).ok());
  // A second call for the same name is accepted and leaves the list as a, b, a. Unsubscribing
  // a.toml once must then remove both entries.
  ASSERT_TRUE(c.UseAndSubscribeConfig({"a.toml"}, h).ok());
  EXPECT_TRUE(errors::IsPelkinError(c.UnSubscribeConfig(""), errors::ConfigMissName));
  EXPECT_TRUE(errors::IsPelkinError(c.BatchUnSubscribeConfig({}), errors::ConfigMissName));

  ASSERT_TRUE(c.UnSubscribeConfig("a.toml").ok());
  EXPECT_EQ(c.FileSubscribe(), (std::vector<std::string>{"b.toml"}));
  const std::string consumer = std::string("/consumer/normal/") + kAddr;
  // The consumer node stays as long as one name is subscribed; b.toml still is.
  EXPECT_TRUE(Exists(consumer));
  // An unsubscribed file's chain ends at its next event.
  PutFile("/a.toml", "a = 2\n");
  PutFile("/b.toml", "b = 2\n");
  // b.toml is written after a.toml, so its arrival marks when to check that the unsubscribed file
  // stayed silent.
  ASSERT_TRUE(h->WaitFor("changed b.toml=b = 2\n"));
  EXPECT_FALSE(h->Has("changed a.toml=a = 2\n"));

  // A name that was never subscribed does not make the call fail.
  ASSERT_TRUE(c.BatchUnSubscribeConfig({"b.toml", "never.toml"}).ok());
  EXPECT_TRUE(c.FileSubscribe().empty());
  EXPECT_FALSE(Exists(consumer));
  // Not among the nodes a new session re-creates.
  EXPECT_FALSE(m->storageMgr()->GetTempPaths().contains(root_ + "/conf" + consumer));
}

TEST_F(ConfigPelkinTest, WaitingManagerServesCacheThenSubscribesEachNameWithItsHandler) {
  PutFile("/a.toml", "a = \"zk\"\n");
  PutFile("/b.toml", "b = \"zk\"\n");
  WriteCache("a.toml", "a = \"cache\"\n");
  // The order matters, as both passes share the cache directory. The false pass reads no file from
  // ZooKeeper, so the true pass still finds the planted a.toml and no cached b.toml.
  for (bool cache_config : {false, true}) {
    SCOPED_TRACE(cache_config);
    // With this answer the manager starts without storage. It is set in each pass because the pass
    // before ended with the good answer.
    companion_.SetAnswer(peers::companion::kStorageInfoPath, {200, R"({"ret":1})", {}});
    auto m = New(cache_config);
    ConfigPelkin& c = m->configPelkin();
    // UseConfig fails without storage whatever CacheConfig says, even though a.toml is in the
    // cache.
    EXPECT_TRUE(errors::IsPelkinError(c.UseConfig({"a.toml"}).status(), errors::ZkGetInfoError));
    auto ha = std::make_shared<Handler>();
    auto hb = std::make_shared<Handler>();
    auto ra = c.UseAndSubscribeConfig({"a.toml"}, ha);
    auto rb = c.UseAndSubscribeConfig({"b.toml"}, hb);
    auto ra2 = c.UseAndSubscribeConfig({"a.toml"}, ha);
    ASSERT_TRUE(ra.ok() && rb.ok() && ra2.ok());
    if (!cache_config) {
      EXPECT_TRUE(ra->empty());
      // Without CacheConfig the names are not remembered, so the swap below has nothing to
      // subscribe or deliver.
      EXPECT_TRUE(c.FileSubscribe().empty());
      GoodAnswer();
      ASSERT_TRUE(base::Eventually([&] { return m->storageMgr() != nullptr; }));
      EXPECT_TRUE(c.FileSubscribe().empty());
      EXPECT_TRUE(ha->Events().empty());
      continue;
    }
    EXPECT_EQ(Text(*ra, "a.toml"), "a = \"cache\"\n");
    // No cached copy means an entry without a file, but the name is still remembered and delivered
    // after the swap.
    EXPECT_EQ(Text(*rb, "b.toml"), "<no file>");
    GoodAnswer();
    // Each handler gets its own file, as often as it subscribed it.
    ASSERT_TRUE(
        base::Eventually([&] { return ha->Events().size() == 2 && hb->Events().size() == 1; }));
    // a.toml was subscribed twice with ha, so ha gets it twice and hb only sees b.toml.
    EXPECT_EQ(ha->Events(), (std::vector<std::string>(2, "changed a.toml=a = \"zk\"\n")));
    EXPECT_EQ(hb->Events(), (std::vector<std::string>{"changed b.toml=b = \"zk\"\n"}));
    // The swap keeps the order and the repeat.
    EXPECT_EQ(c.FileSubscribe(), (std::vector<std::string>{"a.toml", "b.toml", "a.toml"}));
    EXPECT_TRUE(Exists(std::string("/consumer/normal/") + kAddr));
    // The new chains follow the file.
    PutFile("/b.toml", "b = 2\n");
    ASSERT_TRUE(hb->WaitFor("changed b.toml=b = 2\n"));
    EXPECT_FALSE(ha->Has("changed b.toml=b = 2\n"));
  }
}

}  // namespace
}  // namespace pelkin
