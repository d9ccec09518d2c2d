// Service discovery through a discovery manager, against the companion stand-in and the test
// run's real ZooKeeper: subscriptions, visible providers, the cache without storage and the
// re-read after the storage swap, the change callbacks with their feedback, the handler rules
// and the service queries.
#include "pelkin/service_pelkin.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/eventually.h"
#include "pelkin/cache.h"
#include "pelkin/errors/errors.h"
#include "pelkin/pelkin.h"
#include "pelkin/service_callback.h"
#include "pelkin/service_query.h"
#include "pelkin/storage/zookeeper/zk_manager.h"
#include "test/support/node_value.h"
#include "test/support/service_lines.h"
#include "test/support/temp_dir.h"
#include "test/support/like.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"

namespace pelkin {
namespace {

using namespace std::chrono_literals;
using peers::companion::CompanionServer;
using peers::companion::kServiceFeedbackPath;
using pelkin::testing::ServiceRecorder;

// The address of the process under test: New() puts it into MeteData, so it names the consumer
// nodes, and the route rules in the tests use it to mean "this process".
constexpr char kAddr[] = "10.1.1.1:80";
// kAddr as it appears in a form post, where the colon is escaped as %3A. The feedback checks
// compare raw bodies, so they need this spelling.
constexpr char kAddrForm[] = "10.1.1.1%3A80";

// Wraps a payload as a node value carrying push_id. The id comes back in the feedback post for
// that change, which is how FeedbackOf() finds it.
std::string Value(const std::string& push_id, const std::string& payload) {
  return pelkin::testing::NodeValue(push_id, payload);
}

// Gives a set because ZooKeeper promises no order for children, so tests compare membership alone.
// A service without a provider list counts as one with an empty list.
std::set<std::string> AddrSet(const common::Service& s) {
  std::set<std::string> out;
  for (const auto& p : s.ProviderList.value_or(common::InstanceList{})) out.insert(p->Addr);
  return out;
}

// Several node changes as one ZooKeeper transaction, so that one watch event sees them all.
struct Op {
  enum Kind { kCreate, kDelete } kind;
  std::string path;
  // Used for kCreate; a kDelete ignores it.
  std::string value;
};
// Runs on a client session of its own and returns true when the whole transaction was committed.
// Operations apply in order, each seeing the ones before it, so a parent must precede its child in
// ops.
bool Multi(const std::vector<Op>& ops) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  zhandle_t* zh = zookeeper_init(test::ZkServers().c_str(), nullptr, 4000, nullptr, nullptr, 0);
  if (!zh) return false;
  // zookeeper_init returns before the session is up, and no watcher is passed, so the state is
  // polled. The handle is closed on this path too.
  if (!base::Eventually([&] { return zoo_state(zh) == ZOO_CONNECTED_STATE; }, 10s)) {
    zookeeper_close(zh);
    return false;
  }
  // Sized up front because zoo_multi takes plain arrays, with one result slot per operation. The
  // init calls below keep pointers into ops, which therefore has to outlive zoo_multi.
  std::vector<zoo_op_t> zops(ops.size());
  std::vector<zoo_op_result_t> results(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // A delete passes version -1, which matches whatever version the node has; a create makes a
    // persistent node, since its flags are 0.
    if (ops[i].kind == Op::kCreate)
      zoo_create_op_init(&zops[i], ops[i].path.c_str(), ops[i].value.data(),
                         static_cast<int>(ops[i].value.size()), &ZOO_OPEN_ACL_UNSAFE, 0, nullptr,
                         0);
    else
      zoo_delete_op_init(&zops[i], ops[i].path.c_str(), -1);
  }
  const int rc = zoo_multi(zh, static_cast<int>(zops.size()), zops.data(), results.data());
  zookeeper_close(zh);
  return rc == ZOK;
}

// Each test gets its own companion, ZooKeeper subtree and cache directory. The managers under test
// learn the storage from the companion's answer, while zk_ is a separate session that plays the
// outside world changing nodes. GoodAnswer() or BadAnswer() must be set before New(), as it
// decides whether the manager starts with storage.
class ServicePelkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process id go into both names, so runs sharing one ZooKeeper do not see each
    // other's nodes.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = "/pelkin_svc_" + name + "_" + std::to_string(getpid());
    project_ = "proj_" + name + "_" + std::to_string(getpid());
    ASSERT_TRUE(companion_.Start());
    GoodAnswer();
    zk_ = storage::zookeeper::NewZkManager(
        {{"servers", test::ZkServers()}, {"session_timeout", "4000"}}, nullptr);
    ASSERT_TRUE(zk_->Init().ok());
  }
  // The results are dropped because a test may not have made one of the two trees.
  void TearDown() override {
    (void)zk_->RemoveInRecursive(root_);
    (void)zk_->RemoveInRecursive(QueryRootPath(project_, "g"));
  }

  // Names this test's subtree as the storage: the service root given here is the same root_ +
  // "/svc" that S() builds on.
  void GoodAnswer() {
    companion_.SetAnswer(peers::companion::kStorageInfoPath,
                         {200,
                          peers::companion::StorageInfoBody({test::ZkServers()}, root_ + "/conf",
                                                            root_ + "/svc", "/"),
                          {}});
  }
  // The HTTP status is still 200, but ret is 1 and no storage is named, so a manager started now
  // runs without one.
  void BadAnswer() {
    companion_.SetAnswer(peers::companion::kStorageInfoPath, {200, R"({"ret":1})", {}});
  }
  // Starts a manager against the companion's current answer. A failed start is recorded as a test
  // failure and gives null.
  std::shared_ptr<PelkinManager> New(bool cache_service = false) {
    common::BootConfig bc;
    bc.CompanionUrl = companion_.url();
    bc.CachePath = dir_.path() + "/cache";
    bc.CacheService = cache_service;
    bc.ExpireTimeout = 4s;
    // These values come back in the feedback bodies: project=p, group=g, consumer_version=1.0 and
    // kAddr as the consumer.
    bc.MeteData = std::make_shared<common::ServiceMeteData>(
        common::ServiceMeteData{"p", "g", "me", "1.0", kAddr});
    ManagerOptions o;
    // Short, so that a manager started under BadAnswer() soon notices a later GoodAnswer().
    o.retry_period = 20ms;
    auto m = NewPelkinWithLogger(bc, nullptr, o);
    EXPECT_TRUE(m.ok()) << m.status().text();
    return m.ok() ? *m : nullptr;
  }
  // Sets an absolute path to a value, making it when missing.
  void PutAbs(const std::string& path, const std::string& value) {
    // The first call makes the missing node and the second writes the value when the node was
    // there already. A new node is thus written twice with the same content, which may fire a
    // watch once more; equal content causes no handler call, so the expected line counts hold.
    ASSERT_TRUE(zk_->SetPathWithData(path, value).ok());
    ASSERT_TRUE(zk_->SetData(path, value).ok());
  }
  // Below the service root S.
  void Put(const std::string& rel, const std::string& value) { PutAbs(S(rel), value); }
  std::string S(const std::string& rel) const { return root_ + "/svc" + rel; }
  // A failed check counts as "not there".
  bool Exists(const std::string& path) {
    auto r = zk_->CheckExists(path);
    return r.ok() && *r;
  }
  std::string CacheFile(const std::string& svc, const std::string& ver) {
    return dir_.path() + "/cache/service_" + svc + "_" + ver + ".pelkincache";
  }
  // The service feedback whose push id is id (waits for it).
  std::string FeedbackOf(const std::string& id) {
    std::string found;
    // The closing "&" keeps "p1" from matching "p10", and lets an empty id find the feedback of an
    // undecodable value, whose body starts with "push_id=&".
    const std::string prefix = "push_id=" + id + "&";
    // The outcome of the wait is not checked here: after a timeout found stays empty and the
    // caller's comparison fails. With several matches the last record wins.
    base::Eventually([&] {
      for (const auto& r : companion_.RecordsOf(kServiceFeedbackPath))
        if (r.body.starts_with(prefix)) found = r.body;
      return !found.empty();
    });
    return found;
  }
  // What the subscription of item holds, as subscribing it again answers (from memory, under the
  // subscription lock, so every change callback that began before has ended); none when the
  // answer leaves it out. Only for a version subscribed before: another one is read and
  // subscribed.
  static std::optional<common::Service> Held(ServicePelkin& s,
                                             const common::ServiceSubscribeItem& item,
                                             const ServiceHandler& h) {
    auto r = s.UseAndSubscribeService({item}, h);
    if (!r.ok()) return std::nullopt;
    auto it = r->find(serviceId(item.ServiceName, item.ApiVersion));
    if (it == r->end()) return std::nullopt;
    return it->second;
  }
  // The handler's lines of one kind, in the order they came, so that reports of another kind do
  // not disturb the comparison.
  std::vector<std::string> LinesStartingWith(ServiceRecorder& h, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : h.Lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  std::string root_;
  // QueryRootPath() digests this with the group "g", which gives each test a registry root of its
  // own outside root_.
  std::string project_;
  ::test::TempDir dir_;
  CompanionServer companion_;
  std::shared_ptr<storage::zookeeper::ZkManager> zk_;
};

