// The C plug-in form end to end against the sample engine, opened as "libwrapper.so" through the
// library search path (LD_LIBRARY_PATH points at the sample's build directory).
#include <gtest/gtest.h>

#include <any>
#include <thread>
#include <vector>

#include "vemor/widget/actions.h"
#include "vemor/widget/c_layer.h"
#include "vemor/widget/registered_testing.h"
#include "vemor/widget/widget.h"
#include "vemor/widget/wrapper.h"
#include "test/support/recording_registry.h"

namespace vemor::widget {
namespace {

using instance::ActMsg;
using instance::DataMeta;

// What the sample engine answers when a one-shot request has no ctrl parameter, and the data its
// streaming reads carry.
constexpr char kDefault[] = "response result from Drumaloader wrapper";

using test::RecordingRegistry;

// Opens the sample library anew for each test and drives it through the registered actions.
// Registration happens while the fixture is constructed, before SetUp opens the library, so the
// actions can be registered on a closed widget but called only once it is open.
class SampleEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(widget_.Open().ok()); }
  const RegisteredActions& act() { return actions_; }

  // Starts a session and returns a message holding nothing but its engine handle, which later
  // write, read and destroy calls pass back. The checks are EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  ActMsg Create(const std::string& hdl) {
    instance::ActResult r = act().engineCreate(hdl, ActMsg{});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.nil());
    EXPECT_TRUE(r.resp.WrapperHdl.has_value());
    ActMsg m;
    m.WrapperHdl = r.resp.WrapperHdl;
    return m;
  }

  WidgetC widget_;
  // Declared after widget_ so that it is built from a finished widget and destroyed before it.
  RegisteredActions actions_{widget_};
};

TEST_F(SampleEngineTest, OpensByBareNameAndReportsVersion) {
  EXPECT_EQ(widget_.Version(), "1.0.0");
  // The sample has one text for both codes, 0 included.
  EXPECT_EQ(engineError(0), "inner error");
  EXPECT_EQ(engineError(12345), "inner error");
}

TEST_F(SampleEngineTest, RegistersElevenActionsInOrder) {
  RecordingRegistry reg;
  ASSERT_TRUE(widget_.Register(reg).ok());
  // Registration order is not numeric order: 16 and 32 come after 256.
  EXPECT_EQ(reg.events, (std::vector<int>{1, 2, 4, 8, 64, 128, 256, 16, 32, 512, 1024}));
  EXPECT_EQ(reg.kinds, (std::vector<int>{0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2}));

  // The registered functions reach the engine.
  auto& debug = std::get<instance::ActionUser>(reg.actions.at(32));
  EXPECT_EQ(debug("h", ActMsg{}).resp.Debug, "DebugInfo");

  RecordingRegistry refusing;
  // 64 is the fifth event offered. It is recorded before being refused, so five entries appear,
  // and the refusal text comes back unchanged.
  refusing.refuse = 64;
  base::Status s = widget_.Register(refusing);
  EXPECT_EQ(s.text(), "refused 64");
  EXPECT_EQ(refusing.events, (std::vector<int>{1, 2, 4, 8, 64}));  // stops at the first error
}

TEST_F(SampleEngineTest, InitPrintsConfigurationAndFiniPrints) {
  // The engine prints from inside its shared library. Each capture ends when its text is fetched,
  // so every call checked needs a capture of its own.
  testing::internal::CaptureStdout();
  instance::ActStatus s = act().engineInit({{"a", "1"}, {"b", "two"}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.code, 0);
  EXPECT_TRUE(s.err.nil());
  // The configuration is a std::map, so keys arrive sorted, a before b.
  EXPECT_EQ(out, "wrapperInit\nkey=a, value=1\nkey=b, value=two\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(act().engineInit({}).code, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wrapperInit\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(act().engineFini().code, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wrapperFini\n");
}

TEST_F(SampleEngineTest, OneShotAnswersWithCtrlOrTheDefault) {
  (void)act().engineInit({});
  ActMsg req;
  req.Params = {{"ctrl", "hello"}, {"other", "x"}};
  // The input item is named "in" and has frame 1, while the result is named "result" and has frame
  // 0, so an echo of the input would not pass.
  req.DeliverData = {DataMeta{"in", "data", DataText, DataOnce, 1, {}}};
  instance::ActResult r = act().engineOnceExec("sid-1", req);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.resp.DeliverData.size(), 1u);
  const DataMeta& m = r.resp.DeliverData[0];
  EXPECT_EQ(m.DataId, "result");
  EXPECT_EQ(m.Data, "hello");
  // The length counts the five letters of hello and no terminator.
  EXPECT_EQ(m.Data.size(), 5u);
  EXPECT_EQ(m.DataStatus, DataOnce);
  EXPECT_EQ(m.DataType, DataText);
  EXPECT_EQ(m.DataFrame, 0u);

  instance::ActResult d = act().engineOnceExec("sid-2", ActMsg{});
  ASSERT_EQ(d.resp.DeliverData.size(), 1u);
  EXPECT_EQ(d.resp.DeliverData[0].Data, kDefault);
  EXPECT_EQ(d.resp.DeliverData[0].DataStatus, DataOnce);
}

