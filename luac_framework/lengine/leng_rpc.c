/* Calls into engines: value records, call records and their invocation on the engine thread. */
#include <lauxlib.h>
#include <lua.h>
#include <stdint.h>
#include <string.h>

#include "luac_framework/lengine/leng_internal.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"

/* Calls reach an engine by two routes: a luacRPCFuncProto carries queued arguments and results for
   a named Lua function, while leng_post_handler packs a number and a few values straight into one
   message for message_handler. Both payloads begin with a leng_rpc_head, which leng_serve_rpc
   reads on the engine thread to find the engine and choose luacRPCFuncProto_Invoke or InvokePost.
   Values are deep-copied on the way in and out, so caller and engine share no string or object. A
   synchronous caller waits until the message's done callback delivers the status. Small post
   messages go back into a per-thread ring, from which later posts take them. */
#define ELOG(level, ...) GLOBAL_LOG((level), LOGGER_LENGINE_INDEX, __VA_ARGS__)

/* The record starts zeroed, so a type with no payload filled in still holds NULL pointers and can
   be released at once. Returns NULL when memory runs out. */
luacRPCVar* luacRPCVar_New(int type) {
  luacRPCVar* v = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *v);
  if (v == NULL) return NULL;
  memset(v, 0, sizeof *v);
  v->type = type;
  return v;
}

static void ClearValue(luacRPCVar* var);

void luacRPCVar_Release(luacRPCVar* var) {
  if (var == NULL) return;
  ClearValue(var);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, var);
}

/* A copy of the object for another engine (its class's "Clone"), or NULL. */
static void* CloneObject(void* obj, uint32_t cls) {
  /* A class must both pass luac_supportrpc and answer "Clone". Otherwise nothing is copied and
     callers end up with an empty object value. */
  if (obj == NULL || !luac_supportrpc(cls)) return NULL;
  cOOPCloneMethod clone = (cOOPCloneMethod)luacObject_Query(obj, "Clone");
  return clone != NULL ? clone(obj) : NULL;
}

static void ReleaseQueue(Qorvq* q) {
  luacRPCVar* v;
  while ((v = Qorvq_pop(q)) != NULL) luacRPCVar_Release(v);
}

static uint32_t CallAddRef(void* object) { return cOOPBase_AddReference(object); }
/* Only the last release tears the record down: values still waiting in either queue are released
   before the queues themselves, then the block is freed. After a return of 0 the pointer is dead. */
static uint32_t CallRelease(void* object) {
  luacRPCFuncProto* call = object;
  const uint32_t left = cOOPBase_Release(object);
  if (left == 0) {
    ReleaseQueue(&call->args);
    ReleaseQueue(&call->results);
    Qorvq_uninit(&call->args);
    Qorvq_uninit(&call->results);
    ZarvoMemory_DebugFree(__FILE__, __LINE__, call);
  }
  return left;
}
static cOOPMethod CallQuery(void* object, const char* name) {
  (void)object;
  (void)name;
  return NULL;
}

/* The caller owns the first reference. A name longer than the field is cut to fit. */
luacRPCFuncProto* luacRPCFuncProto_New(const char* name) {
  luacRPCFuncProto* c = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *c);
  if (c == NULL) return NULL;
  memset(c, 0, sizeof *c);
  c->itf.addReference = CallAddRef;
  c->itf.release = CallRelease;
  c->itf.query = CallQuery;
  /* The interface table lives inside the record and base points at it, so a record must not be
     moved or duplicated by plain struct copy. */
  c->base.itf = &c->itf;
  c->base.refCount = 1;
  if (name != NULL) ZarvoStrlcpy(c->name, name, (int)sizeof c->name);
  Qorvq_init(&c->args);
  Qorvq_init(&c->results);
  return c;
}

/* Returns the references left; 0 therefore means either a freed record or a NULL argument. */
int luacRPCFuncProto_Release(luacRPCFuncProto* call) {
  if (call == NULL) return 0;
  return (int)CallRelease(call);
}