// Follows one subscription from the first read, through the nodes and files it leaves behind, to
// the answer from memory.
TEST_F(ServicePelkinTest, SubscribeReadsMakesNodesRegistersAndCaches) {
  auto m = New();
  ServicePelkin& s = m->servicePelkin();
  auto h = std::make_shared<ServiceRecorder>();
  EXPECT_TRUE(
      errors::IsPelkinError(s.UseAndSubscribeService({}, h).status(), errors::ServiceMissItem));

  // A is marked invalid and has to stay hidden; B has an empty value, which means the default,
  // valid configuration.
  Put("/svc/1.0.0/provider/A", Value("a", R"({"sdk":{"is_valid":false},"w":1})"));
  Put("/svc/1.0.0/provider/B", "");
  Put("/svc/1.0.0/conf", Value("c", "conf text"));
  // An empty version gives a path the storage refuses: left out, no error.
  auto r = s.UseAndSubscribeService({{"svc", "1.0.0"}, {"svc", "2.0.0"}, {"svc", ""}}, h);
  ASSERT_TRUE(r.ok()) << r.status().text();
  // Three items were asked for and two came back: the one with the empty version is missing,
  // without failing the others.
  ASSERT_EQ(r->size(), 2u);
  const common::Service& v1 = r->at("svc_1.0.0");
  EXPECT_EQ(AddrSet(v1), (std::set<std::string>{"B"}));
  EXPECT_EQ(v1.Config->JsonConfig, "conf text");

  // Nothing was written for 2.0.0 beforehand. It still comes back, with an empty provider list and
  // an empty conf rather than null ones.
  const common::Service& v2 = r->at("svc_2.0.0");
  EXPECT_TRUE(v2.ProviderList->empty());
  EXPECT_EQ(v2.Config->JsonConfig, "");
  // The subscription itself made these nodes, as the test wrote none below 2.0.0.
  for (const char* node : {"provider", "conf", "route"})
    EXPECT_TRUE(Exists(S(std::string("/svc/2.0.0/") + node))) << node;
  for (const char* ver : {"1.0.0", "2.0.0"}) {
    EXPECT_TRUE(Exists(S(std::string("/svc/") + ver + "/consumer/" + kAddr))) << ver;
    EXPECT_TRUE(std::filesystem::exists(CacheFile("svc", ver))) << ver;
  }
  // The cache file holds the visible list, so the invalid A is not in it.
  auto cached = GetServiceFromCache(dir_.path() + "/cache", {"svc", "1.0.0"});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(AddrSet(*cached), (std::set<std::string>{"B"}));
  // The hidden provider was kept with its user configuration: valid with the same one, it is
  // reported as added and nothing else.
  Put("/svc/1.0.0/provider/A", Value("a2", R"({"sdk":{},"w":1})"));
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged svc 1.0.0 INSTANCEADDED:[A]"));
  EXPECT_EQ(AddrSet(*Held(s, {"svc", "1.0.0"}, h)), (std::set<std::string>{"A", "B"}));
  // The whole list is compared: a configuration line would show here if the first read had dropped
  // A's {"w":1} instead of keeping it with the hidden record.
  EXPECT_EQ(h->Lines(),
            std::vector<std::string>{"OnServiceInstanceChanged svc 1.0.0 INSTANCEADDED:[A]"});

  // A provider that registers later is followed; the second subscription answers from memory
  // (the conf node removed meanwhile is not made again) with what the watches brought.
  Put("/svc/2.0.0/provider/N", "");
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged svc 2.0.0 INSTANCEADDED:[N]"));
  // The missing conf node acts as a probe: a fresh subscription read would make it again, so its
  // absence after the next call shows that memory answered.
  ASSERT_TRUE(zk_->Remove(S("/svc/2.0.0/conf")).ok());
  r = s.UseAndSubscribeService({{"svc", "2.0.0"}}, h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(AddrSet(r->at("svc_2.0.0")), (std::set<std::string>{"N"}));
  EXPECT_FALSE(Exists(S("/svc/2.0.0/conf")));
  // The result is the caller's copy.
  r->at("svc_2.0.0").ProviderList->front()->Config->IsValid = false;
  // The line above changed a configuration through the shared pointers of the result. A still
  // valid provider here shows that the records were copied too, not just the list of pointers.
  EXPECT_TRUE(Held(s, {"svc", "2.0.0"}, h)->ProviderList->front()->Config->IsValid);
}

// Each case subscribes with its route in place and then opens the route, so one pass checks both
// what is shown and what was kept while hidden.
TEST_F(ServicePelkinTest, VisibleProvidersFollowValidityAndRoute) {
  const std::string own = kAddr;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> providers;  // address, node value
    std::optional<std::string> route;                            // route node value
    std::set<std::string> visible;
    std::set<std::string> valid;  // visible once the route is opened: every valid one read
  };
  const Case cases[] = {
      {"invalid hidden",
       {{"A", Value("a", R"({"sdk":{"is_valid":false}})")}, {"B", ""}},
       std::nullopt,
       {"B"},
       {"B"}},
      {"own rule decides",
       {{"A", Value("a", R"({"sdk":{}})")}, {"B", ""}, {"C", Value("c", "not json")}},
       Value("r", R"([{"Consumer":[")" + own + R"("],"Provider":["B"]}])"),
       {"B"},
       {"A", "B", "C"}},
      {"reserved for another consumer",
       {{"A", ""}, {"B", ""}},
       Value("r", R"([{"consumer":["10.9.9.9:1"],"provider":["A"],"only":"Y"}])"),
       {"B"},
       {"A", "B"}},
      {"unreadable route", {{"A", ""}, {"B", ""}}, std::string("ab"), {"A", "B"}, {"A", "B"}},
      {"route not a list",
       {{"A", ""}, {"B", ""}},
       Value("r", R"({"x":1})"),
       {"A", "B"},
       {"A", "B"}},
  };
  auto m = New();
  auto h = std::make_shared<ServiceRecorder>();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One manager serves all cases, so each needs its own service name: a second subscription to
    // the same one would be answered from memory.
    const std::string svc = "v" + std::to_string(n++);
    for (const auto& [addr, value] : c.providers) Put("/" + svc + "/1/provider/" + addr, value);
    if (c.route) Put("/" + svc + "/1/route", *c.route);
    auto r = m->servicePelkin().UseAndSubscribeService({{svc, "1"}}, h);
    ASSERT_TRUE(r.ok());
    // Providers and route were written before the subscription, so this result comes from the
    // first read and not from a watch.
    EXPECT_EQ(AddrSet(r->at(svc + "_1")), c.visible);
    // The hidden ones were kept: a route without rules shows every valid one.
    Put("/" + svc + "/1/route", Value("open" + svc, "[]"));
    (void)FeedbackOf("open" + svc);
    // The feedback for "open" shows that the route change arrived; Held() then waits for the lock,
    // so the list is read after that callback has ended.
    EXPECT_EQ(AddrSet(*Held(m->servicePelkin(), {svc, "1"}, h)), c.valid);
  }
}

