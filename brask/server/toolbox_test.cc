/*
 * Builds a ToolBox from a small TOML file and checks what Init leaves behind: filled fields, a
 * refusal text, or lines on standard error. The usual path is Cfg, which writes the file, then
 * Boot(), which points a BootConfig at it, then Init with the options from Fast(). Expected
 * refusals are compared mostly by prefix, because the tail can carry text from other layers. Each
 * test keeps its Cfg in scope while the toolbox lives, since the configuration and the log file
 * share its temporary directory.
 */
#include "brask/server/toolbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brask/server/lbreport/pendral_section.h"
#include "brask/server/session/capacity.h"
#include "brask/server/session/session_manager.h"
#include <nlohmann/json.hpp>

#include "tests/peers/companion/companion_server.h"
#include "tests/peers/flume_agent/flume_agent.h"
#include "test/support/in_dir.h"
#include "test/support/temp_dir.h"

namespace brask::server {
namespace {

// A service configuration in a file of its own, with the components of later work off.
struct Cfg {
  // Must stay above path: members are initialised in declaration order, and path is built from
  // dir.path().
  test::TempDir dir{"toolbox"};
  std::string path = dir.path() + "/svc.toml";
  // The order of the pieces matters in TOML. Keys in svc directly follow host, so they land in
  // [svc], while extra comes last and has to open its own table. The default mulvo text switches
  // metrics off, because an absent section means on. The unnamed stream is closed at the end of
  // the statement, so the file is complete before Init reads it.
  explicit Cfg(const std::string& extra, const std::string& svc = "",
               const std::string& mulvo = "[mulvo]\nable = 0\n") {
    std::ofstream(path) << "[log]\nlevel = \"error\"\nfile = \"" << path << ".log\"\n"
                        << "[svc]\nhost = \"127.0.0.1\"\n"
                        << svc << "\n"
                        << "[trace]\nable = 0\n"
                        << mulvo << extra;
  }
  // The companion URL is a filler that tests needing a real or failing companion host overwrite in
  // the returned copy. Service "svc" matters to the metrics test, which expects it back as a tag.
  BootConfig Boot() const {
    BootConfig bc;
    bc.CfgMode = 0;
    bc.CfgData.CfgName = path;
    bc.CfgData.Service = "svc";
    bc.CfgData.Project = "p";
    bc.CfgData.Group = "g";
    bc.CfgData.CompanionUrl = "http://x";
    return bc;
  }
};

// A zero settle_wait keeps the tests quick. The lbv2 builder has to be supplied here, because Init
// fails on a switched-on [lbv2] section when the options hold none.
ToolBoxOptions Fast() {
  ToolBoxOptions o;
  o.settle_wait = std::chrono::milliseconds(0);
  o.lbv2 = BuildPendralReporter;
  return o;
}

TEST(ToolBoxTest, MinimalConfigurationBuildsTheBundle) {
  Cfg cfg("");
  ToolBox tb;
  ASSERT_TRUE(tb.Init(cfg.Boot(), Fast()).ok());
  ASSERT_TRUE(tb.lis);
  EXPECT_GT(tb.NetManager.GetPort(), 0);  // the bound port, not the configured 0
  EXPECT_EQ(tb.NetManager.GetPort(), tb.lis->port());
  EXPECT_EQ(tb.NetManager.GetIp(), "127.0.0.1");
  ASSERT_TRUE(tb.sid);
  // The session id encodes the service address, so decoding it must give the port the listener
  // really got. An id generator set up with the configured port 0 would fail here.
  EXPECT_EQ(Sid2Ip(tb.sid->GenerateSid()), "127.0.0.1:" + std::to_string(tb.lis->port()));
  // No limiter exists without a rate key. That differs from rate = 0, which creates a limiter that
  // passes every call.
  EXPECT_FALSE(tb.rateLimiter);
  EXPECT_FALSE(tb.Cache);
  EXPECT_FALSE(tb.Qps);
  EXPECT_EQ(tb.capacity_max, 0);
  EXPECT_EQ(tb.grpcOpt.connectionTimeout, 120);
  // The default message size is 4 MiB: 4 << 20 is 4194304 bytes.
  EXPECT_EQ(tb.grpcOpt.maxReceiveMessageSize, 4 << 20);
  EXPECT_EQ(tb.grpcOpt.writeBufferSize, 2 << 20);
  EXPECT_EQ(tb.grpcOpt.maxConcurrentStreams, 100u);
  EXPECT_EQ(tb.grpcOpt.idleTimeout, std::chrono::minutes(10));
}

TEST(ToolBoxTest, ServiceSectionValues) {
  Cfg cfg("",
          "grpctimeout = 5\nmaxreceive = 16\nmaxsend = 0\nconn-rbuf = 1\nrate = 20\nburst = 10\n"
          "maxstreams = 0\nconn-idle = 30\n");
  // The limiter takes its time from this clock, so tokens appear only through Advance and the
  // counts below are exact. It is declared before the toolboxes that use it and so is destroyed
  // after them.
  base::FakeClock clock;
  ToolBoxOptions opts = Fast();
  opts.clock = &clock;
  ToolBox tb;
  ASSERT_TRUE(tb.Init(cfg.Boot(), opts).ok());
  EXPECT_EQ(tb.grpcOpt.connectionTimeout, 5);
  // The section gives sizes in MiB and the options hold bytes: 16 * 1048576 = 16777216. A value of
  // 0, as for maxsend, stays 0.
  EXPECT_EQ(tb.grpcOpt.maxReceiveMessageSize, 16777216);
  EXPECT_EQ(tb.grpcOpt.maxSendMessageSize, 0);
  EXPECT_EQ(tb.grpcOpt.readBufferSize, 1048576);
  EXPECT_EQ(tb.grpcOpt.maxConcurrentStreams, 0u);  // no limit
  EXPECT_EQ(tb.grpcOpt.idleTimeout, std::chrono::seconds(30));
  // One token per 20 ms, ten at most: a full bucket of ten, then two more 40 ms later.
  ASSERT_TRUE(tb.rateLimiter);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tb.rateLimiter->Allow()) << i;
  EXPECT_FALSE(tb.rateLimiter->Allow());
  // Ten milliseconds earn half a token, so the call is still refused. The next 40 ms bring the
  // total to 50 ms, worth two whole tokens, hence two passes and a refusal.
  clock.Advance(std::chrono::milliseconds(10));
  EXPECT_FALSE(tb.rateLimiter->Allow());
  clock.Advance(std::chrono::milliseconds(40));
  EXPECT_TRUE(tb.rateLimiter->Allow());
  EXPECT_TRUE(tb.rateLimiter->Allow());
  EXPECT_FALSE(tb.rateLimiter->Allow());
  // Ten seconds would earn 500 tokens at this rate, but the burst of 10 caps the bucket, so the
  // eleventh call is refused.
  clock.Advance(std::chrono::seconds(10));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tb.rateLimiter->Allow()) << i;
  EXPECT_FALSE(tb.rateLimiter->Allow());

