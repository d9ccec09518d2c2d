/*
 * Checks the load reports sent to balancers, from the queued send through the recorded call to the
 * outcome flag, and the address cache that decides where they go. The fixture writes a
 * configuration file, starts an adapter whose detectors the test holds, and feeds them addresses
 * as discovery events. A report is then sent from the adapter's own consumer threads, so the tests
 * poll the peer's call count, the flag or the current pair before they assert. offline waits for
 * its own sends, so its calls are read right after it returns. Drops and failed sends are counted
 * as lines of the log file.
 */
#include "brask/server/lbreport/pendral_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "brask/server/lbreport/pendral_adapter_testing.h"
#include "brask/client/client.h"
#include "brask/client/test_peer.h"
#include "brask/utils/handler.h"
#include "brask/utils/messages.h"
#include "test/support/temp_dir.h"
#include "tests/peers/brask_peer/brask_peer.h"

namespace brask::server {
namespace {

using namespace std::chrono_literals;
using Params = std::map<std::string, std::string>;

std::shared_ptr<pelkin::common::ServiceInstance> Inst(const std::string& addr) {
  auto i = std::make_shared<pelkin::common::ServiceInstance>();
  i->Addr = addr;
  return i;
}

// Delivers all the addresses in one "added" event, by the same handler the discovery client would
// call, so a detector without a discovery manager can be filled during a test.
void Add(detector& d, const std::vector<std::string>& addrs) {
  pelkin::common::InstanceList list;
  for (const auto& a : addrs) list.push_back(Inst(a));
  d.OnServiceInstanceChanged("lb", "1.0.0", {{pelkin::common::INSTANCEADDED, list}});
}

// The parameters of every call a peer recorded.
std::vector<Params> Calls(const peers::BraskPeer& peer) {
  // A call with another "op" fails the test but stays in the result. The conversion to Params
  // throws on a value that is not a JSON string, so counts must travel as texts such as "8".
  std::vector<Params> out;
  for (const auto& line : peer.Calls()) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["op"], "setServer");
    out.push_back(j["params"].get<Params>());
  }
  return out;
}

// A file that cannot be opened reads as an empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search goes on one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An adapter in native mode over a configuration file of its own; its detectors are fed by the
// test (one per "lbname" entry, in order).
class PendralTest : public ::testing::Test {
 protected:
  PendralTest() {
    dir_ = tmp_.path();
    // Two things here matter to the tests. async = 0 goes with reading the log right after a call
    // returns, without polling. [lbv2] must stay the last table, because some tests append a
    // "conn-timeout" line to the file and TOML assigns it to the table opened last.
    std::ofstream(dir_ + "/svc.toml") << "[log]\nlevel = \"debug\"\nasync = 0\nfile = \"" << dir_
                                      << "/lbv2.log\"\n[trace]\nable = 0\n"
                                      << "[lbv2]\nhost = \"127.0.0.1\"\n";
    bc_.CfgMode = 0;
    bc_.CfgData.CfgName = dir_ + "/svc.toml";
    bc_.CfgData.Project = "p";
    bc_.CfgData.Group = "g";
    bc_.CfgData.Service = "svc";
    bc_.CfgData.CompanionUrl = "http://127.0.0.1:1";
  }
  // Stops the consumers while flag_, which they write through a pointer, and the temporary
  // directory still exist.
  ~PendralTest() override { adapter_.reset(); }

  // Options apply in order, so a test overrides a default by appending the same option again.
  // lbname may list several balancers separated by commas; backend is the number of consumers (0
  // leaves every send queued) and task the room in each instance's queue.
  std::vector<PendralAdapterCfgOpt> Defaults(const std::string& lbname = "lb", int backend = 2,
                                             int64_t task = 10) {
    return {WithPendralAdapterMode(0),
            WithPendralAdapterLbApiVersion("1.0.0"),
            WithPendralAdapterLbName(lbname),
            WithPendralAdapterAddr("10.0.0.1:5090"),
            WithPendralAdapterSvcAndSubSvc("a", "b"),
            WithPendralAdapterSubsvc("b"),
            WithPendralAdapterBackEnd(backend),
            WithPendralAdapterBootConfig(bc_),
            WithPendralAdapterSvcIp("10.0.0.1"),
            WithPendralAdapterTask(task),
            WithPendralAdapterSvcPort(5090)};
  }

