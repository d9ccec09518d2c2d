#include "rulk/src/service_router.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/eventually.h"
#include "rulk/src/rulk_testing.h"

namespace halcor::rulk {
namespace {

using rulk_testing::ReadFile;
using rulk_testing::WriteFile;
using Nodes = std::vector<std::string>;

// A centre with fixed node lists per tag, which a test can announce changes from.
class FakeCentre final : public CentreApi {
 public:
  int init_rc = 0;
  bool alloc_ok = true;
  int nodes_rc = 0;
  std::map<std::string, Nodes> nodes;  // tag -> nodes
  NodesCallback cb = nullptr;

  int TarvelInit(const std::string&, const std::string&, const std::string& options) override {
    options_ = options;
    return init_rc;
  }
  void* TarvelAlloc(const std::string&, const std::string& local, const std::string&) override {
    local_ = local;
    return alloc_ok ? this : nullptr;
  }
  int TarvelGetSrvNodes(void*, const std::string&, const std::string& tag, Nodes& out) override {
    out = nodes[tag];
    return nodes_rc;
  }
  int TarvelNodesHandler(void*, NodesCallback c, void*) override {
    cb = c;
    return 0;
  }
  int TarvelFini() override { return 0; }
  int TarveldeAlloc(void*) override { return 0; }
  std::string options_, local_;
};

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rulk_testing::EnterScratchDir("rulk_router");
    rulk_testing::StartTestLog();
  }
  void SetUp() override {
    std::remove(kServiceCacheFile);
    TEST_ClearSaveFailureLimit();
  }

  std::map<std::string, std::string> Params(const std::string& tag = "t") {
    return {{"service_name", "svc"},
            {"service_tag", tag},
            {"service_http", "h:1"},
            {"service_host", ""}};
  }
  base::FakeClock clock_;
  std::shared_ptr<RoundRobin> lb_ = std::make_shared<RoundRobin>(5000, clock_);
};

TEST_F(RouterTest, BuiltinCentreStartsFromTheCache) {
  WriteFile(kServiceCacheFile, "[svc]\nt=127.0.0.1:1,127.0.0.1:2\n[other]\nx=h:3\n");
  TarvelRouter r(lb_, BuiltinCentre());
  rulk_testing::LogTail log;
  EXPECT_EQ(r.init(Params()), 0);
  EXPECT_NE(log.Take().find("TarvelRouter::init | TarvelInit fail with err:10007\n"),
            std::string::npos);
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"127.0.0.1:1", "127.0.0.1:2"}));
}

TEST_F(RouterTest, StartFailures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    int init_rc;
    bool alloc_ok;
    int nodes_rc;
    bool cache;
    int want;
    bool subscribed;  // a handle whose list could not be read yet delivers it later
  } cases[] = {
      {"no name", {{"service_tag", "t"}, {"service_http", "h"}}, 0, true, 0, true, 35000, false},
      {"no tag", {{"service_name", "svc"}, {"service_http", "h"}}, 0, true, 0, true, 35000, false},
      {"no centre",
       {{"service_name", "svc"}, {"service_tag", "t"}},
       0,
       true,
       0,
       true,
       35000,
       false},
      {"init fails, cache", Params(), 10003, true, 0, true, 0, false},
      {"init fails, no cache", Params(), 10003, true, 0, false, 10003, false},
      {"no handle, cache", Params(), 0, false, 0, true, 0, false},
      {"no handle, no cache", Params(), 0, false, 0, false, 35000, false},
      {"query fails, cache", Params(), 0, true, 10005, true, 0, true},
      {"query fails, no cache", Params(), 0, true, 10005, false, 35000, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::remove(kServiceCacheFile);
    if (tc.cache) WriteFile(kServiceCacheFile, "[svc]\nt=c:1\n");
    FakeCentre centre;
    centre.init_rc = tc.init_rc;
    centre.alloc_ok = tc.alloc_ok;
    centre.nodes_rc = tc.nodes_rc;
    lb_->clear();
    TarvelRouter r(lb_, centre);
    EXPECT_EQ(r.init(tc.params), tc.want);
    EXPECT_EQ(rulk_testing::HandOutRound(*lb_), tc.want == 0 ? Nodes{"c:1"} : Nodes{});
    EXPECT_EQ(centre.cb != nullptr, tc.subscribed);
  }
}