  // Rate 0: every call passes, far beyond the bucket.
  Cfg unlimited("", "rate = 0\nburst = 5\n");
  // The shared fake clock does not move during the loop, so refilling cannot explain the 100
  // passes with a burst of 5.
  ToolBox tb2;
  ASSERT_TRUE(tb2.Init(unlimited.Boot(), opts).ok());
  ASSERT_TRUE(tb2.rateLimiter);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(tb2.rateLimiter->Allow()) << i;
}

// Pairs sections that Init tolerates with values that stop it. An explicit able = 0 silences [lb],
// [lbv2] and [fc], whereas a [lb] section without able counts as switched on and must be complete.
TEST(ToolBoxTest, StartStoppingTexts) {
  struct Case {
    std::string extra, svc;
    std::string want_prefix;  // "" : Init succeeds
  } cases[] = {
      {"[unrelated]\nx = 1\n", "", ""},
      {"", "", ""},
      {"[lb]\nable = 0\n", "", ""},  // v1 reporting off: no error
      {"[lbv2]\nable = 0\n", "", ""},
      {"[bvt]\nable = 1\nservice = \"s\"\n", "", ""},  // incomplete: verification stays off
      {"[fc]\nable = 0\n", "", ""},
      {"", "grpctimeout = 0\n", "svc.grpctimeout -> 0 is invalid, it must be above 0"},
      {"", "grpctimeout = -3\n", "svc.grpctimeout -> -3 is invalid"},
      {"", "calltasks = 0\n", "svc.calltasks -> 0 is invalid, it must be above 0"},
      {"", "calltasks = 8\n", ""},
      // "able" counts as 1 when absent; the four required keys are named, "<nil>" for those read
      {"[lb]\nrouterType = \"r\"\nredisHost = \"h:1\"\n", "", "lbLbStrategyErr:"},
      {"[lb]\nlbStrategy = 0\nzkList = [\"a\", 1]\nrouterType = \"r\"\nredisHost = \"h:1\"\n", "",
       "lbLbStrategyErr:<nil>,lbZkListErr:can't convert 1 to string,lbRouterTypeErr:<nil>,"
       "lbredishostErr:<nil>"},
      {"[lb]\nlbStrategy = 0\nzkList = [\"127.0.0.1:1\"]\nrouterType = \"r\"\nredisHost = "
       "\"h:1\"\n",
       "", "InitErr:LbAdapter.Init fail InitErr:subrouterType is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + c.svc);
    Cfg cfg(c.extra, c.svc);
    ToolBox tb;
    base::Status st = tb.Init(cfg.Boot(), Fast());
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      // An ASSERT failure returns from the whole test, so the remaining cases would not run; the
      // EXPECT checks let the loop go on.
      ASSERT_FALSE(st.ok());
      // Searching backwards from position 0 can match only at the start, so this is a starts-with
      // test.
      EXPECT_EQ(st.text().rfind(c.want_prefix, 0), 0u) << st.text();
    }
  }
}

