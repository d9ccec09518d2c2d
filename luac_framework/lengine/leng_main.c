/* The engine threads' side: the thread loop, loading, serving messages and closing engines. */
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <stdint.h>
#include <string.h>

#include "luac_framework/lengine/leng_internal.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lua/lua_add.h"
#include "luac_framework/lua/luac_lua.h"

#define ELOG(level, ...) GLOBAL_LOG((level), LOGGER_LENGINE_INDEX, __VA_ARGS__)

/* The registry key of the engine record (a light userdata). */
static const char kEngineKey[] = "lua_engine_env___";

/* Gives NULL for a state without the record, since lua_touserdata turns the missing entry's nil
   into NULL. It pushes and pops on the state's stack, so it belongs on the thread that runs the
   state. */
luaEngine* luaEngine_GetEnv(lua_State* L) {
  if (L == NULL) return NULL;
  lua_getfield(L, LUA_REGISTRYINDEX, kEngineKey);
  luaEngine* e = lua_touserdata(L, -1);
  lua_pop(L, 1);
  return e;
}

/* A target names an engine by value, so a queued message never has to follow a pointer to an
   engine that may be freed by then. The id is needed beside the state because a new state can get
   the address of a closed one. */
void leng_target_of(const luaEngine* engine, luaEngineTarget* target) {
  memset(target, 0, sizeof *target);
  target->L = engine->L;
  target->id = engine->id;
  if (engine->lmod != NULL)
    ZarvoStrlcpy(target->name, engine->lmod->engineName, (int)sizeof target->name);
}

static int SameTarget(const void* key, const void* data) {
  const luaEngineTarget* t = key;
  const luaEngine* e = data;
  return e->L == t->L && e->id == t->id;
}

/* Foreground engines are searched first, then background ones. NULL means the engine is on neither
   list of this thread, for example because it was closed while the message waited. */
luaEngine* leng_find(luaEngineThread* thread, const luaEngineTarget* target) {
  Qorvlist_node* n = Qorvlist_search(&thread->fg, SameTarget, target);
  if (n == NULL) n = Qorvlist_search(&thread->bg, SameTarget, target);
  return n != NULL ? n->data : NULL;
}

/* The engine thread this thread runs, or NULL. */
static _Thread_local luaEngineThread* t_self;

void luaEngine_NoteProgress(void) {
  luaEngineThread* t = t_self;
  if (t != NULL && __atomic_load_n(&t->closing, __ATOMIC_RELAXED))
    __atomic_add_fetch(&t->progress, 1, __ATOMIC_RELAXED);
}

static const char* NameOf(const luaEngine* e) {
  return e->lmod != NULL ? e->lmod->engineName : "?";
}

/* Calls message_handler(number, ...) on the engine's own thread (results dropped). */
static void CallHandler(luaEngine* e, int number, const char* a, const char* b) {
  luacRPCFuncProto* call = luacRPCFuncProto_New("message_handler");
  if (call == NULL) return;
  luacRPCVar v;
  memset(&v, 0, sizeof v);
  v.type = LUA_TNUMBER;
  v.v.n = number;
  luacRPCFuncProto_PushArgument(call, &v);
  const char* texts[2] = {a, b};
  /* The texts end at the first NULL, so b counts only when a is given. The call with 4099 passes
     three values (number, engine name, module name), the ones with 4100 and 4101 just the number. */
  for (int i = 0; i < 2 && texts[i] != NULL; ++i) {
    v.type = LUA_TSTRING;
    v.v.s = (char*)texts[i];
    luacRPCFuncProto_PushArgument(call, &v);
  }
  luacRPCFuncProto_Invoke(call, e);
  luacRPCFuncProto_Release(call);
}

/* ---- the host's hooks, which do nothing on a thread the stop gave up on ---- */

static void HostPrint(luaEngineThread* t, lua_State* L) {
  /* The hook is tested before the thread enters the host: the other way round, a missing hook
     would return with the thread still marked as inside. The two hooks below keep the same order. */
  if (g_lengHost.print == NULL || !leng_host_enter(t)) return;
  g_lengHost.print(L, LOGGER_LEVEL_ERR);
  leng_host_leave(t);
}