TEST_F(RouterTest, FollowsTheCentreAndKeepsTheCache) {
  WriteFile(kServiceCacheFile, "[other]\nx=h:3\n");
  FakeCentre centre;
  centre.nodes["t"] = {"n:1", "n:2"};
  auto r = std::make_shared<TarvelRouter>(lb_, centre);
  ASSERT_EQ(r->init(Params()), 0);
  EXPECT_EQ(centre.options_, "tarvel.cfg");
  EXPECT_EQ(centre.local_, "localhost");
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"n:1", "n:2"}));
  ASSERT_NE(centre.cb, nullptr);
  const std::string cache = ReadFile(kServiceCacheFile);
  EXPECT_NE(cache.find("t=n:1,n:2"), std::string::npos);
  EXPECT_NE(cache.find("x=h:3"), std::string::npos);  // other services' sections stay

  // A change for tags "a,t" reaches this router; another service's is refused.
  centre.cb("svc", "a,t", {"n:3"}, nullptr);
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"n:3"}));
  EXPECT_NE(ReadFile(kServiceCacheFile).find("t=n:3"), std::string::npos);
  EXPECT_EQ(r->on_nodes_update("elsewhere", "t", {"z:1"}, nullptr), -1);

  // An empty list keeps the endpoints (one line) and the cache; the next list replaces them.
  rulk_testing::LogTail log;
  centre.cb("svc", "t", {}, nullptr);
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"n:3"}));
  EXPECT_NE(ReadFile(kServiceCacheFile).find("t=n:3"), std::string::npos);
  const std::string lines = log.Take();
  const std::string kept =
      "TarvelRouter::on_nodes_update | empty node list for svc.t, endpoints kept.";
  ASSERT_NE(lines.find(kept), std::string::npos) << lines;
  EXPECT_EQ(lines.find(kept, lines.find(kept) + 1), std::string::npos) << lines;
  centre.cb("svc", "t", {"n:4", "n:5"}, nullptr);
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"n:4", "n:5"}));

  // A router that is gone (a later start replaced it) is no longer called.
  r.reset();
  EXPECT_EQ(centre.cb("svc", "t", {"n:9"}, nullptr), 0);
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"n:4", "n:5"}));
}

TEST_F(RouterTest, DotsDoNotFitTheCache) {
  TarvelRouter r(lb_, BuiltinCentre());
  rulk_testing::LogTail log;
  EXPECT_EQ(r.save_local_ervice("a.b", "t", {"n:1"}), 35000);
  EXPECT_NE(log.Take().find("TarvelRouter::save_local_ervice | save server file(service.conf) "
                            "failed err:"),
            std::string::npos);
  Nodes out;
  EXPECT_EQ(r.load_local_ervice("a.b", "t", out), 35000);
  EXPECT_EQ(r.load_local_ervice("svc", "t.x", out), 35000);
}

// Saves that cannot be written (a full disk, a file-size limit) leave the last good cache byte
// for byte, from which a start with the centre away then serves.
TEST_F(RouterTest, FailedWritesKeepTheCache) {
  FakeCentre centre;
  centre.nodes["t"] = {"n:1", "n:2"};
  auto r = std::make_shared<TarvelRouter>(lb_, centre);
  ASSERT_EQ(r->init(Params()), 0);
  ASSERT_NE(centre.cb, nullptr);
  const std::string good = ReadFile(kServiceCacheFile);
  ASSERT_NE(good.find("t=n:1,n:2"), std::string::npos);

  // Every write fails with a file-size limit of 0, in a child process (the limit is the
  // process's): three list changes, each followed by the balancer, none reaching the file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(3);
    for (const char* n : {"n:3", "n:4", "n:5"}) {
      if (centre.cb("svc", "t", {n}, nullptr) != 0) ::_exit(4);
      if (rulk_testing::HandOutRound(*lb_) != Nodes{n}) ::_exit(5);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(kServiceCacheFile), good);
  struct stat st;
  EXPECT_NE(::stat("service.conf.tmp", &st), 0);  // the failed text does not stay aside

  // A write that fails here (its temporary name taken by a directory): the file stays, and
  // three failures write one line.
  ASSERT_EQ(::mkdir("service.conf.tmp", 0755), 0);
  rulk_testing::LogTail log;
  for (const char* n : {"n:6", "n:7", "n:8"}) centre.cb("svc", "t", {n}, nullptr);
  ::rmdir("service.conf.tmp");
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"n:8"}));
  EXPECT_EQ(ReadFile(kServiceCacheFile), good);
  const std::string lines = log.Take();
  const std::string failed =
      "TarvelRouter::save_local_ervice | save server file(service.conf) failed err:";
  ASSERT_NE(lines.find(failed), std::string::npos) << lines;
  EXPECT_EQ(lines.find(failed, lines.find(failed) + 1), std::string::npos) << lines;

  // A start with the centre away serves the last good list.
  lb_->clear();
  TarvelRouter later(lb_, BuiltinCentre());
  EXPECT_EQ(later.init(Params()), 0);
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"n:1", "n:2"}));
}