/* Copies src into dst (strings duplicated, objects cloned when their class allows). */
static int CopyValue(luacRPCVar* dst, const luacRPCVar* src) {
  /* Zeroing first means a copy that fails half-way can still be passed to ClearValue. Types
     without a case below carry only their type and reach Lua as nil. */
  memset(dst, 0, sizeof *dst);
  dst->type = src->type;
  switch (src->type) {
    case LUA_TBOOLEAN:
    case 6:
      dst->v.i = src->v.i;
      break;
    case LUA_TNUMBER:
      dst->v.n = src->v.n;
      break;
    case LUA_TSTRING:
      if (src->v.s != NULL) {
        dst->v.s = ZarvoMemory_Dup(src->v.s, (uint32_t)strlen(src->v.s) + 1);
        if (dst->v.s == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
      }
      break;
    case 7: {
      void* copy = CloneObject(src->v.obj.obj, src->v.obj.cls);
      /* With no clone available, dst keeps type 7 with a NULL object, which PushArgument turns
         into nil. */
      if (copy != NULL) luacAdapter_Box(&dst->v.obj, src->v.obj.cls, copy);
      break;
    }
    default:
      break;
  }
  return 0;
}

/* Releases what a value record holds, not the record. */
static void ClearValue(luacRPCVar* var) {
  if (var->type == LUA_TSTRING && var->v.s != NULL)
    ZarvoMemory_DebugFree(__FILE__, __LINE__, var->v.s);
  if (var->type == 7) luacAdapter_ReleaseL(&var->v.obj);
  /* Resetting the type makes a second clearing of the same record do nothing. */
  var->type = LUA_TNIL;
}

/* Queues a private copy, so the caller keeps ownership of value and may change or release it
   afterwards. On failure the partial copy is released and the arguments queued earlier stay as
   they were. */
int luacRPCFuncProto_PushArgument(luacRPCFuncProto* call, const luacRPCVar* value) {
  if (call == NULL || value == NULL) return ZARVO_ERROR_INVALID_PARA;
  luacRPCVar* v = luacRPCVar_New(value->type);
  if (v == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  if (CopyValue(v, value) != 0 || Qorvq_push(&call->args, v) != 0) {
    luacRPCVar_Release(v);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  return 0;
}

/* Ownership passes to the caller, who frees the record with luacRPCVar_Release. NULL means that no
   result is left, or that call was NULL. */
luacRPCVar* luacRPCFuncProto_PopResult(luacRPCFuncProto* call) {
  return call != NULL ? Qorvq_pop(&call->results) : NULL;
}

/* A name may start with a decimal count of characters to skip before the function name.
   "6[sys1]message_handler" gives n = 6, skips "[sys1]" and yields "message_handler"; a name
   without leading digits is used whole. The result points into name, so it lives no longer than
   name does. */
int leng_resolve_name(const char* name, const char** function) {
  const char* p = name;
  int n = 0, digits = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p - '0');
    ++p;
    /* At most two digits are accepted: "123abc" fails on its third digit, which also keeps n from
       overflowing. */
    if (++digits > 2 || n > 99) return -1;
  }
  if (digits == 0) {
    *function = name;
    return 0;
  }
  /* The skip must stay inside the string: "10abc" asks for 10 characters where only 3 remain and
     is refused. */
  if ((int)strlen(p) < n) return -1;
  *function = p + n;
  return 0;
}

/* Pushes an argument record's value (releasing nothing). */
static void PushArgument(lua_State* L, luacRPCVar* v) {
  /* Every case pushes exactly one value, nil if need be. The callers count records to get the
     argument count for lua_pcall, so a case that pushed none or two would shift the call. */
  switch (v->type) {
    case LUA_TBOOLEAN:
      lua_pushboolean(L, v->v.i);
      break;
    case LUA_TNUMBER:
      lua_pushnumber(L, v->v.n);
      break;
    case LUA_TSTRING:
      if (v->v.s != NULL)
        lua_pushstring(L, v->v.s);
      else
        lua_pushnil(L);
      break;
    case 6:
      /* Here v.i is a stack index in the receiving engine's Lua state, and the value in that slot
         is duplicated on top. */
      lua_pushvalue(L, v->v.i);
      break;
    case 7: {
      const char* meta = luac_getmetaname(v->v.obj.cls);
      if (v->v.obj.obj == NULL || !luac_supportrpc(v->v.obj.cls) || meta == NULL) {
        lua_pushnil(L);
        break;
      }
      luacAdapter* box = lua_newluacadapter(L, 0, NULL);
      /* The class is read before luacAdapter_Unbox touches the record, so the new box does not
         depend on what unboxing leaves behind. */
      const uint32_t cls = v->v.obj.cls;
      luacAdapter_Box(box, cls, luacAdapter_Unbox(&v->v.obj));
      luaL_setmetatable(L, meta);
      break;
    }
    default:
      lua_pushnil(L);
      break;
  }
}

/* Builds a record that outlives the Lua stack slot at i. Types without a case, such as tables, are
   reported by type alone. */
static luacRPCVar* ResultOf(lua_State* L, int i) {
  const int type = lua_type(L, i);
  luacRPCVar* v = luacRPCVar_New(type);
  if (v == NULL) return NULL;
  switch (type) {
    case LUA_TBOOLEAN:
      v->v.i = lua_toboolean(L, i);
      break;
    case LUA_TNUMBER:
      v->v.n = (double)lua_tonumber(L, i);
      break;
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, i, &len);
      /* The string is duplicated because Lua guarantees its pointer only while the value is
         reachable, and the caller soon drops the slot. The extra byte is the terminating zero that
         Lua keeps after the text. */
      v->v.s = ZarvoMemory_Dup(s, (uint32_t)len + 1);
      break;
    }
    case LUA_TUSERDATA: {
      luacAdapter* box = lua_toluacadapter(L, i, NULL);
      if (box != NULL) {
        v->type = 7;
        /* The result gets a clone, so the original stays with the engine and its garbage
           collector. */
        void* copy = CloneObject(box->obj, box->cls);
        if (copy != NULL) luacAdapter_Box(&v->v.obj, box->cls, copy);
      }
      break;
    }
    default:
      break;
  }
  return v;
}

