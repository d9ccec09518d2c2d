// The worker over real plug-ins: the sample engine (streaming and one-shot), the asynchronous
// fixture engine, whose deliveries come from its own thread, and an engine whose write hangs. Each
// engine is opened by path; one C plug-in is open at a time, so every test opens and closes its
// own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "brask/server/session/session_manager.h"
#include "vemor/instance/manager.h"
#include "vemor/instance/worker.h"
#include "vemor/instance/worker_test_util.h"
#include "vemor/widget/registered_testing.h"
#include "vemor/widget/widget.h"
#include "test/support/temp_dir.h"

namespace vemor::instance {
namespace {

using namespace std::chrono_literals;
using protocol::LoaderInput;
using testing::Desc;
using testing::Harness;
using testing::Pl;
using testing::Session;

// The data type given to the test payloads, the expected-result descriptors and the extra late
// item.
constexpr int kText = 0;

// The build tree's folder of the engines (test/wrapper, test/fixtures).
std::string Dir(const char* sub) {
  // Without the variable the engines are looked up below the current directory, so "test/wrapper"
  // becomes "./test/wrapper".
  const char* d = std::getenv("VEMOR_TEST_BUILD_DIR");
  return std::string(d ? d : ".") + "/" + sub;
}

// Collects the per-session actions a plug-in registers.
class TableRegistry : public ActionRegistry {
 public:
  // Keeps only actions of the ActionUser alternative. Actions of another kind are dropped with the
  // same default status, and a second registration for one event replaces the first.
  base::Status Register(int event, AnyAction action) override {
    if (auto* a = std::get_if<ActionUser>(&action)) table[event] = *a;
    return {};
  }
  ActionTable table;
};

class EngineTest : public ::testing::Test {
 protected:
  // Loads the plug-in, collects its session actions in registry_ and then initialises the engine.
  // Tests pass registry_.table to a session, so Open has to come before the session starts.
  void Open(const std::string& path, bool async) {
    // The lambda captures async by value because the widget keeps the callback after Open has
    // returned.
    widget_ =
        std::make_unique<widget::WidgetC>(widget::ActionOptions{[async] { return async; }, {}});
    ASSERT_TRUE(widget_->OpenPath(path).ok());
    ASSERT_TRUE(widget_->Register(registry_).ok());
    ASSERT_EQ(widget::RegisteredActions(*widget_).engineInit({}).code, 0);
  }
  // Runs after the test body's locals, such as the harness or the pool, have been destroyed. The
  // engine's finish action is reached through the plug-in, so it has to run before Close.
  void TearDown() override {
    if (widget_) {
      (void)widget::RegisteredActions(*widget_).engineFini();
      widget_->Close();
    }
  }
  // Reads results as a client does until one has status end or once.
  std::vector<protocol::Payload> ReadToEnd(ServiceInst& inst) {
    // Gathers the payloads of successive responses into one list. The 1000 rounds bound the loop:
    // if no final status turns up, the caller gets what was collected and its size check decides.
    std::vector<protocol::Payload> out;
    for (int i = 0; i < 1000; ++i) {
      ServiceInst::RespResult r = inst.DataResp(200, nullptr);
      // A fatal ASSERT cannot be used in a function that returns a value, so the error is recorded
      // here and the next line leaves the loop.
      EXPECT_EQ(r.code, 0) << r.err.text();
      if (r.code != 0) break;
      for (auto& p : r.output.pl) out.push_back(p);
      // A final status counts only together with payloads; an empty output keeps the loop reading.
      if (!r.output.pl.empty() && (r.output.status == protocol::LoaderOutput::END ||
                                   r.output.status == protocol::LoaderOutput::ONCE)) {
        break;
      }
    }
    return out;
  }

  std::unique_ptr<widget::WidgetC> widget_;
  TableRegistry registry_;
};

// Two inputs, sequence 1 with status 0 and sequence 2 with status 2, must come back as two results
// with the same sequence and status numbers.
TEST_F(EngineTest, SampleEngineStreamsItsFixedResult) {
  Open(Dir("test/wrapper") + "/libwrapper.so", false);
  Harness h;
  ASSERT_EQ(h.Start(registry_.table, Session(LoaderInput::STREAM, {Desc("result", kText)})).code,
            0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 0, "hello")}).code, 0);
  ASSERT_EQ(h.Send(1, {Pl("in", kText, 2, 2, "world")}).code, 0);
  std::vector<protocol::Payload> got = ReadToEnd(*h.inst_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "response result from Drumaloader wrapper");
  EXPECT_EQ(got[0].GetMeta().attribute.at("seq"), "1");
  EXPECT_EQ(got[0].GetMeta().attribute.at("status"), "0");
  EXPECT_EQ(got[1].GetMeta().attribute.at("seq"), "2");
  EXPECT_EQ(got[1].GetMeta().attribute.at("status"), "2");
  // The debug text is fetched when the session ends, so its span tag can be checked only after
  // this wait.
  ASSERT_TRUE(h.WaitEnd());
  EXPECT_FALSE(h.inst_->checkExcp().err);
  EXPECT_TRUE(h.span_->Has("AILoader:wrapperDebug=DebugInfo"));
}

