/*
 * Carries zlib work from a script to a worker thread and the result back. Post copies the input
 * into a Request and queues it, WorkerJob takes it off the queue, Serve runs zlib, and Answer
 * posts a call of the script's function to the engine. The worker reads the coder and its texts
 * without a lock, so New fills both before it starts the thread, and Stop ends the thread before
 * anything they refer to goes away. Stop is also the collector's hook and therefore has to bear a
 * second run.
 */
#include "luac_framework/lib/portable/3rd/zlib/luac_zlib.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lengine/leng.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_logger.h"

#define CODER_META "zlib_coder_meta"
#define CODER_CLASS 0

/* Thread messages: one kind carries both requests, so that an encode and a decode are served
 * in the order they were posted; the exit message is always taken first. */
enum { kMsgExit = 1, kMsgRequest = 2 };
enum { kOpEncode = 2, kOpDecode = 3 };

static luac_logger_module g_log = {NULL, 0};
#define ZLOG(level, ...) GLOBAL_LOG((level), luac_logger_ModuleIndex(&g_log, "ZLIB"), __VA_ARGS__)

/* The coder's texts, in the userdata behind the box: written by new, read by the worker. */
typedef struct CoderText {
  /* The engine that receives the answers; may be NULL, which Stop checks. */
  luaEngine* engine;
  char callback[128];
  char name[64];
  char key[64]; /* the result function's registry key */
  int held;     /* the coder holds its result function in the registry */
} CoderText;

/* The base comes first, so one pointer serves as the coder and as its cOOPBase. The text lies in
   the Lua userdata and isn't owned, so the worker has to end before that userdata is collected. */
typedef struct ZlibCoder {
  cOOPBase base;
  cOOPInterface itf;
  ZarvoThread* worker;
  const CoderText* text;
} ZlibCoder;

typedef struct Request {
  int op;
  rbuffer* input; /* linear, owned by the message */
} Request;

/* ---- the worker ---- */

static void DestroyRequest(void* payload, void* unused) {
  (void)unused;
  /* Runs as the message's payload destructor, so a request that was served, dropped or refused by
     the queue frees its input here. */
  Request* r = payload;
  rbuffer_release(r->input);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, r);
}