  // Puts the outcome flag and the making of detectors into the fixture's hands. Both refer to the
  // fixture, so it must outlive every adapter built with them.
  pendralAdapter::Seams Seams() {
    pendralAdapter::Seams s;
    s.report_flag = &flag_;
    s.new_detector =
        [this](const std::string& url, const std::string& prj, const std::string& group,
               const std::string& name,
               std::shared_ptr<utils::Logger>) -> base::Result<std::shared_ptr<detector>> {
      // Recorded before the name is checked, so a failing detector leaves its entry as well.
      made_.push_back(url + " " + prj + " " + group + " " + name);
      if (name == "broken") return base::Status("no such balancer", 10000);
      auto d = std::make_shared<detector>();
      detectors_.push_back(d);
      return d;
    };
    return s;
  }

  // The old adapter goes first, so that its consumers have ended before the new one starts.
  // SetAble must come before Init, which builds nothing for an adapter that is switched off. made_
  // and flag_ keep their contents across starts; a test that needs them fresh resets them itself.
  // The reference is valid until the next Start or adapter_.reset().
  pendralAdapter& Start(std::vector<PendralAdapterCfgOpt> opts) {
    adapter_.reset();
    detectors_.clear();
    adapter_ = std::make_unique<pendralAdapter>(Seams());
    adapter_->SetAble(true);
    base::Status st = adapter_->Init(opts);
    EXPECT_TRUE(st.ok()) << st.text();
    return *adapter_;
  }

  const test::TempDir tmp_{"pendral"};
  std::string dir_;
  BootConfig bc_;
  std::atomic<int64_t> flag_{-1};
  std::vector<std::string> made_;
  // The detectors the adapter of the last Start made, in the order of its "lbname" entries.
  std::vector<std::shared_ptr<detector>> detectors_;
  // Declared last and so destroyed first: it holds a pointer to flag_ and a callback into this
  // fixture.
  std::unique_ptr<pendralAdapter> adapter_;
};

TEST_F(PendralTest, OneReportIsOneCallPerBalancerWithItsOwnCounts) {
  peers::BraskPeer one, two;
  // The "type" parameter expected below comes from this call, not from an option.
  SetLbType("t1");
  pendralAdapter& a = Start(Defaults("lb1,lb2"));
  EXPECT_EQ(made_,
            (std::vector<std::string>{"http://127.0.0.1:1 p g lb1", "http://127.0.0.1:1 p g lb2"}));
  ASSERT_EQ(detectors_.size(), 2u);
  Add(*detectors_[0], {one.addr()});
  Add(*detectors_[1], {two.addr()});
  EXPECT_EQ(flag_.load(), -1);  // no call finished yet
  // Atomic because the callback runs on the consumers, perhaps on two at once. The fields of
  // AuthInfo go out as total, idle and best, so the two sends carry idle 0 and 1, but either peer
  // may get either one. That is why idle is taken out of the exact comparison and checked as a
  // set.
  std::atomic<int32_t> taken{0};
  ASSERT_TRUE(a.report([&] { return AuthInfo{8, taken.fetch_add(1), 6}; }).ok());
  ASSERT_TRUE(base::Eventually([&] { return one.CallCount() == 1 && two.CallCount() == 1; }));
  std::set<std::string> idles;
  for (const auto* peer : {&one, &two}) {
    Params p = Calls(*peer)[0];
    idles.insert(p["idle"]);
    p.erase("idle");
    EXPECT_EQ(p, (Params{{"cloud", "0"},
                         {"extra", R"({"rawSubSvc":"b","rawSvc":"a"})"},
                         {"moveFromSvc", ""},
                         {"moveFromSubSvc", ""},
                         {"svc", "a"},
                         {"subsvc", "b"},
                         {"addr", "10.0.0.1:5090"},
                         {"live", "1"},
                         {"type", "t1"},
                         {"total", "8"},
                         {"best", "6"}}));
  }
  EXPECT_EQ(idles, (std::set<std::string>{"0", "1"}));  // counted at each sending
  EXPECT_TRUE(base::Eventually([&] { return flag_.load() == 1; }));
}