static void HostOpenLibs(luaEngineThread* t, lua_State* L) {
  if (g_lengHost.openLibs == NULL || !leng_host_enter(t)) return;
  g_lengHost.openLibs(L);
  leng_host_leave(t);
}

static void HostOfferCallBacks(luaEngineThread* t, void (*visit)(void*, const luacHostCallBack*),
                               void* data) {
  if (g_lengHost.visitCallBacks == NULL || !leng_host_enter(t)) return;
  leng_host_leave(t); /* each callback is entered on its own when the script calls it */
  g_lengHost.visitCallBacks(visit, data);
}

/* ---- the exception handler ---- */

int leng_on_vm_exception(lua_State* L) {
  /* Runs as Lua's message handler, at the point of the error. A state without an engine record
     just gets a traceback; otherwise the script is told with 4102 and the host logs the error. */
  luaEngine* e = luaEngine_GetEnv(L);
  const char* msg = lua_tostring(L, 1);
  if (e == NULL) {
    luaL_traceback(L, L, msg != NULL ? msg : "(error object is not a string)", 1);
    return 1;
  }
  /* Only an error that finds the flag clear is posted, so a message_handler that itself fails on
     4102 does not keep queueing new ones. The call is asynchronous because the script is in the
     middle of failing; it is released here only when the post did not go through. */
  if (!LENG_LOAD(e->exception)) {
    luacRPCFuncProto* call = luacRPCFuncProto_New("message_handler");
    if (call != NULL) {
      luacRPCVar v;
      memset(&v, 0, sizeof v);
      v.type = LUA_TNUMBER;
      v.v.n = LENGINE_MSG_EXCEPTION;
      luacRPCFuncProto_PushArgument(call, &v);
      v.type = LUA_TSTRING;
      v.v.s = (char*)(msg != NULL ? msg : "(error object is not a string)");
      luacRPCFuncProto_PushArgument(call, &v);
      if (luacRPCFuncProto_CallAsync(call, e) != 0) luacRPCFuncProto_Release(call);
    }
  }
  LENG_STORE(e->exception, 1);
  HostPrint(e->thread, L);
  lua_dynadd_clear();
  return 1;
}

/* ---- host callbacks offered with 4103 ---- */

static int CallHost(lua_State* L) {
  /* The function a script receives with 4103. It hands back the top three stack values, the last
     telling whether the host function ran and gave nonzero. Called without arguments, it returns
     nil, nil, true when the host pushes nothing, and x, y, true when it pushes x and y. */
  const luacHostCallBack* cb = lua_touserdata(L, lua_upvalueindex(1));
  luaEngine* e = luaEngine_GetEnv(L);
  int called = 0;
  if (cb != NULL && e != NULL && LENG_LOAD(e->state) == LENGINE_ACTIVE && cb->name[0] != '\0') {
    const int count = lua_gettop(L);
    luacRPCVar* values = NULL;
    if (count > 0) {
      /* The array is a userdata so that the collector frees it even when the host function leaves
         through a Lua error, which would skip any free written after the call. It sits above the
         arguments, so their indexes 1 to count stay valid. */
      values = lua_newuserdata(L, sizeof(luacRPCVar) * (size_t)count);
      memset(values, 0, sizeof(luacRPCVar) * (size_t)count);
      for (int i = 0; i < count; ++i) {
        const int type = lua_type(L, i + 1);
        values[i].type = type;
        switch (type) {
          case LUA_TBOOLEAN:
            values[i].v.i = lua_toboolean(L, i + 1);
            break;
          case LUA_TNUMBER:
            values[i].v.n = (double)lua_tonumber(L, i + 1);
            break;
          case LUA_TSTRING:
            values[i].v.s = (char*)lua_tostring(L, i + 1);
            break;
          case LUA_TTABLE:
            /* A table travels as its stack index; the host reads it through the state it is given. */
            values[i].v.i = i + 1;
            break;
          case LUA_TUSERDATA: {
            luacAdapter* box = lua_toluacadapter(L, i + 1, NULL);
            if (box != NULL) {
              values[i].type = 7;
              /* A plain copy of the handle with no reference added here, so the host may count on
                 the object only during the call, as with the string pointers above. */
              values[i].v.obj = *box;
            }
            break;
          }
          default:
            break;
        }
      }
    }
    const int top = lua_gettop(L);
    const uint32_t t0 = ZarvoSys_GetTickCount();
    if (leng_host_enter(e->thread)) {
      called = cb->function(cb->userData, cb->text, values, count, L) != 0;
      leng_host_leave(e->thread);
    }
    /* The unsigned difference stays right when the tick counter wraps between the two readings. */
    ELOG(LOGGER_LEVEL_PRF, "callc(%s) cost %u ms", cb->name, ZarvoSys_GetTickCount() - t0);
    /* The array is taken off only when the host pushed nothing; otherwise the host's results lie
       on top of it and must stay there to be returned. */
    if (lua_gettop(L) == top && values != NULL) lua_remove(L, top); /* the value array */
  }
  if (lua_gettop(L) < 2) lua_settop(L, 2);
  lua_pushboolean(L, called);
  return 3;
}

