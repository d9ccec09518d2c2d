#include "luac_framework/luac/luac_zarvosoc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lengine/leng.h"
#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_socket.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/luac/luac.h"
#include "luac_framework/luac/luac_adapter.h"

#define SOC_META "zarvosoc_meta"

/* The object's texts, in the userdata behind the box: written before the socket layer knows
 * the object, then only read (the closed flag excepted) until the userdata goes. */
typedef struct SocketText {
  luaEngine* engine;
  char engineName[80];
  char name[64];
  char callback[128];
  char key[64]; /* the event function's registry key */
  int closed;   /* set on the engine thread, read by the manager thread */
  int held;     /* the object holds its event function in the registry (engine thread) */
} SocketText;

/* A socket as an object of the object base: its last release closes the socket. */
typedef struct SocketObj {
  cOOPBase base;
  cOOPInterface itf;
  ZarvoSocket* socket;
} SocketObj;

static uint32_t SocketRelease(void* object) {
  SocketObj* o = object;
  const uint32_t left = cOOPBase_Release(object);
  if (left != 0) return left;
  if (o->socket != NULL) ZarvoSocket_Close(o->socket);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, o);
  return 0;
}

static void PushNumber(luacRPCFuncProto* call, int present, double n, int* rc) {
  luacRPCVar v;
  memset(&v, 0, sizeof v);
  v.type = present ? LUA_TNUMBER : LUA_TNIL;
  v.v.n = n;
  if (*rc == 0) *rc = luacRPCFuncProto_PushArgument(call, &v);
}

static void OnEvent(void* userData, int event, int value, int detail) {
  const SocketText* t = userData;
  if (t == NULL || __atomic_load_n(&t->closed, __ATOMIC_ACQUIRE)) return;
  if (event < ZARVO_SOCK_EV_CONNECTED || event > ZARVO_SOCK_EV_ERROR) return;
  luacRPCFuncProto* call = luacRPCFuncProto_New(t->callback);
  if (call == NULL) return;
  int rc = 0;
  PushNumber(call, 1, event, &rc);
  PushNumber(call, event == ZARVO_SOCK_EV_SENT || event == ZARVO_SOCK_EV_ERROR, value, &rc);
  PushNumber(call, event == ZARVO_SOCK_EV_ERROR, detail, &rc);
  luacRPCVar v;
  memset(&v, 0, sizeof v);
  v.type = LUA_TSTRING;
  v.v.s = (char*)t->name;
  if (rc == 0) rc = luacRPCFuncProto_PushArgument(call, &v);
  /* By name: an engine that has gone is not found and the event is dropped. */
  if (rc == 0) rc = luacRPCFuncProto_CallAsyncByID(call, t->engineName);
  if (rc != 0) luacRPCFuncProto_Release(call);
}

/* ---- objects ---- */

/* A new socket object on the stack with its texts filled in from the event function at index
 * fn and the name at index name; the box is still empty. */
static luacAdapter* NewObject(lua_State* L, int fn, int name, SocketText** text) {
  SocketText* t = NULL;
  luacAdapter* box = lua_newluacadapter(L, sizeof(SocketText), (void**)&t);
  luaL_setmetatable(L, SOC_META);
  char* key = t->key;
  /* A key of the object's own, never used again in the process: an event still queued for the
   * engine when the object closes finds no function under it and is dropped, so that the close
   * need not search the engine's queue. */
  static uint64_t serial;
  ZarvoSnprintf(key, sizeof t->key, "soccb_%llx",
                (unsigned long long)__atomic_add_fetch(&serial, 1, __ATOMIC_RELAXED));
  /* Held until the object is closed or collected. */
  luac_holdfunction(L, key, fn);
  t->held = 1;
  t->engine = luaEngine_GetEnv(L);
  const lmod_entry* info = t->engine != NULL ? luaEngine_GetInfo(t->engine) : NULL;
  if (info != NULL) ZarvoStrlcpy(t->engineName, info->engineName, (int)sizeof t->engineName);
  ZarvoStrlcpy(t->name, lua_tostring(L, name), (int)sizeof t->name);
  ZarvoSnprintf(t->callback, sizeof t->callback, "%d[%s]%s", (int)strlen(t->name) + 2, t->name,
                key);
  *text = t;
  return box;
}

/* Boxes the socket into the object; 0, or 10117 (the socket is then closed). */
static int BoxSocket(luacAdapter* box, ZarvoSocket* s) {
  SocketObj* o = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *o);
  if (o == NULL) {
    ZarvoSocket_Close(s);
    return ZARVO_ERROR_NO_ENOUGH_BUFFER;
  }
  memset(o, 0, sizeof *o);
  cOOPBase_Init(&o->base, &o->itf, SocketRelease, NULL);
  o->socket = s;
  luacAdapter_Box(box, LUAC_CLASS_ZARVOSOC, o);
  return 0;
}

