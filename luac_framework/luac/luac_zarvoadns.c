#include "luac_framework/luac/luac_zarvoadns.h"

#include <stdint.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lengine/leng.h"
#include "luac_framework/lib/portable/zarvo/zarvo_adns.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/luac/luac.h"
#include "luac_framework/luac/luac_adapter.h"

#define ADNS_META "zarvoadns_meta"

/* The query's texts, in the userdata behind the box: written before the query starts, read by
 * the resolver thread while it answers (the query is closed before the userdata goes). */
typedef struct QueryText {
  luaEngine* engine;
  char name[64];
  char callback[128];
  char key[64];  /* the result function's registry key */
  double serial; /* names the query in the engine's table of queries awaiting their answer */
} QueryText;

/* Queries whose result function is held, in the registry: serial -> function key. The answer's
 * call or the query's close removes the entry and lets go of the function. */
static const char kAwaiting[] = "zarvoadns_awaiting";

/* Serials of queries, process-wide (engines on several threads make queries). */
static uint64_t g_serial;

/* A running query as an object of the object base: its last release closes the query, after
 * which the resolver no longer answers it. */
typedef struct QueryObj {
  cOOPBase base;
  cOOPInterface itf;
  ZarvoAsyncDnsQuery* query;
} QueryObj;

static uint32_t QueryRelease(void* object) {
  QueryObj* q = object;
  const uint32_t left = cOOPBase_Release(object);
  if (left != 0) return left;
  ZarvoAsyncDns_Close(q->query);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, q);
  return 0;
}

static void PushText(luacRPCFuncProto* call, const char* text, int* rc) {
  luacRPCVar v;
  memset(&v, 0, sizeof v);
  v.type = text != NULL ? LUA_TSTRING : LUA_TNIL;
  v.v.s = (char*)text;
  if (*rc == 0) *rc = luacRPCFuncProto_PushArgument(call, &v);
}

/* On the resolver thread: the answer goes to the engine as f(code, family, address, name). */
static void OnAnswer(void* userData, uint32_t queryId, int status, const char* family,
                     const char* address) {
  (void)queryId;
  const QueryText* text = userData;
  luacRPCFuncProto* call = luacRPCFuncProto_New(text->callback);
  if (call == NULL) return;
  luacRPCVar v;
  memset(&v, 0, sizeof v);
  v.type = LUA_TNUMBER;
  v.v.n = status;
  int rc = luacRPCFuncProto_PushArgument(call, &v);
  PushText(call, status == 0 ? family : NULL, &rc);
  PushText(call, status == 0 ? address : NULL, &rc);
  PushText(call, text->name, &rc);
  /* A fifth value, which the function under the key takes off: the query's serial. */
  memset(&v, 0, sizeof v);
  v.type = LUA_TNUMBER;
  v.v.n = text->serial;
  if (rc == 0) rc = luacRPCFuncProto_PushArgument(call, &v);
  if (rc == 0) rc = luacRPCFuncProto_CallAsync(call, text->engine);
  if (rc != 0) luacRPCFuncProto_Release(call);
}

/* Lets go of the query's result function when it still holds it; never raises. */
static void Release(lua_State* L, const QueryText* text) {
  lua_getfield(L, LUA_REGISTRYINDEX, kAwaiting);
  if (lua_istable(L, -1)) {
    lua_pushnumber(L, text->serial);
    lua_rawget(L, -2);
    const int held = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (held) {
      lua_pushnumber(L, text->serial);
      lua_pushnil(L);
      lua_rawset(L, -3);
      luac_dropfunction(L, text->key);
    }
  }
  lua_pop(L, 1);
}

/* What the registry holds under a result function's key: this closure over the function. Called
 * with the answer and the query's serial, it lets go of that query's hold on the function first
 * (the lookup has answered), then calls the function with the answer. */
static int Deliver(lua_State* L) {
  if (lua_gettop(L) >= 5 && lua_type(L, 5) == LUA_TNUMBER) {
    lua_getfield(L, LUA_REGISTRYINDEX, kAwaiting);
    if (lua_istable(L, -1)) {
      lua_pushvalue(L, 5);
      lua_rawget(L, -2);
      if (lua_type(L, -1) == LUA_TSTRING) {
        char key[64];
        ZarvoStrlcpy(key, lua_tostring(L, -1), (int)sizeof key);
        lua_pushvalue(L, 5);
        lua_pushnil(L);
        lua_rawset(L, -4);
        /* The closure itself may leave the registry: it runs on from the stack. */
        luac_dropfunction(L, key);
      }
    }
  }
  lua_settop(L, 4);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 4, LUA_MULTRET);
  return lua_gettop(L);
}

/* Holds the result function at index for the query whose text is given: registry[key] is the
 * delivering closure, and the query awaits its answer. May raise a memory error. */