static void OfferCallback(luaEngine* e, const luacHostCallBack* cb) {
  ELOG(LOGGER_LEVEL_INF, "%s (%s)", cb->name, cb->text);
  lua_State* L = e->L;
  const int base = lua_gettop(L);
  lua_pushcfunction(L, leng_on_vm_exception);
  lua_getfield(L, LUA_REGISTRYINDEX, "message_handler");
  lua_pushinteger(L, LENGINE_MSG_CALLBACK);
  lua_pushstring(L, cb->name);
  /* The closure owns a copy of the record, so the script may keep and call the function long after
     the caller's record is gone. */
  luacHostCallBack* copy = lua_newuserdata(L, sizeof *copy);
  *copy = *cb;
  lua_pushcclosure(L, CallHost, 1);
  /* With base 0 the stack holds the error handler at 1, message_handler at 2 and its three
     arguments at 3 to 5, hence handler index base + 1. The flag is set here as well because Lua
     does not run the handler for a memory error. */
  if (lua_pcall(L, 3, 0, base + 1) != LUA_OK) LENG_STORE(e->exception, 1);
  lua_settop(L, base);
}

static void OfferEach(void* data, const luacHostCallBack* cb) { OfferCallback(data, cb); }

/* ---- loading ---- */

int luaEngine_LoadEnv(luaEngineThread* thread, luaEngine* engine) {
  if (thread == NULL || engine == NULL) return ZARVO_ERROR_INVALID_HANDLE;
  lua_State* L = engine->L;
  luaL_openlibs(L);
  luaTimerMgr_Init(&engine->timers, engine);
  /* Stored before the host's libraries open: what they register is guarded for this engine's
   * thread (luac_add_preloadlibs). */
  lua_pushlightuserdata(L, engine);
  lua_setfield(L, LUA_REGISTRYINDEX, kEngineKey);
  HostOpenLibs(thread, L);
  lua_settop(L, 0);
  /* Stays at index 1 through the whole load, because the call of the main chunk names its handler
     by that position; the failure paths cut the stack back to 1. */
  lua_pushcfunction(L, leng_on_vm_exception); /* 1 */
  const lmod_entry* m = engine->lmod;
  /* The smaller of the two lengths wins: with 100 bytes held and a header that says 80, 80 are
     loaded; with 80 held and a header that says 100, it is again 80, so the read stays inside the
     code. */
  const size_t length = m->codeLength < m->header->codeSize ? m->codeLength : m->header->codeSize;
  if (luaL_loadbufferx(L, m->code, length, NULL, NULL) != LUA_OK) {
    HostPrint(thread, L);
    ELOG(LOGGER_LEVEL_ERR, "vm load failed!");
    lua_settop(L, 1);
    return ZARVO_ERROR_LMOD_LOADCODE;
  }
  Qorvlist* list = LENG_LOAD(engine->foreground) ? &thread->fg : &thread->bg;
  Qorvlist_node* node = Qorvlist_node_new(engine, 0, NULL);
  if (node == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  /* The engine is listed before its main chunk runs, so a failing chunk must take it off again
     below: ServeLoad then closes the state, and a node left behind would lead timers and messages
     to it. */
  Qorvlist_push_back(list, node);
  const int ran = lua_pcall(L, 0, 0, 1);
  ELOG(LOGGER_LEVEL_DBG, "precall return %d", ran);
  if (ran != LUA_OK) {
    Qorvlist_remove(list, node);
    Qorvlist_node_release(node);
    lua_settop(L, 1);
    return ZARVO_ERROR_LMOD_PRECALL;
  }
  /* OfferCallback calls the function stored here, so a script that assigns a new global
     message_handler after its load does not change who is offered later callbacks. */
  lua_getglobal(L, "message_handler");
  lua_setfield(L, LUA_REGISTRYINDEX, "message_handler");
  /* Must come before the callbacks are offered: a script may call the function it gets with 4103
     at once, and CallHost turns down any engine that is not active. */
  LENG_STORE(engine->state, LENGINE_ACTIVE);
  ELOG(LOGGER_LEVEL_INF, "[%s], ACTIVE", NameOf(engine));
  CallHandler(engine, LENGINE_MSG_ACTIVE, NameOf(engine), m->header->name);
  ELOG(LOGGER_LEVEL_INF, "[%s], loaded", NameOf(engine));
  HostOfferCallBacks(thread, OfferEach, engine);
  ELOG(LOGGER_LEVEL_TRC, "lEngine_LoadEnv() [out] successfully");
  return 0;
}

/* ---- closing ---- */

static void Unregister(luaEngine* e) {
  const char* module = e->lmod->header->name;
  /* Each name is removed only while it still leads to this engine, since another one may have been
     registered under the same module name. The caller holds g_engmgrlock. */
  if (Qorvdict_get(&g_luaEnvD, module) == e) Qorvdict_remove(&g_luaEnvD, module);
  if (Qorvdict_get(&g_luaEnvD2, e->lmod->engineName) == e)
    Qorvdict_remove(&g_luaEnvD2, e->lmod->engineName);
  if (Qorvdict_get(&g_luaFGEnvD, module) == e) Qorvdict_remove(&g_luaFGEnvD, module);
}

static int TargetEq(const luaEngineTarget* a, const luaEngineTarget* b) {
  return a->L == b->L && a->id == b->id;
}

static int StopFor(void* data, TQueMessage* message) { return TargetEq(message->payload, data); }

/* Looks through the queue of the calling thread, so it finds an engine's requests only when called
   on that engine's own thread. */
int luaEngine_CancelStopRequests(luaEngine* engine) {
  if (engine == NULL) return ZARVO_ERROR_INVALID_PARA;
  luaEngineTarget t;
  leng_target_of(engine, &t);
  return ZarvoThread_CancelMessage(ZarvoThreadPool_Self(), ENGINE_MSG_STOP, StopFor, &t);
}

typedef struct CallFilter {
  luaEngineTarget target;
  const char* function;
} CallFilter;

static int CallFor(void* data, TQueMessage* message) {
  const CallFilter* f = data;
  const leng_rpc_head* head = message->payload;
  if (head->L != f->target.L || head->id != f->target.id) return 0;
  /* Without a function name every queued asynchronous call of the engine matches. A given name is
     compared as it was written in the call, with any length prefix included. */
  return f->function == NULL || strcmp(leng_rpc_function(head), f->function) == 0;
}

int luaEngine_CancelAsyncRPCCall(luaEngine* engine, const char* function) {
  if (engine == NULL) return ZARVO_ERROR_INVALID_PARA;
  CallFilter f;
  leng_target_of(engine, &f.target);
  f.function = function;
  return ZarvoThread_CancelMessage(ZarvoThreadPool_Self(), ENGINE_MSG_RPC_ASYNC, CallFor, &f);
}

void leng_close(luaEngine* e) {
  /* The queued messages go first because they are matched by the state's address and the id; once
     L is cleared below, none would match. An engine whose load failed has no state left and skips
     this. */
  if (e->thread != NULL && e->L != NULL) {
    luaEngine_CancelAsyncRPCCall(e, NULL);
    luaEngine_CancelStopRequests(e);
  }
  /* No registry lock while the state closes: finalizers may need it. */
  leng_close_state(e);
  if (e->log != NULL) {
    if (e->cacheLog) {
      uint32_t length = 0;
      char* content = logger_Read(e->log, &length);
      logCache* cache = content != NULL ? logCacheMgr_GetCache(e->lmod->header->name) : NULL;
      /* A successful push hands the text over to the cache. In every other case, whether no cache
         exists for the module or the push fails, it is still owned here and freed. */
      if (cache == NULL || logCache_Push(cache, logger_GetFileName(e->log), content, length) != 0)
        ZarvoMemory_DebugFree(__FILE__, __LINE__, content);
    }
    logger_Close(e->log);
    e->log = NULL;
  }
  luaEngine_NoteProgress();
  luaTimerMgr_Uninit(&e->timers);
  envEntry_Release(e->env);
  native_mutex_take(g_engmgrlock, 0);
  /* Clearing the state, dropping the names and waking the waiter happen under one hold of the
     lock, so whoever waits on closeEvent finds the engine's names gone once it has the lock. */
  e->L = NULL; /* hosts read it under the lock */
  Unregister(e);
  if (e->closeEvent != NULL) native_event_set(e->closeEvent);
  native_mutex_given(g_engmgrlock);
  leng_unpeek(e);
  /* Released only now because Unregister still reads the module and engine names from it. */
  lmod_entry_release(e->lmod);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, e);
}

