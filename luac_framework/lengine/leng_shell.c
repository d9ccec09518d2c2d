/* The host's side of the engines: start-up, placement, starting and stopping engines and
 * posting to them. */
#include <lauxlib.h>
#include <lua.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>

#include "luac_framework/lengine/leng_internal.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lua/luac_lua.h"

#define ELOG(level, ...) GLOBAL_LOG((level), LOGGER_LENGINE_INDEX, __VA_ARGS__)
/* The stop's own errors, whatever the module filter: handed to whoever writes the log next, so
 * that a log file that does not answer cannot hold the stop (luacFramework_Uninit writes them
 * out on a helper it waits for within a bound). */
#define ELOG_STOP(level, ...) \
  GLOBAL_LOG_HANDED((level), LOGGER_LENGINE_INDEX | LOGGER_MODULE_ANY_FILTER, __VA_ARGS__)

int LOGGER_LENGINE_INDEX = 0;
luaEngineThread g_luaEngineMgr[LENGINE_THREADS];
native_mutex_t* g_engmgrlock;
native_mutex_t* g_loadlock;
Qorvdict g_luaEnvD;
Qorvdict g_luaEnvD2;
Qorvdict g_luaFGEnvD;
luaEngineHost g_lengHost;
static int g_started;
/* The engines whose state is open (under g_engmgrlock), and the stop (set by luaEngine_Uninit,
 * atomic accesses). */
static luaEngine* g_live;
static int g_stopping;
/* Set by each engine thread as its loop ends, so that the stop need not poll. */
static native_event_t* g_stopEvent;
/* Engine threads the stop gave up on: from then on nothing of the engines is torn down. */
static int g_abandoned;

/* Instructions between two looks at the clock while the stop's grace runs. */
#define STOP_HOOK_COUNT 1000

static void Unregister(luaEngine* e);
static void FreeEngine(luaEngine* e);

/* The stop's count hook, on the engine's own thread. Within the engine's grace it only looks at
 * the clock; after it, it raises a script error in the running code and from then on fires at
 * every instruction, so that a script's own pcall in a loop cannot swallow it: the next
 * instruction outside that pcall raises again. */
static void StopHook(lua_State* L, lua_Debug* ar) {
  (void)ar;
  luaEngine* e = luaEngine_GetEnv(L);
  if (e == NULL) return;
  const uint32_t from = __atomic_load_n(&e->stopFrom, __ATOMIC_ACQUIRE);
  if (ZarvoSys_GetTickCount() - from < LENG_STOP_GRACE_MS) return;
  lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
  luaL_error(L, "engine stopping: script interrupted");
}

/* Its grace begins at from. lua_sethook may be called from another thread than the state's. */
static void ArmStop(luaEngine* e, uint32_t from) {
  __atomic_store_n(&e->stopFrom, from, __ATOMIC_RELEASE);
  lua_sethook(e->L, StopHook, LUA_MASKCOUNT, STOP_HOOK_COUNT);
}

void leng_grace_begins(luaEngine* e) {
  const uint32_t now = ZarvoSys_GetTickCount();
  if (e->thread != NULL) __atomic_store_n(&e->thread->graceFrom, now, __ATOMIC_RELEASE);
  if (e->L != NULL) ArmStop(e, now);
}

void leng_doing(luaEngineThread* t, luaEngine* e, const char* what) {
  __atomic_store_n(&t->doing, what, __ATOMIC_RELAXED);
  __atomic_store_n(&t->running, e, __ATOMIC_RELEASE);
}

/* The stop marks the engine it reads about (peek), then reads running again; the thread, before
 * it frees an engine, leaves it (running) and then waits while it is marked. */
void leng_unpeek(luaEngine* e) {
  luaEngineThread* t = e->thread;
  if (t == NULL) return;
  if (__atomic_load_n(&t->running, __ATOMIC_RELAXED) == e)
    __atomic_store_n(&t->running, NULL, __ATOMIC_RELEASE);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  while (__atomic_load_n(&t->peek, __ATOMIC_SEQ_CST) == e) sched_yield();
}