// The answer's text comes from the session's "ctrl" parameter, not from the input "q". The single
// result carries sequence 0 and status 3, as the input does.
TEST_F(EngineTest, SampleEngineOneShotAnswersWithCtrl) {
  Open(Dir("test/wrapper") + "/libwrapper.so", false);
  Harness h;
  ASSERT_EQ(h.Start(registry_.table,
                    Session(LoaderInput::ONCE, {Desc("result", kText)}, {}, {{"ctrl", "answer"}}))
                .code,
            0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 0, 3, "q")}, LoaderInput::ONCE).code, 0);
  std::vector<protocol::Payload> got = ReadToEnd(*h.inst_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "answer");
  EXPECT_EQ(got[0].GetMeta().attribute.at("seq"), "0");
  EXPECT_EQ(got[0].GetMeta().attribute.at("status"), "3");
  ASSERT_TRUE(h.WaitEnd());
}

// The session expects a result under "other" while the sample engine answers under "result", so
// the worker's output check has to reject it. Waiting for the end first ensures that the error is
// recorded before the response is requested.
TEST_F(EngineTest, SampleEngineResultUnderAnUnexpectedKeyFailsTheSession) {
  Open(Dir("test/wrapper") + "/libwrapper.so", false);
  Harness h;
  ASSERT_EQ(h.Start(registry_.table, Session(LoaderInput::STREAM, {Desc("other", kText)})).code, 0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 2, "x")}).code, 0);
  ASSERT_TRUE(h.WaitEnd());
  ServiceInst::RespResult r = h.inst_->DataResp(200, nullptr);
  EXPECT_EQ(r.code, frame::kInvalidOutput);
  EXPECT_EQ(r.output.err, "wrapper output data invalid(key or type)");
}

TEST_F(EngineTest, AsynchronousEngineOneShotResultArrivesFromItsThread) {
  Open(Dir("test/fixtures") + "/async/libwrapper.so", true);
  Harness h;
  // Asynchronous mode has two sides: the true passed to Open switches the plug-in's side, this
  // setting the worker's.
  h.settings().async_mode = true;
  ASSERT_EQ(h.Start(registry_.table,
                    Session(LoaderInput::ONCE, {Desc("result", kText)}, {}, {{"ctrl", "later"}}),
                    {}, {}, "v2", "eng-once")
                .code,
            0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 0, 3, "q")}, LoaderInput::ONCE).code, 0);
  std::vector<protocol::Payload> got = ReadToEnd(*h.inst_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "later");
  EXPECT_EQ(got[0].GetMeta().attribute.at("seq"), "0");
  ASSERT_TRUE(h.WaitEnd());
  EXPECT_FALSE(h.inst_->checkExcp().err);
}

TEST_F(EngineTest, AsynchronousEngineDeliversInOrderAndRefusesLateDeliveries) {
  const std::string path = Dir("test/fixtures") + "/async/libwrapper.so";
  Open(path, true);
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so a non-null result means
  // the symbol is looked up in the copy the widget uses. The dlclose below drops just this extra
  // reference, and last_ret stays callable.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto last_ret = reinterpret_cast<int (*)()>(dlsym(lib, "fixtureLastRet"));
  dlclose(lib);
  ASSERT_NE(last_ret, nullptr);

  // The last write is followed at once by one more: the engine delivers it after the end item.
  ActionTable t = registry_.table;
  // The original action is copied out before its table entry is replaced; the wrapper calls this
  // copy, not itself.
  UsrAct write = t[EventUsrWrite];
  t[EventUsrWrite] = [write](const std::string& hdl, const ActMsg& m) {
    ActResult r = write(hdl, m);
    if (!m.DeliverData.empty() && m.DeliverData.back().DataStatus == 2) {
      // Copying the message keeps its other fields; only the items are swapped, for one with
      // status 1 and frame 9.
      ActMsg late = m;
      late.DeliverData = {DataMeta{"t", "late", kText, 1, 9, {}}};
      (void)write(hdl, late);
    }
    // The worker sees the result of the real write only; that of the late one is discarded.
    return r;
  };
  Harness h;
  h.settings().async_mode = true;
  ASSERT_EQ(
      h.Start(t, Session(LoaderInput::STREAM, {Desc("t", kText)}), {}, {}, "v2", "eng-async").code,
      0);
  ASSERT_EQ(h.Send(0, {Pl("t", kText, 1, 0, "a")}).code, 0);
  ASSERT_EQ(h.Send(1, {Pl("t", kText, 2, 1, "b")}).code, 0);
  ASSERT_EQ(h.Send(2, {Pl("t", kText, 3, 2, "c")}).code, 0);
  std::vector<protocol::Payload> got = ReadToEnd(*h.inst_);
  std::vector<std::string> data;
  for (const auto& p : got) data.push_back(p.data + "/" + p.GetMeta().attribute.at("seq"));
  // "late/9" must not appear: the item came after the end item "c/3".
  EXPECT_EQ(data, (std::vector<std::string>{"a/1", "b/2", "c/3"}));
  ASSERT_TRUE(h.WaitEnd());  // destroy waited for the engine's deliveries
  EXPECT_EQ(last_ret(), -1);
  EXPECT_FALSE(h.inst_->checkExcp().err);
}