/* Runs the call directly on the engine's Lua state, so it belongs on the engine thread. It uses up
   the queued arguments, fills call->results and restores the stack to its starting height on every
   path after the first check. */
int luacRPCFuncProto_Invoke(luacRPCFuncProto* call, luaEngine* engine) {
  if (call == NULL || engine == NULL || engine->L == NULL) return ZARVO_ERROR_INVALID_PARA;
  ELOG(LOGGER_LEVEL_DBG, "luacRPCFuncProto_Invoke(%x,%x) [in]", (unsigned)(uintptr_t)call,
       (unsigned)(uintptr_t)engine);
  lua_State* L = engine->L;
  const char* function = NULL;
  int rc = 0;
  const int base = lua_gettop(L);
  if (leng_resolve_name(call->name, &function) != 0 || !lua_checkstack(L, 3)) {
    rc = ZARVO_ERROR_INVALID_PARA_VALUE;
    goto out;
  }
  /* The error handler sits below the function, so its index base + 1 stays valid however many
     arguments follow. */
  lua_pushcfunction(L, leng_on_vm_exception); /* base + 1 */
  lua_getfield(L, LUA_REGISTRYINDEX, function);
  if (!lua_isfunction(L, -1)) {
    rc = ZARVO_ERROR_INVALID_PARA_VALUE;
    goto out;
  }
  int nargs = 0;
  luacRPCVar* v;
  /* Each argument record is released as soon as its value is on the Lua stack. Invoking the same
     record again therefore needs its arguments pushed again. */
  while ((v = Qorvq_pop(&call->args)) != NULL) {
    if (!lua_checkstack(L, 1)) {
      luacRPCVar_Release(v);
      /* The arguments not yet pushed are dropped too, so none leak into a later use of the record. */
      ReleaseQueue(&call->args);
      ELOG(LOGGER_LEVEL_ERR, "too many arguments!");
      rc = ZARVO_ERROR_INVALID_PARA;
      goto out;
    }
    PushArgument(L, v);
    luacRPCVar_Release(v);
    ++nargs;
  }
  const int status = lua_pcall(L, nargs, LUA_MULTRET, base + 1);
  if (status != LUA_OK) {
    ELOG(LOGGER_LEVEL_ERR, "Invoke-call failed! %d", status);
    LENG_STORE(engine->exception, 1);
    rc = ZARVO_ERROR_LMOD_RUNTIME_EXCEPTION;
    goto out;
  }
  /* lua_pcall replaces the function and its arguments with the results, which therefore start at
     base + 2. With base = 0 and two results, they are at 2 and 3, above the handler at 1. */
  for (int i = base + 2; i <= lua_gettop(L); ++i) {
    luacRPCVar* r = ResultOf(L, i);
    if (r != NULL && Qorvq_push(&call->results, r) != 0) luacRPCVar_Release(r);
  }
out:
  lua_settop(L, base);
  ELOG(LOGGER_LEVEL_DBG, "luacRPCFuncProto_Invoke() [out] ret = %d", rc);
  return rc;
}