void leng_live_add(luaEngine* e) {
  e->livePrev = NULL;
  e->liveNext = g_live;
  if (g_live != NULL) g_live->livePrev = e;
  g_live = e;
  if (__atomic_load_n(&g_stopping, __ATOMIC_ACQUIRE)) ArmStop(e, ZarvoSys_GetTickCount());
}

void leng_close_state(luaEngine* e) {
  if (e->L == NULL) return;
  if (g_engmgrlock != NULL) native_mutex_take(g_engmgrlock, 0);
  if (e == g_live || e->livePrev != NULL) {
    if (e->livePrev != NULL)
      e->livePrev->liveNext = e->liveNext;
    else
      g_live = e->liveNext;
    if (e->liveNext != NULL) e->liveNext->livePrev = e->livePrev;
    e->liveNext = e->livePrev = NULL;
  }
  if (g_engmgrlock != NULL) native_mutex_given(g_engmgrlock);
  lua_close(e->L);
}

/* The thread marks itself inside before it looks whether it was given up, and the stop marks it
 * given up before it looks whether the thread is inside (both sequentially consistent): either
 * the thread sees that it was given up and does not call, or the stop sees it inside. */
int leng_host_enter(luaEngineThread* t) {
  if (t == NULL) return 1;
  __atomic_store_n(&t->inHost, 1, __ATOMIC_SEQ_CST);
  if (!__atomic_load_n(&t->abandoned, __ATOMIC_SEQ_CST)) return 1;
  __atomic_store_n(&t->inHost, 0, __ATOMIC_SEQ_CST);
  return 0;
}

void leng_host_leave(luaEngineThread* t) {
  if (t != NULL) __atomic_store_n(&t->inHost, 0, __ATOMIC_SEQ_CST);
}

int luaEngine_HostEnter(luaEngineThread* t) { return leng_host_enter(t); }

void luaEngine_HostLeave(luaEngineThread* t) { leng_host_leave(t); }

void leng_thread_ended(luaEngineThread* t) {
  __atomic_store_n(&t->ended, 1, __ATOMIC_SEQ_CST);
  if (g_stopEvent != NULL) native_event_set(g_stopEvent);
}

/* Leaves a thread that did not end to itself, logging what it runs. The thread reads its
 * engine's name only while it is not freed: the engine is marked as read about first. */
static void GiveUp(luaEngineThread* t, uint32_t now, uint32_t from) {
  /* From now on the thread's calls into the host do nothing. */
  __atomic_store_n(&t->abandoned, 1, __ATOMIC_SEQ_CST);
  const int in_host = __atomic_load_n(&t->inHost, __ATOMIC_SEQ_CST);
  char name[80] = "?";
  const char* what = NULL;
  luaEngine* e = __atomic_load_n(&t->running, __ATOMIC_SEQ_CST);
  if (e != NULL) {
    __atomic_store_n(&t->peek, e, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&t->running, __ATOMIC_SEQ_CST) == e) {
      if (e->lmod != NULL) ZarvoStrlcpy(name, e->lmod->engineName, (int)sizeof name);
      what = __atomic_load_n(&t->doing, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&t->peek, NULL, __ATOMIC_SEQ_CST);
  }
  ELOG_STOP(LOGGER_LEVEL_ERR,
            "%s given up after %u ms: engine [%s] still runs %s%s; its thread and state are left "
            "as they are, and it calls the host no more",
            t->name, (unsigned)(now - from), name, what != NULL ? what : "?",
            in_host ? " (inside a host callback, which runs to its end)" : "");
}

/* Waits until every engine thread ended or was given up; the number given up. A thread is given
 * up once its engine's grace and the limit are over and it has closed none of the framework's
 * objects for the limit (closing its objects is progress, not a hang), or at the ceiling. */
