/* What only the engines' own sources share: the engine thread's message kinds, the atomic
 * fields, message targets, the host record luaEngine_Init keeps and the calls between
 * leng_shell, leng_main, leng_rpc and leng_timer. */
#ifndef LUAC_FRAMEWORK_LENGINE_LENG_INTERNAL_H_
#define LUAC_FRAMEWORK_LENGINE_LENG_INTERNAL_H_

#include <stdint.h>

#include "luac_framework/lengine/leng.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ENGINE_MSG_EXIT = 1,
  ENGINE_MSG_LOAD = 2,
  ENGINE_MSG_UNLOAD = 3,
  ENGINE_MSG_REGCB = 4,
  ENGINE_MSG_STOP = 5,
  ENGINE_MSG_RPC_ASYNC = 6,
  ENGINE_MSG_RPC_SYNC = 7,
};

/* state, exception and foreground are read from host threads: atomic accesses. */
#define LENG_LOAD(field) __atomic_load_n(&(field), __ATOMIC_ACQUIRE)
#define LENG_STORE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELEASE)

typedef struct luaEngineTarget {
  struct lua_State* L;
  uint32_t id;
  char name[80];
} luaEngineTarget;

/* The host record handed to luaEngine_Init (all NULL outside Init..Uninit). */
extern luaEngineHost g_lengHost;

/* Milliseconds until the first timer is due (0 when overdue); -1 without timers. */
int luaTimerMgr_WaitTime(const luaTimerMgr* mgr, uint32_t now);

/* The state's exception handler (message handler of every protected call). */
int leng_on_vm_exception(struct lua_State* L);
void leng_main_job(void* thread);
void leng_close(luaEngine* engine);
/* Under g_engmgrlock: gives back the place on its thread that the engine's start took (its
 * load failed or was never served). */
void leng_give_back_place(luaEngineThread* thread, const luaEngine* engine);
/* Lists an engine whose state was just made among the open ones (the caller holds
 * g_engmgrlock); a state made while the stop runs gets the stop's hook at once. */
void leng_live_add(luaEngine* engine);
/* Takes the engine off the open ones (under g_engmgrlock) and closes its state; engine->L is left
 * as it was. */
void leng_close_state(luaEngine* engine);
/* Milliseconds that an engine's running script code is given to end once its thread takes the
 * stop; then a count hook raises a script error in any code that still runs (an endless loop
 * cannot hold the stop). */
#define LENG_STOP_GRACE_MS 1000
/* Past its engine's grace, how long the stop waits for an engine thread before giving it up,
 * and the longest it waits for all of them. */
#define LENG_STOP_LIMIT_MS 1000
/* A thread holds up to LENGINE_PER_THREAD engines, each with its own grace, and the one it ran
 * when the stop came may use one more: room for all of them and the limit. */
#define LENG_STOP_MAX_MS ((LENGINE_PER_THREAD + 1) * LENG_STOP_GRACE_MS + LENG_STOP_LIMIT_MS)
/* Notes on the engine thread what it runs now (engine NULL: nothing), for the stop's log. */
void leng_doing(luaEngineThread* thread, luaEngine* engine, const char* what);
/* On the engine thread, before its engine is freed: waits while the stop reads about it. */
void leng_unpeek(luaEngine* engine);
/* On the engine thread as it stops this engine: its grace begins now. */
void leng_grace_begins(luaEngine* engine);
/* Every call from an engine thread into the host (its callbacks, its hooks, the completion
 * function of a call it posted) goes through these: leng_host_enter gives 1 when the call may go
 * ahead (the thread is then inside the host until leng_host_leave), and 0 once the stop gave up
 * on the thread, from when on the host's callbacks and hooks do nothing there. */
int leng_host_enter(luaEngineThread* thread);
void leng_host_leave(luaEngineThread* thread);
/* On the engine thread as its loop ends at the stop. */
void leng_thread_ended(luaEngineThread* thread);
int leng_post(luaEngine* engine, int kind, void* payload, cOOPCallbackFunc destroy,
              cOOPCallbackFunc done, void* doneData);
void leng_target_of(const luaEngine* engine, luaEngineTarget* target);
luaEngine* leng_find(luaEngineThread* thread, const luaEngineTarget* target);
/* The start of every call message's payload (kinds 6 and 7): the engine, and whether it is a
 * post to message_handler or a call. */
typedef struct leng_rpc_head {
  struct lua_State* L;
  uint32_t id;
  int post;
} leng_rpc_head;
/* The function a call message names ("6[sys1]message_handler" for a post). */
const char* leng_rpc_function(const void* payload);
/* Posts message_handler(number, values...) as one message (values copied). */
int leng_post_handler(luaEngine* engine, int number, int count, const luacRPCVar* values);
/* Empties the ring of recycled post blocks (cells ready for use), freeing what it holds. Only
 * with no poster and no engine thread at work. */
void leng_recycle_reset(leng_recycle* ring);
/* Serves a call message on the engine thread. */
void leng_serve_rpc(luaEngineThread* thread, TQueMessage* message, int sync);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LENGINE_LENG_INTERNAL_H_ */