static void Occupancy(luaEngineThread* t) {
  /* For example, 2 engines of 3 give 200 / 3, logged as 66%. Starts whose load is still queued are
     counted too. */
  ELOG(LOGGER_LEVEL_INF, "%s occupancy: %d (%d%%)", t->name, (int)t->count,
       (int)(t->count * 100 / LENGINE_PER_THREAD));
}

/* Closes an engine of the thread's lists. */
static void CloseListed(luaEngineThread* t, Qorvlist* list, luaEngine* e) {
  const luaEngineTarget key = {.L = e->L, .id = e->id};
  Qorvlist_node* n = Qorvlist_search(list, SameTarget, &key);
  if (n != NULL) {
    Qorvlist_remove(list, n);
    Qorvlist_node_release(n);
  }
  native_mutex_take(g_engmgrlock, 0);
  /* The place is given back before the close, which may run finalizers for some time. Only listed
     engines come here, so a failed load, which gave its place back in ServeLoad, is not counted
     down twice. */
  t->count--;
  if (e->exclusive) t->exclusive = 0;
  native_mutex_given(g_engmgrlock);
  leng_doing(t, e, "its close (finalizers)");
  /* Frees the engine; e must not be used after this line. */
  leng_close(e);
  luaEngine_NoteProgress();
  Occupancy(t);
}

