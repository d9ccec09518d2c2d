/* Script engines: one Lua state running one module on one of six engine threads
 * ("l_engine_1" to "l_engine_6", up to three engines each). Everything that touches a state runs
 * on its engine thread; other threads reach an engine through messages (the luaEngine_* calls),
 * calls (luacRPCFuncProto_*) and timers.
 *
 * A script talks to its host through its global message_handler(number, ...). System messages:
 * 4099 active (engine name, module name), 4100 sent to the background, 4101 thread exit, 4102
 * script error (text), 4103 a host callback (name, f). */
#ifndef LUAC_FRAMEWORK_LENGINE_LENG_H_
#define LUAC_FRAMEWORK_LENGINE_LENG_H_

#include <stdint.h>

#include "luac_framework/env_mgr.h"
#include "luac_framework/lengine/leng_host.h"
#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/list/Qorvqueue.h"
#include "luac_framework/lib/common/logger/logger.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"
#include "luac_framework/lloader/lloader.h"
#include "luac_framework/luac/luac.h"
#include "luac_framework/luac/luac_adapter.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

#define ZARVO_ERROR_OVERFLOW ZARVO_ERROR_NO_ENGINE_ROOM
#define ZARVO_ERROR_NOT_SUPPORT ZARVO_ERROR_NOT_SUPPORTED
#define ZARVO_ERROR_MESSAGE_NOT_COMPLETE ZARVO_ERROR_ENGINE_NOT_ACTIVE
#define ZARVO_ERROR_LMOD_LOADCODE 16003
#define ZARVO_ERROR_LMOD_PRECALL 16004
#define ZARVO_ERROR_LMOD_RUNTIME_EXCEPTION 16005
#define ZARVO_ERROR_LMOD_ALREADY_LOADED 16006
/* The stop gave up on an engine thread whose script code did not end (luaEngine_Uninit,
 * luacFramework_Uninit): that thread and its engines were left as they were. */
#define ZARVO_ERROR_LMOD_ENGINE_ABANDONED 16007

#define LENGINE_THREADS 6
#define LENGINE_PER_THREAD 3

enum {
  LENGINE_MSG_START = 4098,
  LENGINE_MSG_ACTIVE = 4099,
  LENGINE_MSG_BACKGROUND = 4100,
  LENGINE_MSG_EXITING = 4101,
  LENGINE_MSG_EXCEPTION = 4102,
  LENGINE_MSG_CALLBACK = 4103
};

enum { LENGINE_LOADING = 0, LENGINE_ACTIVE = 1, LENGINE_EXITING = 2, LENGINE_INACTIVE = 3 };

/* ---- values and calls ---- */

typedef struct luacRPCVar {
  int type; /* 1 boolean, 3 number, 4 string, 6 stack position, 7 object; others carry nothing */
  union {
    int32_t i;       /* 1, 6 */
    double n;        /* 3 */
    char* s;         /* 4: own copy (may be NULL); a host callback's values point into the state */
    luacAdapter obj; /* 7: holds one reference */
    void* p;         /* 2: a light userdata (luaEngine_SetEnvItem) */
  } v;
} luacRPCVar;

typedef struct luacRPCFuncProto {
  cOOPBase base;
  cOOPInterface itf;
  char name[128];
  Qorvq args;    /* luacRPCVar* */
  Qorvq results; /* luacRPCVar* */
} luacRPCFuncProto;

/* ---- timers ---- */

typedef struct luaTimer {
  uint32_t start;
  uint32_t interval; /* never 0 */
  uint32_t due;
  int32_t repeat;
  char func[128];
  char name[64];
  int cancelled; /* cancelled while its round fires */
  int told;      /* its start was told to the manager's hook */
} luaTimer;

struct luaEngine;
/* Told on the engine's thread when a new timer record takes up its function text (delta 1) and
 * when that record is gone for good (delta -1): a one-shot timer after it fired, a cancelled
 * timer, a record of the round being fired that a start under its name replaced. A restart of
 * a waiting timer and the next round of a repeating one keep their record and tell nothing.
 * luaTimerMgr_Uninit tells nothing: it runs after the engine's state is closed. */
typedef void (*luaTimerHook)(struct luaEngine* owner, const char* function, int delta);

typedef struct luaTimerMgr {
  Qorvlist timers; /* luaTimer*, earliest due first */
  struct luaEngine* owner;
  Qorvlist* firing;  /* the timers of the round being fired, NULL outside it */
  luaTimerHook hook; /* NULL until a user of the timers sets it */
} luaTimerMgr;

/* ---- engines ---- */

/* Message blocks of served posts, kept by the engine thread for the next posts to it: a bounded
 * ring with one filler (the engine thread) and any number of takers (posters). */