// Runs once without and once with CacheService, since that flag decides whether a subscription
// made without storage is remembered at all.
TEST_F(ServicePelkinTest, WithoutStorageCacheThenReReadAfterTheSwap) {
  for (bool cache_service : {false, true}) {
    SCOPED_TRACE(cache_service);
    // Both passes share the ZooKeeper root and the cache directory; the tag keeps their services
    // and cache files apart.
    const std::string tag = cache_service ? "c" : "n";
    // Has to come before New(), and again on the second pass, because the first may leave another
    // answer behind as the loop grows.
    BadAnswer();
    auto m = New(cache_service);
    ServicePelkin& s = m->servicePelkin();
    // A hand-made cache file with one valid provider, OLD, which does not exist in ZooKeeper. The
    // later report can then name it as removed.
    common::Service old{tag + "svc", "1", common::InstanceList{}, nullptr};
    auto gone = std::make_shared<common::ServiceInstance>();
    gone->Addr = "OLD";
    gone->Config =
        std::make_shared<common::ServiceInstanceConfig>(common::ServiceInstanceConfig{true, ""});
    old.ProviderList->push_back(gone);
    ASSERT_TRUE(CacheService(dir_.path() + "/cache", &old).ok());

    auto h = std::make_shared<ServiceRecorder>();
    auto r = s.UseAndSubscribeService({{tag + "svc", "1"}, {tag + "other", "1"}}, h);
    ASSERT_TRUE(r.ok());
    // Without the flag the answer is empty though a cache file exists, and nothing is left for a
    // swap to read again, so this pass ends here.
    if (!cache_service) {
      EXPECT_TRUE(r->empty());
      EXPECT_FALSE(s.HasSubscriptions());
      continue;
    }
    ASSERT_EQ(r->size(), 1u);  // no cache file for the other: left out, remembered
    EXPECT_EQ(AddrSet(r->at(tag + "svc_1")), (std::set<std::string>{"OLD"}));

    // Written while the manager still has no storage, so that the first read after the swap finds
    // everything at once.
    Put("/" + tag + "svc/1/provider/X", "");
    Put("/" + tag + "other/1/provider/Y", "");
    Put("/" + tag + "other/1/conf", Value("c", "other conf"));
    GoodAnswer();
    // The re-read is compared with what the cache gave: OLD is gone and X is new, both in one
    // call.
    const std::string a =
        "OnServiceInstanceChanged " + tag + "svc 1 INSTANCEREMOVE:[OLD] INSTANCEADDED:[X]";
    // The other, remembered without a cache file, is read with the swap too.
    const std::string b = "OnServiceConfigChanged " + tag + "other 1 other conf";
    const std::string c = "OnServiceInstanceChanged " + tag + "other 1 INSTANCEADDED:[Y]";
    // The three lines belong to two subscriptions, so their order is left open and each is looked
    // up by itself.
    ASSERT_TRUE(h->WaitForCount(3));
    EXPECT_TRUE(h->Has(a) && h->Has(b) && h->Has(c)) << ::testing::PrintToString(h->Lines());
    // Held() also waits for the re-read to release the lock, by which time the cache file checked
    // next has been rewritten.
    EXPECT_EQ(AddrSet(*Held(s, {tag + "other", "1"}, h)), (std::set<std::string>{"Y"}));
    EXPECT_EQ(AddrSet(*GetServiceFromCache(dir_.path() + "/cache", {tag + "svc", "1"})),
              (std::set<std::string>{"X"}));
    // The re-read armed the watches.
    Put("/" + tag + "other/1/provider/Z", "");
    ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged " + tag + "other 1 INSTANCEADDED:[Z]"));
  }
}

