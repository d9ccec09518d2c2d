// The service's own plug-in form against the fixture modules under VEMOR_FIXTURES_DIR: the
// checks made at open, the placeholders, registration, every action with its fixed code, and
// the conversions (an item's encoding never reaches a response).
#include "vemor/widget/go_form.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test/support/recording_registry.h"

namespace vemor::widget {
namespace {

using instance::ActMsg;
using instance::ActResult;
using instance::DataMeta;

// Each fixture has its own directory, so many variants of one file name can coexist: "goform"
// gives <dir>/goform/libwrapper.so. Without the variable, paths start at the current directory.
std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("VEMOR_FIXTURES_DIR");
  return std::string(dir ? dir : ".") + "/" + name + "/libwrapper.so";
}

// Callers that compare a returned item with one built here must first set DataFrame to 0; the 7
// would show up if the conversions carried the frame along.
DataMeta Item(std::string id, std::string data, int64_t type, int64_t status,
              std::map<std::string, std::string> desc = {}) {
  DataMeta m;
  m.DataId = std::move(id);
  m.Data = std::move(data);
  m.DataType = type;
  m.DataStatus = status;
  m.DataDesc = std::move(desc);
  m.DataFrame = 7;  // items made by the plug-in carry 0
  return m;
}

// WrapperSetCtrl is the last row of the table, so in the first case the other eleven entries have
// already passed when the open fails. The empty results checked below then show that a partly
// filled table is not kept.
TEST(GoFormOpenTest, EachBrokenEntryPointIsNamed) {
  struct Case {
    const char* fixture;
    const char* want;
  } cases[] = {
      {"goform/missing_setctrl", "plugin lookup sym WrapperSetCtrl fail"},
      {"goform/bad_destroy", "typeof plugin symbol:WrapperDestroy invalid"},  // result type
      {"goform/by_value_init", "typeof plugin symbol:WrapperInit invalid"},   // parameter type
      {"goform/foreign_fini", "typeof plugin symbol:WrapperFini invalid"},    // other build
      {"goform/plain_exec", "typeof plugin symbol:WrapperExec invalid"},      // no descriptor
      {"scripted", "plugin lookup sym WrapperInit fail"},                     // a C-form engine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A new widget for each case, since the successful open at the end would make the next one
    // answer "plugin already open".
    WidgetGo w;
    base::Status s = w.OpenPath(FixturePath(c.fixture));
    EXPECT_EQ(s.text(), c.want);
    // The placeholders stay: nothing is called, results are empty.
    EXPECT_EQ(w.Version(), "");
    // The goform module answers an item with an "out_" item, so an empty list here means a
    // placeholder ran.
    ActMsg req;
    req.DeliverData = {Item("a", "x", 0, 3)};
    ActResult r = w.pluginOnceExec("h", req);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.nil());
    EXPECT_TRUE(r.resp.DeliverData.empty());
    // Nothing stays open: a good module opens afterwards.
    EXPECT_TRUE(w.OpenPath(FixturePath("goform")).ok());
  }
}

TEST(GoFormOpenTest, LoaderErrorIsReturnedUnchanged) {
  const std::string path = FixturePath("no_such_fixture");
  // Loads the path directly to obtain the loader's own wording, which differs between systems and
  // so is not written out here.
  ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW), nullptr);
  // Copied at once, because the dlopen inside OpenPath replaces the pending message.
  const std::string loader = dlerror();
  WidgetGo w;
  EXPECT_EQ(w.OpenPath(path).text(), loader);
  EXPECT_TRUE(w.OpenPath(FixturePath("goform")).ok());  // nothing stayed open
}

TEST(GoFormOpenTest, ExpectedSignaturesCoverParametersAndResults) {
  // Built from the inside out: any, then "const any", then "const any&", wrapped as "func(const
  // any&)" with " error" for the result.
  EXPECT_STREQ(PluginType("WrapperDestroy"), "func(const any&) error");
  // Differs from WrapperDestroy in the result alone, so a signature without results could not tell
  // the two apart.
  EXPECT_STREQ(PluginType("WrapperDebugInfo"), "func(const any&) text");
  // A std::function is written like a plain function, and its void result adds no text, so the
  // callback closes with ")" before the "&".
  EXPECT_STREQ(PluginType("WrapperCreate"),
               "func(const map[text]text&, const list[int]&, "
               "const func(const any&, const list[wrapperData]&)&) (any, error)");
  EXPECT_STREQ(PluginType("WrapperFini"), "func() error");
  // Names are compared with their case, so a small first letter finds nothing.
  EXPECT_EQ(PluginType("wrapperInit"), nullptr);
}