/* ---- serving ---- */

typedef struct RegCb {
  luaEngineTarget target;
  luacHostCallBack cb;
} RegCb;

static void ServeLoad(luaEngineThread* t, luaEngine* e) {
  leng_doing(t, e, "its load (main chunk)");
  const int rc = luaEngine_LoadEnv(t, e);
  if (rc == 0) {
    ELOG(LOGGER_LEVEL_INF, "%s, eng = %s, env = %x, L = %x", t->name, NameOf(e),
         (unsigned)(uintptr_t)e, (unsigned)(uintptr_t)e->L);
    Occupancy(t);
    return;
  }
  ELOG(LOGGER_LEVEL_ERR, "loadenv(%s) failed, error = %d", NameOf(e), rc);
  /* Left registered in state 0; luaEngine_Stop frees it. */
  leng_close_state(e);
  luaTimerMgr_Uninit(&e->timers);
  native_mutex_take(g_engmgrlock, 0);
  /* The cleared state and the failure code change under one hold of the lock, so a reader holding
     it never sees one without the other. */
  e->L = NULL;
  e->loadFailed = 1;
  e->loadStatus = rc;
  leng_give_back_place(t, e); /* the start took it */
  native_mutex_given(g_engmgrlock);
}

/* Closing a foreground engine takes an unload and a stop, in either order. Unload first sends it
   to the background and the stop then closes it; stop first makes it inactive and the unload then
   closes it. An engine not on the foreground list is left alone. */