enum { LENG_RECYCLE_CELLS = 256 };
typedef struct leng_recycle_cell {
  uint64_t seq;
  void* block;
} leng_recycle_cell;
typedef struct leng_recycle {
  leng_recycle_cell cells[LENG_RECYCLE_CELLS];
  char padTake[64];
  uint64_t take; /* atomic: posters */
  char padPut[56];
  uint64_t put; /* the engine thread's */
  char padEnd[56];
} leng_recycle;

typedef struct luaEngineThread {
  ZarvoThread* thread;
  char name[16];
  Qorvlist fg; /* luaEngine* */
  Qorvlist bg;
  /* Under g_engmgrlock: the engines on it and the starts placed on it whose load is not served
   * yet (a start takes its place at once; a failed or dropped load gives it back). */
  uint32_t count;
  uint32_t exclusive;
  leng_recycle recycle;
  /* What the thread runs, for the stop (atomic accesses): the engine (NULL between messages)
   * and a fixed text; the engine the stop reads about (kept from being freed meanwhile); when
   * the grace of the engine it now stops began; its loop has ended; the stop gave up on it. */
  struct luaEngine* running;
  const char* doing;
  struct luaEngine* peek;
  uint32_t graceFrom;
  int ended;
  int abandoned;
  /* The thread is inside a host callback or hook (atomic; leng_host_enter). */
  int inHost;
  /* Set while the stop closes its engines; then counts the framework's objects closed, which the
   * stop takes for progress (atomic). */
  int closing;
  uint32_t progress;
} luaEngineThread;

typedef struct luaEngine {
  luaEngineThread* thread;
  lmod_entry* lmod;
  struct lua_State* L;
  luaTimerMgr timers;
  logger* log;
  int cacheLog;
  int foreground;
  int state;
  envEntry* env;
  int exception;
  uint32_t id;
  int exclusive;
  int loadFailed;             /* load served and failed: the state is closed, on no list */
  int loadStatus;             /* the failed load's code (16003, 16004, ...), else 0 */
  native_event_t* closeEvent; /* luaEngine_Stop_B's, set at close */
  /* Every engine whose state is open, under g_engmgrlock: the stop reaches their code. */
  struct luaEngine* liveNext;
  struct luaEngine* livePrev;
  uint32_t stopFrom; /* the tick at which its grace at the stop began (atomic) */
} luaEngine;

ZARVO_API extern luaEngineThread g_luaEngineMgr[LENGINE_THREADS];
ZARVO_API extern native_mutex_t* g_engmgrlock;
ZARVO_API extern native_mutex_t* g_loadlock;
ZARVO_API extern Qorvdict g_luaEnvD;   /* module name -> engine */
ZARVO_API extern Qorvdict g_luaEnvD2;  /* engine name -> engine */
ZARVO_API extern Qorvdict g_luaFGEnvD; /* module name -> foreground engine */
ZARVO_API extern int LOGGER_LENGINE_INDEX;

/* host: how the engines reach the host's callbacks (copied; NULL: none). */
ZARVO_API int luaEngine_Init(const luaEngineHost* host);
/* Stops every engine thread: each engine gets LENG_STOP_GRACE_MS from the moment its thread
 * takes the stop (its 4101 handler included), then its running code is interrupted. A thread
 * still running LENG_STOP_LIMIT_MS after its engine's grace began (code the interruption cannot
 * reach: a message handler of xpcall, a finalizer, a pattern match), or LENG_STOP_MAX_MS after
 * the stop began, is given up: logged with its engine and what that ran, left running with its
 * engines and everything they use, and the result is ZARVO_ERROR_LMOD_ENGINE_ABANDONED (also for
 * any later call); else 0. */
ZARVO_API int luaEngine_Uninit(void);
ZARVO_API luaEngine* luaEngine_Start(const char* module, const char* engineName, int foreground,
                                     int* status, int exclusive);
ZARVO_API int luaEngine_Stop(luaEngine* engine);
ZARVO_API int luaEngine_Stop_B(luaEngine* engine);
ZARVO_API int luaEngine_Exit(luaEngine* engine);
ZARVO_API int luaEngine_PostMessage(luaEngine* engine, int number, int count,
                                    const luacRPCVar* values);
ZARVO_API int luaEngine_SendMessage(luaEngine* engine, int number, int count,
                                    const luacRPCVar* values, int* resultCount,
                                    luacRPCVar** results);
ZARVO_API int luaEngine_RegisterCallBack(luaEngine* engine, const char* name,
                                         luacHostCallBackFunc function, const char* text,
                                         void* userData);
ZARVO_API int luaEngine_PostMessageByID(const char* engineName, int number, int count,
                                        const luacRPCVar* values);