// Several providers change in one transaction, and each directory event must give at most one
// handler call, covering what became visible and what went away.
TEST_F(ServicePelkinTest, ProviderSetChangesGiveOneReport) {
  Put("/svc/1/provider/A", "");
  Put("/svc/1/provider/H", Value("h", R"({"sdk":{"is_valid":false}})"));
  // Reserves R1 and R2 for another consumer before they exist, so that they are hidden from the
  // moment they register.
  Put("/svc/1/route",
      Value("r", R"([{"consumer":["10.9.9.9:1"],"provider":["R1","R2"],"only":"Y"}])"));
  auto m = New();
  auto h = std::make_shared<ServiceRecorder>();
  ASSERT_TRUE(m->servicePelkin().UseAndSubscribeService({{"svc", "1"}}, h).ok());
  const std::string dir = S("/svc/1/provider/");

  // Two new providers (one invalid) and a visible one gone, in one change.
  ASSERT_TRUE(Multi({{Op::kCreate, dir + "B", ""},
                     {Op::kCreate, dir + "I", Value("i", R"({"sdk":{"is_valid":false}})")},
                     {Op::kDelete, dir + "A", ""}}));
  ASSERT_TRUE(h->WaitForCount(1));
  EXPECT_EQ(h->Lines().back(),
            "OnServiceInstanceChanged svc 1 INSTANCEADDED:[B] INSTANCEREMOVE:[A]");

  // New providers all hidden by the route: the removal is still reported.
  ASSERT_TRUE(Multi({{Op::kCreate, dir + "R1", ""},
                     {Op::kCreate, dir + "R2", ""},
                     {Op::kDelete, dir + "B", ""}}));
  ASSERT_TRUE(h->WaitForCount(2));
  EXPECT_EQ(h->Lines().back(), "OnServiceInstanceChanged svc 1 INSTANCEREMOVE:[B]");

  // An invisible one gone: no report, and the cache file is written again.
  const auto file = CacheFile("svc", "1");
  (void)Held(m->servicePelkin(), {"svc", "1"}, h);  // the lock: the last callback has written
  // Removed after the lock was taken and released above; otherwise a late write by the previous
  // callback could bring the file back and satisfy the check below.
  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(zk_->Remove(dir + "H").ok());
  EXPECT_TRUE(base::Eventually([&] { return std::filesystem::exists(file); }));
  // Forgotten with it: back (valid), it is new again. The invalid one of the first change was
  // kept: turning valid, it is added.
  Put("/svc/1/provider/H", "");
  ASSERT_TRUE(h->WaitForCount(3));
  EXPECT_EQ(h->Lines().back(), "OnServiceInstanceChanged svc 1 INSTANCEADDED:[H]");
  Put("/svc/1/provider/I", Value("i2", R"({"sdk":{}})"));
  ASSERT_TRUE(h->WaitForCount(4));
  EXPECT_EQ(h->Lines().back(), "OnServiceInstanceChanged svc 1 INSTANCEADDED:[I]");
  (void)Held(m->servicePelkin(), {"svc", "1"}, h);  // the lock: the callback has written the cache
  // Four reports in all: the removal of the hidden H and the repeated writes of Put() added none.
  EXPECT_EQ(h->Lines().size(), 4u);
  // R1 and R2 still exist and are valid, but the route hides them, so the cache leaves them out as
  // well.
  EXPECT_EQ(AddrSet(*GetServiceFromCache(dir_.path() + "/cache", {"svc", "1"})),
            (std::set<std::string>{"H", "I"}));
}