static void ServeUnload(luaEngineThread* t, TQueMessage* m) {
  luaEngineTarget* target = m->payload;
  Qorvlist_node* n = Qorvlist_search(&t->fg, SameTarget, target);
  if (n != NULL) {
    luaEngine* e = n->data;
    if (LENG_LOAD(e->state) == LENGINE_INACTIVE) {
      ELOG(LOGGER_LEVEL_INF, "[%s] inactive, unload directly!", NameOf(e));
      CloseListed(t, &t->fg, e);
    } else {
      leng_doing(t, e, "message_handler(4100)");
      CallHandler(e, LENGINE_MSG_BACKGROUND, NULL, NULL);
      ELOG(LOGGER_LEVEL_INF, "[%s] active, go bg!", NameOf(e));
      /* The same node moves from one list to the other, so the move needs no allocation that could
         fail. */
      Qorvlist_remove(&t->fg, n);
      Qorvlist_push_back(&t->bg, n);
      native_mutex_take(g_engmgrlock, 0);
      LENG_STORE(e->foreground, 0);
      if (Qorvdict_get(&g_luaFGEnvD, e->lmod->header->name) == e)
        Qorvdict_remove(&g_luaFGEnvD, e->lmod->header->name);
      native_mutex_given(g_engmgrlock);
    }
  }
  /* Reported even when no engine matched, so that the poster is answered; the thread loop leaves
     out its own report for this kind. */
  cOOPCallBack_Try(&m->done, (void*)(intptr_t)0);
}

static void ServeStop(luaEngineThread* t, TQueMessage* m) {
  luaEngineTarget* target = m->payload;
  Qorvlist_node* n = Qorvlist_search(&t->fg, SameTarget, target);
  if (n != NULL) {
    luaEngine* e = n->data;
    LENG_STORE(e->state, LENGINE_INACTIVE);
    ELOG(LOGGER_LEVEL_INF, "[%s] fg, go inactive!", NameOf(e));
    return;
  }
  n = Qorvlist_search(&t->bg, SameTarget, target);
  if (n != NULL) {
    luaEngine* e = n->data;
    ELOG(LOGGER_LEVEL_INF, "[%s] bg, unload directly!", NameOf(e));
    CloseListed(t, &t->bg, e);
  }
}

static void ServeRegCb(luaEngineThread* t, TQueMessage* m) {
  RegCb* r = m->payload;
  luaEngine* e = leng_find(t, &r->target);
  if (e == NULL)
    ELOG(LOGGER_LEVEL_WAR, "invalid target, %x", (unsigned)(uintptr_t)r->target.L);
  else if (LENG_LOAD(e->state) != LENGINE_ACTIVE)
    ELOG(LOGGER_LEVEL_WAR, "invalid state, %d", LENG_LOAD(e->state));
  else {
    leng_doing(t, e, "message_handler(4103)");
    /* The callback record is copied into the state, so the message that carries it may be released
       afterwards. */
    OfferCallback(e, &r->cb);
  }
}

static void ExitAll(luaEngineThread* t) {
  Qorvlist* lists[2] = {&t->fg, &t->bg};
  for (int i = 0; i < 2; ++i) {
    Qorvlist_node* n;
    /* The loop ends because CloseListed unlinks the engine it closes, which brings the next one to
       the front. All foreground engines go before the background ones. */
    while ((n = Qorvlist_peek_front(lists[i])) != NULL) {
      luaEngine* e = n->data;
      ELOG(LOGGER_LEVEL_INF, i == 0 ? "[%s] fg, stat = %d" : "[%s] bg, stat = %d", NameOf(e),
           LENG_LOAD(e->state));
      /* Each engine's grace is its own: it begins as the thread comes to this engine. */
      leng_grace_begins(e);
      leng_doing(t, e, "message_handler(4101)");
      if (LENG_LOAD(e->state) == LENGINE_ACTIVE) CallHandler(e, LENGINE_MSG_EXITING, NULL, NULL);
      /* Set only around the close, so that script code running in the 4101 handler does not count
         as progress; released objects and finished close steps do. */
      __atomic_store_n(&t->closing, 1, __ATOMIC_RELAXED);
      luacAdapter_CountReleasesInto(&t->progress);
      CloseListed(t, lists[i], e);
      luacAdapter_CountReleasesInto(NULL);
      __atomic_store_n(&t->closing, 0, __ATOMIC_RELAXED);
    }
  }
  native_mutex_take(g_engmgrlock, 0);
  t->exclusive = 0;
  native_mutex_given(g_engmgrlock);
}