TEST_F(PendralTest, MoveInstructionsAreFollowedAndUndone) {
  pendralAdapter& a = Start(Defaults());
  struct Step {
    const char* name;
    Params answer;
    pendralAdapter::Pair want;
  } steps[] = {
      {"move to x/y", {{"moveToSvc", "x"}, {"moveToSubSvc", "y"}}, {"x", "y", "a", "b"}},
      {"only one key", {{"moveToSvc", "z"}}, {"x", "y", "a", "b"}},
      {"an empty key", {{"moveToSvc", "z"}, {"moveToSubSvc", ""}}, {"x", "y", "a", "b"}},
      {"texts as texts",
       {{"moveToSvc", "{\"q\":1}"}, {"moveToSubSvc", "%v"}},
       {"{\"q\":1}", "%v", "x", "y"}},
      {"back home", {{"moveToSvc", "a"}, {"moveToSubSvc", "b"}}, {"a", "b", "", ""}},
  };
  // The steps share one adapter, so their order matters. From a/b the first move gives x/y with
  // a/b as the "from" pair; an answer with a missing or empty key changes nothing; the next full
  // move makes x/y the "from" pair; and a move to the configured a/b empties it.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto rd = std::make_shared<utils::ResData>();
    for (const auto& [k, v] : s.answer) rd->Param[k] = v;
    a.FilterMoveTo(utils::Res(rd));
    const auto got = a.Current();
    EXPECT_EQ(got.svc, s.want.svc);
    EXPECT_EQ(got.subsvc, s.want.subsvc);
    EXPECT_EQ(got.fromSvc, s.want.fromSvc);
    EXPECT_EQ(got.fromSubSvc, s.want.fromSubSvc);
  }
}

TEST_F(PendralTest, ABalancersMoveReachesTheNextReportAndOffline) {
  peers::BraskPeer lb;
  lb.Script("setServer", {.params = {{"moveToSvc", "x"}, {"moveToSubSvc", "y"}}});
  pendralAdapter& a = Start(Defaults());
  Add(*detectors_[0], {lb.addr()});
  ASSERT_TRUE(a.report([] { return AuthInfo{2, 2, 2}; }).ok());
  // Waits for the pair and not for the call count: the peer records the call before the consumer
  // has handled the answer, and a report queued in between would still go out as a/b.
  ASSERT_TRUE(base::Eventually([&] { return a.Current().svc == "x"; }));
  ASSERT_TRUE(a.report([] { return AuthInfo{2, 1, 2}; }).ok());
  // With two calls recorded, the third one can only be offline's, which fixes the indexes used
  // below.
  ASSERT_TRUE(base::Eventually([&] { return lb.CallCount() == 2; }));
  // offline waits for its own send: the call is recorded when it returns.
  ASSERT_TRUE(a.offline().ok());
  auto calls = Calls(lb);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["svc"], "x");
  EXPECT_EQ(calls[1]["subsvc"], "y");
  EXPECT_EQ(calls[1]["moveFromSvc"], "a");
  EXPECT_EQ(calls[1]["moveFromSubSvc"], "b");
  EXPECT_EQ(calls[1]["idle"], "1");
  // Going offline names the current pair as the one it leaves, with counts 0.
  for (const auto& [k, v] : Params{{"live", "0"},
                                   {"svc", "x"},
                                   {"subsvc", "y"},
                                   {"moveFromSvc", "x"},
                                   {"moveFromSubSvc", "y"},
                                   {"total", "0"},
                                   {"best", "0"},
                                   {"idle", "0"}}) {
    EXPECT_EQ(calls[2][k], v) << k;
  }
}

TEST_F(PendralTest, OfflineOnTheConfiguredPairIsOutWhenItReturns) {
  peers::BraskPeer one, two;
  pendralAdapter& a = Start(Defaults());
  // No move has happened, yet offline still names a/b as the pair it leaves, whereas a plain
  // report on the configured pair sends empty "from" texts.
  Add(*detectors_[0], {one.addr(), two.addr()});
  ASSERT_TRUE(a.offline().ok());
  for (const auto* peer : {&one, &two}) {
    auto calls = Calls(*peer);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["live"], "0");
    EXPECT_EQ(calls[0]["moveFromSvc"], "a");
    EXPECT_EQ(calls[0]["moveFromSubSvc"], "b");
    EXPECT_EQ(calls[0]["idle"], "0");
  }
}