// Every value written to a provider node is answered with feedback, while the handler hears of it
// when validity or the user configuration really changed.
TEST_F(ServicePelkinTest, ProviderValueChangesPostFeedbackAndReport) {
  Put("/svc/1/provider/A", Value("p0", R"({"sdk":{},"w":1})"));
  auto m = New();
  auto h = std::make_shared<ServiceRecorder>();
  ASSERT_TRUE(m->servicePelkin().UseAndSubscribeService({{"svc", "1"}}, h).ok());
  struct Step {
    const char* name;
    std::string value;
    const char* push_id;             // "" for an undecodable value
    std::vector<std::string> lines;  // the handler calls it adds
  };
  // The steps build on each other. After p2 the kept user configuration is {"w":2}; the
  // undecodable value must not touch it, so p3, valid again with the same {"w":2}, gives an added
  // line and no configuration line. p5 carries a list instead of an object and falls back to the
  // default, hence the empty text at the end of its line.
  const Step steps[] = {
      {"same content", Value("p1", R"({"sdk":{},"w":1})"), "p1", {}},
      {"invalid with a new user configuration",
       Value("p2", R"({"sdk":{"is_valid":false},"w":2})"),
       "p2",
       {"OnServiceInstanceChanged svc 1 INSTANCEREMOVE:[A]",
        R"(OnServiceInstanceConfigChanged svc 1 A valid=false {"w":2})"}},
      {"undecodable", "abcd", "", {}},
      {"valid again",
       Value("p3", R"({"sdk":{"is_valid":true},"w":2})"),
       "p3",
       {"OnServiceInstanceChanged svc 1 INSTANCEADDED:[A]"}},
      {"new user configuration only",
       Value("p4", R"({"sdk":{},"w":3})"),
       "p4",
       {R"(OnServiceInstanceConfigChanged svc 1 A valid=true {"w":3})"}},
      {"not an object: the default configuration",
       Value("p5", "[1,2]"),
       "p5",
       {"OnServiceInstanceConfigChanged svc 1 A valid=true "}},
  };
  std::vector<std::string> want;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    Put("/svc/1/provider/A", st.value);
    // Waiting for the feedback proves that the change was processed even where no handler line is
    // due.
    const std::string body = FeedbackOf(st.push_id);
    // An undecodable value has no push id to return; its feedback reports load_time 0 and
    // load_status -1, while update_status stays 1.
    const bool decoded = *st.push_id != '\0';
    EXPECT_TRUE(test::Like(body, std::string("push_id=") + st.push_id +
                                     "&project=p&group=g&consumer=" + kAddrForm +
                                     "&consumer_version=1.0&addr=" + kAddrForm +
                                     "&provider=A&provider_version=1&update_time=##########"
                                     "&update_status=1&load_time=" +
                                     (decoded ? "##########&load_status=1" : "0&load_status=-1") +
                                     "&api_version=1&type=2"))
        << body;
    want.insert(want.end(), st.lines.begin(), st.lines.end());
    if (!st.lines.empty()) {
      ASSERT_TRUE(h->WaitForCount(want.size()));
    }
    // Compares everything received so far, so an unwanted call that arrives late still fails at a
    // later step.
    EXPECT_EQ(h->Lines(), want);
  }
}

// Changes of the conf and route nodes: each gives feedback, but the handler is called when the
// conf text or the visible provider list differs from before.
TEST_F(ServicePelkinTest, ConfAndRouteChanges) {
  Put("/svc/1/provider/A", "");
  Put("/svc/1/provider/B", "");
  auto m = New();
  auto h = std::make_shared<ServiceRecorder>();
  ASSERT_TRUE(m->servicePelkin().UseAndSubscribeService({{"svc", "1"}}, h).ok());
  const std::string own = kAddr;
  struct Step {
    const char* node;
    std::string value;
    const char* push_id;
    // The feedback type as sent: "0" for the conf node, "1" for the route; provider nodes use "2".
    const char* type;
    const char* line;  // nullptr: no report
  };
  // c2 repeats the text of c1 under a new push id, so there is feedback and no report. r2 changes
  // the rule's id but still leaves B alone visible, so it is silent too. r3 drops all rules and A
  // comes back.
  const Step steps[] = {
      {"conf", Value("c1", "x"), "c1", "0", "OnServiceConfigChanged svc 1 x"},
      {"conf", Value("c2", "x"), "c2", "0", nullptr},
      {"conf", Value("c3", "y"), "c3", "0", "OnServiceConfigChanged svc 1 y"},
      {"conf", "abcd", "", "0", nullptr},
      {"route", Value("r1", R"([{"id":"1","consumer":[")" + own + R"("],"provider":["B"]}])"), "r1",
       "1", "OnServiceInstanceChanged svc 1 INSTANCEREMOVE:[A]"},
      {"route", Value("r2", R"([{"id":"2","consumer":[")" + own + R"("],"provider":["B"]}])"), "r2",
       "1", nullptr},
      {"route", Value("r3", "[]"), "r3", "1", "OnServiceInstanceChanged svc 1 INSTANCEADDED:[A]"},
  };
  // All conf steps run first, then the route steps, each group with its own expected list and line
  // prefix.
  for (const char* node : {"conf", "route"}) {
    std::vector<std::string> want;
    const std::string prefix =
        std::string(node) == "conf" ? "OnServiceConfigChanged" : "OnServiceInstanceChanged";
    for (const auto& st : steps) {
      if (std::string(st.node) != node) continue;
      SCOPED_TRACE(st.push_id);
      Put(std::string("/svc/1/") + node, st.value);
      const bool decoded = *st.push_id != '\0';
      // Conf and route feedback concern no single provider, so provider, provider_version and
      // api_version are empty.
      EXPECT_TRUE(test::Like(FeedbackOf(st.push_id),
                             std::string("push_id=") + st.push_id +
                                 "&*&provider=&provider_version=&*&load_time=" +
                                 (decoded ? "##########&load_status=1" : "0&load_status=-1") +
                                 "&api_version=&type=" + st.type));
      if (st.line) {
        want.push_back(st.line);
        ASSERT_TRUE(base::Eventually([&] { return LinesStartingWith(*h, prefix) == want; }));
      }
      EXPECT_EQ(LinesStartingWith(*h, prefix), want);
    }
  }
  // The last conf value written was undecodable; the subscription still holds the text before it.
  EXPECT_EQ(Held(m->servicePelkin(), {"svc", "1"}, h)->Config->JsonConfig, "y");
}