// A write that never returns at shutdown: the pool gives the worker up after its bound and says
// so, which is what keeps the engine from being finished and unloaded under that call.
TEST_F(EngineTest, HungEngineWriteIsAbandonedByTheShutdown) {
  // The gate file holds the engine's write: the call blocks while the file exists and returns once
  // it is removed. Its path reaches the plug-in through the environment variable, which is set
  // before Open.
  const test::TempDir tmp("block_write");
  const std::string gate = tmp.path() + "/gate";
  std::ofstream(gate) << "closed";
  ASSERT_EQ(setenv("BLOCK_WRITE_FILE", gate.c_str(), 1), 0);
  Open(Dir("test/fixtures") + "/block_write/libwrapper.so", false);
  // Set on the worker thread and read here, hence atomic. The shared pointer keeps the flag alive
  // for every copy of the action.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  ActionTable t = registry_.table;
  UsrAct write = t[EventUsrWrite];
  t[EventUsrWrite] = [write, entered](const std::string& hdl, const ActMsg& m) {
    *entered = true;
    return write(hdl, m);
  };
  // One-hour times keep the session manager's time-out from ending a session during the test,
  // leaving that to the shutdown.
  auto sm = brask::server::NewSessionManager({brask::server::WithSessionManagerTaskSize(1),
                                              brask::server::WithSessionManagerTaskChannelSize(1),
                                              brask::server::WithSessionManagerMaxLic(2),
                                              brask::server::WithSessionManagerTimeout(1h),
                                              brask::server::WithSessionManagerRollTime(1h)});
  ASSERT_TRUE(sm.ok()) << sm.status().text();
  auto env = std::make_shared<WorkerEnv>();
  PoolTools tools;
  tools.cache = *sm;
  tools.set_lb_type = [](const std::string&) {};
  PoolOptions opt;
  opt.hooks.worker = MakeWorker(env);
  // Bounds how long the shutdown waits for a worker, which keeps the test short although one of
  // them never answers.
  opt.worker_stop_wait = 200ms;
  auto pool = std::make_unique<Manager>();
  ASSERT_EQ(pool->Init(2, 1, t, tools, opt).code, 0);
  std::shared_ptr<ServiceInst> inst;
  // Only "hung" is given an input later, so only its worker enters the blocked write.
  for (const char* hdl : {"hung", "idle"}) {
    InstResult a = pool->Acquire(hdl, {});
    ASSERT_TRUE(a.inst);
    ASSERT_EQ(a.inst->ResLoad(nullptr, nullptr, nullptr, "v2", hdl).code, 0);
    // hdl is a plain character pointer; the string_view makes this compare the text instead of the
    // addresses.
    if (std::string_view(hdl) == "hung") inst = a.inst;
  }
  LoaderInput in;
  in.pl = {Pl("in", kText, 1, 0, "x")};
  ASSERT_EQ(inst->DataReq(&in, nullptr).code, 0);
  // The shutdown must not start before the worker is inside the write, or that session could end
  // normally and the count of 1 below would not hold.
  ASSERT_TRUE(base::Eventually([&] { return entered->load(); }));

  EXPECT_EQ(pool->Fini(), 1u);  // the idle session ended, the hung one was given up
  EXPECT_TRUE(inst->worker_running());

  std::filesystem::remove(gate);  // the call returns; the engine may go now
  // The pool is destroyed, and the plug-in closed in TearDown, only after the worker has left the
  // engine call.
  ASSERT_TRUE(base::Eventually([&] { return !inst->worker_running(); }));
  pool.reset();
  unsetenv("BLOCK_WRITE_FILE");
}

}  // namespace
}  // namespace vemor::instance