TEST_F(SampleEngineTest, StreamingReadsTheStatusOfTheFirstWrittenItem) {
  (void)act().engineInit({});
  ActMsg s = Create("sid-1");

  instance::ActResult r = act().engineRead("sid-1", s);  // before any write
  ASSERT_EQ(r.resp.DeliverData.size(), 1u);
  EXPECT_EQ(r.resp.DeliverData[0].Data, kDefault);
  EXPECT_EQ(r.resp.DeliverData[0].DataStatus, DataBegin);

  ActMsg w = s;
  // The two items differ in status so that the read shows which one counts: DataContinue from the
  // first, not DataEnd from the second.
  w.DeliverData = {DataMeta{"a", "1", DataAudio, DataContinue, 0, {}},
                   DataMeta{"b", "2", DataAudio, DataEnd, 0, {}}};
  EXPECT_EQ(act().engineWrite("sid-1", w).code, 0);
  r = act().engineRead("sid-1", s);
  EXPECT_EQ(r.resp.DeliverData[0].DataStatus, DataContinue);

  // An item with no bytes still moves the status on, here from DataContinue to DataEnd.
  w.DeliverData = {DataMeta{"a", "", DataAudio, DataEnd, 0, {}}};
  EXPECT_EQ(act().engineWrite("sid-1", w).code, 0);
  r = act().engineRead("sid-1", s);
  EXPECT_EQ(r.resp.DeliverData[0].DataStatus, DataEnd);

  ActMsg empty = s;  // an empty write reaches the engine as a NULL chain and changes nothing
  EXPECT_EQ(act().engineWrite("sid-1", empty).code, 0);
  EXPECT_EQ(act().engineRead("sid-1", s).resp.DeliverData[0].DataStatus, DataEnd);

  EXPECT_EQ(act().engineDebug("sid-1", s).resp.Debug, "DebugInfo");
  EXPECT_EQ(act().engineDestroy("sid-1", s).code, 0);

  // A handle no longer in the table reads the fixed stream result.
  r = act().engineRead("sid-1", s);
  EXPECT_EQ(r.resp.DeliverData[0].DataStatus, DataEnd);
  EXPECT_EQ(r.resp.DeliverData[0].Data, kDefault);
}

// Four sessions write and read at the same time through the same actions table, each under its own
// handle. A status leaking from one session to another would show up as a read that differs from
// the value just written.
TEST_F(SampleEngineTest, ConcurrentSessionsKeepTheirOwnStatus) {
  (void)act().engineInit({});
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the worker runs.
    workers.emplace_back([this, t] {
      const std::string hdl = "sid-" + std::to_string(t);
      ActMsg s = Create(hdl);
      for (int i = 0; i < 200; ++i) {
        // Cycles through DataBegin, DataContinue and DataEnd, shifted per thread: thread 1 writes
        // 1, 2, 0, and so on. DataOnce (3) is never reached.
        const int64_t status = (t + i) % 3;
        ActMsg w = s;
        w.DeliverData = {DataMeta{"x", "y", DataText, status, 0, {}}};
        // A failed ASSERT leaves only this worker's lambda, so the remaining threads run on and
        // are still joined.
        ASSERT_EQ(act().engineWrite(hdl, w).code, 0);
        auto r = act().engineRead(hdl, s);
        ASSERT_EQ(r.resp.DeliverData.size(), 1u);
        ASSERT_EQ(r.resp.DeliverData[0].DataStatus, status);
      }
      EXPECT_EQ(act().engineDestroy(hdl, s).code, 0);
    });
  }
  // The workers use the fixture through this, so they must end before the test body returns.
  for (auto& w : workers) w.join();
}

TEST_F(SampleEngineTest, ResourcesAndExceptionDestroy) {
  // One message serves both calls, so the unload names the same resource id, 9, as the load.
  ActMsg res;
  res.PsrKey = "k";
  res.PsrData = "bytes";
  res.PsrId = 9;
  EXPECT_EQ(act().engineLoadRes("sid", res).code, 0);
  EXPECT_EQ(act().engineUnloadRes("sid", res).code, 0);
  ActMsg s = Create("sid");
  // The exception event takes the place of engineDestroy here; no separate destroy follows.
  EXPECT_EQ(act().engineExcp("sid", s).code, 0);
}

// Calls the C layer's adapter functions directly, without the registered actions, to look at the
// raw result chain and its release.
TEST_F(SampleEngineTest, ExecTakesTheFirstCtrlAndFreesOnlyItsOwnItems) {
  char ctrl[] = "ctrl", first[] = "first", second[] = "second";
  // Built from the tail because p1 needs p2's address: the chain reads first, then second, both
  // under the key ctrl. The lengths 5 and 6 leave out the terminators.
  ParamList p2{ctrl, second, 6, nullptr};
  ParamList p1{ctrl, first, 5, &p2};
  pDataList out = nullptr;
  ASSERT_EQ(adapterExec("tag", &p1, nullptr, &out, nullptr, 0), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(out->data), out->len), "first");
  EXPECT_EQ(static_cast<char*>(out->data)[5], '\0');  // the value and its terminator
  EXPECT_EQ(adapterExecFree("tag", &out), 0);         // ASan: the item is freed

  pDataList fixed = nullptr;
  ASSERT_EQ(adapterExec("tag", nullptr, nullptr, &fixed, nullptr, 0), 0);
  // A second pointer to the item, so the last check does not depend on what adapterExecFree leaves
  // in fixed. Reading through it is valid only because that item outlives the call.
  pDataList kept = fixed;
  EXPECT_EQ(adapterExecFree("tag", &fixed), 0);  // the fixed result is not freed
  EXPECT_EQ(std::string(static_cast<char*>(kept->data), kept->len), kDefault);
}

// Uses no fixture, since SetUp would already have opened a library and this test needs to control
// opening and closing itself.
TEST(SampleEngineOpenTest, ReopensAfterClose) {
  WidgetC w;
  ASSERT_TRUE(w.Open().ok());
  EXPECT_FALSE(w.Open().ok());  // already open
  w.Close();
  w.Close();  // idempotent
  ASSERT_TRUE(w.Open().ok());
  EXPECT_EQ(w.Version(), "1.0.0");
}

}  // namespace
}  // namespace vemor::widget
