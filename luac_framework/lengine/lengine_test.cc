// The engines through the framework: placement, start and stop, messages, calls, host callbacks
// and timers (on an injected tick).
#include "luac_framework/lengine/leng_internal.h"

#include <gtest/gtest.h>
#include <lua.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "luac_framework/framework_init.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lloader/lmod_builder.h"
#include "test/support/temp_dir.h"

namespace {
std::atomic<bool> g_inject{false};
std::atomic<uint32_t> g_tick{0};
}  // namespace

extern "C" {
uint32_t __real_ZarvoSys_GetTickCount(void);
uint32_t __wrap_ZarvoSys_GetTickCount(void) {
  return g_inject ? g_tick.load() : __real_ZarvoSys_GetTickCount();
}
}

namespace {

namespace fs = std::filesystem;

// Records of the "rec" host callback: each call's values joined by spaces.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_records;
std::atomic<int> g_block{0};    // 1: "block" waits until it is 0 again
std::atomic<int> g_blocked{0};  // "block" calls that are waiting now

std::string Text(const luacRPCVar& v) {
  char buf[64];
  switch (v.type) {
    case LUA_TBOOLEAN:
      return v.v.i ? "true" : "false";
    case LUA_TNUMBER:
      std::snprintf(buf, sizeof buf, "%.14g", v.v.n);
      return buf;
    case LUA_TSTRING:
      return v.v.s != nullptr ? v.v.s : "nil";
    default:
      return "nil";
  }
}

int Rec(void*, const char*, void* values, int count, void*) {
  const auto* v = static_cast<const luacRPCVar*>(values);
  std::string line;
  for (int i = 0; i < count; ++i) line += (i ? " " : "") + Text(v[i]);
  std::lock_guard<std::mutex> lock(g_mu);
  g_records.push_back(line);
  g_cv.notify_all();
  return 1;
}

// timer(function, interval, repeat, name): starts a timer of the calling engine.
int Timer(void*, const char*, void* values, int count, void* state) {
  const auto* v = static_cast<const luacRPCVar*>(values);
  if (count < 4) return 0;
  // Timer functions are called by their registry name, as the shell module stores them.
  auto* L = static_cast<lua_State*>(state);
  lua_getglobal(L, v[0].v.s);
  lua_setfield(L, LUA_REGISTRYINDEX, v[0].v.s);
  return luaEngine_StartTimer(luaEngine_GetEnv(L), v[0].v.s, static_cast<uint32_t>(v[1].v.n),
                              v[2].v.i, v[3].v.s) == 0;
}

int Cancel(void*, const char*, void* values, int count, void* state) {
  const auto* v = static_cast<const luacRPCVar*>(values);
  if (count < 1) return 0;
  return luaEngine_CancelTimer(luaEngine_GetEnv(static_cast<lua_State*>(state)), v[0].v.s) == 0;
}

std::string g_cancel;   // set before "block" is released: the calls it then cancels
int g_cancel_skip = 0;  // "block" calls that pass before one cancels

int Block(void*, const char*, void*, int, void* state) {
  ++g_blocked;
  EXPECT_TRUE(base::Eventually([] { return g_block.load() == 0; }));
  --g_blocked;
  if (!g_cancel.empty() && g_cancel_skip-- <= 0) {
    luaEngine_CancelAsyncRPCCall(luaEngine_GetEnv(static_cast<lua_State*>(state)),
                                 g_cancel.c_str());
  }
  return 1;
}

// The test module: records what it gets through "rec"; a few numbers do more.
const char kEcho[] = R"lua(
local cb = {}
first = nil
function message_handler(n, ...)
  local a, b = ...
  if n == 4099 then first = a .. "/" .. b return end
  if n == 4103 then cb[a] = b return end
  if cb.rec then cb.rec(n, ...) end
  if n == 1 then return first end
  if n == 7 then error("boom") end
  if n == 8 then return 1, "two", true, {} end
  if n == 9 then return cb.timer(...) end
  if n == 10 then return cb.block() end
  if n == 11 then return cb.late ~= nil end
  if n == 12 then return cb.late("x", 2) end
  return n
end
function on_timer(name) cb.rec("fired", name) end
function on_other(name) cb.rec("other", name) end
function on_nest(name) cb.rec("nest", name) cb.timer("on_timer", 1, false, "inner") end
function on_self_cancel(name) cb.rec("self", name) cb.cancel(name) end
notfn = 5
)lua";

