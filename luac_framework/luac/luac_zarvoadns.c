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
} QueryText;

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
  if (rc == 0) rc = luacRPCFuncProto_CallAsync(call, text->engine);
  if (rc != 0) luacRPCFuncProto_Release(call);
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
  lua_pushvalue(L, 2);
  lua_setfield(L, LUA_REGISTRYINDEX, key);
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
  QueryObj* q = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *q);
  if (q == NULL) return Refused(L, ZARVO_ERROR_OUT_OF_MEMORY);
  memset(q, 0, sizeof *q);
  cOOPBase_Init(&q->base, &q->itf, QueryRelease, NULL);
  int status = 0;
  q->query = ZarvoAsyncDns_Start(host, (uint32_t)(uintptr_t)box, OnAnswer, text, &status);
  if (q->query == NULL) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, q);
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
  if (luacAdapter_GetCObj(box) == NULL) return 0;
  luacAdapter_ReleaseL(box);
  /* An answer given before the close may wait in the engine's queue. */
  if (text->engine != NULL) luaEngine_CancelAsyncRPCCall(text->engine, text->callback);
  return 0;
}

static const luaL_Reg kMethods[] = {
    {"cancel", Cancel}, {"close", Cancel}, {"__gc", Cancel}, {NULL, NULL},
};

static const luaL_Reg kModule[] = {{"gethostbyname", GetHostByName}, {NULL, NULL}};

int luaopen_zarvoadns(lua_State* L) {
  return luac_openclass(L, ADNS_META, kMethods, kModule);
}