/* ---- posting ---- */

/* A call message: its head, then the call record. */
typedef struct CallMessage {
  /* The head must stay first here and in PostMessage: leng_serve_rpc and leng_rpc_function read
     the payload as a leng_rpc_head before they know which of the two it is. */
  leng_rpc_head head;
  luaEngineTarget target;
  luacRPCFuncProto* call;
  int sync;
} CallMessage;

/* A post to message_handler: number and values in its message's own block (one allocation, small
 * enough for the allocator's fast bins with a value or two). */
typedef struct PostMessage {
  leng_rpc_head head;
  int number;
  int count;
  int recyclable; /* a block of the standard room, kept for reuse once served */
  luacRPCVar values[];
} PostMessage;

/* Values that fit a standard post block. */
enum { kPostRoom = 2 };

/* Frees the kept blocks and puts the ring into its starting state, where cell i waits for position
   i. A zeroed ring has take equal to put, so nothing is freed. The blocks are freed directly
   because their values were already cleared when they were served. */
void leng_recycle_reset(leng_recycle* ring) {
  /* With nobody at work, the cells from take to put hold the kept blocks. */
  for (uint64_t pos = ring->take; pos != ring->put; ++pos)
    ZarvoMemory_DebugFree(__FILE__, __LINE__, ring->cells[pos % LENG_RECYCLE_CELLS].block);
  for (uint32_t i = 0; i < LENG_RECYCLE_CELLS; ++i) {
    ring->cells[i].seq = i;
    ring->cells[i].block = NULL;
  }
  ring->take = ring->put = 0;
}

/* Keeps a served post's block; 0 when the ring is full. On the engine thread. */
static int RecyclePut(leng_recycle* ring, void* block) {
  const uint64_t pos = ring->put;
  leng_recycle_cell* c = &ring->cells[pos % LENG_RECYCLE_CELLS];
  /* A cell is free for position pos when its seq equals pos. Storing pos + 1 publishes the block
     to takers, and the release order makes c->block visible to them first. Plain access to
     ring->put is enough as only the engine thread writes it. */
  if (__atomic_load_n(&c->seq, __ATOMIC_ACQUIRE) != pos) return 0;
  c->block = block;
  __atomic_store_n(&c->seq, pos + 1, __ATOMIC_RELEASE);
  ring->put = pos + 1;
  return 1;
}