TEST_F(PendralTest, ReportFlagFollowsTheLastCall) {
  peers::BraskPeer lb;
  pendralAdapter& a = Start(Defaults());
  Add(*detectors_[0], {lb.addr()});
  struct Case {
    const char* name;
    peers::Answer answer;
    int64_t want;
  } cases[] = {
      {"refused by code", {.code = 10222}, 0},      {"accepted", {}, 1},
      {"an error text", {.error = "not today"}, 0}, {"accepted again", {}, 1},
      {"transport failure", {.refuse = true}, 0},
  };
  // Every case must end in another flag value than the one before it (-1, then 0, 1, 0, 1, 0),
  // because the change of the flag is what shows that the call has finished. Two neighbours with
  // the same outcome would make the wait below run out. The transport failure counts as a call
  // too, since the peer records it before it breaks off.
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lb.Script("setServer", c.answer);
    const int64_t before = flag_.load();
    ASSERT_TRUE(a.report([] { return AuthInfo{1, 1, 1}; }).ok());
    ++calls;
    ASSERT_TRUE(
        base::Eventually([&] { return lb.CallCount() == calls && flag_.load() != before; }));
    EXPECT_EQ(flag_.load(), c.want);
  }
  // No balancer known: nothing is sent and the flag stays.
  for (auto& d : detectors_)
    d->OnServiceInstanceChanged("lb", "1.0.0",
                                {{pelkin::common::INSTANCEREMOVE, {Inst(lb.addr())}}});
  ASSERT_TRUE(a.report([] { return AuthInfo{1, 1, 1}; }).ok());
  ASSERT_TRUE(a.offline().ok());
  EXPECT_EQ(lb.CallCount(), calls);
  EXPECT_EQ(flag_.load(), 0);
}

TEST_F(PendralTest, AStalledBalancerHoldsAConsumerNotTheCaller) {
  peers::BraskPeer slow;
  // Far longer than the 1 s bound of a call, so the flag can turn 0 only through the time-out, not
  // through an answer.
  slow.Script("setServer", {.stall = 30s});
  pendralAdapter& a = Start(Defaults("lb", 1));
  Add(*detectors_[0], {slow.addr()});
  ASSERT_TRUE(a.report([] { return AuthInfo{1, 1, 1}; }).ok());
  ASSERT_TRUE(base::Eventually([&] { return slow.CallCount() == 1; }));
  EXPECT_EQ(flag_.load(), -1);  // the report returned while its call is still open
  // The call gives up after its 1 s; offline's own wait is bounded as well.
  ASSERT_TRUE(a.offline().ok());
  EXPECT_TRUE(base::Eventually([&] { return flag_.load() == 0; }));
  slow.Stop();
}