/* Posts f(length, output or nil, name) to the coder's engine; 0 when posted. */
static int Answer(const CoderText* text, uint32_t length, rbuffer* output) {
  luacRPCFuncProto* call = luacRPCFuncProto_New(text->callback);
  if (call == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  luacRPCVar v;
  memset(&v, 0, sizeof v);
  v.type = LUA_TNUMBER;
  v.v.n = (double)length;
  /* Later steps run only while rc is 0, so the first failure is the one returned. The variable is
     cleared between arguments so that nothing of the previous one remains. */
  int rc = luacRPCFuncProto_PushArgument(call, &v);
  memset(&v, 0, sizeof v);
  /* An absent or empty buffer is sent as nil; this is how a failed conversion reaches the script. */
  if (output != NULL && rbuffer_datasize(output) != 0) {
    v.type = 7; /* copied through the buffer's "Clone" */
    v.v.obj.obj = output;
    v.v.obj.cls = LUAC_CLASS_RBUFFER;
  } else {
    v.type = LUA_TNIL;
  }
  if (rc == 0) rc = luacRPCFuncProto_PushArgument(call, &v);
  memset(&v, 0, sizeof v);
  v.type = LUA_TSTRING;
  v.v.s = (char*)text->name;
  if (rc == 0) rc = luacRPCFuncProto_PushArgument(call, &v);
  if (rc == 0) rc = luacRPCFuncProto_CallAsync(call, text->engine);
  /* A call that wasn't posted still belongs to this function. */
  if (rc != 0) luacRPCFuncProto_Release(call);
  return rc;
}

static void Serve(const CoderText* text, const Request* r) {
  const int encode = r->op == kOpEncode;
  const uint32_t in_len = rbuffer_datasize(r->input);
  ZLOG(LOGGER_LEVEL_TRC, encode ? "zlib compressedDataSize = %d" : "zlib uncompressedDataSize = %d",
       (int)in_len);
  uint32_t n = 0;
  const uint8_t* in = rbuffer_get_rptr(r->input, &n);
  if (in == NULL || n == 0) return; /* a request without data gets no answer */
  /* compressBound gives the worst case for n bytes, so compress has enough room. Decoding has a
     fixed limit: a stream that expands to 10000 bytes fails with Z_BUF_ERROR. */
  const uint32_t cap = encode ? (uint32_t)compressBound(n) : LUAC_ZLIB_DECODE_MAX;
  rbuffer* out = rbuffer_new(cap);
  /* Stays at the capacity unless zlib succeeds, so a failed decode answers with 8192 and nil. */
  uint32_t length = cap;
  if (out != NULL && out->storage != NULL) {
    /* Room available on entry, bytes written on return. */
    uLongf produced = cap;
    const uint32_t start = ZarvoSys_GetTickCount();
    const int zrc = encode ? compress(out->storage, &produced, in, n)
                           : uncompress(out->storage, &produced, in, n);
    ZLOG(LOGGER_LEVEL_PRF, encode ? "zlib encode cost %d(ms)" : "zlib decode cost %d(ms)",
         (int)(ZarvoSys_GetTickCount() - start));
    if (zrc == Z_OK) {
      /* zlib wrote straight into the storage, so the ring has to be told. The buffer is new and
         offers its whole capacity in one run, so the count isn't cut. After a failure this is
         skipped and the buffer counts as empty. */
      rbuffer_writedone(out, (uint32_t)produced);
      length = (uint32_t)produced;
    } else {
      ZLOG(LOGGER_LEVEL_TRC, encode ? "zlib compress failed:%d" : "zlib uncompress failed:%d", zrc);
    }
  }
  Answer(text, length, out);
  rbuffer_release(out);
}

static void WorkerJob(void* argument) {
  ZlibCoder* coder = argument;
  /* Asked from the pool because coder->worker is assigned after the thread was allocated and may
     not be set yet when this runs. */
  ZarvoThread* self = ZarvoThreadPool_Self();
  static const int kKinds[] = {kMsgExit, kMsgRequest};
  for (;;) {
    TQueMessage* m = ZarvoThread_WaitMessages(self, kKinds, 2, ZARVO_THREAD_WAIT_FOREVER);
    if (m == NULL) continue;
    /* Copied because the loop condition needs it after the message is released. */
    const int kind = m->kind;
    Request* r = m->payload;
    cOOPCallBack_Try(&m->done, (void*)(intptr_t)0);
    if (kind == kMsgRequest && r != NULL) Serve(coder->text, r);
    TQueMessage_Release(m);
    if (kind == kMsgExit) break;
  }
  ZLOG(LOGGER_LEVEL_TRC, "zlib exit");
}

/* ---- the coder record ---- */

static uint32_t CoderRelease(void* object) {
  const uint32_t left = cOOPBase_Release(object);
  if (left == 0) ZarvoMemory_DebugFree(__FILE__, __LINE__, object);
  return left;
}

/* Ends the worker (after the request it serves; queued ones are dropped) and frees the coder. */
static void StopCoder(ZlibCoder* coder) {
  ZLOG(LOGGER_LEVEL_TRC, "zlib_coder_release() [in]");
  if (coder->worker != NULL) {
    TQueMessage* m = TQueMessage_New(kMsgExit, NULL, NULL, NULL, NULL);
    if (m != NULL && ZarvoThread_PostMessage(coder->worker, m) != 0) TQueMessage_Release(m);
    /* Has to come before the release below: the worker reads the coder for each request it serves. */
    ZarvoThreadPool_Free(coder->worker);
    coder->worker = NULL;
  }
  luacObject_Release(coder);
  ZLOG(LOGGER_LEVEL_TRC, "zlib_coder_release() [out]");
}

/* ---- the script module ---- */

static luacAdapter* ToCoderBox(lua_State* L, CoderText** text) {
  void* payload = NULL;
  /* Returns NULL for a wrong type instead of raising an error, so the methods can answer with a
     code. */
  if (luaL_testudata(L, 1, CODER_META) == NULL) return NULL;
  luacAdapter* box = lua_toluacadapter(L, 1, &payload);
  if (box == NULL || payload == NULL || luacAdapter_GetCLS(box) != CODER_CLASS) return NULL;
  if (text != NULL) *text = payload;
  return box;
}

static int New(lua_State* L) {
  if (lua_gettop(L) != 2 || lua_type(L, 1) != LUA_TFUNCTION || lua_type(L, 2) != LUA_TSTRING) {
    lua_pushnil(L);
    lua_pushinteger(L, ZARVO_ERROR_INVALID_PARA);
    return 2;
  }
  void* payload = NULL;
  luacAdapter* box = lua_newluacadapter(L, sizeof(CoderText), &payload);
  luaL_setmetatable(L, CODER_META);
  CoderText* text = payload;
  char* key = text->key;
  /* Built from the function's address, so the same function gives the same key. */
  ZarvoSnprintf(key, sizeof text->key, "codercb_%lx",
                (unsigned long)(uintptr_t)lua_topointer(L, 1));
  /* Held until the coder is stopped or collected. */
  luac_holdfunction(L, key, 1);
  text->held = 1;
  text->engine = luaEngine_GetEnv(L);
  ZarvoStrlcpy(text->name, lua_tostring(L, 2), (int)sizeof text->name);
  /* The number counts the name and its two brackets: name "z" gives "3[z]codercb_" and the
     address. It is taken from the stored name, which may have been cut to fit. */
  ZarvoSnprintf(text->callback, sizeof text->callback, "%d[%s]%s", (int)strlen(text->name) + 2,
                text->name, key);
  ZlibCoder* coder = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *coder);
  if (coder == NULL) {
    lua_pushnil(L);
    lua_pushinteger(L, ZARVO_ERROR_NO_ENOUGH_BUFFER);
    return 2;
  }
  memset(coder, 0, sizeof *coder);
  cOOPBase_Init(&coder->base, &coder->itf, CoderRelease, NULL);
  /* Set before the thread is allocated, because the worker may read it at once. */
  coder->text = text;
  coder->worker = ZarvoThreadPool_Alloc("zlibCoder", WorkerJob, coder);
  if (coder->worker == NULL) {
    ZLOG(LOGGER_LEVEL_ERR, "alloc thread failed!");
    ZarvoMemory_DebugFree(__FILE__, __LINE__, coder);
    lua_pushnil(L);
    lua_pushinteger(L, ZARVO_ERROR_NO_ENOUGH_BUFFER);
    return 2;
  }
  luacAdapter_Box(box, CODER_CLASS, coder);
  /* The box lies just below on the stack, so the script receives the coder and 0. */
  lua_pushinteger(L, 0);
  return 2;
}