/* A kept block, or NULL. From any thread. */
static void* RecycleTake(leng_recycle* ring) {
  uint64_t pos = __atomic_load_n(&ring->take, __ATOMIC_RELAXED);
  for (;;) {
    leng_recycle_cell* c = &ring->cells[pos % LENG_RECYCLE_CELLS];
    const uint64_t seq = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
    /* Signed distance from the "filled" mark pos + 1. On a fresh ring at pos 0, seq is 0 and diff
       is -1, so it is empty; after one put, seq is 1 and diff is 0. A positive value means another
       thread has already taken this position, so take is read again. */
    const int64_t diff = (int64_t)(seq - (pos + 1));
    if (diff < 0) return NULL; /* empty */
    if (diff == 0) {
      /* Winning the exchange gives this thread sole use of the cell until the store to seq below.
         A failed exchange reloads pos and the loop tries again. */
      if (__atomic_compare_exchange_n(&ring->take, &pos, pos + 1, 1, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
        void* block = c->block;
        /* The cell's next put comes one full lap later, at pos + LENG_RECYCLE_CELLS, which is the
           value RecyclePut will look for. */
        __atomic_store_n(&c->seq, pos + LENG_RECYCLE_CELLS, __ATOMIC_RELEASE);
        return block;
      }
    } else {
      pos = __atomic_load_n(&ring->take, __ATOMIC_RELAXED);
    }
  }
}

/* The state and id are recorded instead of the engine pointer, so the engine is looked up afresh
   when the message is served. */
static void HeadOf(const luaEngine* engine, leng_rpc_head* head, int post) {
  head->L = engine->L;
  head->id = engine->id;
  head->post = post;
}

const char* leng_rpc_function(const void* payload) {
  const leng_rpc_head* head = payload;
  return head->post ? "6[sys1]message_handler" : ((const CallMessage*)payload)->call->name;
}

static void DestroyCall(void* payload, void* unused) {
  (void)unused;
  CallMessage* m = payload;
  /* An asynchronous message owns the reference handed over by its caller. In a synchronous call
     the record still belongs to the caller, who may have released it by now, so it is not touched. */
  if (!m->sync) luacRPCFuncProto_Release(m->call);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, m);
}

/* Only the values are released: the payload is part of the message. */
static void ClearPost(void* payload, void* unused) {
  (void)unused;
  PostMessage* m = payload;
  for (int i = 0; i < m->count; ++i) ClearValue(&m->values[i]);
  m->count = 0;
}

/* Can be called from any thread. Values are copied before the post, so the caller keeps its array;
   a NULL array or negative count sends the number alone. */