const char kBroken[] = "error('main chunk fails')";

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    ASSERT_EQ(luacFramework_Init(dir_.c_str(), nullptr, "missing.ini", nullptr), 0);
    for (auto [name, code] : {std::pair{"echo", kEcho}, std::pair{"broken", kBroken}}) {
      lloader::LmodSpec spec;
      spec.name = name;
      spec.code = code;
      images_.push_back(lloader::BuildLmod(spec));
      ASSERT_EQ(luacFramework_Addlua(name, images_.back().data(),
                                     static_cast<uint32_t>(images_.back().size())),
                0);
    }
    luacFramework_RegisterCallBack("rec", Rec, nullptr, nullptr);
    luacFramework_RegisterCallBack("timer", Timer, nullptr, nullptr);
    luacFramework_RegisterCallBack("cancel", Cancel, nullptr, nullptr);
    luacFramework_RegisterCallBack("block", Block, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_mu);
    g_records.clear();
    g_cancel.clear();
  }
  void TearDown() override {
    luacFramework_Uninit();
    g_inject = false;
  }
  luaEngine* Start(const char* engine_name, int fg = 0, int exclusive = 0, int* status = nullptr) {
    int st = -1;
    luaEngine* e = luaEngine_Start("echo", engine_name, fg, &st, exclusive);
    if (status != nullptr) *status = st;
    return e;
  }
  // message_handler(n, values...) synchronously; the results' texts.
  std::vector<std::string> Send(luaEngine* e, int n, std::vector<luacRPCVar> values = {},
                                int* rc = nullptr) {
    luacRPCVar* results[8] = {};
    int count = 8;
    const int r = luaEngine_SendMessage(e, n, static_cast<int>(values.size()), values.data(),
                                        &count, results);
    if (rc != nullptr) *rc = r;
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(results[i]->type == LUA_TTABLE ? "table" : Text(*results[i]));
      luacRPCVar_Release(results[i]);
    }
    return out;
  }
  static luacRPCVar Str(const char* s) {
    luacRPCVar v{};
    v.type = LUA_TSTRING;
    v.v.s = const_cast<char*>(s);
    return v;
  }
  static luacRPCVar Num(double n) {
    luacRPCVar v{};
    v.type = LUA_TNUMBER;
    v.v.n = n;
    return v;
  }
  static luacRPCVar Bool(bool b) {
    luacRPCVar v{};
    v.type = LUA_TBOOLEAN;
    v.v.i = b;
    return v;
  }
  // Waits (with a deadline) until a record equals want.
  bool WaitRecord(const std::string& want) {
    std::unique_lock<std::mutex> lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& r : g_records)
        if (r == want) return true;
      return false;
    });
  }
  std::vector<std::string> Records() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_records;
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_records.clear();
  }
  ::test::TempDir tmp_{"luac_eng"};
  fs::path dir_;
  std::vector<std::vector<uint8_t>> images_;
};

int ThreadIndex(const luaEngine* e) { return static_cast<int>(e->thread - g_luaEngineMgr) + 1; }