TEST_F(PendralTest, AFullQueueDropsTheAddressWithAWarning) {
  // No consumer and room for one task per balancer instance: the first report queues one for
  // each of three addresses, the second overflows for each.
  pendralAdapter& a = Start(Defaults("lb", 0, 1));
  Add(*detectors_[0], {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"});
  ASSERT_TRUE(a.report([] { return AuthInfo{1, 1, 1}; }).ok());
  EXPECT_EQ(Count(ReadAll(dir_ + "/lbv2.log"), "taskInChan overflow"), 0u);
  // A drop is not an error to the caller: report still returns ok. The warnings are counted at
  // once, since they are logged while report queues its sends.
  ASSERT_TRUE(a.report([] { return AuthInfo{1, 1, 1}; }).ok());
  EXPECT_EQ(Count(ReadAll(dir_ + "/lbv2.log"), "taskInChan overflow"), 3u);
}

TEST_F(PendralTest, RefusingBalancerInstancesDoNotStarveAHealthyOne) {
  // Ten reports reach a healthy instance alone, and again beside 30 instances that refuse
  // connections: their sends hold neither the queue nor, after their first failure, the
  // consumers.
  std::ofstream(dir_ + "/svc.toml", std::ios::app) << "conn-timeout = 200\n";
  std::vector<std::string> refusing;
  // These tests count on nothing listening on the low loopback ports, so that a connection is
  // refused at once.
  for (int port = 1; port <= 30; ++port) refusing.push_back("127.0.0.1:" + std::to_string(port));
  for (bool with_dead : {false, true}) {
    SCOPED_TRACE(with_dead ? "with 30 refusing" : "alone");
    peers::BraskPeer healthy;
    pendralAdapter& a = Start(Defaults("lb", 4, 10));
    Add(*detectors_[0], {healthy.addr()});
    // Its connection first (the short dial time-out holds for it too).
    ASSERT_TRUE(base::Eventually(
        [&] {
          return a.report([] {
                    return AuthInfo{1, 1, 1};
                  }).ok() &&
                 base::Eventually([&] { return healthy.CallCount() >= 1; }, 2s);
        },
        30s));
    // The warm-up above may have needed several reports, so the ten below are counted from here.
    const std::size_t before = healthy.CallCount();
    if (with_dead) Add(*detectors_[0], refusing);
    // Ten reports just fill an instance's room of 10, so even an instance whose sends are never
    // taken causes no overflow.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.report([] { return AuthInfo{1, 1, 1}; }).ok());
    EXPECT_TRUE(base::Eventually([&] { return healthy.CallCount() >= before + 10; }, 30s))
        << healthy.CallCount();
    EXPECT_EQ(healthy.CallCount(), before + 10);
    EXPECT_EQ(Count(ReadAll(dir_ + "/lbv2.log"), "taskInChan overflow"), 0u);
    // Ends the consumers while this round's peer, a local of the loop body, is still there.
    adapter_.reset();
  }
}

TEST_F(PendralTest, RefusingInstancesCostOneSendEachAndTheHealthyOneGetsEveryReport) {
  // 30 refusing instances and a healthy one from the start, reports one after the other over
  // several ends of the refusing ones' back-offs: each refusing instance is sent to once (its
  // back-off ends with the client's own trial, not with a report), and every report reaches the
  // healthy one.
  std::ofstream(dir_ + "/svc.toml", std::ios::app) << "conn-timeout = 200\n";
  std::vector<std::string> all;
  for (int port = 1; port <= 30; ++port) all.push_back("127.0.0.1:" + std::to_string(port));
  peers::BraskPeer healthy;
  all.push_back(healthy.addr());
  pendralAdapter& a = Start(Defaults("lb", 4, 10));
  Add(*detectors_[0], all);
  // Belongs to the adapter's client, so it is valid only while this adapter lives.
  client::addrBackoff& backoff = TEST_PendralPeer::client(a)->lb().backoff();
  for (std::size_t reports = 1; reports <= 10; ++reports) {
    ASSERT_TRUE(a.report([] { return AuthInfo{1, 1, 1}; }).ok());
    // Equality also catches a report that is sent twice, as the count would then pass the expected
    // number.
    ASSERT_TRUE(base::Eventually([&] { return healthy.CallCount() == reports; }, 30s))
        << healthy.CallCount() << " of " << reports;
    // The next report after a third of a round of trials: ten reports span three rounds.
    ASSERT_TRUE(base::Eventually(
        [&] { return client::TEST_Peer::TrialsEnded(backoff) >= 10 * reports; }, 30s));
  }
  const std::string log = ReadAll(dir_ + "/lbv2.log");
  EXPECT_EQ(Count(log, "taskInChan overflow"), 0u);
  // One failed send for each refusing instance; a send with every report would have given up to
  // 300.
  EXPECT_EQ(Count(log, "fn:setServer h.caller.CallWithAddr"), 30u);
}

TEST_F(PendralTest, SwitchedOffOrFailingStarts) {
  {
    // Built without Start, which would switch it on. The empty made_ afterwards shows that Init
    // asked for no detector.
    pendralAdapter off(Seams());
    ASSERT_TRUE(off.Init(Defaults()).ok());
    EXPECT_TRUE(off.report([] { return AuthInfo{1, 1, 1}; }).ok());
    EXPECT_TRUE(off.offline().ok());
    EXPECT_TRUE(made_.empty());
  }
  struct Case {
    const char* name;
    std::vector<PendralAdapterCfgOpt> extra;
    std::string want_prefix;
  } cases[] = {
      {"unknown mode", {WithPendralAdapterMode(7)}, "InitClient fail err:"},
      {"a detector fails",
       {WithPendralAdapterLbName("lb,broken")},
       "init detector fail err:no such balancer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pendralAdapter a(Seams());
    a.SetAble(true);
    auto opts = Defaults();
    // Appended after the defaults so that they win: mode 7 replaces 0, and "lb,broken" replaces
    // "lb", so one detector is made before the second fails.
    opts.insert(opts.end(), c.extra.begin(), c.extra.end());
    base::Status st = a.Init(opts);
    ASSERT_FALSE(st.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(st.text().rfind(c.want_prefix, 0), 0u) << st.text();
  }
  // The balancer's own project and group replace the boot configuration's.
  made_.clear();
  auto opts = Defaults();
  opts.push_back(WithPendralAdapterLbPrj("P2"));
  opts.push_back(WithPendralAdapterLbGro("G2"));
  Start(opts);
  EXPECT_EQ(made_, (std::vector<std::string>{"http://127.0.0.1:1 P2 G2 lb"}));
  // No time-out given: a report's calls get 1 s.
  ASSERT_TRUE(adapter_->report([] { return AuthInfo{1, 1, 1}; }).ok());
  const std::string log = ReadAll(dir_ + "/lbv2.log");
  const std::size_t at = log.find("\"msg\":\"create report ctx\"");
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts out that single log line, so that a time-out logged by another line cannot satisfy the
  // check. The closing brace in the pattern requires the field to be the last one.
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("\"timeout(ns)\":1000000000}"), std::string::npos) << line;
}

TEST(DetectorTest, CacheFollowsTheInstances) {
  using pelkin::common::INSTANCEADDED;
  using pelkin::common::INSTANCEREMOVE;
  detector d;
  // Until Fill has run, changes are also kept for replay; filling first lets the steps test plain
  // changes.
  d.Fill({"A"});
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> want;
  } steps[] = {
      {"added",
       [&] {
         d.OnServiceInstanceChanged("lb", "1.0.0", {{INSTANCEADDED, {Inst("B"), Inst("C")}}});
       },
       {"A", "B", "C"}},
      {"removed",
       [&] {
         d.OnServiceInstanceChanged("lb", "1.0.0", {{INSTANCEREMOVE, {Inst("A")}}});
       },
       {"B", "C"}},
      {"other event types",
       [&] {
         d.OnServiceInstanceChanged("lb", "1.0.0", {{"SOMETHING", {Inst("D")}}});
       },
       {"B", "C"}},
      {"turned invalid",
       [&] {
         d.OnServiceInstanceConfigChanged("lb", "1.0.0", "B", {false, "{}"});
       },
       {"C"}},
      {"valid again",
       [&] {
         d.OnServiceInstanceConfigChanged("lb", "1.0.0", "B", {true, "{}"});
       },
       {"B", "C"}},
      {"service configuration",
       [&] { d.OnServiceConfigChanged("lb", "1.0.0", {"{}"}); },
       {"B", "C"}},
  };
  // Each step builds on the cache the previous one left, so the wanted lists hold only in this
  // order. They are sorted, as getAll returns them.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(d.getAll(), s.want);
  }
  // Changes that arrive between the subscription and its answer are not undone by the answer.
  detector early;
  // Fill alone would give X and Y; replaying the two earlier changes then takes X out and adds Z,
  // which leaves Y and Z.
  early.OnServiceInstanceChanged("lb", "1.0.0", {{INSTANCEREMOVE, {Inst("X")}}});
  early.OnServiceInstanceChanged("lb", "1.0.0", {{INSTANCEADDED, {Inst("Z")}}});
  early.Fill({"X", "Y"});
  EXPECT_EQ(early.getAll(), (std::vector<std::string>{"Y", "Z"}));
}

}  // namespace
}  // namespace brask::server