// Separates the stages at which the step can end. An absent section prints the disabled line,
// while able = 0 or an unreadable able stays silent about it. A missing sub fails before the
// success line appears; a missing subsvc or lbname fails after it.
TEST(ToolBoxTest, LoadReportingV2Step) {
  peers::companion::CompanionServer companion;  // a reachable companion host, no ensemble
  ASSERT_TRUE(companion.Start());
  struct Case {
    const char* name;
    std::string section;
    std::string want_prefix;               // "" : Init succeeds
    std::vector<std::string> lines, none;  // on standard error / never there
  } cases[] = {
      {"no section",
       "",
       "",
       {"about to deal with pendral.", "pendral is disable."},
       {"pendral init"}},
      {"off", "[lbv2]\nable = 0\nsub = \"a\"\n", "", {}, {"pendral is disable.", "pendral init"}},
      {"able unreadable",
       "[lbv2]\nable = \"on\"\n",
       "",
       {},
       {"pendral is disable.", "pendral init"}},
      {"no sub",
       "[lbv2]\nable = 1\nlbname = \"lb\"\n",
       "lbv2Client init fail. err:can't take sub from lbv2,err:",
       {},
       {"pendral init"}},
      {"no subsvc",
       "[lbv2]\nable = 1\nsub = \"a\"\nlbname = \"lb\"\n",
       "lbv2Client init fail. err:",
       {"pendral init success with mode:Native."},
       {}},
      {"no lbname",
       "[lbv2]\nable = 1\nsub = \"a\"\nsubsvc = \"b\"\n",
       "lbv2Client init fail. err:",
       {"pendral init success with mode:Native."},
       {}},
      {"complete",
       "[lbv2]\nable = 1\nsub = \"a\"\nsubsvc = \"b\"\nlbname = \"l1,l2\"\nlbgroup = \"G\"\n"
       "[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = 2\nstrategy = 2\n",
       "",
       {"pendral init->cfgName:", "pendral detector params,prj:p,gro:G,nam:[l1 l2]",
        "pendral init success with mode:Native."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cfg cfg(c.section);
    BootConfig bc = cfg.Boot();
    bc.CfgData.CompanionUrl = companion.url();
    ToolBox tb;
    // The capture is ended before the first assertion, because an ASSERT that returned early would
    // leave it active, and gtest permits one standard-error capture at a time. Output written when
    // tb is destroyed falls outside it.
    testing::internal::CaptureStderr();
    base::Status st = tb.Init(bc, Fast());
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.text().rfind(c.want_prefix, 0), 0u) << st.text();
    }
    for (const auto& l : c.lines) EXPECT_NE(err.find(l), std::string::npos) << l << "\n" << err;
    for (const auto& l : c.none) EXPECT_EQ(err.find(l), std::string::npos) << l << "\n" << err;
  }
  // A ToolBox given no builder refuses a switched-on section rather than start without it.
  Cfg on("[lbv2]\nable = 1\nsub = \"a\"\nsubsvc = \"b\"\nlbname = \"lb\"\n");
  ToolBoxOptions bare = Fast();
  // Removes the builder that Fast() put in, leaving the section itself complete, so the refusal
  // can come only from the absent builder. The text is fixed and is compared whole.
  bare.lbv2 = nullptr;
  ToolBox tb;
  EXPECT_EQ(tb.Init(on.Boot(), bare).text(),
            "lbv2Client init fail. err:load reporting v2 is not part of this start\n");
}