// A starts invalid under a route and turns valid later. It may be added only if the same rules
// that filter a full read let it through.
TEST_F(ServicePelkinTest, ProviderTurningValidPassesTheFullRouteFilter) {
  const std::string own = kAddr;
  struct Case {
    const char* name;
    std::string route;
    const char* line;  // nullptr: stays hidden
  };
  // The "$" stands for the service name, filled in per case. In the second case the rule reserves
  // A and B for the own address, so A is granted; in the other two A stays hidden although it is
  // now valid.
  const Case cases[] = {
      {"own rule leaves it out", R"([{"consumer":[")" + own + R"("],"provider":["B"]}])", nullptr},
      {"own reserved rule grants it",
       R"([{"consumer":[")" + own + R"("],"provider":["A","B"],"only":"Y"}])",
       "OnServiceInstanceChanged $ 1 INSTANCEADDED:[A]"},
      {"reserved for another", R"([{"consumer":["10.9.9.9:1"],"provider":["A"],"only":"Y"}])",
       nullptr},
  };
  auto m = New();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svc = "t" + std::to_string(n++);
    Put("/" + svc + "/1/provider/A", Value("a", R"({"sdk":{"is_valid":false}})"));
    Put("/" + svc + "/1/provider/B", "");
    Put("/" + svc + "/1/route", Value("r", c.route));
    // A fresh recorder per case, so that the full list of lines can be compared.
    auto h = std::make_shared<ServiceRecorder>();
    ASSERT_TRUE(m->servicePelkin().UseAndSubscribeService({{svc, "1"}}, h).ok());
    Put("/" + svc + "/1/provider/A", Value("a2", R"({"sdk":{},"w":1})"));
    const std::string cfg_line =
        "OnServiceInstanceConfigChanged " + svc + R"( 1 A valid=true {"w":1})";
    // The configuration line is the last one for this change, so once it is there an added line
    // would have been recorded before it. It is sent even when A stays hidden.
    ASSERT_TRUE(h->WaitFor(cfg_line));
    std::vector<std::string> want;
    if (c.line) {
      std::string l = c.line;
      want.push_back(l.replace(l.find('$'), 1, svc));
    }
    want.push_back(cfg_line);
    EXPECT_EQ(h->Lines(), want);
    EXPECT_EQ(AddrSet(*Held(m->servicePelkin(), {svc, "1"}, h)).contains("A"), c.line != nullptr);
  }
}

// The threads of this process, from /proc/self/status.
int Threads() {
  std::ifstream in("/proc/self/status");
  // The count follows the 8 characters of "Threads:"; std::stoi skips the blank space before it.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A burst of pushed changes while the companion answers slowly: their feedback posts wait in the
// post worker's queue, in order, instead of costing a thread each.
TEST_F(ServicePelkinTest, FeedbackBurstCostsNoThreadPerPost) {
  auto m = New();
  ServicePelkin& s = m->servicePelkin();
  // Each feedback post takes three seconds to answer, far longer than the burst lasts, so the
  // posts must pile up.
  companion_.SetAnswer(kServiceFeedbackPath, {200, R"({"ret":0,"msg":"success"})", 3s});
  // The callback is built and called directly, without ZooKeeper, so the burst is as fast as the
  // loop. It holds the manager's object weakly, and its null handler is not needed because the
  // values cannot be decoded.
  auto cb =
      std::make_shared<ServiceChangedCallback>(common::ServiceSubscribeItem{"dst", "1.0.0"},
                                               kEventServiceConfig, nullptr, s.weak_from_this());
  // Taken after New(), so that the threads a running manager already has are not counted as
  // growth.
  const int before = Threads();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 1000; ++i) {
    // An undecodable value: a feedback post with load status -1 and nothing else.
    cb->DataChangedCallback(S("/dst/1.0.0/conf"), "conf", "x");
  }
  const int after = Threads();
  // A few threads of slack for unrelated starts; one thread per post would show as an increase
  // near 1000.
  EXPECT_LE(after - before, 3) << before << " threads before the burst, " << after << " after";
  ASSERT_TRUE(companion_.WaitFor(kServiceFeedbackPath, 1));  // the first post is on its way
}