static luacAdapter* ToBox(lua_State* L, SocketText** text) {
  SocketText* t = NULL;
  if (luaL_testudata(L, 1, SOC_META) == NULL) return NULL;
  luacAdapter* box = lua_toluacadapter(L, 1, (void**)&t);
  if (box == NULL || t == NULL || luacAdapter_GetCLS(box) != LUAC_CLASS_ZARVOSOC) return NULL;
  if (text != NULL) *text = t;
  return box;
}

static ZarvoSocket* SocketOf(lua_State* L) {
  luacAdapter* box = ToBox(L, NULL);
  SocketObj* o = box != NULL ? luacAdapter_GetCObj(box) : NULL;
  return o != NULL ? o->socket : NULL;
}

static int Refused(lua_State* L, int code) {
  lua_pushnil(L);
  lua_pushinteger(L, code);
  return 2;
}

/* ---- module functions ---- */

static int Open(lua_State* L) {
  if (lua_gettop(L) != 5 || lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING ||
      lua_type(L, 4) != LUA_TFUNCTION || lua_type(L, 5) != LUA_TSTRING) {
    return Refused(L, ZARVO_ERROR_INVALID_PARA);
  }
  const char* family = lua_tostring(L, 1);
  const char* type = lua_tostring(L, 2);
  const int fam = strcmp(family, "inet6") == 0 ? ZARVO_FAMILY_IPV6 : 1;
  const int kind = strcmp(type, "udp") == 0   ? ZARVO_SOCK_UDP
                   : strcmp(type, "ssl") == 0 ? ZARVO_SOCK_SSL
                                              : ZARVO_SOCK_TCP;
  SocketText* t = NULL;
  luacAdapter* box = NewObject(L, 4, 5, &t);
  int status = 0;
  errno = 0;
  ZarvoSocket* s = ZarvoSocketMgr_New(fam, kind, NULL, OnEvent, t, &status);
  if (s == NULL) {
    const int err = errno;
    Refused(L, status != 0 ? status : ZARVO_ERROR_CREATE_HANDLE);
    if (status != ZARVO_ERROR_CREATE_HANDLE || err == 0) return 2;
    lua_pushstring(L, strerror(err)); /* the system socket's error: "Too many open files" */
    return 3;
  }
  status = BoxSocket(box, s);
  if (status != 0) return Refused(L, status);
  lua_pushinteger(L, 0);
  return 2;
}

static int PoolAlloc(lua_State* L) {
  if (lua_gettop(L) != 4 || !lua_isstring(L, 1) || !lua_isstring(L, 2) || !lua_isstring(L, 3)) {
    lua_pushinteger(L, ZARVO_ERROR_INVALID_PARA);
    return 1;
  }
  const int fam = strcmp(lua_tostring(L, 1), "inet6") == 0 ? ZARVO_FAMILY_IPV6 : 1;
  lua_pushinteger(L, ZarvoSocketTCPConnPool_Alloc(fam, lua_tostring(L, 2), lua_tostring(L, 3), NULL,
                                                  NULL, NULL));
  return 1;
}

static int PoolQuery(lua_State* L) {
  if (lua_gettop(L) != 4 || !lua_isstring(L, 1) || !lua_isstring(L, 2) ||
      lua_type(L, 3) != LUA_TFUNCTION || lua_type(L, 4) != LUA_TSTRING) {
    return Refused(L, ZARVO_ERROR_INVALID_PARA);
  }
  char host[64];
  char port[16];
  ZarvoStrlcpy(host, lua_tostring(L, 1), (int)sizeof host);
  ZarvoStrlcpy(port, lua_tostring(L, 2), (int)sizeof port);
  SocketText* t = NULL;
  luacAdapter* box = NewObject(L, 3, 4, &t);
  ZarvoSocket* s = ZarvoSocketTCPConnPool_Query(host, port);
  if (s == NULL) return Refused(L, LUAC_ZARVOSOC_POOL_EMPTY);
  ZarvoSocket_RegisterNotify(s, OnEvent, t);
  const int status = BoxSocket(box, s);
  if (status != 0) return Refused(L, status);
  lua_pushinteger(L, 0);
  return 2;
}

static int PoolGC(lua_State* L) {
  const lua_Number ms = lua_tonumber(L, 1);
  const uint32_t age = ms >= 0 && ms < 4294967296.0 ? (uint32_t)ms : ms < 0 ? 0 : UINT32_MAX;
  lua_pushinteger(L, ZarvoSocketTCPConnPool_GC(age));
  return 1;
}

static int TcpInfoSupport(lua_State* L) {
  lua_pushboolean(L, 0);
  return 1;
}

static int SslCert(lua_State* L) {
  lua_pushinteger(
      L, lua_gettop(L) == 1 && lua_type(L, 1) == LUA_TSTRING ? 0 : ZARVO_ERROR_INVALID_PARA);
  return 1;
}