// A save that failed is tried again every 9 s until one succeeds, and at the next change with
// that change's list: once the disk takes it, the file names the current list, and a start with
// the centre away serves that list.
TEST_F(RouterTest, AFailedSaveIsTriedAgain) {
  FakeCentre centre;
  centre.nodes["t"] = {"n:1"};
  auto r = std::make_shared<TarvelRouter>(lb_, centre, clock_);
  ASSERT_EQ(r->init(Params()), 0);
  ASSERT_NE(centre.cb, nullptr);
  auto names = [] {
    const std::string text = ReadFile(kServiceCacheFile);
    const auto at = text.find("t=");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  ASSERT_EQ(names(), "t=n:1");

  // The disk refuses (the temporary name taken by a directory): the list changes, the file not.
  ASSERT_EQ(::mkdir("service.conf.tmp", 0755), 0);
  centre.cb("svc", "t", {"n:2"}, nullptr);
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"n:2"}));
  EXPECT_EQ(names(), "t=n:1");
  ASSERT_TRUE(base::Eventually([&] { return clock_.Settled(1); }));
  clock_.Advance(TarvelRouter::kSaveRetry);  // a retry that fails too
  ASSERT_TRUE(base::Eventually([&] { return clock_.Settled(1); }));
  EXPECT_EQ(names(), "t=n:1");
  ASSERT_EQ(::rmdir("service.conf.tmp"), 0);
  rulk_testing::LogTail log;
  clock_.Advance(TarvelRouter::kSaveRetry);
  std::string lines;  // the line comes once the file is written
  ASSERT_TRUE(base::Eventually([&] {
    lines += log.Take();
    return lines.find(
               "TarvelRouter::save_local_ervice | saved server file(service.conf) "
               "again.") != std::string::npos;
  }));
  EXPECT_EQ(names(), "t=n:2");
  EXPECT_TRUE(base::Eventually([&] { return clock_.sleepers() == 0; }));  // no more retries

  // Failing again, then the next change finds the disk back: saved at once with its own list.
  ASSERT_EQ(::mkdir("service.conf.tmp", 0755), 0);
  centre.cb("svc", "t", {"n:3"}, nullptr);
  ASSERT_EQ(::rmdir("service.conf.tmp"), 0);
  EXPECT_EQ(names(), "t=n:2");
  centre.cb("svc", "t", {"n:4", "n:5"}, nullptr);
  EXPECT_EQ(names(), "t=n:4,n:5");
  EXPECT_TRUE(base::Eventually([&] { return clock_.sleepers() == 0; }));
  clock_.Advance(TarvelRouter::kSaveRetry);
  EXPECT_EQ(names(), "t=n:4,n:5");

  lb_->clear();
  TarvelRouter later(lb_, BuiltinCentre());
  EXPECT_EQ(later.init(Params()), 0);
  EXPECT_EQ(rulk_testing::HandOutRound(*lb_), (Nodes{"n:4", "n:5"}));
}

TEST_F(RouterTest, CorruptCacheLeavesNothing) {
  WriteFile(kServiceCacheFile, "[svc\nt=\x01\x02\n");
  TarvelRouter r(lb_, BuiltinCentre());
  EXPECT_EQ(r.init(Params()), 10007);
  EXPECT_TRUE(rulk_testing::HandOutRound(*lb_).empty());
}

}  // namespace
}  // namespace halcor::rulk