TEST(ToolBoxTest, RegistrationSwitchNeedsAReachableCompanionHost) {
  Cfg cfg("", "pelkin = 1\n");
  BootConfig bc = cfg.Boot();
  // The .invalid top-level domain is reserved and never resolves, so the lookup fails without
  // depending on any real host.
  bc.CfgData.CompanionUrl = "http://nosuchhost.invalid:80";
  // The boot configuration is printed in the error text, so this default must appear there as a
  // length alone. The first line has 5 bytes and the second 21, newlines included, which gives the
  // 26 expected below.
  bc.CfgData.CfgDefault = "[db]\npassword = \"hunter2\"\n";
  ToolBox tb;
  base::Status st = tb.Init(bc, Fast());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text().rfind("CreatePelkin fail -> bc:{CfgMode:0 CfgData:{CfgName:" + cfg.path +
                                " CfgDefault:***(26 bytes) Project:p Group:g Service:svc ",
                            0),
            0u)
      << st.text();
  EXPECT_NE(st.text().find(", pelkinErr:lookup nosuchhost.invalid: "), std::string::npos)
      << st.text();
  EXPECT_EQ(st.text().find("hunter2"), std::string::npos);
}

TEST(ToolBoxTest, BadLevelAndMissingFile) {
  Cfg cfg("");
  {
    // Opening the stream truncates the file Cfg wrote, so this text is the entire configuration.
    // The unknown level must surface as a logger error.
    std::ofstream(cfg.path) << "[log]\nlevel = \"verbose\"\n[svc]\nhost = \"127.0.0.1\"\n";
    ToolBox tb;
    base::Status st = tb.Init(cfg.Boot(), Fast());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text().rfind("loggerErr:", 0), 0u) << st.text();
  }
  BootConfig bc = cfg.Boot();
  bc.CfgData.CfgName = cfg.path + ".missing";
  ToolBox tb;
  base::Status st = tb.Init(bc, Fast());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text().rfind("CreateConfiguratorErr:", 0), 0u) << st.text();
}

// Callers may use Monitor without checking whether metrics are on: with able = 0 the adapter
// exists, is not started, and still accepts a metric with an ok status.
TEST(ToolBoxTest, MetricsAdapterIsAlwaysPresentAndOffWithAbleZero) {
  Cfg cfg("");
  ToolBox tb;
  ASSERT_TRUE(tb.Init(cfg.Boot(), Fast()).ok());
  ASSERT_TRUE(tb.Monitor);
  EXPECT_FALSE(tb.Monitor->started());
  EXPECT_TRUE(tb.Monitor->NewMetric("label", 1, {{"ret", 0}}).ok());
}

TEST(ToolBoxTest, MetricsAdapterReportsTheServiceIdentityToTheConfiguredAgent) {
  flume_agent::FlumeAgent agent;
  ASSERT_TRUE(agent.Start().ok());
  // The third argument replaces the default switched-off section and directs the adapter to the
  // in-process agent's port.
  Cfg cfg("", "",
          "[mulvo]\nable = 1\nbackend = 1\nds = \"dsX\"\nport = " + agent.port_text() + "\n");
  ToolBox tb;
  ASSERT_TRUE(tb.Init(cfg.Boot(), Fast()).ok());
  ASSERT_TRUE(tb.Monitor->started());
  const auto& f = tb.Monitor->fields();
  EXPECT_EQ(f.mulvoHost, "127.0.0.1");
  EXPECT_TRUE(f.mulvoDeliverEnable);
  EXPECT_FALSE(f.mulvoDumpEnable);
  // A full batch (100 records) goes out at once.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tb.Monitor->NewMetric("label", 1, {{"i", i}}).ok());
  ASSERT_TRUE(agent.WaitForEvents(100));
  // The first event received must be the first metric sent, which is why the tags below carry i=0.
  auto body = nlohmann::json::parse(agent.Events()[0].body);
  EXPECT_EQ(body["endpoint"], "127.0.0.1");
  // The port tag is the port the service bound, not the agent's port from the section. The tags
  // are expected in alphabetical order of their keys.
  EXPECT_EQ(body["tags"],
            "ds=dsX,i=0,port=" + std::to_string(tb.NetManager.GetPort()) + ",svc=svc");
}

TEST(ToolBoxTest, MetricsAdapterDefaultsWhenTheSectionIsAbsent) {
  // The empty third argument leaves [mulvo] out of the file altogether, so the values below are
  // the adapter's own defaults, including being switched on.
  Cfg cfg("", "", "");
  ToolBox tb;
  ASSERT_TRUE(tb.Init(cfg.Boot(), Fast()).ok());
  const auto& f = tb.Monitor->fields();
  EXPECT_TRUE(f.able);
  EXPECT_TRUE(tb.Monitor->started());
  EXPECT_EQ(f.mulvoHost, "127.0.0.1");
  EXPECT_EQ(f.mulvoPort, "4545");
  EXPECT_EQ(f.mulvoBackend, 4);
  EXPECT_EQ(f.ds, "nerrit");
  EXPECT_TRUE(f.mulvoDeliverEnable);
  EXPECT_FALSE(f.mulvoDumpEnable);
}