TEST_F(EngineTest, PlacementFillsFromTheLastThreadAndStopsAtEighteen) {
  int status = -1;
  luaEngine* first = Start("e0", 0, 0, &status);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ThreadIndex(first), 6);
  EXPECT_STREQ(g_luaEngineMgr[0].name, "l_engine_1");
  EXPECT_EQ(Send(first, 1), (std::vector<std::string>{"e0/echo"}));
  for (int i = 1; i < 18; ++i) {
    const std::string name = "e" + std::to_string(i);
    luaEngine* e = Start(name.c_str());
    ASSERT_NE(e, nullptr) << i;
    Send(e, 0);  // loaded before the next placement counts it
  }
  native_mutex_take(g_engmgrlock, 0);
  for (const auto& t : g_luaEngineMgr) EXPECT_EQ(t.count, 3u);
  native_mutex_given(g_engmgrlock);
  EXPECT_EQ(Start("e18", 0, 0, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_OVERFLOW);
}

// Starts in a row, none waiting for a load: each takes its place at once, so that no thread
// gets more than three and the nineteenth is refused; failed loads give their places back, and
// an exclusive start keeps the next ones off its thread before its load is served.
TEST_F(EngineTest, StartsInARowTakeTheirPlacesAtOnce) {
  auto counts = [] {
    std::vector<uint32_t> c;
    native_mutex_take(g_engmgrlock, 0);
    for (const auto& t : g_luaEngineMgr) c.push_back(t.count);
    native_mutex_given(g_engmgrlock);
    return c;
  };
  std::vector<luaEngine*> broken;
  int status = -1;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "b" + std::to_string(i);
    broken.push_back(luaEngine_Start("broken", name.c_str(), 1, &status, 0));
    ASSERT_NE(broken.back(), nullptr) << i;
  }
  EXPECT_TRUE(base::Eventually([&] {
    native_mutex_take(g_engmgrlock, 0);
    bool all = true;
    for (luaEngine* b : broken) all = all && b->loadFailed;
    native_mutex_given(g_engmgrlock);
    return all;
  }));
  EXPECT_EQ(counts(), std::vector<uint32_t>(6, 0u));
  for (luaEngine* b : broken) EXPECT_EQ(luaEngine_Stop(b), 0);
  for (int i = 0; i < 20; ++i) {  // a module that is not there: refused before any load
    EXPECT_EQ(luaEngine_Start("nosuchmodule", nullptr, 0, &status, i % 2), nullptr);
    EXPECT_EQ(status, ZARVO_ERROR_LMOD_NOT_FOUND);
  }
  EXPECT_EQ(counts(), std::vector<uint32_t>(6, 0u));

  luaEngine* x = Start("x", 0, 1);
  ASSERT_NE(x, nullptr);
  std::vector<luaEngine*> started;
  for (int i = 0; i < 5; ++i) {
    started.push_back(Start(("o" + std::to_string(i)).c_str()));
    ASSERT_NE(started.back(), nullptr) << i;
    EXPECT_NE(started.back()->thread, x->thread) << i;
  }
  Send(x, 0);
  ASSERT_EQ(luaEngine_Exit(x), 0);
  EXPECT_TRUE(base::Eventually([&] {
    native_mutex_take(g_engmgrlock, 0);
    const uint32_t left = g_luaEngineMgr[5].exclusive + g_luaEngineMgr[5].count;
    native_mutex_given(g_engmgrlock);
    return left == 0;
  }));
  for (int i = 5; i < 18; ++i) {
    started.push_back(Start(("o" + std::to_string(i)).c_str()));
    ASSERT_NE(started.back(), nullptr) << i;
  }
  EXPECT_EQ(counts(), std::vector<uint32_t>(6, 3u));
  EXPECT_EQ(Start("o18", 0, 0, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_OVERFLOW);
  int on[LENGINE_THREADS] = {};
  for (luaEngine* e : started) {
    EXPECT_EQ(Send(e, 1).size(), 1u);  // loaded and answering
    ++on[ThreadIndex(e) - 1];
  }
  for (int n : on) EXPECT_EQ(n, 3);
  EXPECT_EQ(counts(), std::vector<uint32_t>(6, 3u));
}

