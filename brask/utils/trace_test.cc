/*
 * Tests the options, InitTracer and the span handles against the real tracing library. The fixture
 * collects what the standard logger prints and turns tracing on around each test. Tests that call
 * InitTracer pass a Library of their own, so one test's start-up does not count as another's. The
 * span tests go through NewSpan and the process-wide path, except the flush test, which needs a
 * library that dumps into its own directory.
 */
#include "brask/utils/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brask/utils/logger.h"
#include "brask/utils/std_logger.h"
#include "test/support/temp_dir.h"

namespace brask::utils {
namespace {

namespace vr = korrin::vrindle;

// Captures loggerStd() lines for the test's lifetime; tracing is on for every test.
class TraceTest : public ::testing::Test {
 protected:
  TraceTest() {
    SetEnableTrace(true);
    // The callback holds a pointer to the fixture, so the destructor has to remove it before
    // printed_ goes away.
    loggerStd().SetOutput([this](std::string_view l) { printed_.emplace_back(l); });
  }
  ~TraceTest() override {
    loggerStd().SetOutput(nullptr);
    // One test turns tracing off; turning it on again here keeps that from reaching whatever runs
    // next in the process.
    SetEnableTrace(true);
  }
  std::vector<std::string> printed_;
};

TEST_F(TraceTest, OptionsSetTheirFieldsAndTheStartLineNamesThemInOrder) {
  vr::Library lib;
  ASSERT_TRUE(InitTracer(lib, "127.0.0.1", "4545", {}).ok());
  // Stops the test here if nothing was printed, since the next check reads the first element.
  ASSERT_EQ(printed_.size(), 1u);
  // Compares only the end of the line, which leaves room for a prefix from the logger.
  EXPECT_TRUE(printed_[0].ends_with(
      "fn:InitTracer,TracerOption:{dump:false deliver:true b:4 log:<nil> spill:/log/spill "
      "buffer:1000000 batch:100 linger:5 spillAble:true watchAble:false watchPort:0 "
      "MaxSpillContentSize:0 LowLoadSleepTs:0 svcIp: svcPort:0 svcName: bcluster: idc: "
      "abandon:false}\n"))
      << printed_[0];

  // Applies the options by hand, without a library. Each value differs from its field's default,
  // so an option that wrote nothing or hit another field would show in the text.
  TracerOption o;
  for (const TraceOpt& opt :
       {WithDump(true), WithDeliver(false), WithBackend(2), WithTraceSpill("/s"),
        WithBufferSize(10), WithBatchSize(3), WithLinger(1), WithSpillAble(false), WithWatch(true),
        WithWatchPort(7), WithMaxSpillContentSize(9), WithLowLoadSleepTs(8), WithSvcIp("10.1.2.3"),
        WithSvcPort(5090), WithSvcName("svc"), WithSvcBCluster("3s"), WithSvcIDC("dz")}) {
    opt(o);
  }
  EXPECT_EQ(TracerOptionText(o),
            "{dump:true deliver:false b:2 log:<nil> spill:/s buffer:10 batch:3 linger:1 "
            "spillAble:false watchAble:true watchPort:7 MaxSpillContentSize:9 LowLoadSleepTs:8 "
            "svcIp:10.1.2.3 svcPort:5090 svcName:svc bcluster:3s idc:dz abandon:false}");
}

TEST_F(TraceTest, InitTracerCopiesSettingsAndIdentity) {
  vr::Library lib;
  std::vector<TraceOpt> opts = {
      WithDeliver(false),    WithBatchSize(3),      WithLinger(2),     WithSpillAble(false),
      WithTraceSpill("/sp"), WithBufferSize(11),    WithWatchPort(99), WithMaxSpillContentSize(4),
      WithLowLoadSleepTs(6), WithSvcIp("10.1.2.3"), WithSvcPort(5090), WithSvcName("svc"),
      WithSvcBCluster("3s"), WithSvcIDC("dz")};
  ASSERT_TRUE(InitTracer(lib, "h", "1", opts).ok());
  const vr::Settings& s = lib.settings();
  EXPECT_FALSE(s.DeliverEnable);
  EXPECT_FALSE(s.DumpEnable);
  EXPECT_EQ(s.BatchSize, 3);
  EXPECT_EQ(s.LingerSec, 2);
  EXPECT_FALSE(s.SpillEnable);
  EXPECT_EQ(s.SpillDir, "/sp");
  EXPECT_EQ(s.BuffSize, 11);
  EXPECT_EQ(s.WatchLogPort, 99);
  EXPECT_EQ(s.MaxSpillContentSize, 4);
  EXPECT_EQ(s.LowLoadSleepTs, 6);
  EXPECT_EQ(lib.endpointString(),
            "svc\x1d"
            "167838211\x1d"
            "5090");
  EXPECT_EQ(lib.onceBCluster(), "3s");
}

TEST_F(TraceTest, PortZeroGivesEmptyPortText) {
  vr::Library lib;
  ASSERT_TRUE(InitTracer(lib, "h", "1", {WithSvcPort(0), WithSvcName("svc")}).ok());
  EXPECT_EQ(lib.oncePort(), "");
  EXPECT_EQ(lib.onceServiceName(), "svc");
}

TEST_F(TraceTest, Lbv2ReturnsAtOnce) {
  vr::Library lib;
  EXPECT_TRUE(InitTracer(lib, "h", "1", {WithSvcName("lbv2"), WithDump(true)}).ok());
  // No printed line shows that the return comes before the start-up message, and the empty service
  // name below shows that Init did not take the options.
  EXPECT_TRUE(printed_.empty());
  EXPECT_EQ(lib.onceServiceName(), "");
}

TEST_F(TraceTest, LibraryErrorIsReturnedUnchanged) {
  vr::Library lib;
  base::Status st = InitTracer(lib, "h", "1", {WithSvcPort(1234567)});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(lib.onceServiceName(), "");
  // The expected error comes from calling Init directly with the same port text and the default of
  // 4 sender tasks, so the test checks that the status is passed through and does not depend on
  // its wording.
  EXPECT_EQ(st, lib.Init(vr::Settings(), "h", "1", 4, "", "", "", "1234567", ""));
}

TEST_F(TraceTest, LibraryLogsThroughTheFrameworkLogger) {
  const test::TempDir tmp("vrindle_adapter");
  const std::string file = tmp.path() + "/vrindle_adapter.log";
  // Synchronous logging puts the lines in the file before the test reads it back.
  auto log = NewLocalLog(SetLevel("debug"), SetFileName(file), SetAsync(false));
  ASSERT_TRUE(log.ok());
  vr::Library lib;
  ASSERT_TRUE(InitTracer(lib, "h", "1", {WithTraceLogger(*log)}).ok());
  EXPECT_NE(printed_[0].find("log:0x"), std::string::npos) << printed_[0];
  // The second start on the same library is what makes it log the message looked for below. No
  // logger is passed this time, so finding the message in the file proves that the first one is
  // still in use.
  ASSERT_TRUE(InitTracer(lib, "h", "1", {}).ok());  // the logger stays
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_NE(all.str().find("vrindle: already init vrindle, ignore this operation."),
            std::string::npos)
      << all.str();
  StopLocalLog(**log);
}

TEST_F(TraceTest, SwitchedOffNothingIsMadeOrChanged) {
  // Made while tracing is still on, because a handle is needed to show that its operations stop
  // working. Its tags are copied as the state to compare with later.
  std::unique_ptr<Span> made = NewSpan(2);
  ASSERT_TRUE(made);
  std::string tags = made->sp()->tags();
  SetEnableTrace(false);
  EXPECT_EQ(NewSpan(2), nullptr);
  EXPECT_EQ(FromMeta(std::string(34, '\x01'), "", 0, "", 2), nullptr);
  made->WithName("n").WithTag("k", "v").WithFuncTag("f").Start().End().Send().Recv();
  EXPECT_EQ(made->sp()->tags(), tags);
  EXPECT_EQ(made->sp()->annos(), "");
  EXPECT_EQ(made->sp()->name(), "");
  EXPECT_EQ(made->Meta(), "");
  EXPECT_EQ(made->ToString(), "");
  EXPECT_EQ(made->Next(2), nullptr);
  made->Flush();
  EXPECT_TRUE(made->sp());  // left alone, not handed over
}

TEST_F(TraceTest, FuncThenRetTagsFollowTheLibraryTags) {
  std::unique_ptr<Span> sp = NewSpan(2);
  sp->WithFuncTag("F").WithRetTag("0");
  // The version tag comes from the library and stands ahead of those added here. The pieces are
  // split where a letter such as f or F would be read as part of the hex escape before it.
  EXPECT_EQ(sp->sp()->tags(),
            "\x1espan_version\x1d"
            "1.1.0\x1e"
            "func\x1d"
            "F\x1eret\x1d"
            "0");
}

TEST_F(TraceTest, MetaCarriesTheSpanToAnotherProcess) {
  std::unique_ptr<Span> root = NewSpan(1);
  std::unique_ptr<Span> child = root->Next(1);
  std::string meta = child->Meta();
  size_t idlen = child->sp()->spanIdTs().size();
  // The bytes are 32 for the first part, one for the length of the span id, the id itself and
  // three more. The next check finds that length at index 32.
  EXPECT_EQ(meta.size(), 32 + 1 + idlen + 3);
  EXPECT_EQ(static_cast<unsigned char>(meta[32]), idlen);
  std::unique_ptr<Span> there = FromMeta(meta, "10.0.0.1", 80, "other", 2);
  ASSERT_TRUE(there);
  EXPECT_EQ(there->sp()->traceId(), root->sp()->traceId());
  // The received span has the child's own id, so it continues that span and is not a new child
  // below it.
  EXPECT_EQ(there->sp()->spanIdTs(), child->sp()->spanIdTs());
  EXPECT_EQ(there->sp()->spanIdHierarchy(), "0.1");
  // Cut right after the length byte, so the id it announces is missing and no span can be made.
  EXPECT_EQ(FromMeta(meta.substr(0, 33), "", 0, "", 2), nullptr);
}

TEST_F(TraceTest, FlushHandsOverAndEmptiesTheHandle) {
  const test::TempDir tmp("vrindle_adapter_dump");
  const std::string dir = tmp.path() + "/dump";  // made by the library
  vr::Settings own;
  own.DumpEnable = true;
  own.DumpDir = dir;
  own.SpillDir = dir + "_spill";
  vr::Library dumping;
  ASSERT_TRUE(dumping.Init(own, "h", "1", 1, "", "", "", "", "").ok());
  // Built straight from the dumping library, since the free NewSpan does not take a library and
  // would not use these settings.
  Span sp(dumping.NewSpan(2, false));
  sp.Start().End();
  sp.Flush();
  EXPECT_EQ(sp.sp(), nullptr);
  sp.WithTag("late", "x");  // dropped
  EXPECT_EQ(sp.ToString(), "");
  // Counts the entries in the dump directory: one flushed span leaves exactly one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace brask::utils