static int AwaitThreads(uint32_t from) {
  int given_up = 0;
  uint32_t seen[LENGINE_THREADS];
  uint32_t movedAt[LENGINE_THREADS];
  for (int i = 0; i < LENGINE_THREADS; ++i) {
    seen[i] = __atomic_load_n(&g_luaEngineMgr[i].progress, __ATOMIC_RELAXED);
    movedAt[i] = from;
  }
  for (;;) {
    const uint32_t now = ZarvoSys_GetTickCount();
    const uint32_t total = now - from;
    uint32_t wait = total < LENG_STOP_MAX_MS ? LENG_STOP_MAX_MS - total : 0;
    int left = 0;
    for (int i = 0; i < LENGINE_THREADS; ++i) {
      luaEngineThread* t = &g_luaEngineMgr[i];
      if (t->thread == NULL || t->abandoned || __atomic_load_n(&t->ended, __ATOMIC_SEQ_CST))
        continue;
      const uint32_t progress = __atomic_load_n(&t->progress, __ATOMIC_RELAXED);
      if (progress != seen[i]) {
        seen[i] = progress;
        movedAt[i] = now;
      }
      const uint32_t grace = now - __atomic_load_n(&t->graceFrom, __ATOMIC_ACQUIRE);
      const uint32_t still = now - movedAt[i];
      const uint32_t limit = LENG_STOP_GRACE_MS + LENG_STOP_LIMIT_MS;
      if ((grace >= limit && still >= LENG_STOP_LIMIT_MS) || total >= LENG_STOP_MAX_MS) {
        GiveUp(t, now, from);
        ++given_up;
        continue;
      }
      left = 1;
      /* Looked at again once both its grace and its stillness could be over. */
      uint32_t due = grace < limit ? limit - grace : 0;
      if (still < LENG_STOP_LIMIT_MS && LENG_STOP_LIMIT_MS - still > due)
        due = LENG_STOP_LIMIT_MS - still;
      if (due < wait) wait = due;
    }
    if (!left) return given_up;
    native_event_wait(g_stopEvent, (int)wait + 1);
  }
}

int luaEngine_Uninit(void) {
  if (__atomic_load_n(&g_abandoned, __ATOMIC_ACQUIRE)) return ZARVO_ERROR_LMOD_ENGINE_ABANDONED;
  const uint32_t from = ZarvoSys_GetTickCount();
  if (g_engmgrlock != NULL) {
    native_mutex_take(g_engmgrlock, 0);
    __atomic_store_n(&g_stopping, 1, __ATOMIC_RELEASE);
    for (luaEngine* e = g_live; e != NULL; e = e->liveNext) ArmStop(e, from);
    native_mutex_given(g_engmgrlock);
  }
  /* Every thread takes the stop at once, so that each engine's grace is its own. */
  for (int i = 0; i < LENGINE_THREADS; ++i) {
    luaEngineThread* t = &g_luaEngineMgr[i];
    if (t->thread == NULL) continue;
    __atomic_store_n(&t->graceFrom, from, __ATOMIC_RELEASE);
    TQueMessage* m = TQueMessage_New(ENGINE_MSG_EXIT, NULL, NULL, NULL, NULL);
    if (m != NULL && ZarvoThread_PostMessage(t->thread, m) != 0) TQueMessage_Release(m);
  }
  const int given_up = g_stopEvent != NULL ? AwaitThreads(from) : 0;
  if (given_up > 0) {
    /* The threads given up may still run script code, which reaches the registries, the locks
     * and the host's hooks: all of it stays. So do the threads that ended, whose giving back
     * waits on the scheduler: nothing after the wait may stretch the stop. */
    __atomic_store_n(&g_abandoned, 1, __ATOMIC_RELEASE);
    ELOG_STOP(LOGGER_LEVEL_ERR, "engines stopped, %d engine thread(s) given up", given_up);
    return ZARVO_ERROR_LMOD_ENGINE_ABANDONED;
  }
  for (int i = 0; i < LENGINE_THREADS; ++i) {
    luaEngineThread* t = &g_luaEngineMgr[i];
    if (t->thread == NULL) continue;
    /* Returns once the loop ended; what is still queued is released with 10133. */
    ZarvoThreadPool_Free(t->thread);
    t->thread = NULL;
    leng_recycle_reset(&t->recycle);
  }
  if (g_started) {
    /* Engines whose load failed are on no thread: free them with their names. */
    for (;;) {
      luaEngine* left = NULL;
      for (uint32_t b = 0; left == NULL && b < g_luaEnvD2.bucketCount; ++b) {
        Qorvlist_node* n = g_luaEnvD2.buckets[b].head;
        if (n != NULL) left = ((Qorvdict_entry*)n->data)->value;
      }
      if (left == NULL) break;
      Unregister(left);
      FreeEngine(left);
    }
    Qorvdict_uninit(&g_luaEnvD);
    Qorvdict_uninit(&g_luaEnvD2);
    Qorvdict_uninit(&g_luaFGEnvD);
    g_started = 0;
  }
  luac_lua_exception_handler = NULL;
  native_mutex_destroy(g_engmgrlock);
  native_mutex_destroy(g_loadlock);
  native_event_destroy(g_stopEvent);
  g_engmgrlock = g_loadlock = NULL;
  g_stopEvent = NULL;
  g_live = NULL;
  __atomic_store_n(&g_stopping, 0, __ATOMIC_RELEASE);
  memset(&g_lengHost, 0, sizeof g_lengHost);
  return 0;
}