// Two services whose joined names are equal must stay apart, and unsubscribing must match the
// whole key.
TEST_F(ServicePelkinTest, SubscriptionsAreKeptByNameAndVersion) {
  Put("/a_b/c/provider/P1", "");
  Put("/a/b_c/provider/P2", "");
  Put("/svc/1.0.0/provider/P3", "");
  auto m = New();
  ServicePelkin& s = m->servicePelkin();
  auto h = std::make_shared<ServiceRecorder>();
  // Subscribed in separate calls because both have the result key "a_b_c", and one result map
  // could hold just one of them.
  auto r1 = s.UseAndSubscribeService({{"a_b", "c"}}, h);
  auto r2 = s.UseAndSubscribeService({{"a", "b_c"}}, h);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(AddrSet(r1->at("a_b_c")), (std::set<std::string>{"P1"}));
  EXPECT_EQ(AddrSet(r2->at("a_b_c")), (std::set<std::string>{"P2"}));
  Put("/a/b_c/provider/P4", "");
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged a b_c INSTANCEADDED:[P4]"));
  // The change of ("a", "b_c") did not leak into ("a_b", "c"), which still shows P1 alone.
  EXPECT_EQ(AddrSet(*Held(s, {"a_b", "c"}, h)), (std::set<std::string>{"P1"}));

  ASSERT_TRUE(s.UseAndSubscribeService({{"svc", "1.0.0"}}, h).ok());
  // Neither a bare service name nor an empty key equals "svc_1.0.0", so both calls succeed and
  // remove nothing.
  EXPECT_TRUE(s.UnSubscribeService("svc").ok());
  EXPECT_TRUE(s.UnSubscribeService("").ok());
  Put("/svc/1.0.0/provider/P4", "");  // still subscribed: reported
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged svc 1.0.0 INSTANCEADDED:[P4]"));
  EXPECT_TRUE(s.UnSubscribeService("svc_1.0.0").ok());
  // Events for a forgotten subscription change nothing and reach nobody.
  Put("/svc/1.0.0/provider/P5", "");
  Put("/a/b_c/provider/P6", "");
  // P6 was written after P5, so its report serves as the signal that events have come through;
  // P5's absence can then be checked without a fixed sleep.
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged a b_c INSTANCEADDED:[P6]"));
  EXPECT_FALSE(h->Has("OnServiceInstanceChanged svc 1.0.0 INSTANCEADDED:[P5]"));
}

// First a handler that calls back into the object, then one that throws. Neither may leave the
// lock held or stop the watches of others.
TEST_F(ServicePelkinTest, HandlersCannotReEnterAndAThrowEndsOnlyItsWatch) {
  Put("/svc/1/provider/A", "");
  auto m = New();
  ServicePelkin& s = m->servicePelkin();
  auto h = std::make_shared<ServiceRecorder>();
  std::vector<int> codes;  // what the calls made inside the handler answered
  std::mutex codes_mu;
  // Runs inside the handler, on the thread that holds the subscription lock. Each call must answer
  // at once with an error instead of waiting for that lock.
  h->during = [&] {
    std::lock_guard lk(codes_mu);
    codes.push_back(s.UseService({{"svc", "1"}}).status().code());
    codes.push_back(s.UseAndSubscribeService({{"x", "1"}}, nullptr).status().code());
    codes.push_back(s.UnSubscribeService("svc_1").code());
  };
  ASSERT_TRUE(s.UseAndSubscribeService({{"svc", "1"}}, h).ok());
  Put("/svc/1/conf", Value("c", "x"));
  ASSERT_TRUE(h->WaitFor("OnServiceConfigChanged svc 1 x"));
  // The handler's thread fills codes while the test thread reads it, so a copy is taken under the
  // mutex.
  auto got = [&] {
    std::lock_guard lk(codes_mu);
    return codes;
  };
  // The line may be recorded before the three calls have answered, so their number is awaited
  // separately.
  ASSERT_TRUE(base::Eventually([&] { return got().size() >= 3; }));
  const int bad = static_cast<int>(errors::InvalidParam);
  EXPECT_EQ(got(), (std::vector<int>{bad, bad, bad}));
  // The refused unsubscription left the subscription alone: its changes are still reported.
  Put("/svc/1/provider/B", "");
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged svc 1 INSTANCEADDED:[B]"));

  Put("/thr/1/provider/A", "");
  auto t = std::make_shared<ServiceRecorder>();
  t->throws = true;
  ASSERT_TRUE(s.UseAndSubscribeService({{"thr", "1"}}, t).ok());
  Put("/thr/1/conf", Value("c", "one"));
  ASSERT_TRUE(t->WaitFor("OnServiceConfigChanged thr 1 one"));
  // The lock is free again and the other watches go on.
  EXPECT_TRUE(s.UseService({{"svc", "1"}}).ok());
  // Switched off before the next change, so a missing "two" can come from the ended conf watch
  // alone and not from another throw.
  t->throws = false;
  Put("/thr/1/conf", Value("c", "two"));
  Put("/thr/1/provider/B", "");
  ASSERT_TRUE(t->WaitFor("OnServiceInstanceChanged thr 1 INSTANCEADDED:[B]"));
  // The conf was written before provider B. B's report shows the provider directory watch still
  // working, while the conf watch that threw stays silent.
  EXPECT_FALSE(t->Has("OnServiceConfigChanged thr 1 two"));
}