static void Hold(lua_State* L, int index, QueryText* text) {
  index = lua_absindex(L, index);
  lua_pushvalue(L, index);
  lua_pushcclosure(L, Deliver, 1);
  luac_holdfunction(L, text->key, -1); /* kept: a closure already there delivers alike */
  lua_pop(L, 1);
  /* Then the entry that lets the hold go (a memory error here leaves the function held). */
  lua_getfield(L, LUA_REGISTRYINDEX, kAwaiting);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kAwaiting);
  }
  lua_pushnumber(L, text->serial);
  lua_pushstring(L, text->key);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

static int Refused(lua_State* L, int code) {
  lua_pushnil(L);
  lua_pushinteger(L, code);
  return 2;
}

static int GetHostByName(lua_State* L) {
  if (lua_gettop(L) != 3 || lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TFUNCTION ||
      lua_type(L, 3) != LUA_TSTRING) {
    return Refused(L, ZARVO_ERROR_INVALID_PARA);
  }
  const char* host = lua_tostring(L, 1);
  char key[64];
  ZarvoSnprintf(key, sizeof key, "dnscb_%lx", (unsigned long)(uintptr_t)lua_topointer(L, 2));
  char name[64];
  ZarvoStrlcpy(name, lua_tostring(L, 3), (int)sizeof name);
  unsigned char bytes[16];
  char canonical[64];
  const char* family = NULL;
  if (inet_pton4(host, bytes, 4) > 0 && inet_ntop4(bytes, canonical, sizeof canonical) != NULL) {
    family = "v4";
  } else if (inet_pton6(host, bytes, 16) > 0 &&
             inet_ntop6(bytes, canonical, sizeof canonical) != NULL) {
    family = "v6";
  }
  if (family != NULL) {
    lua_pushnil(L);
    lua_pushinteger(L, 0);
    lua_pushstring(L, name);
    lua_pushstring(L, canonical);
    lua_pushstring(L, family);
    return 5;
  }
  QueryText* text = NULL;
  luacAdapter* box = lua_newluacadapter(L, sizeof(QueryText), (void**)&text);
  if (box == NULL || text == NULL) return Refused(L, ZARVO_ERROR_NO_ENOUGH_BUFFER);
  luaL_setmetatable(L, ADNS_META);
  text->engine = luaEngine_GetEnv(L);
  ZarvoStrlcpy(text->name, name, (int)sizeof text->name);
  ZarvoSnprintf(text->callback, sizeof text->callback, "%d[%s]%s", (int)strlen(name) + 2, name,
                key);
  ZarvoStrlcpy(text->key, key, (int)sizeof text->key);
  /* An address literal was answered above without keeping anything; a query holds the function
   * until it has answered or is closed. */
  text->serial = (double)__atomic_add_fetch(&g_serial, 1, __ATOMIC_RELAXED);
  Hold(L, 2, text);
  QueryObj* q = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *q);
  if (q == NULL) {
    Release(L, text);
    return Refused(L, ZARVO_ERROR_OUT_OF_MEMORY);
  }
  memset(q, 0, sizeof *q);
  cOOPBase_Init(&q->base, &q->itf, QueryRelease, NULL);
  int status = 0;
  q->query = ZarvoAsyncDns_Start(host, (uint32_t)(uintptr_t)box, OnAnswer, text, &status);
  if (q->query == NULL) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, q);
    Release(L, text);
    return Refused(L, status != 0 ? status : ZARVO_ERROR_OUT_OF_MEMORY);
  }
  luacAdapter_Box(box, LUAC_CLASS_ZARVOADNS, q);
  lua_pushinteger(L, 0);
  return 2;
}

static int Cancel(lua_State* L) {
  QueryText* text = NULL;
  if (luaL_testudata(L, 1, ADNS_META) == NULL) return 0;
  luacAdapter* box = lua_toluacadapter(L, 1, (void**)&text);
  if (box == NULL || text == NULL || luacAdapter_GetCLS(box) != LUAC_CLASS_ZARVOADNS) return 0;
  if (luacAdapter_GetCObj(box) != NULL) {
    luacAdapter_ReleaseL(box);
    /* An answer given before the close may wait in the engine's queue. */
    if (text->engine != NULL) luaEngine_CancelAsyncRPCCall(text->engine, text->callback);
  }
  Release(L, text);
  return 0;
}

static const luaL_Reg kMethods[] = {
    {"cancel", Cancel},
    {"close", Cancel},
    {"__gc", Cancel},
    {NULL, NULL},
};

static const luaL_Reg kModule[] = {{"gethostbyname", GetHostByName}, {NULL, NULL}};

int luaopen_zarvoadns(lua_State* L) { return luac_openclass(L, ADNS_META, kMethods, kModule); }