/* ---- methods ---- */

static int Connect(lua_State* L) {
  ZarvoSocket* s = SocketOf(L);
  if (s == NULL || lua_type(L, 2) != LUA_TSTRING) {
    lua_pushinteger(L, -1);
    return 1;
  }
  const char* host = lua_tostring(L, 2);
  unsigned char ip[16];
  const char* family = lua_type(L, 4) == LUA_TSTRING ? lua_tostring(L, 4) : NULL;
  if (family == NULL) {
    family = inet_pton4(host, ip, 4) > 0 ? "v4" : inet_pton6(host, ip, 16) > 0 ? "v6" : NULL;
  }
  if (family == NULL) {
    lua_pushinteger(L, -1);
    return 1;
  }
  const lua_Number p = lua_tonumber(L, 3);
  const uint16_t port = htons(isfinite(p) && fabs(p) < 4e18 ? (uint16_t)(int64_t)p : 0);
  unsigned char addr[ZARVO_SOCKADDR_MAX];
  memset(addr, 0, sizeof addr);
  int length = 0;
  memset(ip, 0, sizeof ip);
  if (strcmp(family, "v4") == 0) {
    struct sockaddr_in* in = (struct sockaddr_in*)addr;
    in->sin_family = AF_INET;
    in->sin_port = port;
    inet_pton4(host, ip, 4);
    memcpy(&in->sin_addr, ip, 4);
    length = (int)sizeof *in;
  } else if (strcmp(family, "v6") == 0) {
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)addr;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    inet_pton6(host, ip, 16);
    memcpy(&in6->sin6_addr, ip, 16);
    length = (int)sizeof *in6;
  }
  lua_pushinteger(L, ZarvoSocket_Connect(s, addr, length));
  return 1;
}

static int Send(lua_State* L) {
  ZarvoSocket* s = SocketOf(L);
  rbuffer* copy = NULL;
  if (s != NULL && lua_type(L, 2) == LUA_TSTRING) {
    size_t len = 0;
    const char* text = lua_tolstring(L, 2, &len);
    if (len > 0 && len <= 0x7fffffffu) {
      copy = rbuffer_new((uint32_t)len);
      if (copy != NULL && rbuffer_write(copy, text, (uint32_t)len) != len) {
        rbuffer_release(copy);
        copy = NULL;
      }
    }
  } else if (s != NULL) {
    copy = rbuffer_clone(luac_tobuffer(L, 2));
    if (copy != NULL && rbuffer_datasize(copy) == 0) {
      rbuffer_release(copy);
      copy = NULL;
    }
  }
  if (copy == NULL) {
    lua_pushinteger(L, -1);
    return 1;
  }
  const int rc = ZarvoSocket_Send(s, copy);
  if (rc != 0) rbuffer_release(copy);
  lua_pushinteger(L, rc);
  return 1;
}

static int Recv(lua_State* L) {
  ZarvoSocket* s = SocketOf(L);
  if (s == NULL) return 0;
  luacAdapter* box = luacAdapter_NewL(L);
  luaL_setmetatable(L, "rbuffer_meta");
  int status = 0;
  rbuffer* buf = ZarvoSocket_Recv(s, &status);
  if (buf == NULL) return 0;
  luacAdapter_Box(box, LUAC_CLASS_RBUFFER, buf);
  return 1;
}

static int Close(lua_State* L) {
  SocketText* t = NULL;
  luacAdapter* box = ToBox(L, &t);
  if (box == NULL) return 0;
  __atomic_store_n(&t->closed, 1, __ATOMIC_RELEASE);
  /* Once the socket is closed the layer reports nothing more; what it reported before waits
   * in the engine's queue and finds no function (the key goes below). */
  if (luacAdapter_GetCObj(box) != NULL) luacAdapter_ReleaseL(box);
  /* Nothing can call the event function for this object any more. */
  if (t->held) {
    t->held = 0;
    luac_dropfunction(L, t->key);
  }
  return 0;
}

static int TcpInfo(lua_State* L) {
  (void)L;
  return 0;
}

static const luaL_Reg kMethods[] = {
    {"connect", Connect}, {"send", Send},       {"recv", Recv}, {"close", Close},
    {"__gc", Close},      {"tcpinfo", TcpInfo}, {NULL, NULL},
};

static const luaL_Reg kModule[] = {
    {"open", Open},         {"tcppool_alloc", PoolAlloc},       {"tcppool_query", PoolQuery},
    {"tcppool_gc", PoolGC}, {"tcpinfosupport", TcpInfoSupport}, {"sslcert", SslCert},
    {NULL, NULL},
};

int luaopen_zarvosoc(lua_State* L) { return luac_openclass(L, SOC_META, kMethods, kModule); }