TEST(QueryRootTest, ProjectAndGroupAreDigestedTogether) {
  // Project and group are joined without a separator: "ab" with "c" and "a" with "bc" both digest
  // "abc" and therefore share one root.
  EXPECT_EQ(QueryRootPath("ab", "c"), "/norvane/service/900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(QueryRootPath("a", "bc"), QueryRootPath("ab", "c"));
  using V = std::vector<std::string>;
  // The first list of the result holds what is missing from the second argument, the second what
  // is new in it; "c" is in both and appears in neither.
  EXPECT_EQ(diffProvider(V{"a", "b", "c"}, V{"c", "d"}), (std::pair<V, V>{V{"a", "b"}, V{"d"}}));
}

// Reads the same registry once without and once with watches, then changes it step by step and
// checks the one report each step gives.
TEST_F(ServicePelkinTest, QueryListsAndWatchesTheRegistry) {
  auto m = New();
  ServicePelkin& s = m->servicePelkin();
  // An empty project or group is refused before anything is read, even though storage is
  // connected.
  for (auto [p, g] : {std::pair{"", "g"}, std::pair{"p", ""}}) {
    EXPECT_TRUE(errors::IsPelkinError(s.QueryService(p, g).status(), errors::InvalidParam));
    EXPECT_TRUE(
        errors::IsPelkinError(s.QueryServiceWatch(p, g, nullptr).status(), errors::InvalidParam));
  }
  EXPECT_FALSE(s.QueryService(project_, "g").ok());  // no root yet: the storage's error

  const std::string root = QueryRootPath(project_, "g");
  PutAbs(root + "/s1/1.0/provider/A", "");
  PutAbs(root + "/s1/1.0/provider/B", Value("b", R"({"sdk":{"is_valid":false}})"));
  PutAbs(root + "/s1/1.0/provider/C", "xy");  // undecodable: valid
  PutAbs(root + "/s1/2.0", "");
  PutAbs(root + "/s2", "");  // no version: no entry
  // B is left out as invalid and C counts as valid. Version 2.0 has no providers and still gets an
  // entry with an empty list, while s2, without any version, gets none.
  const QueryResult want{{"s1", {{"1.0", {"A", "C"}}, {"2.0", {}}}}};
  // Services are ordered by the map, but versions and providers come in whatever order ZooKeeper
  // lists them, so both are sorted before comparing.
  auto sorted = [](QueryResult r) {
    for (auto& [svc, infos] : r) {
      std::sort(infos.begin(), infos.end(),
                [](const auto& a, const auto& b) { return a.ApiVersion < b.ApiVersion; });
      for (auto& i : infos) std::sort(i.ProviderList.begin(), i.ProviderList.end());
    }
    return r;
  };
  auto q = s.QueryService(project_, "g");
  ASSERT_TRUE(q.ok()) << q.status().text();
  auto h = std::make_shared<ServiceRecorder>();
  auto w = s.QueryServiceWatch(project_, "g", h);
  ASSERT_TRUE(w.ok()) << w.status().text();
  for (const auto* r : {&*q, &*w}) {
    auto got = sorted(*r);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got["s1"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got["s1"][i].ApiVersion, want.at("s1")[i].ApiVersion);
      EXPECT_EQ(got["s1"][i].ProviderList, want.at("s1")[i].ProviderList);
    }
  }

  const std::string p1 = root + "/s1/1.0/provider/";
  struct Step {
    const char* name;
    std::function<bool()> change;
    std::string line;
  };
  // The order matters, since each report is relative to the state the previous step left. After D
  // is added the remembered list is A, B, C, D; turning A invalid takes it out, and removing C
  // then compares B, C, D with the children A, B, D, which gives A as added and C as removed.
  const Step steps[] = {
      // B, invalid when listed, now counts as new: the version's list holds every child.
      {"provider added",
       [&] {
         return Multi({{Op::kCreate, p1 + "D", ""}});
       },
       "OnServiceInstanceChanged s1 1.0 INSTANCEADDED:[B D]"},
      {"unchanged set",
       [&] {
         // The set of children is the same afterwards, yet the directory watch fires; the handler
         // is called with no change attached.
         return Multi({{Op::kCreate, p1 + "T", ""}, {Op::kDelete, p1 + "T", ""}});
       },
       "OnServiceInstanceChanged s1 1.0"},
      {"provider turning invalid",
       [&] { return zk_->SetData(p1 + "A", Value("a", R"({"sdk":{"is_valid":false}})")).ok(); },
       "OnServiceInstanceChanged s1 1.0 INSTANCEREMOVE:[A]"},
      {"new version without providers",
       [&] {
         return Multi({{Op::kCreate, root + "/s1/3.0", ""}});
       },
       "OnServiceInstanceChanged s1 3.0"},
      {"new service",
       [&] {
         // Parents come before children, and the single transaction makes the whole service appear
         // at once, so its first listing already contains E.
         return Multi({{Op::kCreate, root + "/s3", ""},
                       {Op::kCreate, root + "/s3/1", ""},
                       {Op::kCreate, root + "/s3/1/provider", ""},
                       {Op::kCreate, root + "/s3/1/provider/E", ""}});
       },
       "OnServiceInstanceChanged s3 1 INSTANCEADDED:[E]"},
      // The version's list holds every child again, so the invalid A counts as new.
      {"provider gone", [&] { return zk_->Remove(p1 + "C").ok(); },
       "OnServiceInstanceChanged s1 1.0 INSTANCEADDED:[A] INSTANCEREMOVE:[C]"},
  };
  std::size_t n = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(st.change());
    // One more line is expected per step, so the last line is the report of the change just made.
    ASSERT_TRUE(h->WaitForCount(++n)) << ::testing::PrintToString(h->Lines());
    std::string got = h->Lines().back();
    // "[D B]" is 5 characters long; the tail is swapped for the sorted form, as the order of the
    // two is not fixed.
    if (got.ends_with("INSTANCEADDED:[D B]")) got.replace(got.size() - 5, 5, "[B D]");  // any order
    EXPECT_EQ(got, st.line);
  }
  // The new service's watches are armed.
  PutAbs(root + "/s3/1/provider/F", "");
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged s3 1 INSTANCEADDED:[F]"));

  BadAnswer();
  // A second manager, started under the bad answer, has no storage; both queries report a lost
  // connection instead of an empty result.
  auto waiting = New();
  EXPECT_TRUE(errors::IsPelkinError(waiting->servicePelkin().QueryService(project_, "g").status(),
                                    errors::ZkConnectionLoss));
  EXPECT_TRUE(
      errors::IsPelkinError(waiting->servicePelkin().QueryServiceWatch(project_, "g", h).status(),
                            errors::ZkConnectionLoss));
}

}  // namespace
}  // namespace pelkin