static int WaitTime(luaEngineThread* t) {
  uint32_t now = 0;
  int have_now = 0; /* the clock is read only when some engine has a timer */
  int best = -1;
  Qorvlist* lists[2] = {&t->fg, &t->bg};
  for (int i = 0; i < 2; ++i) {
    for (Qorvlist_node* n = lists[i]->head; n != NULL; n = n->next) {
      const luaTimerMgr* timers = &((luaEngine*)n->data)->timers;
      if (timers->timers.head == NULL) continue;
      if (!have_now) {
        now = ZarvoSys_GetTickCount();
        have_now = 1;
      }
      const int w = luaTimerMgr_WaitTime(timers, now);
      /* Keeps the shortest wait: timers due in 250 and 40 ms give 40, an overdue one gives 0 and
         the thread does not sleep. Without timers best stays -1 and the wait has no limit. */
      if (w >= 0 && (best < 0 || w < best)) best = w;
    }
  }
  return best < 0 ? ZARVO_THREAD_WAIT_FOREVER : best;
}

static void FireTimers(luaEngineThread* t) {
  Qorvlist* lists[2] = {&t->fg, &t->bg};
  for (int i = 0; i < 2; ++i) {
    Qorvlist_node* n = lists[i]->head;
    while (n != NULL) {
      Qorvlist_node* next = n->next;
      luaEngine* e = n->data;
      if (LENG_LOAD(e->state) == LENGINE_ACTIVE && e->timers.timers.head != NULL) {
        leng_doing(t, e, "a timer");
        luaTimerMgr_TriggerTimers(&e->timers);
      }
      n = next;
    }
  }
}

/* Indexed by message kind, so the order must follow the ENGINE_MSG_ values; kinds start at 1 and
   slot 0 is only a filler. */
static const char* const kMsgNames[8] = {"",
                                         "ENGINE_MSG_EXIT",
                                         "ENGINE_MSG_LOAD",
                                         "ENGINE_MSG_UNLOAD",
                                         "ENGINE_MSG_REGCB",
                                         "ENGINE_MSG_STOP",
                                         "ENGINE_MSG_RPC_ASYNC",
                                         "ENGINE_MSG_RPC_SYNC"};

void leng_main_job(void* argument) {
  luaEngineThread* t = argument;
  static const int kKinds[7] = {1, 2, 3, 5, 4, 6, 7};
  ZarvoThread* self = ZarvoThreadPool_Self(); /* t->thread may not be stored yet */
  t_self = t;
  for (;;) {
    /* Comes back without a message when the wait ends for a timer. Timers are also looked at after
       every served message, so a steady stream of messages does not hold them up. */
    TQueMessage* m = ZarvoThread_WaitMessages(self, kKinds, 7, WaitTime(t));
    if (m != NULL) {
      const int kind = m->kind;
      ELOG(LOGGER_LEVEL_DBG, "%s", kind >= 1 && kind <= 7 ? kMsgNames[kind] : "?");
      switch (kind) {
        case ENGINE_MSG_EXIT:
          ExitAll(t);
          leng_doing(t, NULL, NULL);
          /* Reported after all engines are closed, so whoever waits on the exit message knows they
             are gone. The thread is noted as ended last, when it has finished with the message. */
          cOOPCallBack_Try(&m->done, (void*)(intptr_t)0);
          TQueMessage_Release(m);
          t_self = NULL;
          leng_thread_ended(t);
          return;
        case ENGINE_MSG_LOAD:
          ServeLoad(t, m->payload);
          /* Otherwise releasing the message would run the cleanup meant for a load that was
             dropped unserved. This holds for a failed load too, whose engine waits for
             luaEngine_Stop. */
          m->destroy.function = NULL; /* served: the engine lives on */
          break;
        case ENGINE_MSG_UNLOAD:
          ServeUnload(t, m);
          break;
        case ENGINE_MSG_REGCB:
          ServeRegCb(t, m);
          break;
        case ENGINE_MSG_STOP:
          ServeStop(t, m);
          break;
        case ENGINE_MSG_RPC_ASYNC:
        case ENGINE_MSG_RPC_SYNC:
          leng_serve_rpc(t, m, kind == ENGINE_MSG_RPC_SYNC);
          /* leng_serve_rpc takes the message over, so it must be neither reported nor released
             again below. */
          m = NULL;
          break;
        default:
          break;
      }
      if (m != NULL) {
        if (kind != ENGINE_MSG_UNLOAD) cOOPCallBack_Try(&m->done, (void*)(intptr_t)0);
        TQueMessage_Release(m);
      }
    }
    FireTimers(t);
    leng_doing(t, NULL, NULL);
  }
}