int luaEngine_Init(const luaEngineHost* host) {
  if (__atomic_load_n(&g_abandoned, __ATOMIC_ACQUIRE)) return ZARVO_ERROR_INVALID_STATE;
  memset(g_luaEngineMgr, 0, sizeof g_luaEngineMgr);
  if (host != NULL) g_lengHost = *host;
  g_engmgrlock = native_mutex_create("g_engmgrlock", 0);
  g_loadlock = native_mutex_create("g_loadlock", 0);
  g_stopEvent = native_event_create("lEngine_stop", 0);
  if (g_engmgrlock == NULL || g_loadlock == NULL || g_stopEvent == NULL) goto fail;
  Qorvdict_init(&g_luaEnvD, 64);
  Qorvdict_init(&g_luaEnvD2, 64);
  Qorvdict_init(&g_luaFGEnvD, 64);
  g_started = 1;
  for (int i = 0; i < LENGINE_THREADS; ++i) {
    luaEngineThread* t = &g_luaEngineMgr[i];
    ZarvoSnprintf(t->name, sizeof t->name, "l_engine_%d", i + 1);
    Qorvlist_init(&t->fg);
    Qorvlist_init(&t->bg);
    leng_recycle_reset(&t->recycle);
    t->thread = ZarvoThreadPool_Alloc(t->name, leng_main_job, t);
    if (t->thread == NULL) goto fail;
  }
  luac_lua_exception_handler = leng_on_vm_exception;
  envMgr_SetNumber("system", "SYS_MSG_START", LENGINE_MSG_START);
  return 0;
fail:
  luaEngine_Uninit();
  return ZARVO_ERROR_CREATE_HANDLE;
}

/* The thread for a new engine, or NULL (with the reason logged). Under g_engmgrlock. A thread's
 * count holds the engines on it and the starts placed there whose load has not been served, so
 * that starts in a row see each other's places. */
static luaEngineThread* Place(void) {
  uint32_t x = 0, n = 0;
  for (int i = 0; i < LENGINE_THREADS; ++i) {
    if (g_luaEngineMgr[i].exclusive)
      ++x;
    else
      n += g_luaEngineMgr[i].count;
  }
  if (n >= (LENGINE_THREADS - x) * LENGINE_PER_THREAD) {
    ELOG(LOGGER_LEVEL_ERR, "no engine!");
    return NULL;
  }
  const uint32_t average = n / (LENGINE_THREADS - x);
  luaEngineThread* best = NULL;
  for (int i = 0; i < LENGINE_THREADS; ++i) {
    luaEngineThread* t = &g_luaEngineMgr[i];
    if (t->exclusive || t->count > average) continue;
    if (best == NULL || t->count <= best->count) best = t;
  }
  if (best == NULL) ELOG(LOGGER_LEVEL_ERR, "cannot find free and non-exclusive engine!");
  return best;
}

static void Unregister(luaEngine* e) {
  const char* module = e->lmod->header->name;
  if (Qorvdict_get(&g_luaEnvD, module) == e) Qorvdict_remove(&g_luaEnvD, module);
  if (Qorvdict_get(&g_luaEnvD2, e->lmod->engineName) == e)
    Qorvdict_remove(&g_luaEnvD2, e->lmod->engineName);
  if (Qorvdict_get(&g_luaFGEnvD, module) == e) Qorvdict_remove(&g_luaFGEnvD, module);
}