TEST_F(EngineTest, AnExclusiveEngineKeepsItsThreadUntilItCloses) {
  luaEngine* x = Start("x", 0, 1);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(ThreadIndex(x), 6);
  Send(x, 0);
  for (int i = 0; i < 6; ++i) {
    luaEngine* e = Start(("o" + std::to_string(i)).c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_NE(ThreadIndex(e), 6);
    Send(e, 0);
  }
  ASSERT_EQ(luaEngine_Exit(x), 0);  // a background engine closes
  auto exclusive = [] {
    native_mutex_take(g_engmgrlock, 0);
    const uint32_t x = g_luaEngineMgr[5].exclusive;
    native_mutex_given(g_engmgrlock);
    return x;
  };
  EXPECT_TRUE(base::Eventually([&] { return exclusive() == 0; }));
  luaEngine* next = Start("after");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(ThreadIndex(next), 6);
}

TEST_F(EngineTest, NamesInUseAndFailedLoads) {
  int status = -1;
  luaEngine* fg = Start("same", 1);
  ASSERT_NE(fg, nullptr);
  EXPECT_EQ(Start("same", 1, 0, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_LMOD_ALREADY_LOADED);
  EXPECT_EQ(Start("same", 0, 0, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_LMOD_ALREADY_LOADED);
  luaEngine* bg = Start("shared");
  status = -1;
  EXPECT_EQ(Start("shared", 0, 0, &status), bg);
  EXPECT_EQ(status, 0);

  EXPECT_EQ(luaEngine_Start("nosuchmodule", nullptr, 0, &status, 0), nullptr);
  EXPECT_NE(status, 0);
  EXPECT_EQ(luaEngine_Start(nullptr, nullptr, 0, &status, 0), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_INVALID_PARA);

  // A main chunk that fails: the engine stays registered until a stop frees it.
  luaEngine* broken = luaEngine_Start("broken", "broken", 1, &status, 0);
  ASSERT_NE(broken, nullptr);
  int rc = 0;
  EXPECT_TRUE(base::Eventually([&] {
    native_mutex_take(g_engmgrlock, 0);
    const bool failed = broken->loadFailed;
    native_mutex_given(g_engmgrlock);
    return failed;
  }));
  // Still registered (the failed main chunk went through the exception handler).
  EXPECT_EQ(luaEngine_PostMessageByID("broken", 1, 0, nullptr), ZARVO_ERROR_LMOD_RUNTIME_EXCEPTION);
  EXPECT_EQ(luaEngine_Stop(broken), 0);
  EXPECT_EQ(luaEngine_PostMessageByID("broken", 1, 0, nullptr), ZARVO_ERROR_INVALID_PARA_VALUE);
  EXPECT_NE(luaEngine_Start("broken", "broken", 1, &rc, 0), nullptr);  // the name is free again
}

TEST_F(EngineTest, MessagesResultsAndScriptErrors) {
  luaEngine* e = Start("m");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Send(e, 8), (std::vector<std::string>{"1", "two", "true", "table"}));
  EXPECT_EQ(Send(e, 42, {Str("a"), Num(2.5), Bool(true)}), (std::vector<std::string>{"42"}));
  ASSERT_TRUE(WaitRecord("42 a 2.5 true"));
  EXPECT_EQ(luaEngine_PostMessage(e, 43, 1, std::vector<luacRPCVar>{Str("p")}.data()), 0);
  ASSERT_TRUE(WaitRecord("43 p"));

  int rc = 0;
  Send(e, 7, {}, &rc);
  EXPECT_EQ(rc, ZARVO_ERROR_LMOD_RUNTIME_EXCEPTION);
  EXPECT_EQ(luaEngine_PostMessage(e, 1, 0, nullptr), ZARVO_ERROR_LMOD_RUNTIME_EXCEPTION);
  Send(e, 1, {}, &rc);
  EXPECT_EQ(rc, ZARVO_ERROR_LMOD_RUNTIME_EXCEPTION);
  // The handler still gets 4102 with the error.
  std::unique_lock<std::mutex> lock(g_mu);
  EXPECT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(10), [] {
    for (const auto& r : g_records)
      if (r.rfind("4102 ", 0) == 0 && r.find("boom") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(EngineTest, CallsResolveTheirNamesAndTargets) {
  luaEngine* e = Start("c", 1);
  ASSERT_NE(e, nullptr);
  struct Case {
    const char* name;
    int want;
  } cases[] = {
      {"6[sys1]message_handler", 0},
      {"message_handler", 0},
      {"0message_handler", 0},
      {"100message_handler", ZARVO_ERROR_INVALID_PARA_VALUE},
      {"_LOADED", ZARVO_ERROR_INVALID_PARA_VALUE},  // in the registry, not a function
      {"nosuch", ZARVO_ERROR_INVALID_PARA_VALUE},
  };
  for (const Case& c : cases) {
    luacRPCFuncProto* call = luacRPCFuncProto_New(c.name);
    luacRPCVar n = Num(5);
    luacRPCFuncProto_PushArgument(call, &n);
    EXPECT_EQ(luacRPCFuncProto_CallSync(call, e), c.want) << c.name;
    luacRPCVar* r = luacRPCFuncProto_PopResult(call);
    if (c.want == 0) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->v.n, 5);
    }
    luacRPCVar_Release(r);
    luacRPCFuncProto_Release(call);
  }
  EXPECT_EQ(luaEngine_PostMessageByID("nobody", 1, 0, nullptr), ZARVO_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(luaEngine_SendMessageByID("c", 1, 0, nullptr, nullptr, nullptr),
            ZARVO_ERROR_NOT_SUPPORT);
  luacRPCVar b = Bool(true);
  EXPECT_EQ(luaEngine_SetEnvItem(e, "k", &b), -1);
  luacRPCVar s = Str("v");
  EXPECT_EQ(luaEngine_SetEnvItem(e, "k", &s), 0);
  envItemVal* got = luaEngine_GetEnvItem(e, "k");
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->v.str, "v");
  envItemVal_Release(got);

  // Exit turns a foreground engine inactive: calls then give 10133.
  ASSERT_EQ(luaEngine_Exit(e), 0);
  luacRPCFuncProto* call = luacRPCFuncProto_New("message_handler");
  int rc = 0;
  for (int i = 0; i < 500 && (rc = luacRPCFuncProto_CallSync(call, e)) == 0; ++i) {
  }
  EXPECT_EQ(rc, ZARVO_ERROR_MESSAGE_NOT_COMPLETE);
  luacRPCFuncProto_Release(call);
  EXPECT_EQ(luaEngine_Stop_B(e), 0);  // inactive: closed
  EXPECT_EQ(luaEngine_PostMessageByID("c", 1, 0, nullptr), ZARVO_ERROR_INVALID_PARA_VALUE);
}

TEST_F(EngineTest, StopSendsAnActiveForegroundEngineToTheBackground) {
  luaEngine* e = Start("fg", 1);
  ASSERT_NE(e, nullptr);
  Send(e, 0);
  EXPECT_EQ(luaEngine_Stop(e), 0);
  EXPECT_TRUE(WaitRecord("4100"));
  EXPECT_EQ(Send(e, 5), (std::vector<std::string>{"5"}));  // still running
  EXPECT_EQ(luaEngine_Stop(e), ZARVO_ERROR_INVALID_OPERATION);
  // A callback registered now reaches the running engine.
  EXPECT_EQ(luaEngine_RegisterCallBack(e, "late", Rec, "t", nullptr), 0);
  EXPECT_EQ(Send(e, 11), (std::vector<std::string>{"true"}));
  ClearRecords();
  EXPECT_EQ(Send(e, 12), (std::vector<std::string>{"x", "2", "true"}));
  EXPECT_TRUE(WaitRecord("x 2"));
  EXPECT_EQ(luaEngine_Exit(e), 0);  // background: closed
  EXPECT_TRUE(base::Eventually([] {
    return luaEngine_PostMessageByID("fg", 1, 0, nullptr) == ZARVO_ERROR_INVALID_PARA_VALUE;
  }));
}

TEST_F(EngineTest, TimersOnAnInjectedTick) {
  g_tick = 0xfffffff0u;  // near the wrap
  g_inject = true;
  luaEngine* e = Start("t");
  ASSERT_NE(e, nullptr);
  auto timer = [&](const char* fn, double ms, bool repeat, const char* name) {
    EXPECT_EQ(Send(e, 9, {Str(fn), Num(ms), Bool(repeat), Str(name)}).back(), "true");
  };
  auto advance = [&](uint32_t ms) {
    g_tick += ms;
    Send(e, 0);  // wakes the thread: timers fire after this message
    Send(e, 0);
  };
  auto fired = [&] {
    std::vector<std::string> out;
    for (const auto& r : Records())
      if (r.rfind("0", 0) != 0 && r.rfind("9 ", 0) != 0) out.push_back(r);
    ClearRecords();
    return out;
  };
  timer("on_timer", 32, false, "a");  // due across the wrap
  timer("on_other", 32, false, "b");  // same tick: fires first
  timer("on_other", 32, false, "a");  // restart: keeps on_timer
  fired();
  advance(31);
  EXPECT_TRUE(fired().empty());
  advance(1);
  EXPECT_EQ(fired(), (std::vector<std::string>{"fired a", "other b"}));

  timer("on_nest", 10, false, "n");  // starts "inner" in its callback: the next round
  advance(10);
  EXPECT_EQ(fired(), (std::vector<std::string>{"nest n"}));
  advance(1);
  EXPECT_EQ(fired(), (std::vector<std::string>{"fired inner"}));

  timer("on_timer", 5, true, "r");  // repeating: counts from its firing
  advance(7);
  EXPECT_EQ(fired(), (std::vector<std::string>{"fired r"}));
  advance(4);
  EXPECT_TRUE(fired().empty());
  advance(1);
  EXPECT_EQ(fired(), (std::vector<std::string>{"fired r"}));
  Send(e, 0);

  timer("on_self_cancel", 5, true, "s");  // cancelled in its own callback: stays cancelled
  advance(5);
  std::vector<std::string> got = fired();
  EXPECT_NE(std::find(got.begin(), got.end(), "self s"), got.end());
  advance(5);
  got = fired();
  EXPECT_EQ(std::find(got.begin(), got.end(), "self s"), got.end());
}

// Posts carry the handler's call name: a cancel by that name drops the queued posts, a cancel by
// another name keeps them, in order.
TEST_F(EngineTest, QueuedPostsAndCallsCancelByName) {
  struct Case {
    const char* cancel;
    std::vector<std::string> want;
  } cases[] = {
      {"6[sys1]message_handler", {"48", "45"}},
      {"message_handler", {"43 a", "44 b", "45"}},
  };
  luaEngine* e = Start("q");
  ASSERT_NE(e, nullptr);
  Send(e, 0);
  ZarvoThread* th = e->thread->thread;
  for (const Case& c : cases) {
    ClearRecords();
    g_block = 1;
    ASSERT_EQ(luaEngine_PostMessage(e, 10, 0, nullptr), 0);
    ASSERT_TRUE(WaitRecord("10"));  // the thread now waits inside "block"
    const std::vector<luacRPCVar> a{Str("a")}, b{Str("b")};
    ASSERT_EQ(luaEngine_PostMessage(e, 43, 1, a.data()), 0);
    luacRPCFuncProto* call = luacRPCFuncProto_New("message_handler");
    luacRPCVar n = Num(48);
    luacRPCFuncProto_PushArgument(call, &n);
    ASSERT_EQ(luacRPCFuncProto_CallAsync(call, e), 0);
    ASSERT_EQ(luaEngine_PostMessage(e, 44, 1, b.data()), 0);
    native_mutex_take(th->mutex, 0);
    EXPECT_EQ(Qorvq_size(&th->slots[ENGINE_MSG_RPC_ASYNC + 4].queue), 3u);
    native_mutex_given(th->mutex);
    g_cancel = c.cancel;
    g_block = 0;
    EXPECT_EQ(Send(e, 45), std::vector<std::string>{"45"});
    g_cancel.clear();
    std::vector<std::string> got = Records();
    got.erase(got.begin());  // "10"
    EXPECT_EQ(got, c.want) << c.cancel;
  }
}

// The thread takes the posts queued behind a message together; a cancel made while it serves
// that message still finds them.
TEST_F(EngineTest, CancelReachesPostsTakenTogether) {
  luaEngine* e = Start("t");
  ASSERT_NE(e, nullptr);
  Send(e, 0);
  ClearRecords();
  g_block = 1;
  ASSERT_EQ(luaEngine_PostMessage(e, 10, 0, nullptr), 0);
  ASSERT_TRUE(WaitRecord("10"));  // blocked: what follows queues up behind
  const std::vector<luacRPCVar> a{Str("a")}, b{Str("b")};
  ASSERT_EQ(luaEngine_PostMessage(e, 10, 0, nullptr), 0);  // cancels the two behind it
  ASSERT_EQ(luaEngine_PostMessage(e, 43, 1, a.data()), 0);
  ASSERT_EQ(luaEngine_PostMessage(e, 44, 1, b.data()), 0);
  g_cancel = "6[sys1]message_handler";
  g_cancel_skip = 1;
  g_block = 0;
  EXPECT_EQ(Send(e, 45), std::vector<std::string>{"45"});
  g_cancel.clear();
  EXPECT_EQ(Records(), (std::vector<std::string>{"10", "10", "45"}));
}

// Served posts' blocks carry later posts: each arrives with its own values, whatever the
// block held before, and posts of more values than a block holds pass too.
TEST_F(EngineTest, PostsInReusedBlocksKeepTheirOwnValues) {
  luaEngine* e = Start("r");
  ASSERT_NE(e, nullptr);
  Send(e, 0);
  ClearRecords();
  std::vector<std::string> want;
  for (int i = 0; i < 600; ++i) {
    const int n = 100 + i;
    const std::string text = "s" + std::to_string(i);
    std::vector<luacRPCVar> values;
    switch (i % 4) {
      case 1:
        values = {Str(text.c_str())};
        break;
      case 2:
        values = {Num(i), Bool(true)};
        break;
      case 3:
        values = {Str(text.c_str()), Num(i), Str("z")};
        break;
      default:
        break;
    }
    ASSERT_EQ(luaEngine_PostMessage(e, n, static_cast<int>(values.size()), values.data()), 0);
    std::string line = std::to_string(n);
    for (const luacRPCVar& v : values) line += " " + Text(v);
    want.push_back(line);
  }
  Send(e, 0);  // served after every post
  want.push_back("0");
  EXPECT_EQ(Records(), want);
}

TEST_F(EngineTest, QueuedSyncCallsEndWhenTheEnginesStop) {
  luaEngine* e = Start("u");
  ASSERT_NE(e, nullptr);
  Send(e, 0);
  g_block = 1;
  luaEngine_PostMessage(e, 10, 0, nullptr);
  // The thread waits inside "block" before the stop begins (else it would take the stop first).
  ASSERT_TRUE(base::Eventually([] { return g_blocked.load() == 1; }));
  ZarvoThread* th = e->thread->thread;
  auto queued = [&](int kind) {
    native_mutex_take(th->mutex, 0);
    const uint32_t n = Qorvq_size(&th->slots[kind + 4].queue);
    native_mutex_given(th->mutex);
    return n;
  };
  int result = 0;
  std::thread caller([&] {
    luacRPCFuncProto* call = luacRPCFuncProto_New("message_handler");
    result = luacRPCFuncProto_CallSync(call, e);
    luacRPCFuncProto_Release(call);
  });
  EXPECT_TRUE(base::Eventually([&] { return queued(ENGINE_MSG_RPC_SYNC) != 0; }));
  std::thread releaser([&] {
    EXPECT_TRUE(base::Eventually([&] { return queued(ENGINE_MSG_EXIT) != 0; }));
    g_block = 0;
  });
  luacFramework_Uninit();
  caller.join();
  releaser.join();
  EXPECT_EQ(result, ZARVO_ERROR_ENGINE_NOT_ACTIVE);
  EXPECT_TRUE(WaitRecord("4101"));
  ASSERT_EQ(luacFramework_Init(dir_.c_str(), nullptr, "missing.ini", nullptr), 0);  // for TearDown
}

// The timer hook hears of every record that a start made while it was set, once when it starts
// and once when it is gone for good; restarts and further rounds keep their record.
std::vector<std::pair<std::string, int>> g_told;
void Told(luaEngine*, const char* function, int delta) { g_told.emplace_back(function, delta); }

TEST(TimerHookTest, EachRecordIsToldAtItsStartAndWhenItIsGone) {
  g_tick = 100;
  g_inject = true;
  luaEngine owner{};  // no state: firing calls nothing
  luaTimerMgr m;
  luaTimerMgr_Init(&m, &owner);
  ASSERT_EQ(luaTimerMgr_NewTimer(&m, "f0", 1000, 0, "early"), 0);  // before the hook
  m.hook = Told;
  auto fire = [&m](uint32_t ms) {
    g_tick += ms;
    luaTimerMgr_TriggerTimers(&m);
  };
  using Told = std::vector<std::pair<std::string, int>>;
  struct Step {
    const char* what;
    std::function<void()> act;
    Told want;
  };
  const Step steps[] = {
      {"a new timer", [&] { luaTimerMgr_NewTimer(&m, "fa", 50, 0, "a"); }, {{"fa", 1}}},
      {"a restart keeps the record and its function",
       [&] { luaTimerMgr_NewTimer(&m, "fb", 60, 0, "a"); },
       {}},
      {"a repeating timer", [&] { luaTimerMgr_NewTimer(&m, "fr", 10, 1, "r"); }, {{"fr", 1}}},
      {"a one-shot timer", [&] { luaTimerMgr_NewTimer(&m, "fo", 10, 0, "o"); }, {{"fo", 1}}},
      {"a cancelled timer", [&] { luaTimerMgr_CancelTimer(&m, "a"); }, {{"fa", -1}}},
      {"a cancel of no timer", [&] { luaTimerMgr_CancelTimer(&m, "none"); }, {}},
      {"a round: the one-shot goes, the repeating one stays", [&] { fire(10); }, {{"fo", -1}}},
      {"the next round", [&] { fire(10); }, {}},
      {"a repeating timer cancelled", [&] { luaTimerMgr_CancelTimer(&m, "r"); }, {{"fr", -1}}},
      {"a restart of an untold record tells it once, with its own function",
       [&] {
         luaTimerMgr_NewTimer(&m, "fx", 5, 0, "early");
         luaTimerMgr_NewTimer(&m, "fy", 5, 0, "early");
       },
       {{"f0", 1}}},
      {"uninit tells nothing", [&] { luaTimerMgr_Uninit(&m); }, {}},
  };
  for (const Step& s : steps) {
    g_told.clear();
    s.act();
    EXPECT_EQ(g_told, s.want) << s.what;
  }
  g_inject = false;
}

}  // namespace