TEST(GoFormPlaceholderTest, UnopenedActionsSucceedEmpty) {
  WidgetGo w;
  ActMsg req;
  // These parameters make the opened goform module fail with 10905 and 10901, so code 0 below
  // shows that no module was reached.
  req.Params = {{"create_error", "x"}};
  EXPECT_EQ(w.pluginInit({{"init_error", "x"}}).code, 0);
  EXPECT_EQ(w.pluginFini().code, 0);
  ActResult c = w.pluginCreate("h", req);
  EXPECT_EQ(c.code, 0);
  EXPECT_FALSE(c.resp.WrapperHdl.has_value());
  EXPECT_EQ(w.pluginRead("h", req).resp.DeliverData.size(), 0u);
  EXPECT_EQ(w.pluginDebug("h", req).resp.Debug, "");
  EXPECT_EQ(w.pluginUnloadRes("h", req).code, 0);
}

using test::RecordingRegistry;

// Each test has its own widget, but the module stays loaded for the whole process, so whatever a
// test leaves in the module's static data is there for the next one.
class GoFormTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on against
  // placeholders.
  void SetUp() override { ASSERT_TRUE(w_.OpenPath(FixturePath("goform")).ok()); }

  ActMsg Create(std::map<std::string, std::string> params, std::vector<int> ids = {}) {
    ActMsg req;
    req.Params = std::move(params);
    req.PersonIds = std::move(ids);
    ActResult r = w_.pluginCreate("h", req);
    // EXPECT rather than ASSERT, because the fatal form needs a function that returns void.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.nil());
    EXPECT_TRUE(r.resp.WrapperHdl.has_value());
    // The result carries the handle alone. Parameters and ids are left out, so later calls can
    // rely only on what the module keeps behind the handle.
    ActMsg m;
    m.WrapperHdl = r.resp.WrapperHdl;
    return m;
  }

  WidgetGo w_;
};

TEST_F(GoFormTest, OpensOnceAndReportsVersion) {
  EXPECT_EQ(w_.Version(), "goform 1");
  // The path is valid, so the refusal comes from the module already held and not from the file.
  EXPECT_EQ(w_.OpenPath(FixturePath("goform")).text(), "plugin already open");
}

TEST_F(GoFormTest, RegistersElevenActionsInOrder) {
  RecordingRegistry reg;
  ASSERT_TRUE(w_.Register(reg).ok());
  EXPECT_EQ(reg.events, (std::vector<int>{1, 2, 4, 8, 64, 128, 256, 16, 32, 512, 1024}));
  // Kind 0 is the ActionInit entry, 1 the ActionFini entry and 2 the nine ActionUser entries.
  EXPECT_EQ(reg.kinds, (std::vector<int>{0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2}));

  // The registered one-shot action reaches the module.
  auto& exec = std::get<instance::ActionUser>(reg.actions.at(256));
  ActMsg req;
  req.DeliverData = {Item("k", "v", 0, 3)};
  ActResult r = exec("h", req);
  ASSERT_EQ(r.resp.DeliverData.size(), 1u);
  EXPECT_EQ(r.resp.DeliverData[0].DataId, "out_k");

  RecordingRegistry refusing;
  // 64 is the fifth event in registration order, so the list below ends with the refused event and
  // has nothing from 128 on.
  refusing.refuse = 64;
  EXPECT_EQ(w_.Register(refusing).text(), "refused 64");
  EXPECT_EQ(refusing.events, (std::vector<int>{1, 2, 4, 8, 64}));  // stops at the first error
}