ZARVO_API int luaEngine_RegisterCallBackByID(const char* engineName, const char* name,
                                             luacHostCallBackFunc function, const char* text,
                                             void* userData);
ZARVO_API int luaEngine_AysncCall(const char* engineName, luacRPCFuncProto* call);
ZARVO_API int luaEngine_SendMessageByID(const char* engineName, int number, int count,
                                        const luacRPCVar* values, int* resultCount,
                                        luacRPCVar** results);
/* The engine whose state this is (kept under a registry key), or NULL. */
ZARVO_API luaEngine* luaEngine_GetEnv(struct lua_State* L);
ZARVO_API const lmod_entry* luaEngine_GetInfo(luaEngine* engine);
ZARVO_API envItemVal* luaEngine_GetEnvItem(luaEngine* engine, const char* key);
/* Stores a string (4), number (3, cut to an integer), object (7, copied when its class allows)
 * or light userdata (2); -1 for any other type; 10106 for NULL arguments. */
ZARVO_API int luaEngine_SetEnvItem(luaEngine* engine, const char* key, const luacRPCVar* value);
ZARVO_API int luaEngine_StartTimer(luaEngine* engine, const char* function, uint32_t interval,
                                   int repeat, const char* name);
ZARVO_API int luaEngine_CancelTimer(luaEngine* engine, const char* name);
ZARVO_API int luaEngine_CancelAsyncRPCCall(luaEngine* engine, const char* function);
ZARVO_API int luaEngine_CancelStopRequests(luaEngine* engine);
ZARVO_API int luaEngine_LoadEnv(luaEngineThread* thread, luaEngine* engine);

/* ---- calls ---- */

ZARVO_API luacRPCVar* luacRPCVar_New(int type);
ZARVO_API void luacRPCVar_Release(luacRPCVar* var);
ZARVO_API luacRPCFuncProto* luacRPCFuncProto_New(const char* name);
ZARVO_API int luacRPCFuncProto_Release(luacRPCFuncProto* call);
ZARVO_API int luacRPCFuncProto_PushArgument(luacRPCFuncProto* call, const luacRPCVar* value);
ZARVO_API luacRPCVar* luacRPCFuncProto_PopResult(luacRPCFuncProto* call);
ZARVO_API int luacRPCFuncProto_CallAsync(luacRPCFuncProto* call, luaEngine* engine);
ZARVO_API int luacRPCFuncProto_CallAsyncByID(luacRPCFuncProto* call, const char* engineName);
ZARVO_API int luacRPCFuncProto_CallSync(luacRPCFuncProto* call, luaEngine* engine);
/* Posts a synchronous call and returns at once: 0, or the post's failure (done does not run
 * then). done(doneData, status) runs once the call was served (its result; -1 when the engine is
 * on no list of its thread, as after a failed load) or dropped (10133), on the engine's thread or
 * on the one that stops it; the caller keeps the call until then. */
ZARVO_API int luacRPCFuncProto_PostSync(luacRPCFuncProto* call, luaEngine* engine,
                                        cOOPCallbackFunc done, void* doneData);
ZARVO_API int luacRPCFuncProto_Invoke(luacRPCFuncProto* call, luaEngine* engine);

/* ---- timers ---- */

/* On an engine thread that the stop is closing: one of the framework's objects was closed (the
 * stop waits on while a thread closes its objects). Elsewhere it does nothing. */
void luaEngine_NoteProgress(void);
/* Around a call of a host's native function from script code on the state's engine thread:
 * luaEngine_HostEnter gives 1 when it may run (then luaEngine_HostLeave follows), 0 once the
 * stop gave up on the thread (it must then do nothing). Outside an engine thread: 1. */
int luaEngine_HostEnter(luaEngineThread* thread);
void luaEngine_HostLeave(luaEngineThread* thread);
ZARVO_API void luaTimerMgr_Init(luaTimerMgr* mgr, luaEngine* owner);
ZARVO_API void luaTimerMgr_Uninit(luaTimerMgr* mgr);
ZARVO_API int luaTimerMgr_NewTimer(luaTimerMgr* mgr, const char* function, uint32_t interval,
                                   int repeat, const char* name);
ZARVO_API void luaTimerMgr_CancelTimer(luaTimerMgr* mgr, const char* name);
ZARVO_API void luaTimerMgr_TriggerTimers(luaTimerMgr* mgr);

/* The registry key a call name stands for: a name led by a decimal length of at most two digits
 * ("6[sys1]message_handler") skips that many characters; 0, or -1 when the length is bad. */
int leng_resolve_name(const char* name, const char** function);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LENGINE_LENG_H_ */