TEST(ToolBoxTest, MetricsAdapterSwitchesReadAsTheSectionSays) {
  // Any nonzero deliver or dump counts as on here, as 2 and 3 show. The backend is clamped, 12 to
  // 11 and -5 to 0. Text in place of a number gives the default: deliver on, dump off.
  struct Case {
    const char* section;
    bool deliver, dump;
    int backend;
  } cases[] = {{"[mulvo]\nable = 1\ndeliver = 2\ndump = 3\nbackend = 12\n", true, true, 11},
               {"[mulvo]\nable = 1\ndeliver = 0\ndump = 0\nbackend = -5\n", false, false, 0},
               {"[mulvo]\nable = 1\ndeliver = \"x\"\ndump = \"x\"\n", true, false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    const ::test::InTempDir dir("toolbox_mulvo");  // a dump directory "./metric" lands here
    Cfg cfg("", "", c.section);
    ToolBox tb;
    base::Status st = tb.Init(cfg.Boot(), Fast());
    ASSERT_TRUE(st.ok()) << st.text();
    EXPECT_EQ(tb.Monitor->fields().mulvoDeliverEnable, c.deliver);
    EXPECT_EQ(tb.Monitor->fields().mulvoDumpEnable, c.dump);
    EXPECT_EQ(tb.Monitor->fields().mulvoBackend, c.backend);
  }
}

TEST(ToolBoxTest, MetricsAdapterFailureStopsTheStart) {
  const ::test::InTempDir dir("toolbox_mulvo");
  // The relative name resolves inside the temporary working directory. A regular file called
  // "metric" stands where the adapter needs a directory, so dumping cannot be set up.
  std::ofstream("metric") << "a file where the dump directory should be";
  Cfg cfg("", "", "[mulvo]\nable = 1\ndump = 1\n");
  ToolBox tb;
  base::Status st = tb.Init(cfg.Boot(), Fast());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text().rfind("mulvoErr:", 0), 0u) << st.text();
  // The prefix must be followed by a cause; a bare "mulvoErr:" would tell the operator nothing.
  EXPECT_GT(st.text().size(), std::string("mulvoErr:").size());
}

// Two servers in one process: each toolbox keeps its own gRPC settings, closers, deferred
// capacity tasks and call counter.
TEST(ToolBoxTest, TwoToolBoxesShareNoState) {
  Cfg a("[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = 4\n",
        "grpctimeout = 7\nmaxreceive = 8\n");
  Cfg b("", "grpctimeout = 9\nmaxreceive = 1\n");
  // Both toolboxes are alive at once, so a setting held in a process-wide variable would show the
  // second Init's value in the first: ta would report a timeout of 9 instead of 7.
  ToolBox ta, tb;
  ASSERT_TRUE(ta.Init(a.Boot(), Fast()).ok());
  ASSERT_TRUE(tb.Init(b.Boot(), Fast()).ok());

  EXPECT_EQ(ta.grpcOpt.connectionTimeout, 7);
  EXPECT_EQ(ta.grpcOpt.maxReceiveMessageSize, 8 << 20);
  EXPECT_EQ(tb.grpcOpt.connectionTimeout, 9);
  EXPECT_EQ(tb.grpcOpt.maxReceiveMessageSize, 1 << 20);

  ASSERT_TRUE(ta.Cache);
  EXPECT_FALSE(tb.Cache);
  EXPECT_EQ(ta.fcDelay.size(), 1u);  // the session manager's start
  EXPECT_EQ(tb.fcDelay.size(), 0u);
  // Closers are registered under a name joined with a priority suffix. The capacity key must be
  // found in ta's registry alone, while the logger key below is the same in both registries
  // without clashing.
  const std::string cache_key = ta.Cache->CloserHandle() + Capacity::kCloserPriority;
  EXPECT_TRUE(ta.closers->Has(cache_key));
  EXPECT_FALSE(tb.closers->Has(cache_key));
  EXPECT_TRUE(ta.closers->Has(std::string("logger") + kKillerLow));
  EXPECT_TRUE(tb.closers->Has(std::string("logger") + kKillerLow));
  EXPECT_NE(ta.closers, tb.closers);

  // Changing one counter after both are built shows that the two do not point at the same object.
  ta.callsInFlight->fetch_add(1);
  EXPECT_EQ(tb.callsInFlight->load(), 0);
}

}  // namespace
}  // namespace brask::server