static void FreeEngine(luaEngine* e) {
  leng_close_state(e);
  if (e->closeEvent != NULL) native_event_set(e->closeEvent);
  envEntry_Release(e->env);
  lmod_entry_release(e->lmod);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, e);
}

/* Under g_engmgrlock: a start's place on its thread, taken when it is placed and given back
 * when its load fails or is never served. */
static void TakePlace(luaEngineThread* t, int exclusive) {
  ++t->count;
  if (exclusive) t->exclusive = 1;
}

void leng_give_back_place(luaEngineThread* t, const luaEngine* e) {
  if (t->count > 0) --t->count;
  if (e->exclusive) t->exclusive = 0;
}

static void DropLoad(void* payload, void* unused) {
  (void)unused;
  /* A load never served (the thread ended first): the engine was never listed. */
  luaEngine* e = payload;
  native_mutex_take(g_engmgrlock, 0);
  Unregister(e);
  leng_give_back_place(e->thread, e);
  native_mutex_given(g_engmgrlock);
  FreeEngine(e);
}

luaEngine* luaEngine_Start(const char* module, const char* engineName, int foreground, int* status,
                           int exclusive) {
  int dummy = 0;
  if (status == NULL) status = &dummy;
  ELOG(LOGGER_LEVEL_TRC, "lEngine_Start(%x,%x,%d, %x) [in]", (unsigned)(uintptr_t)module,
       (unsigned)(uintptr_t)engineName, foreground, (unsigned)exclusive);
  if (module == NULL || g_loadlock == NULL) {
    *status = ZARVO_ERROR_INVALID_PARA;
    return NULL;
  }
  native_mutex_take(g_loadlock, 0);
  luaEngine* e = NULL;
  int rc = 0;
  if (engineName != NULL) {
    native_mutex_take(g_engmgrlock, 0);
    luaEngine* old = Qorvdict_get(&g_luaEnvD2, engineName);
    native_mutex_given(g_engmgrlock);
    if (old != NULL) {
      if (foreground || LENG_LOAD(old->foreground)) {
        rc = ZARVO_ERROR_LMOD_ALREADY_LOADED;
      } else {
        e = old;
      }
      goto out;
    }
  }
  native_mutex_take(g_engmgrlock, 0);
  luaEngineThread* t = Place();
  if (t != NULL) TakePlace(t, exclusive != 0);
  native_mutex_given(g_engmgrlock);
  if (t == NULL) {
    rc = ZARVO_ERROR_OVERFLOW;
    goto out;
  }
  e = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *e);
  if (e == NULL) {
    rc = ZARVO_ERROR_OUT_OF_MEMORY;
    native_mutex_take(g_engmgrlock, 0);
    --t->count;
    if (exclusive) t->exclusive = 0;
    native_mutex_given(g_engmgrlock);
    goto out;
  }
  memset(e, 0, sizeof *e);
  e->thread = t;
  LENG_STORE(e->foreground, foreground != 0);
  e->exclusive = exclusive != 0;
  e->id = ZarvoSys_GetTickCount();
  e->lmod = lmod_load(module, engineName, &rc);
  if (e->lmod == NULL) {
    ELOG(LOGGER_LEVEL_ERR, "load %s.lmod failed! %d", module, rc);
    if (rc == 0) rc = ZARVO_ERROR_LMOD_NOT_FOUND;
    goto unplace;
  }
  e->L = luaL_newstate();
  if (e->L == NULL) {
    ELOG(LOGGER_LEVEL_ERR, "new vm failed!");
    rc = ZARVO_ERROR_CREATE_HANDLE;
    goto unplace;
  }
  ELOG(LOGGER_LEVEL_INF, "env=%x,%s,%s", (unsigned)(uintptr_t)e, module, e->lmod->engineName);
  e->env = envEntry_New(e->lmod->engineName, 64);
  if (e->env == NULL) {
    rc = ZARVO_ERROR_OUT_OF_MEMORY;
    goto unplace;
  }
  native_mutex_take(g_engmgrlock, 0);
  leng_live_add(e);
  void* v = e;
  Qorvdict_set(&g_luaEnvD, e->lmod->header->name, &v);
  v = e;
  Qorvdict_set(&g_luaEnvD2, e->lmod->engineName, &v);
  if (LENG_LOAD(e->foreground)) {
    v = e;
    Qorvdict_set(&g_luaFGEnvD, e->lmod->header->name, &v);
  }
  native_mutex_given(g_engmgrlock);
  TQueMessage* m = TQueMessage_New(ENGINE_MSG_LOAD, e, DropLoad, NULL, NULL);
  rc = m != NULL ? ZarvoThread_PostMessage(t->thread, m) : ZARVO_ERROR_OUT_OF_MEMORY;
  if (rc != 0) {
    if (m != NULL) {
      m->destroy.function = NULL;
      TQueMessage_Release(m);
    }
    native_mutex_take(g_engmgrlock, 0);
    Unregister(e);
    native_mutex_given(g_engmgrlock);
    goto unplace;
  }
  goto out;
