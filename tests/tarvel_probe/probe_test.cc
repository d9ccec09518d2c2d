// The SDK probe end to end: two probes against the test run's ZooKeeper and the companion
// stand-in; one watches while the other registers and ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "base/eventually.h"
#include "tarvel/tarvel_test_util.h"
#include "test/support/temp_dir.h"
#include "test/support/zk_admin.h"
#include "test/support/child_process.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Each test puts nodes under a root of its own in ZooKeeper, makes the companion answer path
// requests with those nodes, then starts the probe as a child process and judges it by the lines
// it prints. Output goes to one file per run name, so a probe still running is followed by polling
// its file, and a finished one is compared whole after its exit. All runs of a test share one
// scratch directory, which is how a later run finds what an earlier one left on disk.
class TarvelProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(admin_.up());
    // The test name and process id keep runs that share one ZooKeeper apart, so removing this root
    // in TearDown does not touch another run's nodes.
    root_ = "/tarvel_probe_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid());
    companion_.AddPath("/tarvel/v1/path/get.do");
    companion_.AddPath("/tarvel/v1/zkaddrs/query.do");
    companion_.AddPath("/tarvel/v1/update/feedback.do");
    ASSERT_TRUE(companion_.Start());
    http_ = "127.0.0.1:" + std::to_string(companion_.port());
  }
  // googletest calls this even when an ASSERT ended the test body early.
  void TearDown() override { admin_.Remove(root_); }
  // The name picks the output files, so two runs in one test need different names.
  std::unique_ptr<test::ChildProcess> Run(const std::string& name, const Strings& args) {
    Strings argv{TARVEL_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test::ChildProcess>(test::ChildProcess::Options{
        argv, {}, dir_.path(), Out(name), dir_.path() + "/" + name + ".err"});
  }
  std::string Out(const std::string& name) const { return dir_.path() + "/" + name + ".out"; }
  Strings Lines(const std::string& name) const {
    Strings out;
    std::istringstream in(test::ReadFile(Out(name)));
    // A trailing newline adds no empty entry, so back() on the result is the last line printed.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A watch's delivery may wait for the probe's ZooKeeper connection to come back (a loaded
  // machine can miss its pings): the bound covers the 10 s session and a reconnection.
  static constexpr std::chrono::seconds kDelivery{60};

  // Matches a whole line anywhere in the output so far, so it proves a new event only if that line
  // was not printed before.
  bool WaitForLine(const std::string& name, const std::string& line) {
    return base::Eventually(
        [&] {
          for (const std::string& l : Lines(name)) {
            if (l == line) return true;
          }
          return false;
        },
        kDelivery);
  }

  ::test::TempDir dir_;
  tarvel::testing::ZkAdmin admin_;
  peers::companion::CompanionServer companion_;
  std::string root_;
  std::string http_;
};

TEST_F(TarvelProbeTest, OneWatchesWhileAnotherRegisters) {
  const std::string svc = root_ + "/T/svc";
  ASSERT_EQ(admin_.Put(svc, ""), 0);
  // The answer is tied to "pathType":2 in the request body; the configuration tests tie theirs to
  // 1.
  companion_.SetBodyAnswer(
      "/tarvel/v1/path/get.do", "\"pathType\":2",
      {200, R"({"ret":0,"pathArray":[{"path":")" + svc + R"(","needWatch":1}]})", {}});
  const Strings common{"-zk", test::ZkServers(), "-http", http_, "-s", "svc", "-t", "t"};
  Strings a_args = common;
  a_args.insert(a_args.end(), {"-l", "127.0.0.1:9999", "register", "nodes", "watch"});
  auto a = Run("a", a_args);
  ASSERT_TRUE(WaitForLine("a", "nodes 0 127.0.0.1:9999")) << test::ReadFile(Out("a"));
  // The awaited line is the last of the four, so the earlier ones are already in the file when the
  // exact comparison is made.
  EXPECT_EQ(Lines("a"), (Strings{"init 0", "alloc ok", "register 0", "nodes 0 127.0.0.1:9999"}));

  // b stays registered until a has seen it: a change that comes and goes before a's next
  // read is no change to a (its list is delivered only when it differs from the last one).
  Strings b_args = common;
  b_args.insert(b_args.end(), {"-l", "127.0.0.1:9998", "register", "nodes", "watch"});
  auto b = Run("b", b_args);
  // The order of the two addresses is left open, so either one is accepted after the prefix.
  auto both = [](const std::string& prefix) {
    return Strings{prefix + " 127.0.0.1:9999 127.0.0.1:9998",
                   prefix + " 127.0.0.1:9998 127.0.0.1:9999"};
  };
  // WaitForLine for several acceptable lines: one match is enough, within the same time bound.
  auto has_any = [&](const std::string& name, const Strings& wanted) {
    return base::Eventually(
        [&] {
          for (const std::string& l : Lines(name)) {
            for (const std::string& w : wanted) {
              if (l == w) return true;
            }
          }
          return false;
        },
        kDelivery);
  };
  ASSERT_TRUE(has_any("b", both("nodes 0"))) << test::ReadFile(Out("b"));
  ASSERT_TRUE(has_any("a", both("nodes-changed svc t")))
      << test::ReadFile(Out("a")) << test::ReadFile(dir_.path() + "/log/libTarvel.log");

  // b ends (unregistering): a sees it go.
  b->Signal(SIGTERM);
  // Waiting first means the output is complete when its last line is read. Status 0 also shows
  // that SIGTERM led to an orderly end, not a kill by the signal.
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_EQ(Lines("b").back(), "fini 0");
  ASSERT_TRUE(WaitForLine("a", "nodes-changed svc t 127.0.0.1:9999"))
      << test::ReadFile(Out("a")) << test::ReadFile(dir_.path() + "/log/libTarvel.log");
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_EQ(Lines("a").back(), "fini 0");
  // Checked once, without polling: both registrations must be gone by the time the processes have
  // exited, not later when a session expires.
  EXPECT_TRUE(admin_.Children(svc).empty());
}

TEST_F(TarvelProbeTest, ConfigurationFromTheCentreThenFromTheDump) {
  const std::string node = root_ + "/cfg/n";
  // Two files: "abc" and "hello".
  ASSERT_EQ(
      admin_.Put(
          node,
          R"({"ver":2,"configs":[)"
          R"({"name":"a.cfg","md5":"900150983cd24fb0d6963f7d28e17f72","content":"YWJj"},)"
          R"({"name":"b.cfg","md5":"5d41402abc4b2a76b9719d911017c592","content":"aGVsbG8="}]})"),
      0);
  companion_.SetBodyAnswer(
      "/tarvel/v1/path/get.do", "\"pathType\":1",
      {200, R"({"ret":0,"pathArray":[{"path":")" + node + R"(","needWatch":1}]})", {}});
  // Name, size and MD5 of each file. The size is that of the decoded content: 4 Base64 characters
  // give 3 bytes for a.cfg, 8 give 5 for b.cfg.
  const Strings files{"file a.cfg 3 900150983cd24fb0d6963f7d28e17f72",
                      "file b.cfg 5 5d41402abc4b2a76b9719d911017c592"};
  auto first = Run("first", {"-zk", test::ZkServers(), "-http", http_, "-s", "svc", "-t", "t", "-l",
                             "127.0.0.1:9999", "cfg"});
  // Without "watch" among its steps the probe ends by itself, so no signal is needed here.
  EXPECT_EQ(first->Wait(), 0);
  Strings want{"init 0", "alloc ok", "cfg 0"};
  want.insert(want.end(), files.begin(), files.end());
  want.push_back("fini 0");
  EXPECT_EQ(Lines("first"), want);
  EXPECT_FALSE(test::ReadFile(dir_.path() + "/Tarvel/config/svc/dynamic.dumpfile").empty());

  // The centre's ZooKeeper gone: the same files from the dump.
  const std::string dead = "127.0.0.1:" + std::to_string(tarvel::testing::RefusingPort());
  auto second = Run("second", {"-zk", dead, "-http", http_, "-s", "svc", "-t", "t", "-l",
                               "127.0.0.1:9999", "cfg"});
  EXPECT_EQ(second->Wait(), 0);
  // The same expected lines as before, "init 0" and "cfg 0" included, so the fallback shows up
  // neither in the codes nor in the files.
  EXPECT_EQ(Lines("second"), want);
}

// A node whose file fails its MD5 check, then a good one: the first failure's code, the good
// node's files, and each node's feedback with its own state.
TEST_F(TarvelProbeTest, RejectedNodeThenAGoodOne) {
  const std::string bad = root_ + "/cfg/bad";
  const std::string good = root_ + "/cfg/good";
  ASSERT_EQ(
      admin_.Put(bad,
                 R"({"ver":4,"configs":[)"
                 R"({"name":"x.cfg","md5":"00000000000000000000000000000000","content":"YWJj"}]})"),
      0);
  ASSERT_EQ(
      admin_.Put(
          good,
          R"({"ver":7,"configs":[)"
          R"({"name":"b.cfg","md5":"5d41402abc4b2a76b9719d911017c592","content":"aGVsbG8="}]})"),
      0);
  // The bad node comes first in the array, so the good one is reached only if a rejection does not
  // stop the rest.
  companion_.SetBodyAnswer("/tarvel/v1/path/get.do", "\"pathType\":1",
                           {200,
                            R"({"ret":0,"pathArray":[{"path":")" + bad +
                                R"(","needWatch":0},{"path":")" + good + R"(","needWatch":0}]})",
                            {}});
  auto p = Run("p", {"-zk", test::ZkServers(), "-http", http_, "-s", "svc", "-t", "t", "-l",
                     "127.0.0.1:9999", "cfg"});
  EXPECT_EQ(p->Wait(), 0);
  // The code reports the rejection while b.cfg is still delivered; x.cfg must not appear.
  EXPECT_EQ(Lines("p"), (Strings{"init 0", "alloc ok", "cfg 10008",
                                 "file b.cfg 5 5d41402abc4b2a76b9719d911017c592", "fini 0"}));
  Strings states;
  for (const auto& r : companion_.RecordsOf("/tarvel/v1/update/feedback.do")) {
    // The closing quote is part of the search, so a longer path that merely begins with this one
    // would not match.
    const bool is_bad = r.body.find(R"("path":")" + bad + "\"") != std::string::npos;
    const std::size_t at = r.body.find("\"state\":");
    // The key is 8 characters long, so at + 8 is the first character of its value: "state":1 gives
    // "1".
    states.push_back((is_bad ? "bad " : "good ") + r.body.substr(at + 8, 1));
  }
  // Exactly one feedback per node, in the order of the path array.
  EXPECT_EQ(states, (Strings{"bad 1", "good 0"}));
}

// An empty ZooKeeper list makes the first step fail, and the later steps then run without a usable
// SDK or handle.
TEST_F(TarvelProbeTest, EveryStepPrintsEvenAfterAFailure) {
  auto p =
      Run("p", {"-zk", "", "-http", "127.0.0.1:1", "-s", "svc", "-t", "t", "register", "nodes"});
  // Failed steps are told by their printed codes only; the exit status stays 0.
  EXPECT_EQ(p->Wait(), 0);
  const Strings lines = Lines("p");
  // Fatal on a wrong count, because the checks below index the lines directly.
  ASSERT_EQ(lines.size(), 5u) << test::ReadFile(Out("p"));
  EXPECT_EQ(lines[0], "init 11002");
  EXPECT_EQ(lines[1], "alloc null");
  EXPECT_EQ(lines[2], "register 10002");
  // The trailing space is expected: the separator is printed even though no node follows it.
  EXPECT_EQ(lines[3], "nodes 10002 ");
  EXPECT_EQ(lines[4], "fini 10002");

  // An option without its value is a usage error, which does change the exit status, to 2.
  auto bad = Run("bad", {"-s"});
  EXPECT_EQ(bad->Wait(), 2);
}

}  // namespace