/* The code is set to -3 first, so the failure returns below need no assignment of their own; nil
   or none replaces it. */
rbuffer* luac_zlib_input(lua_State* L, int index, int* code) {
  *code = -3;
  const int type = lua_type(L, index);
  if (type == LUA_TNONE || type == LUA_TNIL) {
    *code = -4;
    return NULL;
  }
  if (type == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    /* Keeps the length with its NUL within a signed int: the longest text accepted is 0x7ffffffe
       bytes. */
    if (len >= 0x7fffffffu) return NULL;
    rbuffer* copy = rbuffer_new((uint32_t)len + 1);
    /* rbuffer_new can succeed without storage; the short write reveals that. An empty text still
       makes a request of one byte, the NUL. */
    if (copy == NULL || rbuffer_write(copy, s, (uint32_t)len + 1) != len + 1) {
      rbuffer_release(copy);
      return NULL;
    }
    return copy;
  }
  if (type != LUA_TUSERDATA) return NULL;
  rbuffer* buf = luac_tobuffer(L, index);
  const uint32_t n = rbuffer_datasize(buf);
  if (n == 0) return NULL;
  /* Copies by slice because the data may wrap, and one read pointer would then cover just its
     first part. */
  rbuffer* copy = rbuffer_sub(buf, 0, n);
  if (copy != NULL && rbuffer_datasize(copy) != n) {
    rbuffer_release(copy);
    copy = NULL;
  }
  return copy;
}