TEST_F(GoFormTest, StreamingSessionRoundTrip) {
  ASSERT_EQ(w_.pluginInit({{"a", "1"}}).code, 0);
  // The ids 3 and 9 reappear in the debug text below, which shows that PersonIds reached
  // WrapperCreate.
  ActMsg s = Create({{"p", "1"}}, {3, 9});

  ActMsg write = s;
  // The data starts with a zero byte and has an explicit length of 3; a conversion that treated it
  // as a C string would deliver nothing.
  write.DeliverData = {Item("audio", std::string("\0\1\2", 3), 1, 0, {{"rate", "16000"}}),
                       Item("text", "hello", 0, 2)};
  ActResult w = w_.pluginWrite("h", write);
  EXPECT_EQ(w.code, 0);
  EXPECT_TRUE(w.err.nil());

  ActResult r = w_.pluginRead("h", s);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.resp.DeliverData.size(), 2u);
  // The module adds seen and encoding_in to the description. An empty encoding_in shows that the
  // item arrived without an encoding.
  DataMeta want0 = Item("out_audio", std::string("\0\1\2", 3), 1, 0,
                        {{"rate", "16000"}, {"seen", "1"}, {"encoding_in", ""}});
  want0.DataFrame = 0;
  EXPECT_EQ(r.resp.DeliverData[0], want0);  // encoding "utf-8" set by the module is gone
  EXPECT_EQ(r.resp.DeliverData[1].DataId, "out_text");
  EXPECT_EQ(r.resp.DeliverData[1].DataStatus, 2);
  EXPECT_EQ(w_.pluginRead("h", s).resp.DeliverData.size(), 0u);  // nothing new

  // No callback is passed at create; the handle comes back unchanged.
  EXPECT_EQ(w_.pluginDebug("h", s).resp.Debug, "ids=3,9;callback=none;writes=1");
  ActResult d = w_.pluginDestroy("h", s);
  EXPECT_EQ(d.code, 0);
  EXPECT_TRUE(d.err.nil());
  // The request still holds the handle after the destroy, so the module gets a second
  // WrapperDestroy for it, which this fixture accepts.
  EXPECT_EQ(w_.pluginExcp("h", s).code, 0);
}

TEST_F(GoFormTest, ModuleErrorsCarryTheFixedCodes) {
  // The errors are planted at create and come out later, so one handle serves the write, read and
  // destroy rows while the create itself succeeds.
  const ActMsg broken = Create(
      {{"write_error", "w failed"}, {"read_error", "r failed"}, {"destroy_error", "d failed"}});
  ActMsg write = broken;
  write.DeliverData = {Item("k", "v", 0, 1)};
  ActMsg exec;
  exec.Params = {{"exec_error", "e failed"}};
  exec.DeliverData = {Item("k", "v", 0, 3)};
  ActMsg create;
  create.Params = {{"create_error", "c failed"}};
  ActMsg load;
  load.PsrId = 5;
  load.PsrData = "bad";
  ActMsg unload;
  unload.PsrId = 12345;

  // The rows are evaluated from top to bottom before the first check runs. The refused destroy
  // therefore comes before write and read on the same handle, and those must still give their own
  // errors.
  struct Case {
    const char* name;
    ActResult r;
    int code;
    const char* text;
  } cases[] = {
      {"create", w_.pluginCreate("h", create), 10905, "c failed"},
      {"destroy", w_.pluginDestroy("h", broken), 10906, "d failed"},
      {"excp", w_.pluginExcp("h", broken), 10906, "d failed"},
      {"write", w_.pluginWrite("h", write), 10907, "w failed"},
      {"read", w_.pluginRead("h", broken), 10908, "r failed"},
      {"exec", w_.pluginOnceExec("h", exec), 10909, "e failed"},
      {"load", w_.pluginLoadRes("h", load), 10903, "resource 5 refused"},
      {"unload", w_.pluginUnloadRes("h", unload), 10904, "no resource 12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.code, c.code);
    // An error returned by the module keeps its text as it is, with no entry point name in front,
    // unlike one made from an exception.
    EXPECT_EQ(c.r.err.text(), c.text);
    EXPECT_FALSE(c.r.resp.WrapperHdl.has_value());
    EXPECT_TRUE(c.r.resp.DeliverData.empty());  // read and exec return items with their error
  }

  // One call plants both errors. fini_error takes effect at the later pluginFini even though this
  // init fails.
  instance::ActStatus init = w_.pluginInit({{"init_error", "i failed"}, {"fini_error", "f"}});
  EXPECT_EQ(init.code, 10901);
  EXPECT_EQ(init.err.text(), "i failed");
  instance::ActStatus fini = w_.pluginFini();
  EXPECT_EQ(fini.code, 10902);
  EXPECT_EQ(fini.err.text(), "f");
  // An init with an empty map replaces the planted settings, after which fini succeeds again.
  ASSERT_EQ(w_.pluginInit({}).code, 0);
  EXPECT_EQ(w_.pluginFini().code, 0);
}

TEST_F(GoFormTest, OneShotReturnsTheItemsOfExec) {
  // The form has no asynchronous path: even a widget made with asyncMode on returns the
  // items of WrapperExec directly.
  ActionOptions async_on;
  // The option goes through NewWidget, since a WidgetGo built directly, like w_, takes no options.
  async_on.async_mode = [] { return true; };
  std::unique_ptr<WidgetInner> inner = NewWidget("go", async_on);
  // Confirms that the name "go" selects this class, and gives access to OpenPath and
  // pluginOnceExec.
  auto* go = dynamic_cast<WidgetGo*>(inner.get());
  ASSERT_NE(go, nullptr);
  ASSERT_TRUE(go->OpenPath(FixturePath("goform")).ok());

  ActMsg req;
  req.Params = {{"p", "1"}};
  req.DeliverData = {Item("q", "payload", 0, 3, {{"lang", "en"}})};
  ActResult r = go->pluginOnceExec("h", req);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err.nil());
  DataMeta want =
      Item("out_q", "payload", 0, 3, {{"lang", "en"}, {"seen", "1"}, {"encoding_in", ""}});
  want.DataFrame = 0;
  ASSERT_EQ(r.resp.DeliverData.size(), 1u);
  EXPECT_EQ(r.resp.DeliverData[0], want);
}