unplace:
  native_mutex_take(g_engmgrlock, 0);
  leng_give_back_place(t, e);
  native_mutex_given(g_engmgrlock);
  FreeEngine(e);
  e = NULL;
out:
  native_mutex_given(g_loadlock);
  *status = rc;
  ELOG(LOGGER_LEVEL_TRC, "lEngine_Start() [out] %d", rc);
  return rc == 0 ? e : NULL;
}

int leng_post(luaEngine* engine, int kind, void* payload, cOOPCallbackFunc destroy,
              cOOPCallbackFunc done, void* doneData) {
  if (engine == NULL || engine->thread == NULL || engine->thread->thread == NULL)
    return ZARVO_ERROR_INVALID_PARA;
  TQueMessage* m = TQueMessage_New(kind, payload, destroy, done, doneData);
  if (m == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  const int rc = ZarvoThread_PostMessage(engine->thread->thread, m);
  if (rc != 0) {
    m->destroy.function = NULL;
    m->done.function = NULL;
    TQueMessage_Release(m);
  }
  return rc;
}

static void FreePayload(void* payload, void* unused) {
  (void)unused;
  ZarvoMemory_DebugFree(__FILE__, __LINE__, payload);
}

static luaEngineTarget* NewTarget(luaEngine* e) {
  luaEngineTarget* t = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *t);
  if (t != NULL) leng_target_of(e, t);
  return t;
}

typedef struct Waiter {
  native_event_t* event;
  int result;
} Waiter;

static void Wake(void* data, void* status) {
  Waiter* w = data;
  w->result = (int)(intptr_t)status;
  native_event_set(w->event);
}

/* An engine whose load failed is on no thread: it is freed here with its names. */
static int FreeFailed(luaEngine* e) {
  native_mutex_take(g_engmgrlock, 0);
  const int failed = e->loadFailed;
  if (failed) Unregister(e);
  native_mutex_given(g_engmgrlock);
  if (!failed) return 0;
  FreeEngine(e);
  return 1;
}