static int Post(lua_State* L, int op) {
  luacAdapter* box = ToCoderBox(L, NULL);
  if (box == NULL) {
    lua_pushinteger(L, ZARVO_ERROR_INVALID_HANDLE);
    return 1;
  }
  int code = 0;
  rbuffer* input = luac_zlib_input(L, 2, &code);
  if (input == NULL) {
    lua_pushinteger(L, code);
    return 1;
  }
  ZlibCoder* coder = luacAdapter_GetCObj(box);
  /* A stopped coder still has its box but no object, which gives -1 rather than the invalid handle
     code. The input is checked earlier, so nil gives -4 here too. */
  if (coder == NULL || coder->worker == NULL) {
    rbuffer_release(input);
    lua_pushinteger(L, -1);
    return 1;
  }
  Request* r = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *r);
  TQueMessage* m = r != NULL ? TQueMessage_New(kMsgRequest, r, DestroyRequest, NULL, NULL) : NULL;
  /* Without a message nothing owns the request or the input yet, so both are freed by hand. The
     fields of r are still unset, so DestroyRequest can't be used. */
  if (m == NULL) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, r);
    rbuffer_release(input);
    lua_pushinteger(L, -2);
    return 1;
  }
  r->op = op;
  r->input = input;
  /* Once posted, the message belongs to the worker, which may already have freed it, so neither m
     nor r is touched after success. A result of 0 means queued, not converted. */
  const int rc = ZarvoThread_PostMessage(coder->worker, m);
  if (rc != 0) TQueMessage_Release(m); /* releases the request and its input */
  lua_pushinteger(L, rc);
  return 1;
}

static int Encode(lua_State* L) { return Post(L, kOpEncode); }
static int Decode(lua_State* L) { return Post(L, kOpDecode); }

static int Stop(lua_State* L) {
  CoderText* text = NULL;
  luacAdapter* box = ToCoderBox(L, &text);
  if (box == NULL) return 0;
  /* Empties the box, so a collection after an explicit stop finds no coder to end. The worker ends
     before the cancel below; otherwise it could still post an answer after it. */
  ZlibCoder* coder = luacAdapter_Unbox(box);
  if (coder != NULL) StopCoder(coder);
  /* Answers the worker already posted wait in this engine's queue: they are dropped. */
  if (text->engine != NULL) luaEngine_CancelAsyncRPCCall(text->engine, text->callback);
  /* Cleared so that a second run doesn't drop the function again. */
  if (text->held) {
    text->held = 0;
    luac_dropfunction(L, text->key);
  }
  return 0;
}

/* "__gc" shares Stop, so a coder that the script abandons also ends its thread and lets go of its
   function. */
static const luaL_Reg kMethods[] = {
    {"encode", Encode}, {"decode", Decode}, {"stop", Stop}, {"__gc", Stop}, {NULL, NULL},
};

static const luaL_Reg kModule[] = {{"new", New}, {NULL, NULL}};

int luaopen_zlib_coder(lua_State* L) { return luac_openclass(L, CODER_META, kMethods, kModule); }

void luac_loadzlibcodecs(lua_State* L) {
  if (L == NULL) return;
  luaL_requiref(L, "zlib_coder", luaopen_zlib_coder, 1);
  /* luaL_requiref leaves the module on the stack besides setting the global. */
  lua_pop(L, 1);
}