TEST_F(GoFormTest, ResourceArrivesWithoutKeyAsPersonalData) {
  ActMsg load;
  load.PsrId = 41;
  // Set only so that the empty key_in below can show that the key is not passed on.
  load.PsrKey = "the-key";
  load.PsrData = "words";
  load.PsrDesc = {{"kind", "hotword"}};
  ActResult l = w_.pluginLoadRes("h", load);
  ASSERT_EQ(l.code, 0);
  EXPECT_TRUE(l.err.nil());

  ActMsg query;
  // Asks the fixture to return its stored resources as items, which makes visible what
  // WrapperLoadRes was given.
  query.Params = {{"query", "resources"}};
  ActResult r = w_.pluginOnceExec("h", query);
  ASSERT_EQ(r.resp.DeliverData.size(), 1u);
  const DataMeta& res = r.resp.DeliverData[0];
  EXPECT_EQ(res.DataId, "res_41");
  EXPECT_EQ(res.Data, "words");
  // 4 is DataPer and the status_in of 0 is DataBegin. Both are set by pluginLoadRes, as the
  // request names neither.
  EXPECT_EQ(res.DataType, 4);
  EXPECT_EQ(res.DataDesc, (std::map<std::string, std::string>{{"kind", "hotword"},
                                                              {"key_in", ""},
                                                              {"typ_in", "4"},
                                                              {"status_in", "0"},
                                                              {"encoding_in", ""}}));

  ActMsg unload;
  unload.PsrId = 41;
  EXPECT_EQ(w_.pluginUnloadRes("h", unload).code, 0);
  // The second unload of 41 is refused, which shows that the first one removed the resource.
  EXPECT_EQ(w_.pluginUnloadRes("h", unload).code, 10904);
}

TEST_F(GoFormTest, InitGetsTheConfigurationAndSetCtrlIsNeverCalled) {
  RecordingRegistry reg;
  ASSERT_TRUE(w_.Register(reg).ok());
  // std::get throws if event 1 was registered as another kind of action. Calling the stored
  // function also covers the lambda made in Register, which a direct pluginInit call would bypass.
  auto& init = std::get<instance::ActionInit>(reg.actions.at(1));
  ASSERT_EQ(init({{"k", "v"}}).code, 0);

  ActMsg query;
  query.Params = {{"query", "init"}};
  ActResult r = w_.pluginOnceExec("h", query);
  ASSERT_EQ(r.resp.DeliverData.size(), 1u);
  EXPECT_EQ(r.resp.DeliverData[0].DataDesc, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(r.resp.DeliverData[0].Data, "setctrl_calls=0");
}

TEST_F(GoFormTest, ExceptionFromTheModuleBecomesTheActionsError) {
  ActMsg req;
  req.Params = {{"exec_throw", "boom"}};
  ActResult r = w_.pluginOnceExec("h", req);
  // The same code as for an error returned by WrapperExec; only the text shows that the module
  // threw.
  EXPECT_EQ(r.code, 10909);
  EXPECT_EQ(r.err.text(), "WrapperExec threw: boom");
  EXPECT_TRUE(r.resp.DeliverData.empty());
}

TEST_F(GoFormTest, ForeignHandleIsTheModulesToRefuse) {
  ActMsg s;
  // An any holding a string where the module expects its own session type. The service does not
  // look inside the any, so the refusal below is the module's.
  s.WrapperHdl = std::string("not a session");
  ActResult r = w_.pluginWrite("h", s);
  EXPECT_EQ(r.code, 10907);
  EXPECT_EQ(r.err.text(), "not a goform handle");
  // Debug has no error result, so the module can report the wrong handle only in its text.
  EXPECT_EQ(w_.pluginDebug("h", s).resp.Debug, "no session");
}

}  // namespace
}  // namespace vemor::widget