int luaEngine_Stop(luaEngine* engine) {
  if (engine == NULL) return ZARVO_ERROR_INVALID_PARA;
  if (FreeFailed(engine)) return 0;
  if (!LENG_LOAD(engine->foreground)) return ZARVO_ERROR_INVALID_OPERATION;
  luaEngineTarget* t = NewTarget(engine);
  if (t == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  Waiter w = {native_event_create("lEngine_Stop", 0), 0};
  if (w.event == NULL) {
    FreePayload(t, NULL);
    return ZARVO_ERROR_CREATE_HANDLE;
  }
  int rc = leng_post(engine, ENGINE_MSG_UNLOAD, t, FreePayload, Wake, &w);
  if (rc == 0) {
    native_event_wait(w.event, NATIVE_EVENT_WAIT_FOREVER);
  } else {
    FreePayload(t, NULL);
  }
  native_event_destroy(w.event);
  return rc;
}

int luaEngine_Stop_B(luaEngine* engine) {
  if (engine == NULL) return ZARVO_ERROR_INVALID_PARA;
  native_event_t* closed = NULL;
  native_mutex_take(g_engmgrlock, 0);
  if (engine->closeEvent == NULL)
    closed = engine->closeEvent = native_event_create("lEngine_Close", 0);
  native_mutex_given(g_engmgrlock);
  const int rc = luaEngine_Stop(engine);
  if (closed == NULL) return rc;
  if (rc == 0)
    native_event_wait(closed, NATIVE_EVENT_WAIT_FOREVER);
  else {
    native_mutex_take(g_engmgrlock, 0);
    engine->closeEvent = NULL;
    native_mutex_given(g_engmgrlock);
  }
  native_event_destroy(closed);
  return rc;
}

int luaEngine_Exit(luaEngine* engine) {
  if (engine == NULL) return ZARVO_ERROR_INVALID_PARA;
  LENG_STORE(engine->state, LENGINE_EXITING);
  ELOG(LOGGER_LEVEL_INF, "[%s] dying...", engine->lmod->engineName);
  luaEngineTarget* t = NewTarget(engine);
  if (t == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  const int rc = leng_post(engine, ENGINE_MSG_STOP, t, FreePayload, NULL, NULL);
  if (rc != 0) FreePayload(t, NULL);
  return rc;
}

static luacRPCFuncProto* HandlerCall(int number, int count, const luacRPCVar* values) {
  luacRPCFuncProto* call = luacRPCFuncProto_New("6[sys1]message_handler");
  if (call == NULL) return NULL;
  luacRPCVar n;
  memset(&n, 0, sizeof n);
  n.type = LUA_TNUMBER;
  n.v.n = number;
  int rc = luacRPCFuncProto_PushArgument(call, &n);
  for (int i = 0; rc == 0 && values != NULL && i < count; ++i)
    rc = luacRPCFuncProto_PushArgument(call, &values[i]);
  if (rc != 0) {
    luacRPCFuncProto_Release(call);
    return NULL;
  }
  return call;
}

int luaEngine_PostMessage(luaEngine* engine, int number, int count, const luacRPCVar* values) {
  if (engine == NULL) return ZARVO_ERROR_INVALID_PARA;
  if (LENG_LOAD(engine->exception)) {
    ELOG(LOGGER_LEVEL_ERR, "vm Exception!");
    return ZARVO_ERROR_LMOD_RUNTIME_EXCEPTION;
  }
  if (LENG_LOAD(engine->state) != LENGINE_ACTIVE)
    ELOG(LOGGER_LEVEL_WAR, "msg send while not active");
  return leng_post_handler(engine, number, count, values);
}

int luaEngine_SendMessage(luaEngine* engine, int number, int count, const luacRPCVar* values,
                          int* resultCount, luacRPCVar** results) {
  const int wanted = resultCount != NULL ? *resultCount : 0;
  if (resultCount != NULL) *resultCount = 0;
  if (engine == NULL) return ZARVO_ERROR_INVALID_PARA;
  if (LENG_LOAD(engine->exception)) {
    ELOG(LOGGER_LEVEL_ERR, "vm Exception!");
    return ZARVO_ERROR_LMOD_RUNTIME_EXCEPTION;
  }
  luacRPCFuncProto* call = HandlerCall(number, count, values);
  if (call == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  const int rc = engine->thread != NULL && ZarvoThreadPool_Self() == engine->thread->thread
                     ? luacRPCFuncProto_Invoke(call, engine)
                     : luacRPCFuncProto_CallSync(call, engine);
  int taken = 0;
  luacRPCVar* r;
  while (taken < wanted && results != NULL && (r = luacRPCFuncProto_PopResult(call)) != NULL)
    results[taken++] = r;
  if (resultCount != NULL) *resultCount = taken;
  luacRPCFuncProto_Release(call);
  return rc;
}

static void FreeRegCb(void* payload, void* unused) { FreePayload(payload, unused); }

typedef struct RegCbMsg {
  luaEngineTarget target;
  luacHostCallBack cb;
} RegCbMsg;

int luaEngine_RegisterCallBack(luaEngine* engine, const char* name, luacHostCallBackFunc function,
                               const char* text, void* userData) {
  if (engine == NULL || name == NULL || function == NULL) return ZARVO_ERROR_INVALID_PARA;
  RegCbMsg* r = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *r);
  if (r == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  memset(r, 0, sizeof *r);
  leng_target_of(engine, &r->target);
  ZarvoStrlcpy(r->cb.name, name, (int)sizeof r->cb.name);
  if (text != NULL) ZarvoStrlcpy(r->cb.text, text, (int)sizeof r->cb.text);
  r->cb.function = function;
  r->cb.userData = userData;
  const int rc = leng_post(engine, ENGINE_MSG_REGCB, r, FreeRegCb, NULL, NULL);
  if (rc != 0) FreePayload(r, NULL);
  return rc;
}

/* Runs call on the engine registered under that name, holding g_engmgrlock so that the engine
 * cannot close meanwhile (posting never waits for an engine thread). */
#define BY_ID(engineName, call)                                                        \
  do {                                                                                 \
    if ((engineName) == NULL || g_engmgrlock == NULL) return ZARVO_ERROR_INVALID_PARA; \
    native_mutex_take(g_engmgrlock, 0);                                                \
    luaEngine* e = Qorvdict_get(&g_luaEnvD2, (engineName));                            \
    const int rc_ = e != NULL ? (call) : ZARVO_ERROR_INVALID_PARA_VALUE;               \
    native_mutex_given(g_engmgrlock);                                                  \
    return rc_;                                                                        \
  } while (0)

int luaEngine_PostMessageByID(const char* engineName, int number, int count,
                              const luacRPCVar* values) {
  BY_ID(engineName, luaEngine_PostMessage(e, number, count, values));
}

int luaEngine_RegisterCallBackByID(const char* engineName, const char* name,
                                   luacHostCallBackFunc function, const char* text,
                                   void* userData) {
  BY_ID(engineName, luaEngine_RegisterCallBack(e, name, function, text, userData));
}

int luaEngine_AysncCall(const char* engineName, luacRPCFuncProto* call) {
  if (call == NULL) return ZARVO_ERROR_INVALID_PARA;
  BY_ID(engineName, luacRPCFuncProto_CallAsync(call, e));
}

int luaEngine_SendMessageByID(const char* engineName, int number, int count,
                              const luacRPCVar* values, int* resultCount, luacRPCVar** results) {
  (void)engineName, (void)number, (void)count, (void)values, (void)resultCount, (void)results;
  return ZARVO_ERROR_NOT_SUPPORT;
}

const lmod_entry* luaEngine_GetInfo(luaEngine* engine) {
  return engine != NULL ? engine->lmod : NULL;
}

envItemVal* luaEngine_GetEnvItem(luaEngine* engine, const char* key) {
  if (engine == NULL || key == NULL) return NULL;
  return envEntry_GetVal(engine->env, key);
}

int luaEngine_SetEnvItem(luaEngine* engine, const char* key, const luacRPCVar* value) {
  if (engine == NULL || key == NULL || value == NULL) return ZARVO_ERROR_INVALID_PARA;
  switch (value->type) {
    case LUA_TSTRING:
      return envEntry_SetString(engine->env, key, value->v.s);
    case LUA_TNUMBER:
      return envEntry_SetNumber(engine->env, key, (int32_t)value->v.n);
    case LUA_TLIGHTUSERDATA:
      return envEntry_SetUserdata(engine->env, key, value->v.p);
    case 7: {
      envItemVal src;
      memset(&src, 0, sizeof src);
      src.type = ENV_VAL_OBJECT;
      luacAdapter box = value->v.obj;
      src.v.obj = &box;
      envItemVal* copy = envItemVal_Clone(&src);
      if (copy == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
      luacAdapter* owned = copy->v.obj;
      copy->v.obj = NULL;
      envItemVal_Release(copy);
      const int rc = envEntry_SetObject(engine->env, key, owned);
      if (rc != 0 && rc != ZARVO_ERROR_ALREADY_EXIST) luacAdapter_ReleaseC(owned);
      return rc;
    }
    default:
      return -1;
  }
}