int leng_post_handler(luaEngine* engine, int number, int count, const luacRPCVar* values) {
  if (engine == NULL || engine->thread == NULL || engine->thread->thread == NULL)
    return ZARVO_ERROR_INVALID_PARA;
  if (values == NULL || count < 0) count = 0;
  /* Small posts get the full standard room even for fewer values, so any kept block fits any of
     them: one value still reserves two slots. Three values get a block of exactly three, which is
     not kept. */
  const int recyclable = count <= kPostRoom;
  const size_t size =
      sizeof(PostMessage) + (size_t)(recyclable ? kPostRoom : count) * sizeof(luacRPCVar);
  if (size > UINT32_MAX / 4) return ZARVO_ERROR_INVALID_PARA;
  TQueMessage* msg = recyclable ? RecycleTake(&engine->thread->recycle) : NULL;
  if (msg != NULL) {
    msg->kind = ENGINE_MSG_RPC_ASYNC;
    /* A kept block comes back with its callbacks used up or cleared, so both are set again. */
    cOOPCallback_Init(&msg->destroy, ClearPost, msg->payload);
    cOOPCallback_Init(&msg->done, NULL, NULL);
  } else {
    msg = TQueMessage_NewInline(ENGINE_MSG_RPC_ASYNC, (uint32_t)size, ClearPost, NULL, NULL);
    if (msg == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  PostMessage* m = msg->payload;
  m->recyclable = recyclable;
  HeadOf(engine, &m->head, 1);
  m->number = number;
  /* A reused block must not show an old count, since ClearPost relies on it. */
  m->count = 0;
  int rc = 0;
  for (int i = 0; rc == 0 && i < count; ++i) {
    rc = CopyValue(&m->values[i], &values[i]);
    /* The record is counted even when its copy failed: CopyValue has already zeroed it, so
       clearing it is harmless. */
    m->count = i + 1;
  }
  if (rc == 0) rc = ZarvoThread_PostMessage(engine->thread->thread, msg);
  if (rc != 0) TQueMessage_Release(msg); /* clears the values copied so far */
  return rc;
}

/* Serves a post: message_handler(number, values...), results dropped. */
static int InvokePost(PostMessage* m, luaEngine* engine) {
  lua_State* L = engine->L;
  const int base = lua_gettop(L);
  int rc = 0;
  /* The 3 covers the error handler, the function and the number. The values come on top, so
     PushArgument needs no check of its own. */
  if (!lua_checkstack(L, m->count + 3)) {
    ELOG(LOGGER_LEVEL_ERR, "too many arguments!");
    return ZARVO_ERROR_INVALID_PARA;
  }
  lua_pushcfunction(L, leng_on_vm_exception); /* base + 1 */
  lua_getfield(L, LUA_REGISTRYINDEX, "message_handler");
  if (!lua_isfunction(L, -1)) {
    rc = ZARVO_ERROR_INVALID_PARA_VALUE;
    goto out;
  }
  lua_pushnumber(L, m->number);
  /* The values stay owned by the message, and ClearPost releases them after the call. */
  for (int i = 0; i < m->count; ++i) PushArgument(L, &m->values[i]);
  const int status = lua_pcall(L, m->count + 1, 0, base + 1);
  if (status != LUA_OK) {
    ELOG(LOGGER_LEVEL_ERR, "Invoke-call failed! %d", status);
    LENG_STORE(engine->exception, 1);
    rc = ZARVO_ERROR_LMOD_RUNTIME_EXCEPTION;
  }
out:
  lua_settop(L, base);
  return rc;
}

static int PostCall(luacRPCFuncProto* call, luaEngine* engine, int sync, cOOPCallbackFunc done,
                    void* doneData) {
  CallMessage* m = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *m);
  if (m == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  HeadOf(engine, &m->head, 0);
  leng_target_of(engine, &m->target);
  m->call = call;
  m->sync = sync;
  const int rc = leng_post(engine, sync ? ENGINE_MSG_RPC_SYNC : ENGINE_MSG_RPC_ASYNC, m,
                           sync ? DestroyCall : NULL, done, doneData);
  if (rc != 0) ZarvoMemory_DebugFree(__FILE__, __LINE__, m);
  return rc;
}

/* Async messages: the destroy callback is attached only once the post succeeded, so that a
 * failed post leaves the caller's reference alone. */
int luacRPCFuncProto_CallAsync(luacRPCFuncProto* call, luaEngine* engine) {
  if (call == NULL || engine == NULL || engine->thread == NULL) return ZARVO_ERROR_INVALID_PARA;
  CallMessage* m = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *m);
  if (m == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  HeadOf(engine, &m->head, 0);
  leng_target_of(engine, &m->target);
  m->call = call;
  m->sync = 0;
  const int rc = leng_post(engine, ENGINE_MSG_RPC_ASYNC, m, DestroyCall, NULL, NULL);
  if (rc != 0) {
    /* leng_post released nothing on failure; the caller keeps its reference. */
    ZarvoMemory_DebugFree(__FILE__, __LINE__, m);
  }
  return rc;
}

int luacRPCFuncProto_CallAsyncByID(luacRPCFuncProto* call, const char* engineName) {
  if (call == NULL || engineName == NULL || g_engmgrlock == NULL) return ZARVO_ERROR_INVALID_PARA;
  /* The lock covers both the lookup and the post, so the engine pointer is not used after the lock
     is given back. */
  native_mutex_take(g_engmgrlock, 0);
  luaEngine* e = Qorvdict_get(&g_luaEnvD2, engineName);
  const int rc = e != NULL ? luacRPCFuncProto_CallAsync(call, e) : ZARVO_ERROR_INVALID_PARA;
  native_mutex_given(g_engmgrlock);
  return rc;
}

typedef struct SyncWait {
  native_event_t* event;
  int result;
} SyncWait;

static void SyncDone(void* data, void* status) {
  SyncWait* w = data;
  /* The result is stored before the event is set. Setting it lets the waiter return and its
     SyncWait vanish from the stack, so nothing may touch w afterwards. */
  w->result = (int)(intptr_t)status;
  native_event_set(w->event);
}

int luacRPCFuncProto_PostSync(luacRPCFuncProto* call, luaEngine* engine, cOOPCallbackFunc done,
                              void* doneData) {
  if (call == NULL || engine == NULL || engine->thread == NULL || done == NULL)
    return ZARVO_ERROR_INVALID_PARA;
  return PostCall(call, engine, 1, done, doneData);
}

/* Blocks without a time limit until the engine thread has served the message, then returns the
   call's own status. The caller keeps its reference and can pop the results. */
int luacRPCFuncProto_CallSync(luacRPCFuncProto* call, luaEngine* engine) {
  if (call == NULL || engine == NULL || engine->thread == NULL) return ZARVO_ERROR_INVALID_PARA;
  char name[32];
  ZarvoSnprintf(name, sizeof name, "callSync_%x", (unsigned)(uintptr_t)call);
  SyncWait w = {native_event_create(name, 0), -1};
  if (w.event == NULL) return ZARVO_ERROR_CREATE_HANDLE;
  int rc = PostCall(call, engine, 1, SyncDone, &w);
  /* Wait only after a successful post; otherwise no message exists that would set the event. */
  if (rc == 0) {
    native_event_wait(w.event, NATIVE_EVENT_WAIT_FOREVER);
    rc = w.result;
  }
  native_event_destroy(w.event);
  return rc;
}

/* Completion runs before the message is destroyed or recycled, so a waiting caller may already be
   releasing its call record while the rest of this function runs. After completion only the
   message itself is used. */
void leng_serve_rpc(luaEngineThread* thread, TQueMessage* message, int sync) {
  const leng_rpc_head* head = message->payload;
  luaEngineTarget target;
  target.L = head->L;
  target.id = head->id;
  luaEngine* e = leng_find(thread, &target);
  /* This status reaches the waiter when the engine can no longer be found. */
  int rc = -1;
  if (e != NULL) {
    if (LENG_LOAD(e->state) == LENGINE_ACTIVE) {
      leng_doing(thread, e, head->post ? "a posted message_handler call" : "a call");
      rc = head->post ? InvokePost(message->payload, e)
                      : luacRPCFuncProto_Invoke(((CallMessage*)message->payload)->call, e);
    } else {
      ELOG(LOGGER_LEVEL_WAR, "[%s], stat = %d", e->lmod != NULL ? e->lmod->engineName : "?",
           LENG_LOAD(e->state));
      rc = ZARVO_ERROR_MESSAGE_NOT_COMPLETE;
    }
  }
  (void)sync;
  /* A completion function of the host's own (luacRPCFuncProto_PostSync) is host code; the
   * framework's own waiters are woken whatever happened. */
  if (message->done.function == SyncDone) {
    cOOPCallBack_Try(&message->done, (void*)(intptr_t)rc);
  } else if (leng_host_enter(thread)) {
    cOOPCallBack_Try(&message->done, (void*)(intptr_t)rc);
    leng_host_leave(thread);
  } else {
    /* When host code may not be entered, the completion is dropped uncalled, and clearing it keeps
       it from running later. */
    message->done.function = NULL;
  }
  if (head->post && ((PostMessage*)message->payload)->recyclable) {
    cOOPCallBack_Try(&message->destroy, NULL);
    /* The values are already cleared. With the callback removed, the release below has nothing
       left to run if the ring is full. */
    message->destroy.function = NULL;
    if (RecyclePut(&thread->recycle, message)) return;
  }
  TQueMessage_Release(message);
}
